#include "wgcore/vodudeve/flow_table.h"

#include <utility>

namespace pellux::wgcore::vodudeve {

size_t flowKeyHash::operator()(const flowKey& k) const noexcept {
  // Mixes the five fields into one 64-bit value (a multiply-xorshift
  // finaliser); the ports and protocol share one word.
  uint64_t a = uint64_t{k.src} << 32 | k.dst;
  uint64_t b = uint64_t{k.sport} << 32 | uint64_t{k.dport} << 16 | k.proto;
  uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (b + 0x632be59bd9b4e019ull) * 0xc2b2ae3d27d4eb4full;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

flow& flowTable::insert(flow f) {
  if ((size_ + 1) * 8 > cap_ * 7) grow();
  const uint64_t h = hash(f.key());
  size_t i = home(h);
  while (ctrl_[i] != 0) i = next(i);
  ctrl_[i] = tagOf(h);
  slots_[i] = std::move(f);
  ++size_;
  return slots_[i];
}

bool flowTable::erase(const flowKey& k) {
  flow* f = find(k);
  if (f == nullptr) return false;
  eraseSlot(static_cast<size_t>(f - slots_.get()));
  return true;
}

void flowTable::eraseSlot(size_t i) {
  // Backward shift: every later entry of the run whose home is not between
  // the hole and itself moves into the hole, which then moves on.
  for (size_t j = next(i);; j = next(j)) {
    if (ctrl_[j] == 0) break;
    const size_t h = home(hash(slots_[j].key()));
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    ctrl_[i] = ctrl_[j];
    slots_[i] = std::move(slots_[j]);
    i = j;
  }
  ctrl_[i] = 0;
  slots_[i] = flow{};
  --size_;
}

void flowTable::grow() {
  const size_t oldCap = cap_;
  auto oldCtrl = std::exchange(ctrl_, nullptr);
  auto oldSlots = std::exchange(slots_, nullptr);
  cap_ = oldCap == 0 ? 16 : oldCap * 2;
  // Room for `limit_` flows at most 7/8 full, unless the table has it already.
  const size_t atLimit = limit_ + limit_ / 7 + 1;
  if (limit_ != 0 && atLimit > oldCap && atLimit < cap_) cap_ = atLimit;
  ctrl_ = std::make_unique<uint8_t[]>(cap_);  // zeroed: all empty
  slots_ = std::make_unique<flow[]>(cap_);
  for (size_t i = 0; i < oldCap; ++i) {
    if (oldCtrl[i] == 0) continue;
    const uint64_t h = hash(oldSlots[i].key());
    size_t j = home(h);
    while (ctrl_[j] != 0) j = next(j);
    ctrl_[j] = oldCtrl[i];
    slots_[j] = std::move(oldSlots[i]);
  }
}

}  // namespace pellux::wgcore::vodudeve
