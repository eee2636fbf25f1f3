// Arbitrary bytes as a packet from an application: parse must never read
// outside them, and whatever it accepts must hold together — the views lie
// inside the buffer, an address rewrite keeps valid checksums valid, and the
// reset and port-unreachable built for it are well-formed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vodudeve_checksums.h"
#include "wgcore/vodudeve/packet.h"

namespace {

using namespace pellux::wgcore::vodudeve;
using namespace vodudeve_fuzz;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t to =
      uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  std::vector<uint8_t> buf(data + 4, data + size);  // exactly sized: over-reads are caught
  auto p = parse(buf);
  if (!p) return 0;
  if (p->b.data() != buf.data() || p->b.size() > buf.size() || p->ihl < 20 ||
      p->ihl + (p->tcp() ? 20 : 8) > p->b.size()) {
    fail("views outside the packet");
  }
  if (p->data.data() < p->b.data() ||
      p->data.data() + p->data.size() != p->b.data() + p->b.size()) {
    fail("payload is not the packet's tail");
  }
  bool wasValid = checksumsValid(p->b, p->ihl);
  bool udpNoSum = p->udp() && p->b[p->ihl + 6] == 0 && p->b[p->ihl + 7] == 0;
  rewriteAddr(*p, (to & 1) != 0, to);
  if (wasValid && !checksumsValid(p->b, p->ihl)) fail("rewrite broke a valid checksum");
  if (udpNoSum && (p->b[p->ihl + 6] != 0 || p->b[p->ihl + 7] != 0)) fail("UDP checksum appeared");

  auto rst = rstFor(*p);
  if (rst.size() != kRSTSize || !checksumsValid(rst, 20)) fail("bad reset");
  auto icmp = icmpUnreachable(*p);
  if (icmp.size() > kICMPMaxSize || !zero(sum(icmp.data() + 20, icmp.size() - 20)) ||
      !zero(sum(icmp.data(), 20))) {
    fail("bad port unreachable");
  }
  return 0;
}
