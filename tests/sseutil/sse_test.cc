#include "sseutil/sse.h"

#include <gtest/gtest.h>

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
  for (int i = 0; i < 2; i++) {
    auto end = reader.Next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(ReaderTest, LongLinesAreNotCut) {
  std::string big(10 * 1024 * 1024, 'x');
  big[12345] = 'y';
  StringSource source("data: " + big + "\n\ndata: after\n\n");
  auto events = ReadAll(source);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Data, big);
  EXPECT_EQ(events[1].Data, "after");
}

// Hands out its data, then fails.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return Failf("connection reset");
    sent_ = true;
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
  auto second = reader.Next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "connection reset");
}

}  // namespace
}  // namespace kestro::sseutil
