// Internet checksums summed byte pair by byte pair (RFC 1071), apart from
// the code under test, for the router's fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vodudeve_fuzz {

inline uint32_t sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) s += uint32_t(p[n - 1]) << 8;
  return s;
}

// Whether a sum (checksum field included) verifies.
inline bool zero(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s == 0xffff;
}

// The IPv4 header checksum of `b` (header length `ihl`) and its TCP or UDP
// checksum (a UDP checksum of 0 means none) both verify.
inline bool checksumsValid(std::span<const uint8_t> b, size_t ihl) {
  if (!zero(sum(b.data(), ihl))) return false;
  const uint8_t* t = b.data() + ihl;
  size_t n = b.size() - ihl;
  if (b[9] == 17 && t[6] == 0 && t[7] == 0) return true;
  return zero(sum(b.data() + 12, 8) + b[9] + uint32_t(n) + sum(t, n));
}

}  // namespace vodudeve_fuzz
