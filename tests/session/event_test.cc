#include "session/event.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kestro::session {
namespace {

SystemTime at(std::string_view text) { return ParseRFC3339(text).value(); }

TEST(EventTest, EncodesFieldsInOrderAndLeavesOutEmptyOnes) {
  Event e;
  e.Seq = 7;
  e.Time = at("2026-12-15T02:48:27.5Z");
  e.Kind = kKindMessage;
  e.TurnNo = 3;
  e.Message = std::make_shared<const llm::Message>(llm::Message{
      .Role = llm::kRoleUser, .Parts = {llm::Part{.Type = llm::kPartText, .Text = "hi"}}});
  e.Consumed = {4, 5};
  e.Text = "t";
  e.Compaction = std::make_shared<const Compaction>(Compaction{.Summary = "s", .Reason = "r", .MessagesAfter = 2});
  e.Blobs = {"b1"};
  e.Usage = llm::Usage{.PromptTokens = 10, .CompletionTokens = 2, .TotalTokens = 12};
  e.RequestSize = 99;
  e.State = "start";
  e.Detail = "d";
  EXPECT_EQ(EncodeEventLine(e),
            R"({"seq":7,"time":"2026-12-15T02:48:27.5Z","kind":"message","turn_no":3,)"
            R"("message":{"role":"user","parts":[{"type":"text","text":"hi"}]},"consumed":[4,5],"text":"t",)"
            R"("compaction":{"summary":"s","reason":"r","messages_after":2},"blobs":["b1"],)"
            R"("usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12},"request_size":99,)"
            R"("state":"start","detail":"d"})"
            "\n");

  Event bare;
  bare.Seq = 1;
  bare.Time = at("2026-12-15T02:48:27Z");
  bare.Kind = kKindStatus;
  EXPECT_EQ(EncodeEventLine(bare), R"({"seq":1,"time":"2026-12-15T02:48:27Z","kind":"status"})"
                                   "\n");
  Compaction c;
  std::string out;
  json::Writer w(out);
  c.ToJSON(w);
  EXPECT_EQ(out, R"({"summary":"","reason":""})");
}

TEST(EventTest, DecodesWhatItEncodes) {
  Event e;
  e.Seq = 2;
  e.Time = at("2026-12-15T02:48:27.123456789Z");
  e.Kind = kKindCompaction;
  e.TurnNo = 4;
  e.Compaction = std::make_shared<const Compaction>(Compaction{.Summary = "sum\nmary",
                                                               .KeptPrompts = {"a", "b"},
                                                               .Reason = "auto",
                                                               .TokensBefore = 1,
                                                               .BytesBefore = 2,
                                                               .RemovedBlobs = 3,
                                                               .RemovedPaths = {"p"},
                                                               .MessagesAfter = 4});
  e.Consumed = {1};
  e.Usage = llm::Usage{.PromptTokens = 1, .Estimated = true};
  auto back = DecodeEventLine(EncodeEventLine(e));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Seq, 2);
  EXPECT_EQ(back->Time, e.Time);
  EXPECT_EQ(back->Kind, kKindCompaction);
  EXPECT_EQ(back->TurnNo, 4);
  ASSERT_TRUE(back->Compaction);
  EXPECT_EQ(*back->Compaction, *e.Compaction);
  EXPECT_EQ(back->Consumed, e.Consumed);
  EXPECT_EQ(back->Usage, e.Usage);
  EXPECT_FALSE(back->Message);
  EXPECT_EQ(EncodeEventLine(*back), EncodeEventLine(e));
}

TEST(EventTest, ReadsPartialRecordsAndIgnoresUnknownKeys) {
  // Hand-edited logs may lack any payload, whatever the kind says.
  auto e = DecodeEventLine(R"({"kind":"message","extra":{"x":[1]},"message":null,"usage":null})");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Kind, kKindMessage);
  EXPECT_FALSE(e->Message);
  EXPECT_FALSE(e->Usage);
  EXPECT_EQ(e->Time, SystemTime{});
}

TEST(EventTest, DecodingErrorsNameTheField) {
  struct Case {
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {R"({"seq":"1"})", "seq: expected integer, got string"},
      {R"({"seq":1.5})", "seq: 1.5 is not an integer"},
      {R"({"time":"yesterday"})", "time: "},
      {R"({"consumed":[1,"x"]})", "consumed[1]: expected integer, got string"},
      {R"({"blobs":"x"})", "blobs: expected array, got string"},
      {R"({"message":{"parts":[{"type":"text","text":5}]}})", "message: parts[0].text: expected string, got number"},
      {R"([1,2])", "expected object, got array"},
      {R"({"seq":1)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto e = DecodeEventLine(c.line);
    ASSERT_FALSE(e) << c.line;
    EXPECT_TRUE(e.error().Message().starts_with(c.message)) << c.line << " -> " << e.error().Message();
  }
}

// Numbers the store counts on from (the next turn, the next sequence number)
// must stay far from the integer limit, or counting on overflows.
TEST(EventTest, CountersOutOfRangeDoNotDecode) {
  struct Case {
    std::string line;
    std::string message;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"turn_no":9223372036854775807})", "turn_no: 9223372036854775807 is out of range (0 to 1000000000000)"},
      {R"({"turn_no":1000000000001})", "turn_no: 1000000000001 is out of range (0 to 1000000000000)"},
      {R"({"turn_no":1000000000000})", ""},
      {R"({"seq":-1})", "seq: -1 is out of range (0 to 1000000000000)"},
      {R"({"seq":0,"turn_no":0})", ""},
      {R"({"consumed":[3,-4]})", "consumed: -4 is out of range (0 to 1000000000000)"},
      {R"({"request_size":-9223372036854775808})",
       "request_size: -9223372036854775808 is out of range (0 to 1000000000000)"},
      {R"({"compaction":{"summary":"s","reason":"r","tokens_before":-2}})",
       "compaction: tokens_before: -2 is out of range (0 to 1000000000000)"},
      {R"({"compaction":{"summary":"s","reason":"r","messages_after":1000000000001}})",
       "compaction: messages_after: 1000000000001 is out of range (0 to 1000000000000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = DecodeEventLine(c.line);
    if (c.message.empty()) {
      EXPECT_TRUE(e) << e.error().Message();
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kestro::session
