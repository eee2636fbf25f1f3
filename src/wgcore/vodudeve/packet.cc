#include "wgcore/vodudeve/packet.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/netaddr.h"
#include "wgcore/tun/offload.h"
#include "wgcore/vodudeve/be.h"

namespace pellux::wgcore::vodudeve {
namespace {

using be::get16;
using be::get32;
using be::put16;
using be::put32;

// The checksum field at `field` after two 16-bit words changed from `from`
// to `to` (RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m')).
uint16_t adjusted(const uint8_t* field, uint32_t from, uint32_t to) {
  uint32_t sum = static_cast<uint16_t>(~get16(field));
  sum += static_cast<uint16_t>(~(from >> 16)) + static_cast<uint16_t>(~from);
  sum += (to >> 16) + (to & 0xffff);
  return static_cast<uint16_t>(~tun::checksumFold(sum));
}

uint16_t checksum(uint32_t sum, std::span<const uint8_t> data) {
  return static_cast<uint16_t>(~tun::checksumFold(tun::checksumAdd(sum, data)));
}

// An IPv4 header of 20 bytes from p's destination to p's source.
void replyHeader(const pkt& p, uint8_t* h, size_t total, uint8_t proto) {
  std::memset(h, 0, 20);
  h[0] = 0x45;
  put16(h + 2, static_cast<uint16_t>(total));
  h[8] = 64;
  h[9] = proto;
  put32(h + 12, p.dst);
  put32(h + 16, p.src);
  put16(h + 10, checksum(0, {h, 20}));
}

}  // namespace

std::optional<pkt> parse(std::span<uint8_t> bytes) {
  if (bytes.size() < 20) return std::nullopt;
  const uint8_t* h = bytes.data();
  if (h[0] >> 4 != 4) return std::nullopt;
  size_t ihl = size_t{h[0] & 0x0fu} * 4;
  if (ihl < 20) return std::nullopt;
  size_t total = get16(h + 2);
  if (total < ihl || total > bytes.size()) return std::nullopt;
  if ((get16(h + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment

  pkt p;
  p.b = bytes.first(total);
  p.ihl = ihl;
  p.proto = h[9];
  p.src = get32(h + 12);
  p.dst = get32(h + 16);
  std::span<uint8_t> l4 = p.b.subspan(ihl);
  const uint8_t* t = l4.data();
  if (p.proto == kProtoTCP) {
    if (l4.size() < 20) return std::nullopt;
    size_t off = size_t{t[12]} >> 4 << 2;
    if (off < 20 || off > l4.size()) return std::nullopt;
    p.seq = get32(t + 4);
    p.ack = get32(t + 8);
    p.flags = t[13];
    p.data = l4.subspan(off);
  } else if (p.proto == kProtoUDP) {
    if (l4.size() < 8) return std::nullopt;
    p.data = l4.subspan(8);
  } else {
    return std::nullopt;
  }
  p.sport = get16(t);
  p.dport = get16(t + 2);
  return p;
}

void rewriteAddr(pkt& p, bool source, uint32_t addr) {
  uint32_t& field = source ? p.src : p.dst;
  if (field == addr) return;
  uint8_t* h = p.b.data();
  put32(h + (source ? 12 : 16), addr);
  put16(h + 10, adjusted(h + 10, field, addr));
  uint8_t* t = h + p.ihl;
  if (p.tcp()) {
    put16(t + 16, adjusted(t + 16, field, addr));
  } else if (p.udp() && get16(t + 6) != 0) {
    uint16_t c = adjusted(t + 6, field, addr);
    put16(t + 6, c == 0 ? 0xffff : c);  // a computed 0 is sent as all ones
  }
  field = addr;
}

size_t icmpUnreachable(const pkt& p, std::span<uint8_t, kICMPMaxSize> out) {
  size_t quoted = std::min(p.ihl + 8, p.b.size());
  size_t total = 28 + quoted;
  uint8_t* o = out.data();
  replyHeader(p, o, total, kProtoICMP);
  uint8_t* icmp = o + 20;
  std::memset(icmp, 0, 8);
  icmp[0] = 3;  // destination unreachable
  icmp[1] = 3;  // port unreachable
  std::memcpy(icmp + 8, p.b.data(), quoted);
  put16(icmp + 2, checksum(0, {icmp, 8 + quoted}));
  return total;
}

Bytes icmpUnreachable(const pkt& p) {
  std::array<uint8_t, kICMPMaxSize> buf;
  size_t n = icmpUnreachable(p, buf);
  return Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
}

void rstFor(const pkt& p, std::span<uint8_t, kRSTSize> out) {
  uint8_t* o = out.data();
  replyHeader(p, o, kRSTSize, kProtoTCP);
  uint8_t* t = o + 20;
  std::memset(t, 0, 20);
  put16(t, p.dport);
  put16(t + 2, p.sport);
  if (p.has(kTCPAck)) {
    put32(t + 4, p.ack);
    t[13] = kTCPRst;
  } else {
    uint32_t ack = p.seq + static_cast<uint32_t>(p.data.size()) + (p.has(kTCPSyn) ? 1 : 0) +
                   (p.has(kTCPFin) ? 1 : 0);
    put32(t + 8, ack);
    t[13] = kTCPRst | kTCPAck;
  }
  t[12] = 0x50;
  // Pseudo-header: source, destination, zero, protocol, TCP length.
  uint32_t pseudo = tun::checksumAdd(0, {o + 12, 8}) + kProtoTCP + 20;
  put16(t + 16, checksum(pseudo, {t, 20}));
}

Bytes rstFor(const pkt& p) {
  Bytes out(kRSTSize);
  rstFor(p, std::span<uint8_t, kRSTSize>(out.data(), kRSTSize));
  return out;
}

std::string ipv4Text(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::optional<uint32_t> ipv4From(std::string_view text) {
  auto quad = parseIPv4(text);
  in_addr a{};
  if (!quad || inet_pton(AF_INET, quad->c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

}  // namespace pellux::wgcore::vodudeve
