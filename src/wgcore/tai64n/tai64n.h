// TAI64N timestamps as carried in handshake initiations: 8 bytes of seconds
// (TAI64 label, big-endian) and 4 bytes of nanoseconds (big-endian) whose low
// 24 bits are cleared, so a timestamp reveals the clock to about 16.8 ms only.
#pragma once

#include <array>
#include <cstdint>

#include "base/clock.h"

namespace pellux::wgcore::tai64n {

inline constexpr size_t kTimestampSize = 12;

struct Timestamp {
  std::array<uint8_t, kTimestampSize> bytes{};

  // Strictly later than `t` (big-endian fields compare bytewise).
  bool After(const Timestamp& t) const { return bytes > t.bytes; }
  bool operator==(const Timestamp&) const = default;
};

// The timestamp of wall-clock time `t`.
Timestamp Stamp(SystemTime t);
// The timestamp of `clock.now()`.
Timestamp Now(const Clock& clock);

}  // namespace pellux::wgcore::tai64n
