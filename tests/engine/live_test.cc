#include "engine/live.h"

#include <atomic>

#include <gtest/gtest.h>

namespace kestro::engine {
namespace {

TEST(LiveQueueWakerTest, RunsForEveryNotificationAndTheClose) {
  LiveBus bus;
  LiveSubscription sub = bus.Subscribe(2);
  bus.Publish(Live{.Kind = kLiveText, .Text = "before"});  // no waker yet
  std::atomic<int> wakes{0};
  sub.Queue->SetWaker([&] {
    // Called with no lock held: the queue can be read from here.
    EXPECT_GE(sub.Queue->Size(), 0u);
    wakes++;
  });
  bus.Publish(Live{.Kind = kLiveText, .Text = "a"});
  bus.Publish(Live{.Kind = kLiveText, .Text = "b"});
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(sub.Queue->TryNext()->Text, "a");  // "before" was dropped: the queue holds 2
  sub.Cancel();
  EXPECT_EQ(wakes.load(), 3);
  bus.Publish(Live{.Kind = kLiveText, .Text = "after"});
  EXPECT_EQ(wakes.load(), 3);
}

}  // namespace
}  // namespace kestro::engine
