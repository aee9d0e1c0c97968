#include "control/stream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/testutil.h"

namespace kestro::control {
namespace {

using namespace std::chrono_literals;

// Collects the frames a stream writes, and lets the test wait for them.
class Frames {
 public:
  // One write may carry several frames.
  bool Write(std::string_view frames) {
    std::lock_guard lock(mu_);
    writes_++;
    while (!frames.empty()) {
      size_t end = frames.find("\n\n");
      frames_.emplace_back(frames.substr(0, end + 2));
      frames.remove_prefix(end == std::string_view::npos ? frames.size() : end + 2);
    }
    cv_.notify_all();
    return fail_after_ < 0 || writes_ <= fail_after_;
  }
  // Waits until n frames that are not pings are there (a guard of 20 s
  // against hanging) and returns them.
  std::vector<std::string> WaitData(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return data().size() >= n; });
    return data();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Writes after the first n fail.
  void FailAfter(int n) { fail_after_ = n; }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::vector<std::string> data() const {
    std::vector<std::string> out;
    for (const auto& f : frames_) {
      if (f != kPingFrame) out.push_back(f);
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  int writes_ = 0;
  int fail_after_ = -1;
};

class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = session::Store::Create(dir_.str() + "/s", session::Meta{.ID = "s"});
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = std::move(*store);
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    std::tie(drain_, begin_drain_) = Context::WithCancel(Context::Background());
  }

  session::Event Append(const std::string& text) {
    session::Event e;
    e.Kind = session::kKindNote;
    e.Text = text;
    auto appended = store_->Append(std::move(e));
    EXPECT_TRUE(appended.has_value());
    return appended ? *appended : session::Event{};
  }

  // Runs a stream on its own thread; returns the thread, which ends with
  // the stream.
  std::jthread Start(int64_t since, std::chrono::nanoseconds ping = 15s, EventStream::AliveFunc alive = nullptr) {
    auto stream = std::make_shared<EventStream>(*store_, since, bus_.Subscribe(kLiveQueue), ctx_, drain_, ping);
    return std::jthread([this, stream, alive] {
      stream->Run([this](std::string_view f) { return frames_.Write(f); }, alive, [this] { pings_++; });
      ended_ = true;
    });
  }

  kestro::testing::TempDir dir_;
  std::unique_ptr<session::Store> store_;
  engine::LiveBus bus_;
  Context ctx_;
  CancelFunc cancel_;
  Context drain_;
  CancelFunc begin_drain_;
  Frames frames_;
  std::atomic<int> pings_{0};
  std::atomic<bool> ended_{false};
};

TEST(EventFrameTest, Forms) {
  session::Event e;
  e.Seq = 7;
  e.Kind = session::kKindNote;
  e.Text = "a\nb";
  std::string frame = EventFrame(e);
  EXPECT_TRUE(frame.starts_with("id: 7\nevent: event\ndata: {\"seq\":7,")) << frame;
  EXPECT_TRUE(frame.ends_with("}\n\n")) << frame;
  EXPECT_EQ(frame.find('\n', frame.find("data: ")), frame.size() - 2);  // the JSON is one line

  e.Seq = 0;
  EXPECT_TRUE(EventFrame(e).starts_with("event: event\ndata: {")) << EventFrame(e);

  engine::Live live{.Kind = engine::kLiveText, .Text = "x"};
  frame = LiveFrame(live);
  EXPECT_TRUE(frame.starts_with("event: live\ndata: {\"kind\":\"text\",\"text\":\"x\"")) << frame;
  EXPECT_TRUE(frame.ends_with("}\n\n"));
}

TEST_F(EventStreamTest, ReplaysThenFollows) {
  for (int i = 1; i <= 3; ++i) Append("e" + std::to_string(i));
  auto runner = Start(1);
  auto frames = frames_.WaitData(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].starts_with("id: 2\n"));
  EXPECT_TRUE(frames[1].starts_with("id: 3\n"));
  Append("e4");
  frames = frames_.WaitData(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[2].starts_with("id: 4\n"));
  cancel_();
  runner.join();
  EXPECT_TRUE(ended_);
  EXPECT_EQ(bus_.Subscribers(), 0u);  // the live subscription ended with the stream
}

