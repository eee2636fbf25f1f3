// The router's flow table: an open-addressing hash table of flows, each flow
// one 64-byte entry that holds its own key, so that finding a flow among
// 100 000 touches one cache line of entries (beside a byte array of tags
// small enough to stay in the processor's caches).
//
// Layout: `ctrl_` holds one byte per slot, 0 for an empty slot and otherwise
// 0x80 with 7 bits of the key's hash; `slots_` holds the flows. A key's home
// slot is its hash scaled to the capacity (any capacity, not only powers of
// two); collisions go to the following slots (linear probing). Erasing moves
// the rest of the run back (backward-shift deletion), so there are no
// tombstones and lookups never slow down as flows come and go. The table
// grows by doubling when it would be more than 7/8 full, except that the
// last growth stops at the room `limit` flows need (the owner's bound,
// which the owner enforces).
//
// Not thread-safe: the router guards it with its flow-table lock. Pointers
// to flows stay valid until the next insert or erase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "wgcore/vodudeve/packet.h"
#include "wgcore/vodudeve/rules.h"

namespace pellux::wgcore::vodudeve {

// A flow as seen in the application's outbound direction.
struct flowKey {
  uint8_t proto = 0;
  uint32_t src = 0;  // host order
  uint32_t dst = 0;
  uint16_t sport = 0;
  uint16_t dport = 0;
  bool operator==(const flowKey&) const = default;
  static flowKey of(const pkt& p) { return {p.proto, p.src, p.dst, p.sport, p.dport}; }
};

struct flowKeyHash {
  size_t operator()(const flowKey& k) const noexcept;
};

// Cuts a flow's direct connection. Called with the router's flow-table lock
// possibly held: it must not call back into the router (it may start work
// that later calls forget).
using Abort = std::function<void()>;

// One flow and its key. The key's fields come first, with the decision and
// the two flags in the room the key leaves, so that the whole is 64 bytes.
struct alignas(64) flow {
  uint32_t src = 0;  // key: host order
  uint32_t dst = 0;
  uint16_t sport = 0;
  uint16_t dport = 0;
  uint8_t proto = 0;
  Decision d = Decision::Tunnel;
  bool sniffd = false;           // the first TCP payload has been seen
  bool dead = false;             // UDP flow that changed path and is being refused
  uint64_t gen = 0;              // generation of the rules that last confirmed d
  uint64_t epoch = 0;            // tunnel epoch decided under; 0 without a tunnel
  int64_t last = 0;              // Unix seconds of the last outbound packet
  int64_t deadAt = 0;            // Unix seconds when the flow became dead
  int64_t icmpAt = 0;            // Unix seconds of the last ICMP sent for it
  std::unique_ptr<Abort> abort;  // registered by the direct path, or null

  static flow keyed(const flowKey& k) {
    flow f;
    f.src = k.src;
    f.dst = k.dst;
    f.sport = k.sport;
    f.dport = k.dport;
    f.proto = k.proto;
    return f;
  }
  flowKey key() const { return {proto, src, dst, sport, dport}; }
  bool is(const flowKey& k) const {
    return src == k.src && dst == k.dst && sport == k.sport && dport == k.dport && proto == k.proto;
  }
};
static_assert(sizeof(flow) == 64, "one flow per cache line");

class flowTable {
 public:
  // `limit` 0: no bound to size the last growth by.
  explicit flowTable(size_t limit = 0) : limit_(limit) {}
  flowTable(flowTable&&) = default;
  flowTable& operator=(flowTable&&) = default;

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  // Bytes held by the table (slots and tags).
  size_t bytes() const { return cap_ * (sizeof(flow) + 1); }

  // The flow of `k`, or null.
  flow* find(const flowKey& k) {
    if (size_ == 0) return nullptr;
    const uint64_t h = hash(k);
    const uint8_t tag = tagOf(h);
    for (size_t i = home(h);; i = next(i)) {
      const uint8_t c = ctrl_[i];
      if (c == 0) return nullptr;
      if (c == tag && slots_[i].is(k)) return &slots_[i];
    }
  }
  // Inserts `f` under its own key, which must not be in the table yet;
  // returns the stored flow.
  flow& insert(flow f);
  // Removes the flow of `k`; false when there is none.
  bool erase(const flowKey& k);
  // Removes every flow for which `pred(flow&)` is true, visiting each flow
  // exactly once; `pred` may change the flows it keeps.
  template <class Pred>
  size_t eraseIf(Pred&& pred) {
    if (size_ == 0) return 0;
    // Start after an empty slot: no run of slots crosses it, so the entries
    // that erasing moves back are always ones not yet visited.
    size_t start = 0;
    while (ctrl_[start] != 0) ++start;
    size_t erased = 0;
    for (size_t k = 1, i = next(start); k <= cap_; ++k, i = next(i)) {
      while (ctrl_[i] != 0 && pred(slots_[i])) {
        eraseSlot(i);
        ++erased;
      }
    }
    return erased;
  }
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (size_t i = 0; i < cap_; ++i) {
      if (ctrl_[i] != 0) fn(static_cast<const flow&>(slots_[i]));
    }
  }

 private:
  static uint64_t hash(const flowKey& k) { return flowKeyHash{}(k); }
  static uint8_t tagOf(uint64_t h) { return static_cast<uint8_t>(0x80 | (h & 0x7f)); }
  // The hash's high bits scaled to [0, cap_) (the tag uses the low bits).
  size_t home(uint64_t h) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(h) * cap_) >> 64);
  }
  size_t next(size_t i) const { return i + 1 == cap_ ? 0 : i + 1; }
  void eraseSlot(size_t i);
  void grow();

  size_t limit_ = 0;
  size_t cap_ = 0;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> ctrl_;
  std::unique_ptr<flow[]> slots_;
};

}  // namespace pellux::wgcore::vodudeve
