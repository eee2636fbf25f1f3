/*
 * Checks how cancellation and deadlines travel through a tree of contexts, how waits end when
 * another thread cancels or fires, and how the coarse clock relates to the precise one. The timing
 * tests pair short sleeps with much longer limits, so a missed wake-up shows as a failed bound or
 * a wrong result and a slow machine does not.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task_group.h"

namespace pellux {
namespace {

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  // The grandchild has its own one-hour timeout, yet must report the cancellation that reached it
  // from above and not a deadline.
  auto [grandchild, cancelGrandchild] = Context::withTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_TRUE(grandchild->err()->is(kCanceled));
  EXPECT_FALSE(parent->done());
  cancelParent();
  cancelParent();  // idempotent
  EXPECT_EQ(parent->err()->text(), "context canceled");
}

TEST(Context, DeadlineEndsWaitersAndChildren) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  auto [child, cancelChild] = Context::withCancel(ctx);
  EXPECT_FALSE(ctx->done());
  auto start = SteadyClock::now();
  child->wait();  // woken by the deadline reaching the child through its parent
  // The bound is below 50ms because the clock is read after the context was made, when part of its
  // time has already passed.
  EXPECT_GE(SteadyClock::now() - start, 40ms);
  EXPECT_TRUE(child->err()->is(kDeadlineExceeded));
  EXPECT_EQ(ctx->err()->text(), "context deadline exceeded");
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = Context::withTimeout(Context::background(), 1s);
  auto [child, c2] = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline().has_value());
  // The requested hour is cut to the parent's one second. Equality shows that the child takes over
  // the parent's exact deadline.
  EXPECT_EQ(*child->deadline(), *parent->deadline());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  cancel();
  // The cancellation came before the child existed, so the child must look at the parent's state
  // when it is made.
  auto [child, c] = Context::withCancel(parent);
  EXPECT_TRUE(child->done());
}

TEST(Context, CancelFromAnotherThreadWakesWaitUntil) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(ctx->waitFor(10s));
  t.join();
  // On an ended context the sleep must return false at once; otherwise this line would block for
  // an hour.
  EXPECT_FALSE(sleepFor(*ctx, 1h));
}

TEST(Signal, FireWakesEveryWaiterAndAbortEndsWait) {
  Signal s;
  TaskGroup tasks;
  std::atomic<int> woken{0};
  for (int i = 0; i < 8; ++i) {
    tasks.spawn([&] {
      if (s.waitFor(10s)) ++woken;
    });
  }
  // Gives the tasks time to start waiting, so that a single fire has to release eight waiters
  // together.
  std::this_thread::sleep_for(20ms);
  s.fire();
  tasks.join();
  EXPECT_EQ(woken.load(), 8);

  Signal never;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = SteadyClock::now();
  // This signal is not fired, so the wait can end early just through the context. The 5s bound
  // tells an abort after about 20ms from the 10s timeout.
  EXPECT_FALSE(never.waitFor(10s, ctx.get()));
  EXPECT_LT(SteadyClock::now() - start, 5s);
  t.join();
}

// The coarse reading is wall-clock time (sessions stored with it are compared
// with it), within the coarse clock's tick of the precise one.
TEST(Clock, CoarseSecondsAreWallClockSeconds) {
  const int64_t before = unixSeconds(realClock().now());
  const int64_t coarse = realClock().unixSecondsCoarse();
  const int64_t after = unixSeconds(realClock().now());
  // The coarse clock may lag across a second boundary: a precise 100.001 can go with a coarse
  // 99.998, which reads as 99.
  EXPECT_GE(coarse, before - 1);
  EXPECT_LE(coarse, after);
}

}  // namespace
}  // namespace pellux
