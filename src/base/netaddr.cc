/*
 * Splits and joins host/port text and recognises IP literals. The splitter looks only at where
 * colons and brackets stand, so host and port are not checked further and either may come back
 * empty. The literal checks leave parsing to inet_pton, which needs a terminated string, hence the
 * copy of each view.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>

namespace pellux {

std::optional<HostPort> splitHostPort(std::string_view a) {
  if (a.empty()) return std::nullopt;
  if (a.front() == '[') {
    size_t close = a.find(']');
    // For "[::1]:80" the bracket closes at 4, the colon is at 5 and the port starts at 6; "[::1]"
    // alone is refused.
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view port = a.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(a.substr(1, close - 1)), std::string(port)};
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = a.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  std::string_view port = a.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, as "[::1]" would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::optional<std::string> parseIPv4(std::string_view text) {
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return s;
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

bool isIPv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(std::string_view text) {
  std::string s(text);
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace pellux
