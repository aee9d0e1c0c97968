/*
 * Pins down the JSON form of the chat message records and the small helpers around them. Records
 * are written with ToJSONString and compared as exact text, then ParseMessage reads texts that
 * must come back unchanged, so writer and reader are held to one another. Further tests cover
 * tolerant reading, errors that carry the key path, filling a native copy from the message's
 * parts, equality, and helpers for media kinds, capabilities and sizes. Because whole strings are
 * compared, a change in key order, omitted fields or wording fails here.
 */
#include "llm/types.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestro::llm {
namespace {

// The record is built inside write, so each row can set up its own value, and want is the complete
// expected text rather than a fragment.
struct FormCase {
  std::string name;
  std::function<std::string()> write;
  std::string want;
};

TEST(TypesTest, JSONForms) {
  // Declared ahead of the table because a row's lambda captures it by reference; it has to outlive
  // the loop that calls the lambdas.
  Media full_media{.Kind = kMediaImage, .MIME = "image/png", .Blob = "sha256-ab", .Size = 12,
                   .Name = "a.png", .Path = "/w/a.png"};
  // The rows fix which keys survive at their zero value and which are dropped. An empty ToolCall,
  // for example, writes id and name but leaves out args, args_error and synthetic, while an empty
  // Usage still writes three of its counts as 0.
  const std::vector<FormCase> cases = {
      {"message without parts writes null", [] { return ToJSONString(Message{}); },
       R"({"role":"","parts":null})"},
      {"message with an empty list keeps it",
       [] { return ToJSONString(Message{.Role = kRoleUser, .PartsPresent = true}); },
       R"({"role":"user","parts":[]})"},
      {"empty media keeps kind, mime and zero size", [] { return ToJSONString(Media{}); },
       R"({"kind":"","mime":"","size":0})"},
      {"full media", [&] { return ToJSONString(full_media); },
       R"({"kind":"image","mime":"image/png","blob":"sha256-ab","size":12,"name":"a.png","path":"/w/a.png"})"},
      {"empty tool call", [] { return ToJSONString(ToolCall{}); }, R"({"id":"","name":""})"},
      {"tool call args written as stored",
       [] {
         // Args holds JSON text and goes out without quotes or reformatting, so 1.0 does not
         // become 1. ArgsError is a plain string, which is why the broken text "{bad" appears
         // quoted and the output is still valid JSON.
         return ToJSONString(ToolCall{.ID = "c1", .Name = "view", .Args = R"({"n":1.0,"s":"x"})",
                                      .ArgsError = "{bad", .Synthetic = true});
       },
       R"({"id":"c1","name":"view","args":{"n":1.0,"s":"x"},"args_error":"{bad","synthetic":true})"},
      {"empty tool result keeps call_id, name and output", [] { return ToJSONString(ToolResult{}); },
       R"({"call_id":"","name":"","output":""})"},
      {"full tool result",
       [&] {
         // The list holds one empty Media, which must still write its own kind, mime and size keys
         // when nested.
         return ToJSONString(ToolResult{.CallID = "c1", .CallSynthetic = true, .Name = "view",
                                        .Output = "ok", .IsError = true, .Media = {Media{}}});
       },
       R"({"call_id":"c1","call_synthetic":true,"name":"view","output":"ok","is_error":true,"media":[{"kind":"","mime":"","size":0}]})"},
      {"empty thought", [] { return ToJSONString(Thought{}); }, "{}"},
      {"thought", [] { return ToJSONString(Thought{.Text = "hm", .Signature = "sig"}); },
       R"({"text":"hm","signature":"sig"})"},
      {"native without raw writes null", [] { return ToJSONString(Native{}); },
       R"({"format":"","raw":null})"},
      {"native", [] { return ToJSONString(Native{.Format = kFormatOpenAI, .Raw = R"({"a":[1,2]})"}); },
       R"({"format":"openai","raw":{"a":[1,2]}})"},
      {"zero usage keeps prompt, completion and total", [] { return ToJSONString(Usage{}); },
       R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"},
      {"full usage",
       [] {
         // The five counts all differ, so two fields written under each other's keys would fail
         // the comparison.
         return ToJSONString(Usage{.PromptTokens = 1, .CompletionTokens = 2, .ThoughtTokens = 3,
                                   .CachedTokens = 4, .TotalTokens = 10, .Estimated = true});
       },
       R"({"prompt_tokens":1,"completion_tokens":2,"thought_tokens":3,"cached_tokens":4,"total_tokens":10,"estimated":true})"},
      {"text part", [] { return ToJSONString(Part{.Type = kPartText, .Text = "hi"}); },
       R"({"type":"text","text":"hi"})"},
      {"thought part with an empty thought",
       [] { return ToJSONString(Part{.Type = kPartThought, .Thought = llm::Thought{}}); },
       R"({"type":"thought","thought":{}})"},
      {"capabilities", [] { return ToJSONString(Capabilities{.PDF = true}); },
       R"({"vision":false,"audio":false,"pdf":true,"video":false})"},
      {"tool spec without schema", [] { return ToJSONString(ToolSpec{.Name = "x"}); },
       R"({"name":"x","description":"","schema":null})"},
      {"tool spec",
       [] {
         // Schema is JSON text like Args and is inserted as an object; the row before shows that a
         // missing schema is written as null rather than left out.
         return ToJSONString(
             ToolSpec{.Name = "x", .Description = "d", .Schema = R"({"type":"object"})"});
       },
       R"({"name":"x","description":"d","schema":{"type":"object"}})"},
      {"assistant message",
       [] {
         // PartsPresent is not set here, yet the parts are written: the flag matters for an empty
         // list alone. Native has no refs, so no refs key appears, and CompletionTokens is written
         // as 0 although it was never given.
         Message m{.Role = kRoleAssistant,
                   .Parts = {Part{.Type = kPartText, .Text = "done"}},
                   .Native = llm::Native{.Format = kFormatGemini, .Raw = "{}"},
                   .Usage = llm::Usage{.PromptTokens = 5, .TotalTokens = 5},
                   .FinishReason = kFinishStop};
         return ToJSONString(m);
       },
       R"({"role":"assistant","parts":[{"type":"text","text":"done"}],"native":{"format":"gemini","raw":{}},"usage":{"prompt_tokens":5,"completion_tokens":0,"total_tokens":5},"finish_reason":"stop"})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the case name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.want) << c.name;
}

TEST(TypesTest, MessageRoundTrips) {
  // Each text must already be in the writer's key order and without spaces, since the output is
  // compared with the input itself. The rows also show that an unheard-of part type and finish
  // reason survive, that numbers keep their spelling (1.0, 1e3), and that "args":null stays
  // distinct from no args at all.
  const std::vector<std::string> cases = {
      R"({"role":"user","parts":null})",
      R"({"role":"user","parts":[]})",
      R"({"role":"system","parts":[{"type":"weird","text":"kept"}],"finish_reason":"unheard"})",
      R"({"role":"user","parts":[{"type":"text","text":"look"},{"type":"info","text":"[info: note]"},{"type":"media","media":{"kind":"image","mime":"image/png","blob":"b1","size":0,"name":"s.png"}}]})",
      R"({"role":"assistant","parts":[{"type":"thought","thought":{"text":"plan","signature":"s"}},{"type":"tool_call","call":{"id":"c1","name":"run","args":{"x":[1.0,1e3,{"y":null}]},"synthetic":true}},{"type":"tool_call","call":{"id":"c2","name":"run","args":null}}],"native":{"format":"anthropic","raw":{"content":[]}},"usage":{"prompt_tokens":7,"completion_tokens":3,"cached_tokens":2,"total_tokens":10},"finish_reason":"tool_calls"})",
      R"({"role":"user","parts":[{"type":"tool_result","result":{"call_id":"c1","name":"run","output":"","is_error":true,"media":[{"kind":"pdf","mime":"application/pdf","size":3}]}}]})",
      R"({"role":"assistant","parts":[{"type":"text","text":"long"}],"native":{"format":"openai","raw":{"role":"assistant","content":null},"refs":[{"path":"content","part":0},{"path":"x.0","part":3,"json":true}]}})",
  };
  for (const auto& text : cases) {
    auto m = ParseMessage(text);
    ASSERT_TRUE(m.has_value()) << text << ": " << m.error().Message();
    EXPECT_EQ(ToJSONString(*m), text);
  }
}

TEST(TypesTest, ReadingIgnoresUnknownKeysAndNulls) {
  // The raw string contains a line break and indentation, so whitespace between tokens is
  // exercised too. A null for native, usage, media or finish_reason reads as if the key were
  // absent, and none of them reappears in the output.
  auto m = ParseMessage(R"({"extra":{"x":[1]},"role":"user","native":null,"usage":null,
      "parts":[{"type":"text","text":"hi","zzz":true,"media":null}],"finish_reason":null})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(ToJSONString(*m), R"({"role":"user","parts":[{"type":"text","text":"hi"}]})");

  // With no parts key PartsPresent stays false, and the writer turns that into null. This text
  // therefore does not come back as it was, unlike those in the round trip test.
  auto absent = ParseMessage(R"({"role":"user"})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->PartsPresent);
  EXPECT_EQ(ToJSONString(*absent), R"({"role":"user","parts":null})");
}

TEST(TypesTest, ReadingReportsWrongTypesByKey) {
  // The path in a message grows with the nesting: a dot before a member, brackets around an array
  // index. A wrong type for size in the first part's media gives "parts[0].media.size". At the top
  // level there is no key, so the message starts directly with "expected".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"role":5})", "role: expected string, got number"},
      {R"({"parts":{}})", "parts: expected array, got object"},
      {R"({"parts":["x"]})", "parts[0]: expected object, got string"},
      {R"({"parts":[{"type":"media","media":{"size":"big"}}]})",
       "parts[0].media.size: expected integer, got string"},
      {R"({"parts":[{"type":"tool_call","call":{"synthetic":"yes"}}]})",
       "parts[0].call.synthetic: expected boolean, got string"},
      {R"({"parts":[{"result":{"media":[{"kind":1}]}}]})",
       "parts[0].result.media[0].kind: expected string, got number"},
      {R"({"usage":[]})", "usage: expected object, got array"},
      {"[]", "expected object, got array"},
  };
  for (const auto& [text, want] : cases) {
    auto m = ParseMessage(text);
    ASSERT_FALSE(m.has_value()) << text;
    EXPECT_EQ(m.error().Message(), want) << text;
  }
  // 1.5 is a JSON number but not an integer, so it must be refused rather than cut to 1. The key
  // prefix is checked and the rest of the wording left free.
  auto fraction = ParseMessage(R"({"usage":{"prompt_tokens":1.5}})");
  ASSERT_FALSE(fraction.has_value());
  EXPECT_TRUE(fraction.error().Message().starts_with("usage.prompt_tokens: ")) << fraction.error().Message();
  // Input that ends in the middle of a value fails as well, so syntax errors come back through the
  // same result as type errors.
  EXPECT_FALSE(ParseMessage(R"({"role":)").has_value());
}

TEST(TypesTest, NativeJSONFillsRefsFromParts) {
  // Raw has a null wherever content is kept in the parts instead. Each ref gives the dotted path
  // of one null and the index of the part that fills it: "0.thinking" is member thinking of array
  // element 0, filled from the thought text of part 0.
  Message m{.Role = kRoleAssistant,
            .Parts = {Part{.Type = kPartThought, .Thought = Thought{.Text = "plan \"a\"", .Signature = "s"}},
                      Part{.Type = kPartText, .Text = "answer é"},
                      Part{.Type = kPartToolCall, .Call = ToolCall{.ID = "c", .Name = "w", .Args = R"({"n":1.50})"}}},
            .Native = llm::Native{.Format = kFormatAnthropic,
                                  .Raw = R"([{"thinking":null,"signature":"s"},{"text":null},{"input":null,"args":null}])",
                                  .Refs = {{.Path = "0.thinking", .Part = 0},
                                           {.Path = "1.text", .Part = 1},
                                           {.Path = "2.input", .Part = 2, .JSON = true},
                                           {.Path = "2.args", .Part = 2}}}};
  // The arguments of part 2 go in twice. With JSON set they become the object {"n":1.50}, keeping
  // the trailing zero; without it they become a string holding the same text with its quotes
  // escaped.
  auto filled = m.NativeJSON();
  ASSERT_TRUE(filled.has_value()) << filled.error().Message();
  EXPECT_EQ(json::Compact(*filled),
            R"([{"thinking":"plan \"a\"","signature":"s"},{"text":"answer é"},{"input":{"n":1.50},"args":"{\"n\":1.50}"}])");

  // A ref that does not fit fails, and the caller rebuilds from the parts.
  struct Case {
    std::string name;
    NativeRef ref;
    std::string error;
  };
  // The message has parts 0 to 2, so part 3 is the first one past the end. The remaining rows have
  // a valid part but a path that does not end at a null, whether the member is missing, the index
  // too high or the value a string; they share one error so that existing content is never
  // overwritten.
  const std::vector<Case> cases = {
      {"part past the end", {.Path = "1.text", .Part = 3}, "native copy: ref 1.text: part 3 holds no text"},
      {"negative part", {.Path = "1.text", .Part = -1}, "native copy: ref 1.text: part -1 holds no text"},
      {"no such member", {.Path = "1.nope", .Part = 1}, "native copy: ref 1.nope: no null at that path"},
      {"index past the end", {.Path = "7.text", .Part = 1}, "native copy: ref 7.text: no null at that path"},
      {"not a null", {.Path = "0.signature", .Part = 1}, "native copy: ref 0.signature: no null at that path"},
      {"path through a string", {.Path = "0.signature.x", .Part = 1},
       "native copy: ref 0.signature.x: no null at that path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy, because m must keep its good refs for the later cases and for the
    // check after the loop.
    Message bad = m;
    bad.Native->Refs = {c.ref};
    auto r = bad.NativeJSON();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  Message broken_args = m;
  // The text is not valid JSON, so the ref that asks for JSON cannot be filled, although the one
  // that wants a string could take it.
  broken_args.Parts[2].Call->Args = "{broken";
  EXPECT_FALSE(broken_args.NativeJSON().has_value());
  // A message without a native copy gives an error, not an empty or null document.
  EXPECT_FALSE(Message{}.NativeJSON().has_value());
}

TEST(TypesTest, EqualityLooksAtPartsPresentOnlyWhenEmpty) {
  // PartsPresent is left false here while reading sets it to true. The two must still compare
  // equal, since a non-empty list already says that the parts are there.
  Message built{.Role = kRoleUser, .Parts = {Part{.Type = kPartText, .Text = "hi"}}};
  auto read = ParseMessage(ToJSONString(built));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->PartsPresent);
  EXPECT_EQ(*read, built);

  // With no parts the flag is what separates [] from null in the JSON, so here equality has to
  // take it into account.
  auto empty_list = ParseMessage(R"({"role":"user","parts":[]})");
  ASSERT_TRUE(empty_list.has_value());
  EXPECT_NE(*empty_list, Message{.Role = kRoleUser});
  EXPECT_EQ(*empty_list, (Message{.Role = kRoleUser, .PartsPresent = true}));
}

TEST(TypesTest, OtherRecordsReadBack) {
  // The schema is kept as its source text, so 1.50 is not normalised to 1.5 on the way through the
  // parser.
  auto spec = json::Parse(R"({"name":"view","description":"d","schema":{"type":"object","x":1.50}})");
  ASSERT_TRUE(spec.has_value());
  auto t = ToolSpec::FromJSON(*spec);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Schema, R"({"type":"object","x":1.50})");

  // The audio and pdf keys are missing and read as false.
  auto caps = json::Parse(R"({"vision":true,"video":true})");
  ASSERT_TRUE(caps.has_value());
  auto c = Capabilities::FromJSON(*caps);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (Capabilities{.Vision = true, .Video = true}));
}

TEST(TypesTest, TextAndToolCalls) {
  ToolCall call1{.ID = "1", .Name = "a"};
  ToolCall call2{.ID = "2", .Name = "b"};
  // The info part has a Text of its own, yet Text() takes from text parts alone, so the result is
  // empty.
  Message only_other{.Parts = {Part{.Type = kPartToolCall, .Call = call1},
                               Part{.Type = kPartThought, .Thought = llm::Thought{.Text = "t"}},
                               Part{.Type = kPartInfo, .Text = "note"}}};
  EXPECT_EQ(only_other.Text(), "");

  // Text() joins "a" and "b" with nothing between them and passes over the info text "x".
  // ToolCalls() returns the calls in the order of their parts.
  Message mixed{.Parts = {Part{.Type = kPartText, .Text = "a"},
                          Part{.Type = kPartToolCall, .Call = call1},
                          Part{.Type = kPartToolCall},  // no call: skipped
                          Part{.Type = kPartInfo, .Text = "x"},
                          Part{.Type = kPartText, .Text = "b"},
                          Part{.Type = kPartToolCall, .Call = call2}}};
  EXPECT_EQ(mixed.Text(), "ab");
  EXPECT_EQ(mixed.ToolCalls(), (std::vector<ToolCall>{call1, call2}));
  EXPECT_TRUE(Message{}.ToolCalls().empty());
}

TEST(TypesTest, KindForMIME) {
  // Image, audio and video match on the type before the slash, and the slash is required: a bare
  // "image" has no kind. PDF needs the whole name, so "application/pdfx" does not match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"image/png", "image"},   {"audio/mpeg", "audio"},     {"video/mp4", "video"},
      {"application/pdf", "pdf"}, {"application/pdfx", ""}, {"text/plain", ""},
      {"image", ""},            {"", ""},
  };
  for (const auto& [mime, want] : cases) EXPECT_EQ(KindForMIME(mime), want) << mime;
}

