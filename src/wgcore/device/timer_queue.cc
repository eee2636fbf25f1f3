/*
 * Fires timers in deadline order from a min-heap, under one mutex shared by the queue and its
 * timers. Only the heap entry with a timer's current generation counts, so re-arming and disarming
 * never search the heap; outdated entries are discarded when they reach the top. Callbacks run
 * with the mutex released, so they may arm or disarm timers, their own included.
 */
#include "wgcore/device/timer_queue.h"

#include <algorithm>

namespace pellux::wgcore::device {

TimerQueue::TimerQueue(const Clock& clock, bool manual) : clock_(clock), manual_(manual) {
  heap_.reserve(64);
  if (!manual_) thread_ = std::thread([this] { Run(); });
}

TimerQueue::~TimerQueue() {
  Stop();
}

void TimerQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // A callback may end up here on the firing thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimerQueue::PushLocked(Timer* t) {
  t->gen_++;
  t->queued_ = true;
  t->queuedAt_ = t->deadline_;
  heap_.push_back(Entry{t->deadline_, t, t->gen_});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

bool TimerQueue::FireOne(std::unique_lock<std::mutex>& lock) {
  SteadyTime now = clock_.steadyNow();
  while (!heap_.empty() && heap_.front().deadline <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    Entry e = heap_.back();
    heap_.pop_back();
    Timer* t = e.timer;
    if (e.gen != t->gen_) continue;  // superseded by an earlier entry
    t->queued_ = false;
    if (!t->pending_.load(std::memory_order_relaxed)) continue;
    if (t->deadline_ > now) {  // moved later while queued: file it again
      PushLocked(t);
      continue;
    }
    // Cleared before the callback runs, so that a Mod made inside it stays in force.
    t->pending_.store(false, std::memory_order_release);
    running_ = t;
    firingThread_ = std::this_thread::get_id();
    lock.unlock();
    t->fn_();
    lock.lock();
    running_ = nullptr;
    done_.notify_all();
    return true;
  }
  return false;
}

size_t TimerQueue::RunDue() {
  std::unique_lock lock(mu_);
  size_t n = 0;
  while (!stop_ && FireOne(lock)) ++n;
  return n;
}

void TimerQueue::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (FireOne(lock)) continue;
    if (heap_.empty()) {
      cv_.wait(lock);
      continue;
    }
    Duration wait = heap_.front().deadline - clock_.steadyNow();
    // A clock other than the real one may move differently: look again soon.
    if (&clock_ != &realClock()) wait = std::min<Duration>(wait, 10ms);
    cv_.wait_for(lock, wait);
  }
}

void Timer::Mod(Duration d) {
  std::lock_guard lock(q_.mu_);
  deadline_ = q_.clock_.steadyNow() + d;
  pending_.store(true, std::memory_order_release);
  // Armed for 10 s and then moved to 15 s, the timer keeps its entry, which FireOne files again at
  // 10 s. Moved to 5 s instead, it gets a new entry, and the one for 10 s is skipped by its old
  // generation.
  if (queued_ && queuedAt_ <= deadline_) return;  // the queued entry re-files it
  bool earliest = q_.heap_.empty() || deadline_ < q_.heap_.front().deadline;
  q_.PushLocked(this);
  if (earliest) q_.cv_.notify_one();
}

bool Timer::Del() {
  if (!pending_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(q_.mu_);
  return pending_.exchange(false, std::memory_order_acq_rel);
}

void Timer::DelSync() {
  std::unique_lock lock(q_.mu_);
  pending_.store(false, std::memory_order_release);
  q_.done_.wait(
      lock, [&] { return q_.running_ != this || q_.firingThread_ == std::this_thread::get_id(); });
}

Timer::~Timer() {
  DelSync();
  // Heap entries hold raw pointers and FireOne reads the timer even for outdated ones, so all of
  // them must go before the memory does.
  std::lock_guard lock(q_.mu_);
  auto& h = q_.heap_;
  auto end = std::remove_if(h.begin(), h.end(), [&](const auto& e) { return e.timer == this; });
  if (end != h.end()) {
    h.erase(end, h.end());
    std::make_heap(h.begin(), h.end(), std::greater<>());
  }
}

}  // namespace pellux::wgcore::device
