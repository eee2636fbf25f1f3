// Timers of one device, driven by the device's Clock.
//
// All timers of a device share one TimerQueue. In the normal mode a single
// thread fires them when their deadline passes on the steady clock. In manual
// mode (tests with a hand-moved clock) nothing fires by itself: the test moves
// the clock and calls RunDue, which fires every due timer on the calling
// thread, in deadline order.
//
// Re-arming a pending timer to a later deadline only moves the deadline; the
// queue entry is re-filed when the old deadline comes, so arming on every
// packet costs a lock and no queue churn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace pellux::wgcore::device {

class Timer;

class TimerQueue {
 public:
  TimerQueue(const Clock& clock, bool manual);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  const Clock& clock() const { return clock_; }
  bool manual() const { return manual_; }
  // Manual mode: fires every timer due at clock().steadyNow(); returns how many.
  size_t RunDue();
  // Stops the firing thread; timers armed later never fire.
  void Stop();

 private:
  friend class Timer;
  struct Entry {
    SteadyTime deadline;
    Timer* timer;
    uint64_t gen;
    bool operator>(const Entry& o) const { return deadline > o.deadline; }
  };
  void PushLocked(Timer* t);
  // Pops one due timer and fires it; false when none is due. Takes the lock.
  bool FireOne(std::unique_lock<std::mutex>& lock);
  void Run();

  const Clock& clock_;
  const bool manual_;
  std::mutex mu_;
  std::condition_variable cv_;    // wakes the firing thread
  std::condition_variable done_;  // a callback finished
  std::vector<Entry> heap_;
  std::thread::id firingThread_;
  Timer* running_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

class Timer {
 public:
  Timer(std::shared_ptr<TimerQueue> q, std::function<void()> fn)
      : owner_(std::move(q)), q_(*owner_), fn_(std::move(fn)) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms (or re-arms) the timer to fire `d` from now.
  void Mod(Duration d);
  // Disarms; true when it was pending.
  bool Del();
  // Disarms and waits for a running callback to finish (unless called from it).
  void DelSync();
  bool IsPending() const { return pending_.load(std::memory_order_acquire); }

 private:
  friend class TimerQueue;
  std::shared_ptr<TimerQueue> owner_;
  TimerQueue& q_;
  std::function<void()> fn_;
  std::atomic<bool> pending_{false};
  // Guarded by the queue's lock.
  SteadyTime deadline_{};
  bool queued_ = false;  // an entry with gen_ is in the heap
  SteadyTime queuedAt_{};
  uint64_t gen_ = 0;
};

}  // namespace pellux::wgcore::device
