/*
 * Builds a tree of contexts in which an end travels from parent to child. Each derived context
 * holds its parent alive and hooks a stop callback onto the parent's stop source; cancel
 * functions, passed deadlines and parents all end it through the same cancel(), which records a
 * reason and then requests stop. Deadlines are noticed in two ways: a shared timer thread fires
 * them, and done() checks the time itself, so a caller need not wait for the thread.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace pellux {

const ErrorTag kCanceled{"context canceled"};
const ErrorTag kDeadlineExceeded{"context deadline exceeded"};

namespace {

// One process-wide thread ends contexts whose deadline has passed, so that
// waiters and stop callbacks wake without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(SteadyTime when, std::weak_ptr<Context> ctx, std::function<void(Context&)> fire) {
    std::lock_guard lock(mu_);
    // The thread sleeps until the first entry's time, so it needs waking when the new entry
    // precedes that one. With a deadline at 10 s pending, adding 5 s notifies and adding 12 s does
    // not.
    bool earliest = entries_.empty() || when < entries_.begin()->first;
    entries_.emplace(when, Entry{std::move(ctx), std::move(fire)});
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    } else if (earliest) {
      cv_.notify_one();
    }
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that run() cannot miss it between testing stop_ and starting to
      // wait.
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
  };

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (SteadyClock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      Entry entry = std::move(first->second);
      entries_.erase(first);
      // Firing runs stop callbacks, which may derive another context and so call add(); holding
      // mu_ here would deadlock. A context that is already gone fails the weak lock and its entry
      // is dropped.
      lock.unlock();
      if (auto ctx = entry.ctx.lock()) entry.fire(*ctx);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, Entry> entries_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

ContextPtr Context::background() {
  static const ContextPtr root = std::make_shared<Context>(Private{});
  return root;
}

Context::~Context() {
  // Unregister from the parent before members go away.
  parentLink_.reset();
}

std::pair<ContextPtr, CancelFunc> Context::derive(const ContextPtr& parent,
                                                  std::optional<SteadyTime> deadline) {
  auto ctx = std::make_shared<Context>(Private{});
  ctx->parent_ = parent;
  ctx->deadline_ = parent->deadline_;
  if (deadline && (!ctx->deadline_ || *deadline < *ctx->deadline_)) ctx->deadline_ = deadline;

  Context* raw = ctx.get();
  const Context* p = parent.get();
  // If the parent has already ended, the callback runs inside this emplace, so the child is
  // cancelled before derive() returns and the check below skips the timer. The raw pointers hold
  // because parent_ keeps the parent alive and the destructor drops this link first.
  ctx->parentLink_.emplace(parent->src_.get_token(), std::function<void()>([raw, p] {
                             const ErrorTag* why = p->reason_.load();
                             raw->cancel(why != nullptr ? why : &kCanceled);
                           }));
  if (ctx->deadline_ && !ctx->done()) {
    DeadlineTimer::get().add(*ctx->deadline_, ctx,
                             [](Context& c) { c.cancel(&kDeadlineExceeded); });
  }
  // Held weakly, so a stored cancel function does not prolong the context's life and does nothing
  // once it is gone.
  std::weak_ptr<Context> weak = ctx;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(&kCanceled);
  };
  return {std::move(ctx), std::move(cancel)};
}

std::pair<ContextPtr, CancelFunc> Context::withCancel(const ContextPtr& parent) {
  return derive(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::withDeadline(const ContextPtr& parent,
                                                        SteadyTime deadline) {
  return derive(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> Context::withTimeout(const ContextPtr& parent, Duration timeout) {
  return derive(parent, SteadyClock::now() + timeout);
}

void Context::cancel(const ErrorTag* reason) {
  const ErrorTag* expected = nullptr;
  // The first reason wins, and later calls change nothing. It is stored before the stop request
  // because child callbacks read it to learn why their parent ended.
  if (reason_.compare_exchange_strong(expected, reason)) src_.request_stop();
}

bool Context::done() const {
  if (reason_.load() != nullptr) return true;
  if (deadline_ && SteadyClock::now() >= *deadline_) {
    const_cast<Context*>(this)->cancel(&kDeadlineExceeded);
    return true;
  }
  return false;
}

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  const ErrorTag* why = reason_.load();
  return Error(*why, why->name);
}

void Context::wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!done()) {
    if (deadline_) {
      // The predicate is constantly false, so this returns on a stop request or at the deadline;
      // done() then decides.
      cv.wait_until(lock, src_.get_token(), *deadline_, [] { return false; });
    } else {
      cv.wait(lock, src_.get_token(), [] { return false; });
    }
  }
}

bool Context::waitUntil(SteadyTime until) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!done()) {
    SteadyTime limit = until;
    // Waking at the context's own deadline lets the next done() call report the end. As done() is
    // tested before `until`, a context that has ended gives true even when `until` has passed too.
    if (deadline_ && *deadline_ < limit) limit = *deadline_;
    if (SteadyClock::now() >= until) return false;
    cv.wait_until(lock, src_.get_token(), limit, [] { return false; });
  }
  return true;
}

bool sleepFor(const Context& ctx, Duration d) {
  return !ctx.waitFor(d);
}

}  // namespace pellux
