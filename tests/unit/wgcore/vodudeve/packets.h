// Packet builders and an independent checksum check for the router suites.
// The checksums here are summed byte pair by byte pair, the plain RFC 1071
// way, so that they share nothing with the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellux::wgcore::vodudeve::testing {

struct PacketSpec {
  uint8_t proto = 6;
  std::string src = "172.22.71.1";
  std::string dst = "198.51.100.10";
  uint16_t sport = 40000;
  uint16_t dport = 443;
  uint8_t flags = 0x02;  // TCP SYN
  uint32_t seq = 1000;
  uint32_t ack = 0;
  std::vector<uint8_t> payload;
  size_t ipOptions = 0;   // bytes of IPv4 options (a multiple of 4)
  size_t tcpOptions = 0;  // bytes of TCP options (a multiple of 4)
  bool udpChecksum = true;
  uint16_t fragment = 0x4000;  // flags and offset field: don't fragment
};

// A well-formed IPv4 packet with valid header and transport checksums.
std::vector<uint8_t> buildPacket(const PacketSpec& s);

uint32_t addr(const std::string& dotted);

// Whether the IPv4 header checksum and (for TCP, UDP with a checksum, and
// ICMP) the transport checksum of `p` are valid.
bool checksumsValid(const std::vector<uint8_t>& p);

uint16_t be16(const uint8_t* p);
uint32_t be32(const uint8_t* p);

}  // namespace pellux::wgcore::vodudeve::testing
