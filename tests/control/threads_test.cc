#include "control/threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace kestro::control {
namespace {

// Every task gets a thread of its own: tasks that block until all have
// started can only finish when none waits for a free worker.
TEST(ConnectionThreadsTest, EveryTaskRunsAtOnce) {
  constexpr int kTasks = 200;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished{0};
  ConnectionThreads queue(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    queue.enqueue([&] {
      std::unique_lock lock(mu);
      started++;
      cv.notify_all();
      cv.wait(lock, [&] { return started == kTasks; });
      finished++;
    });
  }
  queue.shutdown();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(ConnectionThreadsTest, FinishedThreadsAreJoinedAsNewOnesArrive) {
  ConnectionThreads queue(50);
  std::atomic<int> runs{0};
  for (int i = 0; i < 50; ++i) {
    queue.enqueue([&] { runs++; });
    // Wait for the task, so the next enqueue finds it finished.
    while (runs.load() != i + 1) std::this_thread::yield();
  }
  // All but the threads that had not reported in yet were reaped.
  EXPECT_LT(queue.Size(), 50u);
  queue.shutdown();
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(runs.load(), 50);
}

// Beyond the limit a task runs at once on the calling thread, told that it
// was refused, and no thread is started for it.
TEST(ConnectionThreadsTest, TasksBeyondTheLimitAreRefusedOnTheCallingThread) {
  constexpr int kLimit = 3;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> served{0};
  ConnectionThreads queue(kLimit);
  for (int i = 0; i < kLimit; ++i) {
    queue.enqueue([&] {
      EXPECT_FALSE(ConnectionThreads::Refused());
      served++;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  const auto caller = std::this_thread::get_id();
  int refused = 0;
  for (int i = 0; i < 5; ++i) {
    queue.enqueue([&] {
      EXPECT_TRUE(ConnectionThreads::Refused());
      EXPECT_EQ(std::this_thread::get_id(), caller);
      refused++;
    });
  }
  EXPECT_EQ(refused, 5);
  EXPECT_FALSE(ConnectionThreads::Refused());
  EXPECT_EQ(queue.Size(), static_cast<size_t>(kLimit));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  queue.shutdown();
  EXPECT_EQ(served.load(), kLimit);
}

}  // namespace
}  // namespace kestro::control
