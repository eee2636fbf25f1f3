/*
 * Converts between bytes and base64 or hex text. The two base64 variants share one encoder and one
 * decoder, chosen by alphabet and padding flag; decoding looks characters up in a reverse table
 * built on first use. Malformed text gives nullopt, while empty text decodes to an empty byte
 * vector.
 */
#include "base/encoding.h"

#include <array>

namespace pellux {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  // One leftover byte fills two characters, the low four bits of the second being zero: 0x01
  // becomes "AQ", or "AQ==" with padding.
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::array<int8_t, 256> reverse(const char* alphabet) {
  std::array<int8_t, 256> table{};
  // -1 marks characters outside the alphabet. That includes '=', so padding in the middle of the
  // text, or a third '=' at its end, is rejected during decoding.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

std::optional<Bytes> decode(std::string_view in, const std::array<int8_t, 256>& table, bool pad) {
  size_t padding = 0;
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    while (padding < 2 && padding < in.size() && in[in.size() - 1 - padding] == '=') ++padding;
    in.remove_suffix(padding);
  } else if (in.size() % 4 == 1) {
    // A single character left after groups of four carries 6 bits, too few for a byte.
    return std::nullopt;
  }
  Bytes out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps just the bits not yet written out, so acc stays small however long the input is and
      // ends up holding the unused trailing bits.
      acc &= (1u << bits) - 1;
    }
  }
  // "AQ==" leaves zero here, but "AR==" leaves 1 and fails; otherwise both would decode to 0x01.
  if (acc != 0) return std::nullopt;  // non-canonical trailing bits
  if (pad && (in.size() + padding) % 4 != 0) return std::nullopt;
  if (pad && padding > 0 && (in.size() % 4) + padding != 4) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(ByteView data) {
  return encode(data, kStd, true);
}
std::string base64UrlEncode(ByteView data) {
  return encode(data, kUrl, false);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  static const auto table = reverse(kStd);
  return decode(text, table, true);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
  static const auto table = reverse(kUrl);
  return decode(text, table, false);
}

std::string hexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked first, since the size division below would silently drop an odd last digit.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The first digit of a pair is the high half: "aF" gives 10 << 4 | 15 = 175.
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace pellux
