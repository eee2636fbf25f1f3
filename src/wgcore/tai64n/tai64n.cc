/*
 * Packs wall-clock time into 12 big-endian bytes that sort in time order; Now passes the clock's
 * reading to Stamp.
 */
#include "wgcore/tai64n/tai64n.h"

namespace pellux::wgcore::tai64n {
namespace {

constexpr uint64_t kTai64Base = (uint64_t{1} << 62) + 10;
constexpr uint32_t kWhitenerMask = (uint32_t{1} << 24) - 1;

}  // namespace

Timestamp Stamp(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // For -0.3 s, division gives 0 and -300,000,000, which becomes -1 and 700,000,000.
  if (nanos < 0) {  // before 1970: floor division
    secs -= 1;
    nanos += 1'000'000'000;
  }
  uint64_t s = kTai64Base + static_cast<uint64_t>(secs);
  // 20,000,000 ns becomes 16,777,216, so times within one step give equal stamps.
  uint32_t n = static_cast<uint32_t>(nanos) & ~kWhitenerMask;
  Timestamp out;
  for (int i = 0; i < 8; ++i) out.bytes[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out.bytes[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return out;
}

Timestamp Now(const Clock& clock) {
  return Stamp(clock.now());
}

}  // namespace pellux::wgcore::tai64n
