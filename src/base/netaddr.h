// Host/port text and IP literal helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellux {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port" or "[v6]:port". Nothing when the text has no port, has too
// many colons without brackets, or misplaced brackets.
std::optional<HostPort> splitHostPort(std::string_view address);
// Brackets an IPv6 host.
std::string joinHostPort(std::string_view host, std::string_view port);

// Strict dotted quad (no leading zeros, octets 0-255); also accepts the
// IPv4-mapped IPv6 form and returns the plain dotted quad.
std::optional<std::string> parseIPv4(std::string_view text);
bool isIPv4(std::string_view text);
bool isIPv6(std::string_view text);
inline bool isIPLiteral(std::string_view text) {
  return isIPv4(text) || isIPv6(text);
}

}  // namespace pellux
