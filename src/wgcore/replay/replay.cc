/*
 * Accepts a counter at most once between resets, using the highest counter seen and a ring holding
 * one bit per counter.
 */
#include "wgcore/replay/replay.h"

namespace pellux::wgcore::replay {

void Filter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t advance = block - current;
    if (advance > kRingBlocks) advance = kRingBlocks;
    // Clears stale bits in newly entered blocks: going from 100 to 200 moves from block 1 to 3 and
    // clears 2 and 3.
    for (uint64_t i = 1; i <= advance; ++i) ring_[(current + i) % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& word = ring_[block % kRingBlocks];
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace pellux::wgcore::replay