TEST(TypesTest, Capabilities) {
  Capabilities caps{.Vision = true, .PDF = true};
  EXPECT_TRUE(caps.Supports(kMediaImage));
  EXPECT_FALSE(caps.Supports(kMediaAudio));
  EXPECT_TRUE(caps.Supports(kMediaPDF));
  EXPECT_FALSE(caps.Supports(kMediaVideo));
  // "text" is not a media kind, so the answer is false even with every flag on.
  EXPECT_FALSE((Capabilities{.Vision = true, .Audio = true, .PDF = true, .Video = true}.Supports("text")));

  // The message depends on the kind alone: it is produced for PDF although these capabilities
  // include it. Callers have to ask Supports first.
  EXPECT_EQ(caps.UnsupportedMessage(kMediaPDF),
            "pdf input is not supported by the configured model (set PDF=true in .env only if the "
            "model really accepts it)");
  EXPECT_EQ(Capabilities{}.UnsupportedMessage(kMediaImage),
            "image input is not supported by the configured model (set VISION=true in .env only "
            "if the model really accepts it)");
  EXPECT_EQ(caps.UnsupportedMessage("hologram"),
            "hologram input is not supported by the configured model (set =true in .env only if "
            "the model really accepts it)");
}

TEST(TypesTest, HumanBytes) {
  // The unit is chosen before rounding, so 1048575 bytes give "1024 KB" and not "1.0 MB". Halves
  // go to the even number: 1536 is 1.5 KB and becomes 2, and 2560 is 2.5 KB and becomes 2 as well.
  // Megabytes show one decimal below 10485760 bytes and none from there on. A negative count stays
  // in bytes.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1 KB"},          {1536, "2 KB"},
      {2560, "2 KB"},      {1048575, "1024 KB"},    {1048576, "1.0 MB"},     {10485759, "10.0 MB"},
      {10485760, "10 MB"}, {-5, "-5 B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(llm::HumanBytes(n), want) << n;
}

}  // namespace
}  // namespace kestro::llm
