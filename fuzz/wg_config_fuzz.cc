// The configuration protocol on arbitrary text: IpcSet, the framed form,
// and IpcGet afterwards. Never a crash; a failed set always has an errno-style
// code; the configuration read back is always well formed.
#include <cstdlib>
#include <sstream>
#include <string>

#include "wgcore/conn/memory_bind.h"
#include "wgcore/device/device.h"
#include "wgcore/device/uapi.h"
#include "wgcore/tun/memory_tun.h"

using namespace pellux::wgcore;

namespace {

// Reads from one string, writes to another.
class DuplexBuf : public std::streambuf {
 public:
  explicit DuplexBuf(std::string in) : in_(std::move(in)) {
    setg(in_.data(), in_.data(), in_.data() + in_.size());
  }
  std::string out;

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) out.push_back(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string in_;
};

device::Device& Dev() {
  static auto net = std::make_shared<conn::MemoryNetwork>();
  static auto dev =
      device::NewDevice(std::make_shared<tun::MemoryTun>(),
                        std::make_shared<conn::MemoryBind>(net, *conn::Addr::Parse("192.0.2.1")),
                        {}, device::DeviceOptions{nullptr, true, 1});
  return *dev;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  device::Device& dev = Dev();
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the entry point.
  bool framed = size > 0 && (data[0] & 1);
  if (framed) {
    DuplexBuf buf(text.substr(1));
    std::iostream stream(&buf);
    dev.IpcHandle(stream);
    Check(buf.out.empty() || buf.out.find("errno=") != std::string::npos);
  } else {
    auto r = dev.IpcSet(text);
    if (!r.ok()) {
      int64_t code = device::IpcErrorCode(r.error());
      Check(code == -22 || code == -98 || code == -71 || code == -5);
    }
  }
  auto got = dev.IpcGet();
  Check(got.ok());
  // Every line of the output is key=value.
  std::istringstream lines(*got);
  std::string line;
  while (std::getline(lines, line)) Check(line.find('=') != std::string::npos);
  // Start the next input from a clean device.
  Check(dev.IpcSet("private_key=" + std::string(64, '0') + "\nreplace_peers=true\n").ok());
  return 0;
}
