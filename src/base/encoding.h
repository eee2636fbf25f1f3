// Byte encodings: base64 (standard with padding, URL-safe without) and hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellux {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asChars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// RFC 4648 section 4, with '=' padding.
std::string base64Encode(ByteView data);
// Strict: padding required, no whitespace, no non-zero trailing bits.
std::optional<Bytes> base64Decode(std::string_view text);

// RFC 4648 section 5, without padding.
std::string base64UrlEncode(ByteView data);
// Strict: no padding, no whitespace, no non-zero trailing bits.
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Lower-case hex.
std::string hexEncode(ByteView data);
// Either case; odd length or other characters fail.
std::optional<Bytes> hexDecode(std::string_view text);

}  // namespace pellux
