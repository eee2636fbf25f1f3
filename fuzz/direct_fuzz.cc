// Arbitrary packets from the applications into the direct stack, through a
// router that sends every flow direct, with upstream "connections" that are
// local socket pairs (so TCP connections really open and relay): nothing may
// crash or read outside a packet, every packet the stack writes to the
// adapter is an IPv4 packet of its stated length with valid checksums, and
// the connections and associations held stay within the stack's limits.
//
// Input: records of a flag byte, a length byte and that many bytes. Flag
// bit 0 asks for the packet's IPv4, TCP and UDP checksums to be made valid
// (so that the stack looks past them); bit 1 lets the upstream side of the
// newest connection close.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "vodudeve_checksums.h"
#include "wgcore/direct/direct.h"
#include "wgcore/tun/memory_tun.h"
#include "wgcore/vodudeve/router.h"

namespace {

using namespace pellux;
using namespace pellux::wgcore;
using namespace pellux::wgcore::vodudeve;
using namespace vodudeve_fuzz;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

constexpr uint32_t kSys = 0xac164701;  // 172.22.71.1
constexpr size_t kLimit = 32;

// Upstreams are socket pairs; the far ends are kept (a few) so that
// connections stay open, and closed oldest first.
class PairDialer final : public Physical {
 public:
  Result<OwnedFd> DialContext(const Context&, std::string_view network,
                              std::string_view) override {
    int sv[2];
    int type = network == "tcp4" ? SOCK_STREAM : SOCK_DGRAM;
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) return Error("socketpair");
    std::lock_guard lock(mu_);
    far_.emplace_back(sv[1]);
    if (far_.size() > 64) far_.pop_front();
    return OwnedFd(sv[0]);
  }
  void closeNewest() {
    std::lock_guard lock(mu_);
    if (!far_.empty()) far_.pop_back();
  }

 private:
  std::mutex mu_;
  std::deque<OwnedFd> far_;
};

uint32_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s;
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Makes the IPv4 header checksum and the TCP or UDP checksum valid.
void fixChecksums(std::vector<uint8_t>& b) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return;
  size_t ihl = size_t(b[0] & 15) * 4;
  size_t total = size_t(b[2] << 8 | b[3]);
  if (ihl < 20 || total > b.size() || total < ihl) return;
  put16(&b[10], 0);
  put16(&b[10], ~fold(sum(b.data(), ihl)) & 0xffff);
  size_t off = b[9] == kProtoTCP ? 16 : b[9] == kProtoUDP ? 6 : 0;
  if (off == 0 || total < ihl + off + 2) return;
  put16(&b[ihl + off], 0);
  uint32_t s =
      sum(b.data() + 12, 8) + b[9] + uint32_t(total - ihl) + sum(b.data() + ihl, total - ihl);
  put16(&b[ihl + off], ~fold(s) & 0xffff);
}

struct World {
  World() : sys("Pellux", 1280) {
    sys.SetSink([](std::span<const uint8_t> p) {
      bool ok = p.size() >= 20 && p[0] >> 4 == 4 && size_t(p[2] << 8 | p[3]) == p.size();
      if (ok) ok = checksumsValid(p, size_t(p[0] & 15) * 4) || p[9] == kProtoICMP;
      if (!ok) fail("malformed packet written to the adapter");
    });
    stats = std::make_shared<DirectStats>();
    DirectLimits lim;
    lim.maxConns = lim.maxDialing = lim.maxUDP = kLimit;
    lim.dialWorkers = 2;
    lim.dialTimeout = 200ms;
    RouterOptions opts;
    opts.direct = [this, lim](Router& r, int mtu) { return newDirectStack(r, mtu, lim, stats); };
    auto made = Router::New(sys, kSys, &dialer, nullptr, std::move(opts));
    if (!made.ok()) fail("router");
    router = std::move(*made);
    Config c;
    c.Mode = 0;
    c.RUNets = {"0.0.0.0/0"};
    router->SetConfig(c);
  }
  tun::MemoryTun sys;
  PairDialer dialer;
  std::shared_ptr<DirectStats> stats;
  std::unique_ptr<Router> router;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();  // one stack per process; lives to the end
  std::vector<uint8_t> buf;
  size_t i = 0;
  while (i + 2 <= size) {
    uint8_t flags = data[i];
    size_t n = std::min<size_t>(data[i + 1], size - i - 2);
    i += 2;
    buf.assign(data + i, data + i + n);  // exactly sized
    i += n;
    if (flags & 1) fixChecksums(buf);
    if (flags & 2) w->dialer.closeNewest();
    w->router->fromApp(buf);
  }
  if (w->stats->tcpLive.load() > int64_t(2 * kLimit) || w->stats->udpLive.load() > int64_t(kLimit)) {
    fail("more connections held than the limits allow");
  }
  return 0;
}