// More events than the hand-over queue holds arrive complete and in order.
TEST_F(EventStreamTest, LongReplayInOrder) {
  constexpr int kEvents = 5 * kEventQueue;
  for (int i = 0; i < kEvents; ++i) Append("e");
  auto runner = Start(0);
  auto frames = frames_.WaitData(kEvents);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_TRUE(frames[i].starts_with("id: " + std::to_string(i + 1) + "\n")) << i;
  }
  cancel_();
}

TEST_F(EventStreamTest, WaitingNotificationsGoBeforeTheNextEvent) {
  Append("first");
  auto runner = Start(0);
  ASSERT_EQ(frames_.WaitData(1).size(), 1u);
  for (int round = 0; round < 50; ++round) {
    bus_.Publish(engine::Live{.Kind = engine::kLiveText, .Text = "piece " + std::to_string(round)});
    Append("message " + std::to_string(round));
  }
  auto frames = frames_.WaitData(101);
  ASSERT_EQ(frames.size(), 101u);
  auto position = [&](const std::string& text) {
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].find("\"" + text + "\"") != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  int last_piece = 0;
  int last_message = 0;
  for (int round = 0; round < 50; ++round) {
    int piece = position("piece " + std::to_string(round));
    int message = position("message " + std::to_string(round));
    EXPECT_LT(piece, message) << round;
    EXPECT_GT(piece, last_piece) << round;
    EXPECT_GT(message, last_message) << round;
    last_piece = piece;
    last_message = message;
  }
  cancel_();
}

TEST_F(EventStreamTest, PingsWhileQuiet) {
  auto runner = Start(0, 5ms);
  while (pings_.load() < 3) std::this_thread::sleep_for(1ms);
  cancel_();
  runner.join();
  for (const auto& f : frames_.All()) EXPECT_EQ(f, kPingFrame);
}

TEST_F(EventStreamTest, EndsWhenAWriteFails) {
  frames_.FailAfter(1);
  auto runner = Start(0);
  Append("one");
  ASSERT_EQ(frames_.WaitData(1).size(), 1u);
  Append("two");
  runner.join();  // ends by itself
  EXPECT_EQ(frames_.Writes(), 2);  // the failed write was the last
  EXPECT_EQ(bus_.Subscribers(), 0u);
}

// Draining writes what the store holds when it begins, however far behind
// the stream is, then ends; a stream already past the mark ends at once.
TEST_F(EventStreamTest, DrainWritesWhatTheStoreHoldsThenEnds) {
  constexpr int kEvents = 3 * kEventQueue;
  for (int i = 0; i < kEvents; ++i) Append("e");
  auto runner = Start(0);
  begin_drain_();
  Append("after the mark");
  runner.join();
  auto frames = frames_.All();
  ASSERT_GE(frames.size(), static_cast<size_t>(kEvents));
  EXPECT_TRUE(frames[kEvents - 1].starts_with("id: " + std::to_string(kEvents) + "\n")) << frames[kEvents - 1];

  ended_ = false;
  auto caught_up = Start(store_->Len());
  caught_up.join();
  EXPECT_TRUE(ended_);
}

TEST_F(EventStreamTest, EndsWhenTheClientIsGone) {
  std::atomic<bool> alive{true};
  auto runner = Start(0, 15s, [&] { return alive.load(); });
  alive = false;
  runner.join();  // the next check notices
  EXPECT_TRUE(ended_);
}

TEST_F(EventStreamTest, EndsWhenTheLiveSubscriptionCloses) {
  auto bus = std::make_unique<engine::LiveBus>();
  EventStream stream(*store_, 0, bus->Subscribe(kLiveQueue), ctx_, drain_);
  std::jthread runner([&] { stream.Run([&](std::string_view f) { return frames_.Write(f); }, nullptr, nullptr); });
  bus.reset();  // a bus that goes closes its subscribers' queues
  runner.join();
}

}  // namespace
}  // namespace kestro::control
