// WaitPool: a free list of reusable objects. With a maximum of 0 (as the
// device uses it) it never blocks: Get returns a reused or a new object.
// Objects are never freed while the pool lives.
//
// Built with PELLUX_NO_POOL, Get allocates and Put frees, so sanitizers see
// every object's real lifetime.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace pellux::wgcore::device {

template <class T>
class WaitPool {
 public:
  explicit WaitPool(size_t max = 0) : max_(max) {}
  ~WaitPool() {
    for (T* t : free_) delete t;
  }
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  T* Get() {
    T* t = nullptr;
    GetMany(std::span(&t, 1));
    return t;
  }
  void Put(T* t) { PutMany(std::span(&t, 1)); }

  // Fills every slot of `out`, under one lock.
  void GetMany(std::span<T*> out) {
#ifdef PELLUX_NO_POOL
    for (T*& t : out) t = new T();
    created_.fetch_add(out.size(), std::memory_order_relaxed);
#else
    size_t i = 0;
    {
      std::unique_lock lock(mu_);
      if (max_ != 0) cv_.wait(lock, [&] { return count_ + out.size() <= max_ || !free_.empty(); });
      for (; i < out.size() && !free_.empty(); ++i) {
        out[i] = free_.back();
        free_.pop_back();
      }
      count_ += out.size();
    }
    if (i < out.size()) created_.fetch_add(out.size() - i, std::memory_order_relaxed);
    for (; i < out.size(); ++i) out[i] = new T();
#endif
  }

  // Returns every object of `in` (null entries are skipped), under one lock.
  void PutMany(std::span<T* const> in) {
#ifdef PELLUX_NO_POOL
    for (T* t : in) delete t;
#else
    {
      std::lock_guard lock(mu_);
      for (T* t : in) {
        if (!t) continue;
        if (free_.size() == free_.capacity()) listGrowth_.fetch_add(1, std::memory_order_relaxed);
        free_.push_back(t);
        --count_;
      }
    }
    if (max_ != 0) cv_.notify_all();
#endif
  }

  // Objects allocated so far (the pool grows only past its deepest use).
  uint64_t Created() const {
    return created_.load(std::memory_order_relaxed);
  }
  // Allocations the pool itself made: objects and its free list's growth.
  uint64_t Allocations() const {
    return created_.load(std::memory_order_relaxed) + listGrowth_.load(std::memory_order_relaxed);
  }

  // Objects handed out and not yet returned.
  size_t Outstanding() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T*> free_;
  size_t count_ = 0;
  std::atomic<uint64_t> created_{0};
  std::atomic<uint64_t> listGrowth_{0};
};

}  // namespace pellux::wgcore::device
