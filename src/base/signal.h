// Signal: a one-shot broadcast. fire() wakes every waiter at once and the
// signal stays fired. Users that need "wake on every change" replace the
// fired signal with a fresh one under their own lock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace pellux {

class Signal {
 public:
  void fire();
  bool fired() const;
  // Waits until fired, `until` passes or `ctx` (may be null) ends; true when fired.
  bool waitUntil(SteadyTime until, const Context* ctx = nullptr) const;
  bool waitFor(Duration d, const Context* ctx = nullptr) const {
    return waitUntil(SteadyClock::now() + d, ctx);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace pellux
