/*
 * Builds IPv4 test packets byte by byte and verifies the checksums of finished ones. Building lays
 * out the IP header, the transport header and the payload, then computes the transport checksum
 * and last the header checksum. Verifying sums the same ranges with the stored checksums left in,
 * so intact data folds to 0xffff and its complement is 0. Both directions share the summing
 * helpers, which work in network byte order.
 */
#include "packets.h"

#include <arpa/inet.h>

#include <cstring>

namespace pellux::wgcore::vodudeve::testing {
namespace {

// Returns the sum unfolded so that partial sums can be added before finish folds them. Even 65535
// bytes stay below 2^31, so 32 bits suffice. An odd last byte counts as if a zero byte followed
// it.
uint32_t sumPairs(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2 == 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

uint16_t finish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

// Reads the protocol and total length out of the packet, so both must be written first: total 40
// with ihl 20 gives a transport length of 20.
uint32_t pseudo(const std::vector<uint8_t>& p, size_t ihl) {
  return sumPairs(p.data() + 12, 8) + p[9] + static_cast<uint32_t>(be16(&p[2]) - ihl);
}

}  // namespace

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t addr(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return ntohl(a.s_addr);
}

std::vector<uint8_t> buildPacket(const PacketSpec& s) {
  size_t ihl = 20 + s.ipOptions;
  size_t l4 = s.proto == 6 ? 20 + s.tcpOptions : 8;
  size_t total = ihl + l4 + s.payload.size();
  std::vector<uint8_t> p(total, 0);
  p[0] = static_cast<uint8_t>(0x40 | ihl / 4);
  put16(&p[2], static_cast<uint32_t>(total));
  put16(&p[4], 0x1234);
  put16(&p[6], s.fragment);
  p[8] = 64;
  p[9] = s.proto;
  put32(&p[12], addr(s.src));
  put32(&p[16], addr(s.dst));
  for (size_t i = 20; i < ihl; ++i) p[i] = 1;  // no-operation options
  uint8_t* t = &p[ihl];
  put16(t, s.sport);
  put16(t + 2, s.dport);
  if (!s.payload.empty()) std::memcpy(t + l4, s.payload.data(), s.payload.size());
  if (s.proto == 6) {
    put32(t + 4, s.seq);
    put32(t + 8, s.ack);
    // The offset counts 32-bit words in the high nibble: 32 header bytes give 8, stored as 0x80.
    t[12] = static_cast<uint8_t>(l4 / 4 << 4);
    t[13] = s.flags;
    put16(t + 14, 65535);
    for (size_t i = 20; i < l4; ++i) t[i] = 1;
    put16(t + 16, finish(pseudo(p, ihl) + sumPairs(t, total - ihl)));
  } else {
    put16(t + 4, static_cast<uint32_t>(total - ihl));
    if (s.udpChecksum) {
      uint16_t c = finish(pseudo(p, ihl) + sumPairs(t, total - ihl));
      // A computed 0 is sent as 0xffff, because 0 in this field means that no checksum was made.
      put16(t + 6, c == 0 ? 0xffff : c);
    }
  }
  put16(&p[10], finish(sumPairs(p.data(), ihl)));
  return p;
}

bool checksumsValid(const std::vector<uint8_t>& p) {
  if (p.size() < 20) return false;
  size_t ihl = size_t(p[0] & 0xf) * 4;
  size_t total = be16(&p[2]);
  if (total > p.size() || finish(sumPairs(p.data(), ihl)) != 0) return false;
  const uint8_t* t = p.data() + ihl;
  size_t n = total - ihl;
  switch (p[9]) {
    case 1:
      return finish(sumPairs(t, n)) == 0;
    case 6:
      return finish(pseudo(p, ihl) + sumPairs(t, n)) == 0;
    case 17:
      return be16(t + 6) == 0 || finish(pseudo(p, ihl) + sumPairs(t, n)) == 0;
    default:
      return true;
  }
}

}  // namespace pellux::wgcore::vodudeve::testing
