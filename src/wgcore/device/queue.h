// The device's queues.
//
// BoundedQueue: a fixed-capacity FIFO shared by producers and consumers (the
// device's encryption, decryption and handshake queues). Push blocks while
// the queue is full; Pop blocks while it is empty. After Close, Push fails at
// once and Pop drains what is left, then fails.
//
// OrderedQueue: a peer's containers in the order they must leave (or reach
// the TUN device). Producers append in order; whoever finishes a container
// (the producer itself, or a worker) then hands the finished containers at
// the head to the per-container step, in order, one task at a time — the
// ordering needs no dedicated task and no hand-off to one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pellux::wgcore::device {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : ring_(capacity) {}

  bool Push(T v) {
    std::unique_lock lock(mu_);
    if (count_ == ring_.size() && !closed_) {
      ++waitingPush_;
      notFull_.wait(lock, [&] { return count_ < ring_.size() || closed_; });
      --waitingPush_;
    }
    if (closed_) return false;
    PutLocked(std::move(v));
    return true;
  }

  // Never blocks; false when full or closed.
  bool TryPush(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || count_ == ring_.size()) return false;
    PutLocked(std::move(v));
    return true;
  }

  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    if (count_ == 0 && !closed_) {
      ++waitingPop_;
      notEmpty_.wait(lock, [&] { return count_ > 0 || closed_; });
      --waitingPop_;
    }
    if (count_ == 0) return std::nullopt;
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (count_ == 0) return std::nullopt;
    return TakeLocked();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  // Opens a closed queue again (it must be empty).
  void Reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  // A consumer is woken only when the queue goes from empty to non-empty: a
  // woken consumer takes items until the queue is empty before it sleeps
  // again, so waking more for a queue that already had work only adds
  // context switches.
  void PutLocked(T v) {
    ring_[(head_ + count_) % ring_.size()] = std::move(v);
    if (++count_ == 1 && waitingPop_ > 0) notEmpty_.notify_one();
  }
  T TakeLocked() {
    T v = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (waitingPush_ > 0) notFull_.notify_one();
    return v;
  }

  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::vector<T> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t waitingPush_ = 0;
  size_t waitingPop_ = 0;
  bool closed_ = false;
};

// C must offer IsDone() (an acquire read of its finished state) and
// MarkDone() (a sequentially consistent write of it) and WaitDone().
template <class C>
class OrderedQueue {
 public:
  explicit OrderedQueue(size_t capacity) : ring_(capacity) {}

  // Appends `c`, blocking while the queue is full; `assign` runs under the
  // queue's lock just before, so that what it hands out (nonces) follows the
  // queue order, and may decline (false): `c` is then not queued. False when
  // not queued; `assign` does not run when the queue is closed.
  //
  // A producer must not hold an unfinished container of this queue while it
  // pushes: the wait for room ends only when the head is finished.
  template <class F>
  bool Push(C* c, F&& assign) {
    std::unique_lock lock(mu_);
    if (count_ == ring_.size() && !closed_) {
      ++waitingPush_;
      notFull_.wait(lock, [&] { return count_ < ring_.size() || closed_; });
      --waitingPush_;
    }
    if (closed_ || !assign()) return false;
    ring_[(head_ + count_) % ring_.size()] = c;
    ++count_;
    return true;
  }

  // Marks `c` (pushed earlier) finished and flushes. Once this returns the
  // queue's owner may be gone; until then Drain waits for it.
  template <class F>
  void Complete(C* c, F&& step) {
    completing_.fetch_add(1);
    c->MarkDone();
    Flush(step);
    completing_.fetch_sub(1);
  }

  // Runs `step` on every finished container at the head, in order, one at a
  // time, outside the lock. When another task is flushing, returns at once:
  // that task also takes what became ready meanwhile.
  template <class F>
  void Flush(F&& step) {
    for (;;) {
      if (flushing_.exchange(true)) return;
      while (C* c = TakeFinished()) step(c);
      flushing_.store(false);
      // A container finished after the last look found this task flushing
      // and left it here: look again.
      if (!HeadFinished()) return;
    }
  }

  // Stops Push; containers already in the queue still flush.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
  }
  void Reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // After Close: waits until every container in the queue has been finished
  // and flushed through `step` (by whichever task), and no task is still
  // inside Flush or Complete.
  template <class F>
  void Drain(F&& step) {
    for (;;) {
      C* head = nullptr;
      {
        std::lock_guard lock(mu_);
        if (count_ > 0) head = ring_[head_];
      }
      if (!head) break;
      head->WaitDone();
      Flush(step);
      std::this_thread::yield();  // another task may be flushing it
    }
    while (flushing_.load() || completing_.load() != 0) std::this_thread::yield();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  C* TakeFinished() {
    std::lock_guard lock(mu_);
    if (count_ == 0 || !ring_[head_]->IsDone()) return nullptr;
    C* c = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (waitingPush_ > 0) notFull_.notify_one();
    return c;
  }
  bool HeadFinished() {
    std::lock_guard lock(mu_);
    return count_ > 0 && ring_[head_]->IsDone();
  }

  std::mutex mu_;
  std::condition_variable notFull_;
  std::vector<C*> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t waitingPush_ = 0;
  bool closed_ = false;
  // Sequentially consistent with the containers' finished state: a task
  // that finds another flushing has made its container's state visible
  // before it looks, and the flusher looks at the head after it stops.
  std::atomic<bool> flushing_{false};
  std::atomic<int> completing_{0};
};

}  // namespace pellux::wgcore::device
