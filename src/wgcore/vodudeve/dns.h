// What the router learns from traffic it passes: the names and IPv4
// addresses of a DNS response, and the server name of a TLS ClientHello.
// Both read untrusted bytes from applications or the network: every length
// is checked against the bytes given, compression pointers are followed at
// most 16 times, and anything malformed yields nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace pellux::wgcore::vodudeve {

// Longest host name kept (RFC 1035: 253 characters in text form).
inline constexpr size_t kMaxHostName = 253;
// Compression pointers followed while reading one name.
inline constexpr int kMaxDNSPointers = 16;
// Starting value of dnsAnswers' ttl, in seconds (6 hours).
inline constexpr uint32_t kDNSMaxTTL = 21600;

struct dnsNameRead {
  std::string name;  // lower case, labels joined by "."; "" for the root
  size_t next = 0;   // position after the name in the message
};

// The name at `pos` of `msg`. Nothing when it runs past the message, uses a
// label length of 64 to 191, follows more than 16 pointers, is longer than
// 253 characters, or has a label byte that is not printable ASCII or is a
// dot (a host name's label never is).
std::optional<dnsNameRead> dnsName(ByteView msg, size_t pos);

struct dnsAnswerSet {
  std::vector<std::string> names;  // question names, then CNAME targets, in message order
  std::vector<uint32_t> addrs;     // A records, host order
  uint32_t ttl = kDNSMaxTTL;       // smallest TTL of the A records, at most 6 hours
};

// Names and addresses of a DNS response. Nothing is collected from a query,
// a message of 12 bytes or less, or one whose questions cannot be read; the
// answers are read until the first that runs past the end.
dnsAnswerSet dnsAnswers(ByteView msg);

// The host name of the server_name extension of a TLS ClientHello that
// starts at the first byte of `payload` (one TCP segment: a ClientHello
// whose extension does not fit in it yields nothing), lower case; "" when
// there is none.
std::string clientHelloSNI(ByteView payload);

}  // namespace pellux::wgcore::vodudeve
