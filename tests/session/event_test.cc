/*
 * Pins down the JSON line format of session events in both directions. The first tests compare
 * encoded lines byte for byte, send an event through EncodeEventLine and DecodeEventLine, and fix
 * how partial records read and what the errors say. The last test runs a table of lines through
 * both DecodeEventLine, which serves as the reference, and one shared EventDecoder. The two must
 * agree on the event or on the error text, and the decoder's Handed count must show which of the
 * lines it passed on instead of reading them itself.
 */
#include "session/event.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kestro::session {
namespace {

// For literals that are known to parse: the result is unwrapped without a look at the error.
SystemTime at(std::string_view text) { return ParseRFC3339(text).value(); }

TEST(EventTest, EncodesFieldsInOrderAndLeavesOutEmptyOnes) {
  Event e;
  // The fields are set in the order in which their keys must appear in the line, so a field moved
  // in the encoder shows up as a difference in the string below.
  e.Seq = 7;
  // The fraction is written without trailing zeros: half a second becomes ".5Z", and the whole
  // second of the bare event further down has no fraction at all.
  e.Time = at("2026-12-15T02:48:27.5Z");
  e.Kind = kKindMessage;
  e.TurnNo = 3;
  e.Message = std::make_shared<const llm::Message>(llm::Message{
      .Role = llm::kRoleUser, .Parts = {llm::Part{.Type = llm::kPartText, .Text = "hi"}}});
  e.Consumed = {4, 5};
  e.Text = "t";
  // Members left at zero or empty inside a payload are left out as well: the expected compaction
  // has three keys, and the usage below has no key for thought or cached tokens.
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

  // With no payload set, just seq, time and kind remain. The line still ends in a line feed, which
  // is part of what the encoder returns.
  Event bare;
  bare.Seq = 1;
  bare.Time = at("2026-12-15T02:48:27Z");
  bare.Kind = kKindStatus;
  EXPECT_EQ(EncodeEventLine(bare), R"({"seq":1,"time":"2026-12-15T02:48:27Z","kind":"status"})"
                                   "\n");
  // summary and reason are the exception to leaving out empty members: a compaction writes both
  // even when they hold nothing, while its zero counters disappear.
  Compaction c;
  std::string out;
  json::Writer w(out);
  c.ToJSON(w);
  EXPECT_EQ(out, R"({"summary":"","reason":""})");
}

// The round trip is checked field by field first, so a failure names what was lost, and then as a
// whole by encoding the decoded event again.
TEST(EventTest, DecodesWhatItEncodes) {
  Event e;
  e.Seq = 2;
  // Nine fractional digits check that the time keeps its nanoseconds through text and back.
  e.Time = at("2026-12-15T02:48:27.123456789Z");
  e.Kind = kKindCompaction;
  e.TurnNo = 4;
  // The line feed in the summary has to travel as an escape, since a raw one would split the
  // record into two lines.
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
  // Stops the test here on an error, because the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Seq, 2);
  EXPECT_EQ(back->Time, e.Time);
  EXPECT_EQ(back->Kind, kKindCompaction);
  EXPECT_EQ(back->TurnNo, 4);
  ASSERT_TRUE(back->Compaction);
  // Both sides are dereferenced to compare contents: the decoder makes its own object, so the
  // shared pointers themselves differ.
  EXPECT_EQ(*back->Compaction, *e.Compaction);
  EXPECT_EQ(back->Consumed, e.Consumed);
  EXPECT_EQ(back->Usage, e.Usage);
  EXPECT_FALSE(back->Message);
  // Catches differences in fields that have no check of their own above.
  EXPECT_EQ(EncodeEventLine(*back), EncodeEventLine(e));
}

TEST(EventTest, ReadsPartialRecordsAndIgnoresUnknownKeys) {
  // Hand-edited logs may lack any payload, whatever the kind says.
  auto e = DecodeEventLine(R"({"kind":"message","extra":{"x":[1]},"message":null,"usage":null})");
  // A kind of "message" without a message is accepted, so code that uses an event must test the
  // payload pointer and not rely on the kind. An explicit null reads like a missing key, an
  // unknown key is skipped, and a missing time leaves the default SystemTime.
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
  // The path to the faulty member stands before the reason, with list elements counted from 0:
  // [1,"x"] fails at consumed[1], and a number as the text of the first part gives "message:
  // parts[0].text: ...". Errors about the line as a whole, such as a top-level array or an early
  // end of input, have no path.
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
    // Only the start is compared, so the time case fixes the field name and leaves the wording of
    // the time parser's reason open.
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
  // Both ends of the range are allowed: 0 and 1000000000000 decode, -1 and 1000000000001 do not. A
  // range error in a list names the list and the value, "consumed: -4", whereas a type error names
  // the index. Counters inside a compaction have the same bounds and carry both names in the path.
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
    // An empty message marks a line that must decode. For the others the whole text is compared,
    // including the value and the bounds.
    if (c.message.empty()) {
      EXPECT_TRUE(e) << e.error().Message();
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Message(), c.message);
    }
  }
}

