/*
 * Converts addresses, address-port pairs and prefixes between text and comparable values.
 * Addr::Parse does the address part for the other two parsers, and all of them return nullopt for
 * text they do not accept in full. Prefixes are normalized on construction, so two spellings of
 * one network compare equal.
 */
#include "wgcore/conn/addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace pellux::wgcore::conn {

// The unused 12 bytes stay zero, which the defaulted comparison relies on. It compares bits_
// first, so IPv4 sorts before IPv6.
Addr Addr::V4(std::span<const uint8_t, 4> b) {
  Addr a;
  a.bits_ = 32;
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

Addr Addr::V6(std::span<const uint8_t, 16> b) {
  Addr a;
  a.bits_ = 128;
  std::memcpy(a.b_.data(), b.data(), 16);
  return a;
}

std::optional<Addr> Addr::Parse(std::string_view text) {
  char buf[64];
  // inet_pton needs a terminated string and a string_view may not be one, so the text is copied;
  // at most 63 characters leave room for the terminator.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  uint8_t raw[16];
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, raw) != 1) return std::nullopt;
    return V4(std::span<const uint8_t, 4>(raw, 4));
  }
  if (inet_pton(AF_INET6, buf, raw) != 1) return std::nullopt;
  return V6(std::span<const uint8_t, 16>(raw, 16));
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) return inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
  if (Is6()) return inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return "invalid IP";
}

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  // The last colon separates the port, since an IPv6 host contains colons itself.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::optional<Addr> addr = Addr::Parse(host);
  if (!addr || addr->Is6() != bracketed) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so the end must be compared to refuse "80x".
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return std::nullopt;
  }
  return AddrPort{*addr, static_cast<uint16_t>(port)};
}

std::string AddrPort::String() const {
  if (addr.Is6()) return "[" + addr.String() + "]:" + std::to_string(port);
  return addr.String() + ":" + std::to_string(port);
}

Prefix::Prefix(Addr addr, int bits) : addr_(addr), bits_(bits) {
  if (!addr.IsValid()) {
    addr_ = Addr();
    bits_ = 0;
    return;
  }
  // Out-of-range lengths are clamped here, while Parse refuses them.
  if (bits_ < 0) bits_ = 0;
  if (bits_ > addr.BitLen()) bits_ = addr.BitLen();
  std::array<uint8_t, 16> b{};
  auto src = addr.Bytes();
  std::memcpy(b.data(), src.data(), src.size());
  for (int i = 0; i < static_cast<int>(src.size()); ++i) {
    int keep = bits_ - 8 * i;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  addr_ = addr.Is4() ? Addr::V4(std::span<const uint8_t, 4>(b.data(), 4))
                     : Addr::V6(std::span<const uint8_t, 16>(b.data(), 16));
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<Addr> addr = Addr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view bitsText = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // Leading zeros are refused, so "/08" fails while "/0" is valid.
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() ||
      bits < 0 || bits > addr->BitLen() || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return std::nullopt;
  }
  return Prefix(*addr, bits);
}

std::string Prefix::String() const {
  return addr_.String() + "/" + std::to_string(bits_);
}

}  // namespace pellux::wgcore::conn
