/*
 * Sets a flag under the mutex and then wakes the waiters, which test that flag, so a wait begun
 * after fire() returns at once.
 */
#include "base/signal.h"

namespace pellux {

void Signal::fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::waitUntil(SteadyTime until, const Context* ctx) const {
  std::unique_lock lock(mu_);
  if (ctx == nullptr) return cv_.wait_until(lock, until, [this] { return fired_; });
  // The context's token also ends this wait; cancellation alone still yields false.
  cv_.wait_until(lock, ctx->token(), until, [this] { return fired_; });
  return fired_;
}

}  // namespace pellux
