// The learned cache: IPv4 address -> host name, from DNS answers and TLS
// ClientHellos, so that domain rules can decide flows that carry only
// addresses. Bounded (50 000 entries), every entry expiring after 5 minutes
// to 6 hours; kept across restarts as learned.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "wgcore/vodudeve/dns.h"

namespace pellux::wgcore::vodudeve {

// One entry of learned.json, a JSON array of {"a": address, "n": name,
// "e": expiry in Unix seconds}.
struct LearnedRecord {
  std::string Addr;     // destination address, text form
  std::string Name;     // host name
  int64_t Expires = 0;  // Unix seconds
  bool operator==(const LearnedRecord&) const = default;
};

// learned.json text (compact) and its reading; an element that is not such
// an object, or a value of the wrong type, fails the whole document.
std::string learnedJSON(const std::vector<LearnedRecord>& records);
Result<std::vector<LearnedRecord>> parseLearnedJSON(std::string_view text);

// A host name copied out of the cache without allocating.
struct hostName {
  char text[kMaxHostName];
  size_t len = 0;
  std::string_view view() const { return {text, len}; }
  bool empty() const { return len == 0; }
};

class learned {
 public:
  static constexpr size_t kMaxEntries = 50000;
  static constexpr int64_t kMinTTL = 300;           // seconds
  static constexpr int64_t kMaxTTL = 21600;         // seconds (6 hours)
  static constexpr int64_t kClientHelloTTL = 3600;  // seconds
  static constexpr uint64_t kSweepEvery = 1024;     // additions between sweeps

  explicit learned(const Clock& clock = realClock()) : clock_(clock) {}
  learned(const learned&) = delete;
  learned& operator=(const learned&) = delete;

  // Learns (or overwrites) the name of `addr` for `ttl` seconds, clamped to
  // 5 minutes .. 6 hours; the name is lower-cased and loses one trailing
  // dot. Empty names and names over 253 characters are not learned. A full
  // cache takes no new address until a sweep frees room.
  void add(uint32_t addr, std::string_view name, int64_t ttl);
  // The unexpired name of `addr`, or "".
  std::string name(uint32_t addr) const;
  // The same into `out`; false (and `out` empty) when there is none.
  bool name(uint32_t addr, hostName& out) const;

  // The unexpired entries, in no particular order.
  std::vector<LearnedRecord> snapshot() const;
  // Adds records from learned.json: invalid, IPv6, empty-named and expired
  // ones are skipped, expiries are capped at 6 hours from now, and an entry
  // already held that lives longer is kept.
  void load(const std::vector<LearnedRecord>& records);

  size_t size() const;

 private:
  struct learnedEntry {
    std::string name;     // lower case, no trailing dot
    int64_t expires = 0;  // Unix seconds
  };
  void sweepLocked(int64_t now);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, learnedEntry> m_;
  uint64_t n_ = 0;  // add() calls, for periodic sweeping
  // No entry expires before this (Unix seconds): a sweep earlier than it
  // would find nothing to delete, so a full cache is not scanned per add.
  int64_t earliest_ = 0;
};

}  // namespace pellux::wgcore::vodudeve
