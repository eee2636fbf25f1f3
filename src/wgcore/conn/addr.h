// IP addresses, address-port pairs and prefixes as plain values. Parsing is
// numeric only: no name resolution ever happens here.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellux::wgcore::conn {

class Addr {
 public:
  Addr() = default;  // invalid
  static Addr V4(std::span<const uint8_t, 4> b);
  static Addr V6(std::span<const uint8_t, 16> b);
  // "192.0.2.1" or "2001:db8::1" (no brackets, no zone).
  static std::optional<Addr> Parse(std::string_view text);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // 32 for IPv4, 128 for IPv6, 0 when invalid.
  int BitLen() const { return bits_; }
  // 4 or 16 bytes.
  std::span<const uint8_t> Bytes() const { return {b_.data(), static_cast<size_t>(bits_ / 8)}; }
  std::string String() const;

  auto operator<=>(const Addr&) const = default;

 private:
  uint8_t bits_ = 0;
  std::array<uint8_t, 16> b_{};
};

struct AddrPort {
  Addr addr;
  uint16_t port = 0;

  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  static std::optional<AddrPort> Parse(std::string_view text);
  std::string String() const;
  auto operator<=>(const AddrPort&) const = default;
};

class Prefix {
 public:
  Prefix() = default;
  // The address with every bit past `bits` cleared.
  Prefix(Addr addr, int bits);
  // "10.0.0.0/8", "2001:db8::/32"; host bits are cleared.
  static std::optional<Prefix> Parse(std::string_view text);

  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  std::string String() const;
  auto operator<=>(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = 0;
};

}  // namespace pellux::wgcore::conn
