/*
 * Checks how Reader::Next cuts the bytes of a ByteSource into events, each with a name and data,
 * and what it returns at the end of the stream, on a read error and past its size limits. Next
 * returns a Result around an optional: an error, an event, or an empty optional at the end.
 * StringSource feeds fixed text, RepeatingSource text without a useful end, and FailingSource text
 * followed by an error. Most tables run with several chunk sizes, since the outcome must not
 * depend on where reads split the stream.
 */
#include "sseutil/sse.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace kestro::sseutil {
namespace {

// Reads every event until the end of the stream.
std::vector<Event> ReadAll(ByteSource& source) {
  Reader reader(source);
  std::vector<Event> events;
  for (;;) {
    auto ev = reader.Next();
    // The message is evaluated only when the check fails, so error() is not touched on a good
    // result. The check does not stop the test, which is why the next line must also leave the
    // loop on an error.
    EXPECT_TRUE(ev.has_value()) << ev.error().Message();
    if (!ev || !*ev) return events;
    events.push_back(**ev);
  }
}

struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<Event> want;
};

TEST(ReaderTest, Streams) {
  // Each expected event lists its name first, then its data. A blank line ends an event, but so
  // does the end of the stream, even in the middle of a line.
  const std::vector<StreamCase> cases = {
      {"empty stream", "", {}},
      {"one event", "data: hello\n\n", {{"", "hello"}}},
      {"named event with two data lines", "event: x\ndata: a\ndata: b\n\n", {{"x", "a\nb"}}},
      {"CRLF line ends", "event: x\r\ndata: a\r\n\r\ndata: b\r\n\r\n", {{"x", "a"}, {"", "b"}}},
      {"several carriage returns", "data: a\r\r\n\r\n", {{"", "a"}}},
      {"no blank after colon", "data:a\n\n", {{"", "a"}}},
      {"two blanks after colon keep one", "data:  a\n\n", {{"", " a"}}},
      {"comments skipped", ": ping\ndata: a\n: more\n\n:\n", {{"", "a"}}},
      {"last event name wins", "event: a\nevent: b\ndata: d\n\n", {{"b", "d"}}},
      {"other fields ignored", "id: 7\nretry: 100\nfoo\ndata: d\n\n", {{"", "d"}}},
      {"field without colon", "data\n\n", {{"", ""}}},
      {"empty data line", "data:\ndata:\n\n", {{"", "\n"}}},
      {"name without data", "event: ping\n\n", {{"ping", ""}}},
      {"blank lines before any field", "\n\n\r\ndata: a\n\n\n\n", {{"", "a"}}},
      {"only ignored fields make no event", "id: 1\n\ndata: a\n\n", {{"", "a"}}},
      {"colon in value", "data: {\"a\":\"b:c\"}\n\n", {{"", "{\"a\":\"b:c\"}"}}},
      {"final event without blank line", "data: a\n\ndata: b", {{"", "a"}, {"", "b"}}},
      {"final event ends with one line feed", "event: e\ndata: b\n", {{"e", "b"}}},
      {"unterminated comment at end", "data: a\n\n: bye", {{"", "a"}}},
  };
  for (const auto& c : cases) {
    // Small chunks split field names and CRLF pairs across reads.
    for (size_t chunk : {0, 1, 2, 5}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      StringSource source(c.stream, chunk);
      EXPECT_EQ(ReadAll(source), c.want);
    }
  }
}

TEST(ReaderTest, EndOfStreamRepeats) {
  StringSource source("data: a");
  Reader reader(source);
  auto first = reader.Next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Data, "a");
  // Asking twice shows that the end is a lasting state, not a one-time answer.
  for (int i = 0; i < 2; i++) {
    auto end = reader.Next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(ReaderTest, LongLinesAreNotCutBelowTheLimit) {
  std::string big(10 * 1024 * 1024, 'x');
  // One odd byte makes shifted content visible, which a run of equal bytes would hide.
  big[12345] = 'y';
  StringSource source("data: " + big + "\n\ndata: after\n\n");
  auto events = ReadAll(source);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Data, big);
  EXPECT_EQ(events[1].Data, "after");
}

// Hands out head, then unit over and over, at most `chunk` bytes per read
// (0: as many as asked for), then fails once `limit` bytes in all have gone
// out: a server that never stops sending. Counts what was read.
class RepeatingSource : public ByteSource {
 public:
  // The unit must not be empty, because Read takes a remainder by its size.
  RepeatingSource(std::string head, std::string unit, size_t limit, size_t chunk)
      : head_(std::move(head)), unit_(std::move(unit)), limit_(limit), chunk_(chunk) {}

  Result<size_t> Read(char* buf, size_t n) override {
    // An error here keeps a reader that ignores its limits from looping forever, and its message
    // differs from the ones the test expects.
    if (sent_ >= limit_) return Failf("the test source ran dry");
    // The check above guarantees sent_ < limit_, so the unsigned subtraction cannot wrap.
    n = std::min(n, limit_ - sent_);
    if (chunk_ > 0) n = std::min(n, chunk_);
    for (size_t i = 0; i < n; i++, sent_++) {
      // sent_ runs on across calls, so the pattern does not restart with each read. With head ":"
      // and the 11-byte unit "keep-alive ", byte 12 gives (12 - 1) % 11 = 0, the 'k' again.
      buf[i] = sent_ < head_.size() ? head_[sent_] : unit_[(sent_ - head_.size()) % unit_.size()];
    }
    return n;
  }
  size_t sent() const { return sent_; }

