/*
 * Push refuses an event instead of blocking, while Pop sleeps until there is an event or the queue
 * closes, so events queued before Close are still delivered.
 */
#include "wgcore/tun/tun.h"

namespace pellux::wgcore::tun {

const ErrorTag kClosed{"file already closed"};
const ErrorTag kTooManySegments{"too many segments"};

bool EventQueue::Push(Event e) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= kCapacity) return false;
    q_.push_back(e);
  }
  cv_.notify_one();
  return true;
}

std::optional<Event> EventQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty() || closed_; });
  // Waking with nothing queued can only mean closed.
  if (q_.empty()) return std::nullopt;
  Event e = q_.front();
  q_.pop_front();
  return e;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace pellux::wgcore::tun
