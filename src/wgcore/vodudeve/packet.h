// The router's view of one IPv4 packet: the header fields it decides and
// translates by (addresses, protocol, ports, TCP sequence and flags), an
// in-place address rewrite that keeps every checksum valid, and the two
// packets the router sends back to an application when it cuts a flow (a
// TCP reset and an ICMP "port unreachable").
//
// Only unfragmented IPv4 packets carrying TCP or UDP parse; everything else
// (IPv6, fragments, ICMP, truncated or lying headers) is refused, never read
// beyond the bytes given. Multi-byte header fields are in network order on
// the wire; addresses and ports here are host-order integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "wgcore/vodudeve/proto.h"

namespace pellux::wgcore::vodudeve {

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;

// Sizes of the packets built by rstFor and icmpUnreachable.
inline constexpr size_t kRSTSize = 40;
inline constexpr size_t kICMPMaxSize = 28 + 60 + 8;  // headers + the longest quote

// A parsed packet. `b` and `data` are views into the caller's buffer: copy
// the packet before keeping it beyond the call that parsed it.
struct pkt {
  std::span<uint8_t> b;  // the packet, cut to its IPv4 total length
  size_t ihl = 0;        // IPv4 header length in bytes
  uint8_t proto = 0;     // kProtoTCP or kProtoUDP
  uint32_t src = 0;      // IPv4 source, host order
  uint32_t dst = 0;      // IPv4 destination, host order
  uint16_t sport = 0;
  uint16_t dport = 0;
  uint8_t flags = 0;          // TCP flags byte; 0 for UDP
  uint32_t seq = 0;           // TCP sequence number; 0 for UDP
  uint32_t ack = 0;           // TCP acknowledgement number; 0 for UDP
  std::span<uint8_t> data;    // transport payload
  bool sumsComputed = false;  // the adapter computed its checksums (tun::kChecksumsComputed)

  bool tcp() const { return proto == kProtoTCP; }
  bool udp() const { return proto == kProtoUDP; }
  bool has(uint8_t tcpFlag) const { return (flags & tcpFlag) != 0; }
};

// Nothing unless `bytes` holds an unfragmented IPv4 TCP or UDP packet whose
// headers fit in its total length and its total length in `bytes`.
std::optional<pkt> parse(std::span<uint8_t> bytes);

// Sets the source (`source` true) or destination address to `addr` in place,
// updating the IPv4 header checksum and the TCP or UDP checksum
// incrementally (RFC 1624). A UDP checksum of 0 (none given) stays 0.
// Rewriting to the address already there changes nothing.
void rewriteAddr(pkt& p, bool source, uint32_t addr);

// ICMP destination unreachable, code 3 (port), from p's destination to its
// source, quoting p's IPv4 header and the first 8 transport bytes.
Bytes icmpUnreachable(const pkt& p);
// The same written into `out`; returns its length (at most kICMPMaxSize).
size_t icmpUnreachable(const pkt& p, std::span<uint8_t, kICMPMaxSize> out);

// A 40-byte TCP reset answering p, from p's destination to its source: with
// p's ACK it carries sequence number p.ack and the RST flag alone; without,
// sequence 0 and RST+ACK acknowledging everything p occupied (payload, SYN,
// FIN).
Bytes rstFor(const pkt& p);
void rstFor(const pkt& p, std::span<uint8_t, kRSTSize> out);

// Dotted-quad text of a host-order IPv4 address, and the reverse (the
// IPv4-mapped IPv6 form is accepted; any other text gives nothing).
std::string ipv4Text(uint32_t addr);
std::optional<uint32_t> ipv4From(std::string_view text);

}  // namespace pellux::wgcore::vodudeve
