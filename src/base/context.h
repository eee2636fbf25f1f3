// Context: cancellation and deadline for an operation, passed down the call
// chain. A context ends when it is cancelled, when its deadline passes, or
// when its parent ends; once ended it stays ended and err() says why.
//
// Contexts are shared (ContextPtr). All methods are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace pellux {

extern const ErrorTag kCanceled;          // "context canceled"
extern const ErrorTag kDeadlineExceeded;  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Ends the context it was made with; safe to call any number of times.
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never ends.
  static ContextPtr background();
  static std::pair<ContextPtr, CancelFunc> withCancel(const ContextPtr& parent);
  // The effective deadline is the earlier of `deadline` and the parent's.
  static std::pair<ContextPtr, CancelFunc> withDeadline(const ContextPtr& parent,
                                                        SteadyTime deadline);
  static std::pair<ContextPtr, CancelFunc> withTimeout(const ContextPtr& parent, Duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // This context as a shared pointer, to derive children from a reference.
  ContextPtr ptr() const { return std::const_pointer_cast<Context>(shared_from_this()); }

  bool done() const;
  // Why the context ended (kCanceled or kDeadlineExceeded), or nothing.
  std::optional<Error> err() const;
  std::optional<SteadyTime> deadline() const { return deadline_; }

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or `until` passes; true when it ended.
  bool waitUntil(SteadyTime until) const;
  bool waitFor(Duration d) const { return waitUntil(SteadyClock::now() + d); }

  // Requested when the context ends; for waits on other conditions
  // (std::condition_variable_any) and for std::stop_callback hooks that
  // interrupt blocking calls.
  std::stop_token token() const { return src_.get_token(); }

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void cancel(const ErrorTag* reason);
  static std::pair<ContextPtr, CancelFunc> derive(const ContextPtr& parent,
                                                  std::optional<SteadyTime> deadline);

  std::stop_source src_;
  std::atomic<const ErrorTag*> reason_{nullptr};
  std::optional<SteadyTime> deadline_;
  ContextPtr parent_;
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
};

// Sleeps for `d` unless the context ends first; false when it ended.
bool sleepFor(const Context& ctx, Duration d);

}  // namespace pellux
