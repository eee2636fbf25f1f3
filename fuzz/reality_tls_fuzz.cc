// The REALITY client's TLS parsing. The first byte picks the target:
//   even: the bytes are the server's side of the handshake, as read from the
//         stream (record layer, server hello, alerts);
//   odd:  the bytes are cut into the plaintexts of protected records after
//         the handshake (inner content types, session tickets, key updates,
//         alerts, empty records) and what they carry is read by the packet
//         path (VLESS response, Vision, XUDP).
// Nothing may crash, and nothing may be returned from data that did not
// authenticate.
#include <cstdint>
#include <cstring>

#include "reality/engine.h"
#include "reality/tls_client.h"

namespace {

using namespace pellux;
using namespace pellux::reality;

class MemStream final : public Stream {
 public:
  MemStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    // Short reads, to split records and messages anywhere.
    size_t n = std::min({buf.size(), n_ - pos_, size_t{97}});
    if (n > 0) std::memcpy(buf.data(), d_ + pos_, n);
    pos_ += n;
    return n;
  }
  Result<void> write(ByteView) override { return {}; }
  void setDeadline(std::optional<SteadyTime>) override {}
  void close() override {}

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

void handshake(const uint8_t* d, size_t n) {
  RealityClientConfig cfg;
  cfg.serverName = "www.example.com";
  cfg.serverPublic[0] = 9;
  HandshakeHooks hooks{[](std::span<uint8_t> b) { std::memset(b.data(), 7, b.size()); },
                       [] { return uint32_t{1700000000}; }};
  auto r = realityHandshake(std::make_unique<MemStream>(d, n), cfg, std::chrono::seconds(1), &hooks);
  if (r.ok()) __builtin_trap();  // no data can carry the REALITY proof
}

void afterHandshake(const uint8_t* d, size_t n) {
  const Suite& s = *suiteFor(kAes128GcmSha256);
  Bytes secret(32, 5);
  TrafficKeys keys = trafficKeys(s, secret);
  RecordCipher seal = RecordCipher::make(s, keys).value();
  // Records: [type][len] then len bytes of content, repeated.
  Bytes stream;
  size_t i = 0;
  while (i + 2 <= n) {
    uint8_t type = d[i];
    size_t len = std::min<size_t>(d[i + 1] * 8u, n - i - 2);
    seal.seal(ByteView(d + i + 2, len), type, stream, type & 3);
    i += 2 + len;
  }
  auto tls = std::make_unique<TlsConn>(std::make_unique<MemStream>(stream.data(), stream.size()),
                                       RecordReader(), s, RecordCipher::make(s, keys).value(),
                                       RecordCipher::make(s, keys).value(), secret, secret);
  Uuid id{};
  id[0] = 1;
  auto pc = newVlessPacketConn(std::move(tls), id, true,
                               [](std::span<uint8_t> b) { std::memset(b.data(), 3, b.size()); });
  Bytes buf(2048);
  for (int k = 0; k < 64; ++k) {
    UdpAddr from;
    if (!pc->readFrom(buf, from).ok()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    afterHandshake(data + 1, size - 1);
  } else {
    handshake(data + 1, size - 1);
  }
  return 0;
}
