// Sliding-window replay filter for transport counters, one per keypair.
//
// A ring of 128 blocks of 64 bits; the window covers the 8128 counters below
// the highest one seen (one block is kept free to advance into). Not
// thread-safe: each keypair's filter is used only by its peer's sequential
// receiver.
#pragma once

#include <array>
#include <cstdint>

namespace pellux::wgcore::replay {

inline constexpr uint64_t kBlockBits = 64;
inline constexpr uint64_t kRingBlocks = 128;
inline constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;  // 8128

class Filter {
 public:
  // Forgets every counter seen.
  void Reset();
  // Accepts `counter` once: false for a counter at or above `limit`, one older
  // than the window, or one seen before.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace pellux::wgcore::replay
