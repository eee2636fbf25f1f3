// BoundedQueue: a fixed-capacity FIFO shared by producers and consumers.
// Push blocks while the queue is full; Pop blocks while it is empty. After
// Close, Push fails at once and Pop drains what is left, then fails.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace pellux::wgcore::device {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : ring_(capacity) {}

  bool Push(T v) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return count_ < ring_.size() || closed_; });
    if (closed_) return false;
    PutLocked(std::move(v));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Never blocks; false when full or closed.
  bool TryPush(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || count_ == ring_.size()) return false;
    PutLocked(std::move(v));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return count_ > 0 || closed_; });
    if (count_ == 0) return std::nullopt;
    T v = TakeLocked();
    lock.unlock();
    notFull_.notify_one();
    return v;
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (count_ == 0) return std::nullopt;
    T v = TakeLocked();
    lock.unlock();
    notFull_.notify_one();
    return v;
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
  void PutLocked(T v) {
    ring_[(head_ + count_) % ring_.size()] = std::move(v);
    ++count_;
  }
  T TakeLocked() {
    T v = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return v;
  }

  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::vector<T> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace pellux::wgcore::device