 private:
  std::string head_, unit_;
  size_t limit_, chunk_;
  size_t sent_ = 0;
};

constexpr ReaderLimits kSmall{.line_bytes = 1024, .event_bytes = 2048};

TEST(ReaderTest, OverlongLineOrEventFailsAsSoonAsTheLimitIsPassed) {
  struct Case {
    std::string name, head, unit, message;
    size_t limit;
  };
  // Carriage returns alone never end a line, so they count towards its length. In the last case
  // each line adds 100 data bytes and a joining line feed: 20 lines make 2019 bytes, and the 21st
  // makes 2120, past 2048.
  const std::vector<Case> cases = {
      {"endless data line", "data: ", "x", "event stream line longer than 1 KiB", kSmall.line_bytes},
      {"endless comment", ":", "keep-alive ", "event stream line longer than 1 KiB", kSmall.line_bytes},
      {"endless carriage returns", "data: a", "\r", "event stream line longer than 1 KiB", kSmall.line_bytes},
      {"endless event of short lines", "", "data: " + std::string(100, 'x') + "\n",
       "event stream event data longer than 2 KiB", kSmall.event_bytes},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {0, 7, 1000}) {
      SCOPED_TRACE(c.name + " chunk " + std::to_string(chunk));
      RepeatingSource source(c.head, c.unit, 1 << 20, chunk);
      Reader reader(source, kSmall);
      auto got = reader.Next();
      ASSERT_FALSE(got.has_value()) << "an event arrived";
      EXPECT_EQ(got.error().Message(), c.message);
      EXPECT_TRUE(Is(got.error(), kErrTooLong));
      // Reading stops within one buffer of the limit, and for good.
      const size_t bound = 2 * c.limit + std::min<size_t>(chunk == 0 ? Reader::kBufferSize : chunk, Reader::kBufferSize);
      // The limit is doubled because an event's limit counts data only, while sent() also counts
      // the "data: " prefixes. For an endless line in chunks of 7 the bound is 2 * 1024 + 7 = 2055
      // bytes.
      EXPECT_LE(source.sent(), bound);
      // The error must stick: a second call repeats it instead of resuming in the middle of the
      // line.
      auto again = reader.Next();
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().Message(), c.message);
      EXPECT_LE(source.sent(), bound);
    }
  }
}

TEST(ReaderTest, LineAndEventExactlyAtTheLimits) {
  // The prefix "data:" takes 5 bytes, so this line is exactly 1024 bytes with 1019 of data. The
  // closing line feed does not count towards the limit, but a carriage return before it does.
  const std::string longest = "data:" + std::string(kSmall.line_bytes - 5, 'x');
  // Three data lines whose joined data (two line feeds between them) fill
  // the event limit exactly when the last holds `last` bytes.
  auto event_of = [](size_t last) {
    std::string line = "data:" + std::string(kSmall.line_bytes - 5, 'a') + "\n";
    return line + line + "data:" + std::string(last, 'b') + "\n\n";
  };
  // 2048 - 2 * 1019 - 2 = 8, so the joined data is 1019 + 1 + 1019 + 1 + 8 = 2048 bytes.
  const size_t fill = kSmall.event_bytes - 2 * (kSmall.line_bytes - 5) - 2;
  struct Case {
    std::string name, stream;
    std::string error;  // empty: one event of data_size bytes
    size_t data_size;
  };
  const std::vector<Case> cases = {
      {"line at the limit", longest + "\n\n", "", kSmall.line_bytes - 5},
      {"line at the limit, unterminated", longest, "", kSmall.line_bytes - 5},
      {"carriage return counts", longest.substr(0, longest.size() - 1) + "\r\n\r\n", "", kSmall.line_bytes - 6},
      {"line one byte longer", longest + "x\n\n", "event stream line longer than 1 KiB", 0},
      {"line one byte longer, unterminated", longest + "x", "event stream line longer than 1 KiB", 0},
      {"carriage return one byte too many", longest + "\r\n\r\n", "event stream line longer than 1 KiB", 0},
      {"event data at the limit", event_of(fill), "", kSmall.event_bytes},
      {"event data one byte longer", event_of(fill + 1), "event stream event data longer than 2 KiB", 0},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {0, 1, 5, 100}) {
      SCOPED_TRACE(c.name + " chunk " + std::to_string(chunk));
      StringSource source(c.stream, chunk);
      Reader reader(source, kSmall);
      auto got = reader.Next();
      if (!c.error.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.error);
        // A failed result holds no event, so the checks below must be skipped.
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->Data.size(), c.data_size);
    }
  }
}

// Hands out its data, then fails.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return Failf("connection reset");
    sent_ = true;
    // Whatever does not fit into n is lost, since the next call fails; the data must fit into the
    // reader's first read.
    size_t take = std::min(n, data_.size());
    std::copy_n(data_.data(), take, buf);
    return take;
  }

 private:
  std::string data_;
  bool sent_ = false;
};

TEST(ReaderTest, ReadErrorReturnedAtOnceAndPendingEventLost) {
  FailingSource source("data: complete\n\ndata: pending\n");
  Reader reader(source);
  auto first = reader.Next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Data, "complete");
  // Unlike a normal end of the stream, which delivers an unfinished event, a read error drops it.
  auto second = reader.Next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "connection reset");
}

}  // namespace
}  // namespace kestro::sseutil