namespace fast {

// A line with a prefix and a body, so each case reads as what it changes.
constexpr std::string_view kHead = R"({"seq":3,"time":"2026-12-15T02:48:27.5Z",)";

// The head ends in a comma and the closing brace is added here, so the body must be at least one
// member without a brace of its own: "kind":"note" becomes a complete object with seq, time and
// kind. A body can repeat seq or time to test how a later key replaces an earlier one.
std::string line(std::string_view body) { return std::string(kHead) + std::string(body) + "}"; }

// Builds arrays inside one another: a depth of 3 gives [[[]]].
std::string nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

}  // namespace fast

// The simdjson decoder must give what the document model gives, event for
// event and error for error. `fast` says whether it reads the line itself
// (true) or must leave it to the document model, so that a decoder that
// always hands lines on cannot pass.
TEST(EventTest, DecoderGivesTheDocumentModelsEvents) {
  using fast::line;
  // name labels the failure output. line is a std::string because one case holds a NUL byte, which
  // a plain C string would end at. fast says who must read the line and not whether it decodes;
  // that outcome is taken from DecodeEventLine when the test runs.
  struct Case {
    std::string name;
    std::string line;
    bool fast;
  };
  // Many cases come in pairs around a border. A turn_no of 1000000000000 is read directly and one
  // more is handed on; 18446744073709551615 is handed on as a counter but read as a tool argument;
  // -0 is the reverse, read as a counter and handed on as an argument. For nesting, the brackets
  // add to the levels already open: the line, message, parts, part and call make five, so 507
  // brackets reach depth 512 and 509 reach 514. The last case has a text of 2 << 20, or 2097152,
  // bytes.
  const Case cases[] = {
      // Every kind kestro writes, and one it does not.
      {"user message", line(R"("kind":"message","turn_no":2,"message":{"role":"user","parts":[{"type":"text","text":"hi"}]})"), true},
      {"assistant with call, native, usage",
       line(R"("kind":"message","turn_no":2,"message":{"role":"assistant","parts":[{"type":"thought","thought":{"text":"hm","signature":"c2ln"}},)"
            R"({"type":"text","text":"ok"},{"type":"tool_call","call":{"id":"c1","name":"view_file","args":{"path":"a b","n":[1,true,null,{"x":"\u00e9"}]},"synthetic":true}}],)"
            R"("native":{"format":"openai","raw":{"content":null,"tool_calls":[{"id":"c1"}]},"refs":[{"path":"content","part":1},{"path":"tool_calls.0.function.arguments","part":2,"json":true}]},)"
            R"("usage":{"prompt_tokens":10,"completion_tokens":2,"thought_tokens":1,"cached_tokens":4,"total_tokens":12,"estimated":true},"finish_reason":"tool_calls"})"),
       true},
      {"tool result with media",
       line(R"("kind":"message","message":{"role":"user","parts":[{"type":"tool_result","result":{"call_id":"c1","call_synthetic":true,"name":"view_file","output":"line\n\ttab","is_error":true,)"
            R"("media":[{"kind":"image","mime":"image/png","blob":"ab","size":12,"name":"x.png","path":"/w/x.png"}]}},{"type":"media","media":{"kind":"pdf","mime":"application/pdf","size":0}},{"type":"info","text":"i"}]})"),
       true},
      {"empty parts", line(R"("kind":"message","message":{"role":"user","parts":[]})"), true},
      {"turn", line(R"("kind":"turn","turn_no":4,"state":"start")"), true},
      {"status", line(R"("kind":"status","state":"error","detail":"it broke")"), true},
      {"note", line(R"("kind":"note","text":"remember","state":"queued")"), true},
      {"consumed", line(R"("kind":"message","consumed":[1,2,1000000000000],"message":{"role":"user"})"), true},
      {"system", line(R"("kind":"system","text":"You are kestro.\n- Workspace: /w")"), true},
      {"usage", line(R"("kind":"usage","usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12},"request_size":48000)"), true},
      {"prune", line(R"("kind":"prune","blobs":["a","b"],"detail":"old")"), true},
      {"compaction",
       line(R"("kind":"compaction","compaction":{"summary":"s","kept_prompts":["p"],"reason":"auto","tokens_before":1,"bytes_before":2,"removed_blobs":3,"removed_paths":["/x"],"messages_after":4})"),
       true},
      {"unknown kind", line(R"("kind":"future","state":"x")"), true},
      // Text.
      {"unicode escapes", line(R"("kind":"note","text":"\u00e9\u4e2d\/\"\\\b\f\n\r\t\u0000")"), true},
      {"surrogate pair", line(R"("kind":"note","text":"\ud83d\ude00 and 😀")"), true},
      {"unpaired surrogate", line(R"("kind":"note","text":"a\ud800b")"), false},
      {"reversed surrogates", line(R"("kind":"note","text":"\udc00\ud800")"), false},
      {"invalid UTF-8", line("\"kind\":\"note\",\"text\":\"a\xff\xc3(b\""), false},
      {"invalid UTF-8 in a key", line("\"kind\":\"note\",\"t\xffxt\":1"), false},
      {"raw control character", line("\"kind\":\"note\",\"text\":\"a\tb\""), false},
      // Numbers.
      {"largest counter", line(R"("kind":"turn","turn_no":1000000000000)"), true},
      {"counter out of range", line(R"("kind":"turn","turn_no":1000000000001)"), false},
      {"negative counter", line(R"("kind":"turn","request_size":-1)"), false},
      {"integer beyond 64 bits", line(R"("kind":"turn","turn_no":99999999999999999999)"), false},
      {"integer beyond signed 64 bits", line(R"("kind":"turn","turn_no":18446744073709551615)"), false},
      {"fraction", line(R"("kind":"turn","turn_no":1.0)"), false},
      {"exponent", line(R"("kind":"turn","turn_no":1e3)"), false},
      {"minus zero", line(R"("kind":"turn","turn_no":-0)"), true},
      {"media size out of int64", line(R"("kind":"message","message":{"parts":[{"type":"media","media":{"size":9223372036854775808}}]})"), false},
      {"big numbers in arguments",
       line(R"("kind":"message","message":{"parts":[{"type":"tool_call","call":{"name":"f","args":{"a":18446744073709551615,"b":-9223372036854775808,"c":0}}}]})"),
       true},
      {"arguments beyond 64 bits", line(R"("kind":"message","message":{"parts":[{"type":"tool_call","call":{"args":{"a":123456789012345678901234567890}}}]})"), false},
      {"fraction in arguments", line(R"("kind":"message","message":{"parts":[{"type":"tool_call","call":{"args":{"t":1.50,"e":1E+2}}}]})"), false},
      {"minus zero in arguments", line(R"("kind":"message","message":{"parts":[{"type":"tool_call","call":{"args":[-0,0]}}]})"), false},
      {"null arguments", line(R"("kind":"message","message":{"parts":[{"type":"tool_call","call":{"id":"c","args":null}}]})"), true},
      {"string arguments", line(R"("kind":"message","message":{"parts":[{"type":"tool_call","call":{"args":"{\"x\":1}","args_error":"bad"}}]})"), true},
      // Members.
      {"unknown members everywhere",
       line(R"("kind":"message","future":{"deep":[1,2.5,{"x":null}]},"message":{"role":"user","x":1,"parts":[{"type":"text","text":"a","y":[],"result":null}],"usage":null})"),
       true},
      {"nulls read as absent", line(R"("kind":null,"turn_no":null,"message":null,"consumed":null,"text":null,"compaction":null,"blobs":null,"usage":null)"), true},
      {"parts null", line(R"("kind":"message","message":{"role":"user","parts":null,"native":null})"), true},
      {"repeated key, last counts", line(R"("kind":"note","text":"a","text":null,"kind":"status")"), true},
      {"repeated record, last counts", line(R"("kind":"message","message":{"parts":5},"message":{"role":"user","role":"assistant"})"), true},
      {"repeated seq", R"({"seq":1,"seq":2,"time":"2026-12-15T02:48:27Z","time":"2026-12-15T02:48:28Z"})", true},
      // Wrong types, each where the document model names it.
      {"seq as string", line(R"("seq":"1")"), false},
      {"time as number", line(R"("time":5)"), false},
      {"time not a time", line(R"("time":"yesterday")"), false},
      {"kind as array", line(R"("kind":[])"), false},
      {"message as string", line(R"("message":"hi")"), false},
      {"parts as object", line(R"("message":{"parts":{}})"), false},
      {"part as number", line(R"("message":{"parts":[1]})"), false},
      {"part media as array", line(R"("message":{"parts":[{"type":"media","media":[]}]})"), false},
      {"size as string", line(R"("message":{"parts":[{"type":"media","media":{"size":"1"}}]})"), false},
      {"synthetic as string", line(R"("message":{"parts":[{"type":"tool_call","call":{"synthetic":"yes"}}]})"), false},
      {"result media item null", line(R"("message":{"parts":[{"type":"tool_result","result":{"media":[null]}}]})"), false},
      {"native refs wrong", line(R"("message":{"native":{"format":"x","raw":{},"refs":[{"part":"0"}]}})"), false},
      {"usage as number", line(R"("usage":1)"), false},
      {"message usage wrong", line(R"("message":{"usage":{"prompt_tokens":true}})"), false},
      {"consumed holds null", line(R"("consumed":[1,null])"), false},
      {"blobs hold a number", line(R"("blobs":["a",1])"), false},
      {"compaction as array", line(R"("compaction":[])"), false},
      {"kept prompts wrong", line(R"("compaction":{"kept_prompts":"p"})"), false},
      {"compaction counter out of range", line(R"("compaction":{"summary":"s","removed_blobs":-1})"), false},
      // Lines that are no event or no JSON.
      {"truncated in a string", R"({"seq":1,"time":"2026-12-15T02:48:27Z","kind":"sta)", false},
      {"truncated after a member", R"({"seq":1)", false},
      {"truncated in a number", R"({"seq":1,"turn_no":12)", false},
      {"empty", "", false},
      {"blank", "   ", false},
      {"trailing garbage", line(R"("kind":"note")") + " x", false},
      {"second object", line(R"("kind":"note")") + "{}", false},
      {"trailing comma", R"({"seq":1,})", false},
      {"white space around", "  " + line(R"("kind":"note")") + " \r", true},
      {"byte-order mark", "\xef\xbb\xbf" + line(R"("kind":"note")"), false},
      {"not an object", "[1,2]", false},
      {"null", "null", false},
      {"NUL byte", std::string("{\"seq\":1,\0\"kind\":\"x\"}", 22), false},
      {"nesting the fast path leaves", line(R"("kind":"note","future":)" + fast::nested(300)), false},
      {"nesting too deep", line(R"("kind":"note","future":)" + fast::nested(600)), false},
      {"nesting too deep in arguments",
       line(R"("kind":"message","message":{"parts":[{"type":"tool_call","call":{"args":)" + fast::nested(509) + "}}]}"), false},
      {"nesting at the limit in arguments",
       line(R"("kind":"message","message":{"parts":[{"type":"tool_call","call":{"args":)" + fast::nested(507) + "}}]}"), false},
      {"longer than the fast path takes", line(R"("kind":"note","text":")" + std::string(2 << 20, 'x') + "\""), false},
  };
  // One decoder serves the whole table, so anything that a refused or handed-on line left behind
  // in it would show as a wrong result in a later case.
  EventDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before Decode, because the count runs on over all cases and just its change tells
    // about this line.
    const int64_t handed = decoder.Handed();
    auto want = DecodeEventLine(c.line);
    auto got = decoder.Decode(c.line);
    // An unchanged count means the decoder read the line itself. Without this check a decoder that
    // passed everything to the document model would agree with it trivially.
    EXPECT_EQ(decoder.Handed() == handed, c.fast);
    // When the two disagree, exactly one of them holds an error, and the message prints that one.
    ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().Message() : want.error().Message());
    if (want) {
      // Comparing the encoded lines covers the fields that are written, without listing them here.
      EXPECT_EQ(EncodeEventLine(*got), EncodeEventLine(*want));
      // PartsPresent is compared directly in addition to the encoding. An event without a message
      // counts as not present on both sides, which also keeps the null pointer from being
      // followed.
      EXPECT_EQ(got->Message != nullptr && got->Message->PartsPresent, want->Message != nullptr && want->Message->PartsPresent);
    } else {
      // The text must be equal in full, so a caller cannot tell from an error which of the two
      // decoders ran.
      EXPECT_EQ(got.error().Message(), want.error().Message());
    }
  }
}

}  // namespace
}  // namespace kestro::session
