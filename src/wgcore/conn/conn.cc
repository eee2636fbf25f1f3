/*
 * Defines the error tags that tell a closed bind from a retryable failure, the byte form of an
 * endpoint's destination, and short names for receive functions.
 */
#include "wgcore/conn/conn.h"

#include <cstring>

namespace pellux::wgcore::conn {

const ErrorTag kNetClosed{"use of closed network connection"};
const ErrorTag kTemporary{"temporary network error"};

size_t Endpoint::DstToBytes(std::span<uint8_t, 18> out) const {
  auto b = dst_.addr.Bytes();
  std::memcpy(out.data(), b.data(), b.size());
  out[b.size()] = static_cast<uint8_t>(dst_.port & 0xff);
  out[b.size() + 1] = static_cast<uint8_t>(dst_.port >> 8);
  return b.size() + 2;
}

std::string PrettyName(const ReceiveFunc& f) {
  auto endsWith = [&](std::string_view suffix) {
    // The size test keeps the subtraction from wrapping on short names.
    return f.name.size() >= suffix.size() &&
           f.name.compare(f.name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith("IPv4")) return "v4";
  if (endsWith("IPv6")) return "v6";
  return f.name;
}

}  // namespace pellux::wgcore::conn
