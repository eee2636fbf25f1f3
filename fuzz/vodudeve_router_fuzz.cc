// Arbitrary packets from the applications and from the tunnel, mixed with
// rule changes, tunnel swaps and time passing, through a router between an
// in-memory adapter and ChanTUNs: nothing may crash or read outside a
// packet, every packet handed to the tunnel is a parsed IPv4 TCP/UDP packet
// with the tunnel's address as source and valid checksums whenever the
// application's were valid, every packet written to the adapter is an IPv4
// packet of its stated length (the router's own ICMP messages with valid
// checksums), and the flow table stays within its bound.
//
// Input: a sequence of records, each an operation byte and, for packets, a
// length byte and that many bytes. Operation (byte % 8):
//   0-3 packet from the applications    4 packet from the current tunnel
//   5   new rules (mode from the length byte)   6 attach another tunnel
//   7   advance the clock by the length byte in seconds, then collect
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vodudeve_checksums.h"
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

class FuzzClock final : public Clock {
 public:
  SystemTime now() const override { return SystemTime(std::chrono::seconds(secs)); }
  SteadyTime steadyNow() const override { return SteadyTime(std::chrono::seconds(secs)); }
  int64_t secs = 1'700'000'000;
};

constexpr uint32_t kSys = 0xac164701;  // 172.22.71.1

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzClock clock;
  tun::MemoryTun sys("Pellux", 1280);
  bool validWrites = true;
  sys.SetSink([&](std::span<const uint8_t> p) {
    // Tunnel packets pass as they came (the kernel judges their checksums);
    // the port-unreachable messages are the router's own and must be valid.
    bool ok = p.size() >= 20 && p[0] >> 4 == 4 && size_t(p[2] << 8 | p[3]) == p.size();
    if (ok && p[9] == kProtoICMP) {
      ok = zero(sum(p.data(), 20)) && zero(sum(p.data() + 20, p.size() - 20));
    }
    validWrites = validWrites && ok;
  });
  RouterOptions opts;
  opts.clock = &clock;
  opts.maxFlows = 64;
  auto made = Router::New(sys, kSys, nullptr, nullptr, std::move(opts));
  if (!made.ok()) fail("router");
  Router& r = **made;
  uint32_t tunAddr = 0x0a080002;
  auto ct = std::make_shared<ChanTUN>(16);
  r.SetTunnel(ct, tunAddr);

  std::vector<uint8_t> buf;
  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++] % 8;
    uint8_t len = i < size ? data[i++] : 0;
    if (op <= 4) {
      size_t n = std::min<size_t>(len, size - i);
      buf.assign(data + i, data + i + n);  // exactly sized
      i += n;
      if (op < 4) {
        // Whether the application's own checksums were valid.
        std::vector<uint8_t> copy = buf;
        auto before = parse(copy);
        bool wasValid = before && checksumsValid(before->b, before->ihl);
        size_t queuedBefore = ct->queued();
        r.fromApp(buf);
        if (ct->queued() > queuedBefore) {
          std::vector<uint8_t> out(2048);
          std::span<uint8_t> bufs[1] = {out};
          int sizes[1] = {0};
          if (!ct->Read(bufs, sizes, 0).ok()) fail("read");
          out.resize(size_t(sizes[0]));
          auto p = parse(out);
          if (!p) fail("an unparsable packet reached the tunnel");
          if (p->src != tunAddr) fail("tunnel packet without the tunnel's address");
          if (wasValid && !checksumsValid(p->b, p->ihl))
            fail("tunnel packet with a broken checksum");
        }
      } else {
        buf.insert(buf.begin(), 16, 0);
        std::span<uint8_t> bufs[1] = {buf};
        (void)ct->Write(bufs, 16);
      }
    } else if (op == 5) {
      Config c;
      c.Mode = len % 3;
      c.RUNets = {"0.0.0.0/1"};
      c.Sites = {"example.com"};
      c.DNS = {*conn::Addr::Parse("10.8.0.1")};
      c.StrictDNS = len & 8;
      r.SetConfig(c);
    } else if (op == 6) {
      ct = std::make_shared<ChanTUN>(16);
      tunAddr = len & 1 ? tunAddr + 1 : tunAddr;
      r.SetTunnel(ct, tunAddr);
    } else {
      clock.secs += len;
      r.collect();
    }
    auto [t, d] = r.Flows();
    if (t + d > 64) fail("flow table over its bound");
  }
  if (!validWrites) fail("malformed packet written to the adapter");
  r.Close();
  (void)sys.Close();
  return 0;
}
