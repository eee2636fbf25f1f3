// Token-bucket rate limiter for handshake messages per source IP address,
// consulted while the device is under load.
//
// One message costs 50 ms worth of tokens; a bucket holds at most 250 ms (a
// burst of five). A new address is charged for its first message at once and
// keeps 200 ms. A cleaner task wakes every `cleanupInterval` and forgets
// addresses idle for more than a second; it stops when the table is empty and
// the next new address starts it again.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "wgcore/conn/addr.h"

namespace pellux::wgcore::ratelimiter {

inline constexpr Duration kPacketCost = 50ms;
inline constexpr Duration kMaxTokens = 5 * kPacketCost;
inline constexpr Duration kGarbageAge = 1s;

class Ratelimiter {
 public:
  explicit Ratelimiter(const Clock& clock = realClock(), Duration cleanupInterval = 1s);
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // True when a message from `ip` may be processed now.
  bool Allow(const conn::Addr& ip);
  // Stops the cleaner and forgets every address. Allow works again afterwards.
  void Close();
  // Addresses currently tracked.
  size_t Size();

 private:
  struct Entry {
    SteadyTime lastTime;
    Duration tokens;
  };
  void Clean();

  const Clock& clock_;
  const Duration interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<conn::Addr, Entry> table_;
  std::thread cleaner_;
  bool cleanerRunning_ = false;
  bool stop_ = false;
};

}  // namespace pellux::wgcore::ratelimiter
