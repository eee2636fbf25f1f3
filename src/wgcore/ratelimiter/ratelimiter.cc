/*
 * Keeps a time balance per address in one table under a single mutex. Allow adds and refills
 * entries and starts the cleaner thread when none is running; Clean erases idle entries and ends
 * once the table is empty. Close takes the thread handle out under the lock but joins after
 * releasing it, because Clean must retake that mutex to see stop_ and finish.
 */
#include "wgcore/ratelimiter/ratelimiter.h"

namespace pellux::wgcore::ratelimiter {

Ratelimiter::Ratelimiter(const Clock& clock, Duration cleanupInterval)
    : clock_(clock), interval_(cleanupInterval) {}

Ratelimiter::~Ratelimiter() {
  Close();
}

bool Ratelimiter::Allow(const conn::Addr& ip) {
  std::unique_lock lock(mu_);
  SteadyTime now = clock_.steadyNow();
  auto it = table_.find(ip);
  if (it == table_.end()) {
    table_.emplace(ip, Entry{now, kMaxTokens - kPacketCost});
    // While Close waits for the old thread, stop_ is still set and no new cleaner may start.
    if (!cleanerRunning_ && !stop_) {
      // A cleaner that found the table empty has ended (or is ending); reap it.
      std::thread old = std::move(cleaner_);
      cleanerRunning_ = true;
      cleaner_ = std::thread([this] { Clean(); });
      lock.unlock();
      if (old.joinable()) old.join();
    }
    return true;
  }
  Entry& e = it->second;
  // Elapsed time is the refill: 30 ms since the last call adds 30 ms, kept even when this call is
  // refused.
  e.tokens += now - e.lastTime;
  e.lastTime = now;
  if (e.tokens > kMaxTokens) e.tokens = kMaxTokens;
  if (e.tokens > kPacketCost) {
    e.tokens -= kPacketCost;
    return true;
  }
  return false;
}

void Ratelimiter::Clean() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, interval_, [&] { return stop_; });
    if (stop_) break;
    SteadyTime now = clock_.steadyNow();
    for (auto it = table_.begin(); it != table_.end();) {
      if (now - it->second.lastTime > kGarbageAge) {
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
    if (table_.empty()) break;
  }
  cleanerRunning_ = false;
}

void Ratelimiter::Close() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    t = std::move(cleaner_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  table_.clear();
  cleanerRunning_ = false;
  stop_ = false;
}

size_t Ratelimiter::Size() {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace pellux::wgcore::ratelimiter
