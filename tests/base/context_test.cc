/*
 * Exercises contexts, whose cancellation flows from a parent down to its descendants, through
 * explicit cancels, deadlines, interrupted sleeps and registered callbacks. The tests derive
 * contexts from a background one, end them by a cancel function or a timer, then look at the
 * error, the cause or the number of callback runs.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestro {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesDescendantsWithCause) {
  auto [parent, cancel] = Context::WithCancel(Context());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  // Cancelling the top of the chain must reach two levels down. Err gives the fixed cancellation
  // text, while Cause gives the caller's own error.
  cancel(Error("user pressed stop"));
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), kErrCanceled));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_EQ(grandchild.Cause()->Message(), "user pressed stop");
}

TEST(ContextTest, CancellingChildLeavesParentAlone) {
  auto [parent, cancel] = Context::WithCancel(Context());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineCancelsAndRunsCallbacks) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), 30ms);
  // Atomic because the timer's thread sets it while the test thread polls it.
  std::atomic<bool> called{false};
  auto reg = ctx.OnCancel([&] { called = true; });
  ctx.Wait();
  EXPECT_TRUE(IsCancellation(*ctx.Err()));
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
  // Callbacks run on the timer's thread once the context is done, so Wait
  // may return just before they do.
  for (int i = 0; i < 500 && !called.load(); i++) std::this_thread::sleep_for(10ms);
  // The poll above allows 500 waits of 10 ms, about 5 seconds, before this fails.
  EXPECT_TRUE(called.load());
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto [parent, cancel] = Context::WithTimeout(Context(), 20ms);
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asks for one hour, but its parent ends after 20 ms, so the child takes over the
  // parent's exact deadline.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.Wait();
  EXPECT_TRUE(Is(*child.Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // Only the cancel 10 ms later can end this sleep in reasonable time.
  Status s = ctx.Sleep(1h);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrCanceled));
  EXPECT_TRUE(Context().Sleep(1ms).has_value());
}

TEST(ContextTest, OnCancelAfterDoneRunsAtOnceAndResetPreventsLaterCalls) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  int calls = 0;
  auto reg = ctx.OnCancel([&] { ++calls; });
  // Reset before the cancel removes the callback, so the count stays 0. One registered after the
  // context is done has already run when OnCancel returns.
  reg.Reset();
  cancel();
  EXPECT_EQ(calls, 0);
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, CallbackMayDropLastReferenceToItsContext) {
  // A callback that owns the only handle of a derived context must not
  // deadlock or touch freed memory when the parent cancels.
  auto [parent, cancel] = Context::WithCancel(Context());
  // Outlives the block below, so the registration is still held when the child's handle is gone
  // and the parent cancels.
  std::optional<CancelRegistration> reg;
  {
    auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
    reg.emplace(child.OnCancel([] {}));
  }
  cancel();
  reg.reset();
  SUCCEED();
}

TEST(ContextTest, ManyThreadsCancelOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<int> calls{0};
  auto reg = ctx.OnCancel([&] { calls++; });
  {
    // The threads join at the end of this block, so all eight cancels are over before the count is
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([cancel = cancel] { cancel(); });
  }
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(ContextHugeDurationTest, HugeTimeoutsDoNotOverflow) {
  // Adding this maximum to the current time could wrap into the past, which would make the context
  // done at once.
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GT(*ctx.Deadline(), Context::Clock::now());
  cancel();
  EXPECT_FALSE(ctx.Sleep(std::chrono::nanoseconds::max()).has_value());
}

}  // namespace
}  // namespace kestro
