#include "control/stream.h"

#include <algorithm>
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
  // One write may carry several frames, or a piece of one.
  bool Write(std::string_view piece) {
    std::lock_guard lock(mu_);
    writes_++;
    largest_write_ = std::max(largest_write_, piece.size());
    pending_ += piece;
    for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
      frames_.push_back(pending_.substr(0, end + 2));
      pending_.erase(0, end + 2);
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
  size_t LargestWrite() {
    std::lock_guard lock(mu_);
    return largest_write_;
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
  std::string pending_;  // the start of a frame whose end has not come yet
  size_t largest_write_ = 0;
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

// A large event is written from one encoding that concurrent streams share,
// in pieces: no stream copies it, and none hands the connection more than a
// piece at a time.
TEST_F(EventStreamTest, LargeEventGoesInPiecesFromOneSharedEncoding) {
  const session::Event big = Append(std::string(1 << 20, 'x'));
  const std::string line = session::EncodeEventLine(big);
  constexpr int kStreams = 2;
  struct Log {
    std::string text;
    size_t largest = 0;
    const char* first_piece = nullptr;  // where its first full piece of the event's JSON lay
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Log> logs(kStreams);
  int at_first_piece = 0;
  std::vector<std::jthread> runners;
  for (int i = 0; i < kStreams; ++i) {
    auto stream = std::make_shared<EventStream>(*store_, 0, bus_.Subscribe(kLiveQueue), ctx_, drain_);
    runners.emplace_back([&, i, stream] {
      stream->Run(
          [&, i](std::string_view piece) {
            std::unique_lock lock(mu);
            Log& log = logs[i];
            log.text += piece;
            log.largest = std::max(log.largest, piece.size());
            if (piece.size() == kWritePiece && log.first_piece == nullptr) {
              // Both streams hold the event at once before either goes on.
              log.first_piece = piece.data();
              at_first_piece++;
              cv.notify_all();
              cv.wait_for(lock, 20s, [&] { return at_first_piece == kStreams; });
            }
            cv.notify_all();
            return true;
          },
          nullptr, nullptr);
    });
  }
  const std::string frame = EventFrameHead(big.Seq) + line.substr(0, line.size() - 1) + "\n\n";
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] {
      return std::all_of(logs.begin(), logs.end(), [&](const Log& l) { return l.text.size() >= frame.size(); });
    });
  }
  cancel_();
  runners.clear();
  for (const Log& log : logs) {
    EXPECT_EQ(log.text, frame);
    EXPECT_LE(log.largest, kWritePiece);
  }
  ASSERT_NE(logs[0].first_piece, nullptr);
  EXPECT_EQ(logs[0].first_piece, logs[1].first_piece);
}

TEST_F(EventStreamTest, EndsWhenTheLiveSubscriptionCloses) {
  auto bus = std::make_unique<engine::LiveBus>();
  EventStream stream(*store_, 0, bus->Subscribe(kLiveQueue), ctx_, drain_);
  std::jthread runner([&] { stream.Run([&](std::string_view f) { return frames_.Write(f); }, nullptr, nullptr); });
  bus.reset();  // a bus that goes closes its subscribers' queues
  runner.join();
}

// An answer listing events is the JSON array of them, however it was cut
// into writes, and no write is larger than a piece.
TEST_F(EventStreamTest, EventArrayListsEventsInBoundedWrites) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) texts.push_back("note " + std::to_string(i));
  texts.push_back(std::string(300 << 10, 'b'));
  texts.push_back("after the big one");
  for (const auto& t : texts) Append(t);
  struct Case {
    std::string name;
    int64_t since;
  };
  const Case cases[] = {
      {"all", 0},
      {"the big one and after", static_cast<int64_t>(texts.size()) - 2},
      {"the last", static_cast<int64_t>(texts.size()) - 1},
      {"none", static_cast<int64_t>(texts.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventArray body(*store_, store_->SharedSince(c.since));
    std::string text;
    size_t largest = 0;
    int calls = 0;
    while (!body.Done() && calls < 100000) {
      calls++;
      ASSERT_TRUE(body.WriteNext([&](std::string_view piece) {
        text += piece;
        largest = std::max(largest, piece.size());
        return true;
      }));
    }
    ASSERT_TRUE(text.ends_with("]\n"));
    auto v = json::Parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    ASSERT_TRUE(v->IsArray());
    ASSERT_EQ(v->Items().size(), texts.size() - static_cast<size_t>(c.since));
    for (size_t i = 0; i < v->Items().size(); ++i) {
      auto e = session::Event::FromJSON(v->Items()[i]);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->Seq, c.since + static_cast<int64_t>(i) + 1);
      EXPECT_EQ(e->Text, texts[static_cast<size_t>(c.since) + i]);
    }
    EXPECT_LE(largest, kWritePiece);
  }
  // A failed write ends the answer.
  EventArray failing(*store_, store_->SharedSince(0));
  EXPECT_FALSE(failing.WriteNext([](std::string_view) { return false; }));
}

}  // namespace
}  // namespace kestro::control
