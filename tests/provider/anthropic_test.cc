/*
 * Tests the Anthropic adapter in both directions: a Request turned into the body, URL and headers
 * of a Messages API call, and an event stream turned into a message, deltas and usage, or an
 * error. Build tests change request_ or the settings, build again and compare JSON. Stream tests
 * feed recorded files or events made by event() through ReplayStream or ReplayAllWays, the latter
 * also in small chunks. The two halves meet in Message.Native, the raw blocks kept from a stream,
 * which a later request sends back in place of the message parts.
 */
#include "provider/anthropic.h"

#include <gtest/gtest.h>

#include "provider/adapter_support.h"

namespace kestro::provider {
namespace {

using namespace adaptertest;

// Tests take a copy and change single fields. The key is the value expected in the x-api-key
// header.
Settings anthropicSettings() {
  Settings s;
  s.Provider = "anthropic";
  s.APIKey = "a-key";
  return s;
}

// The host in the URL is never contacted, since building and parsing need no connection. The one
// test that sends goes through SendBrokenStream, which gives the adapter the address of its own
// server.
AnthropicAdapter adapter(Settings s = anthropicSettings()) {
  return AnthropicAdapter(std::move(s), "http://h/v1/messages");
}

// A failed build is reported here and gives an empty body, so ParseJSON in the callers reports a
// failure as well instead of reading a missing value.
std::string bodyOf(const Result<Built>& built) {
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  return built ? built->Body : "";
}

std::string withPNG(std::string text) {
  const std::string b64 = Base64(kPNG);
  // The search resumes at the replaced position; base64 text contains no "$", so the inserted data
  // cannot match again and the loop ends.
  for (size_t pos = text.find("$PNG"); pos != std::string::npos; pos = text.find("$PNG", pos)) {
    text.replace(pos, 4, b64);
  }
  return text;
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  // Stepping by one counts overlapping matches too: "aa" is found twice in "aaa", at 0 and 1.
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// Holds a request that tests adjust step by step. Nothing is cached: each call of body() or
// messages() builds again from the current request_, so a change shows up in the next call.
class AnthropicBuildTest : public ::testing::Test {
 protected:
  AnthropicBuildTest() {
    // The keys are the blob ids that Media values name as their third argument. An id that is
    // missing here makes Load fail.
    loader_.blobs = {{"img", kPNG}, {"pdf", "%PDF-1.4 tiny"}, {"wav", "RIFF"}};
    request_.Model = "claude-x";
    // With audio allowed here, the note that replaces a sound file in ToolResultsAndMedia is due
    // to the wire format, not to the model's capabilities.
    request_.Caps = {.Vision = true, .Audio = true, .PDF = true};
    request_.Blobs = &loader_;
  }

  json::Value body(const Settings& s = anthropicSettings()) { return ParseJSON(bodyOf(adapter(s).Build(request_))); }
  json::Value messages(const Settings& s = anthropicSettings()) { return *body(s).Find("messages"); }

  MapLoader loader_;
  Request request_;
};

TEST_F(AnthropicBuildTest, Conversation) {
  request_.System = "be brief";
  request_.MaxOutputTokens = 100;
  request_.Temperature = 0.5;
  request_.Tools = {{"read_file", "Reads a file.", R"({"type":"object","properties":{"path":{"type":"string"}}})"},
                    {"now", "The time.", ""}};
  llm::Message replayed = Msg(llm::kRoleAssistant, {Text("rebuilt, not sent")});
  // A native copy in the "anthropic" format replaces the parts, so the text given above must not
  // appear in the body.
  replayed.Native = llm::Native{"anthropic", R"([{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"It is a cat."}])"};
  // The thought "hmm" sits in an answer without a native copy and is not sent. The two user
  // messages after the call are merged into one turn. In it the tool result comes first, although
  // "[info: first]" precedes it in the parts, because the API expects results at the start of the
  // turn that follows a tool call.
  request_.Messages = {
      Msg(llm::kRoleUser, {Text("What is in this picture?"), MediaPart(Media("image", "image/png", "img", 70, "cat.png"))}),
      Msg(llm::kRoleAssistant, {ThoughtPart("hmm", "sig"), Text("Let me look."), Call("call_1", "read_file", R"({"path":"a.txt"})")}),
      Msg(llm::kRoleUser, {Text("[info: first]", llm::kPartInfo),
                           ResultPart({.CallID = "call_1", .Name = "read_file", .Output = "done",
                                       .Media = {Media("image", "image/png", "img", 70)}})}),
      Msg(llm::kRoleUser, {Text("[info: second]", llm::kPartInfo)}),
      replayed,
  };
  auto built = adapter().Build(request_);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  const std::string expected = withPNG(R"({
    "max_tokens": 100,
    "messages": [
      {"role": "user", "content": [
        {"type": "text", "text": "What is in this picture?"},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "$PNG"}}]},
      {"role": "assistant", "content": [
        {"type": "text", "text": "Let me look."},
        {"type": "tool_use", "id": "call_1", "name": "read_file", "input": {"path": "a.txt"}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "call_1", "content": [
          {"type": "text", "text": "done"},
          {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "$PNG"}}]},
        {"type": "text", "text": "[info: first]"},
        {"type": "text", "text": "[info: second]"}]},
      {"role": "assistant", "content": [
        {"type": "thinking", "thinking": "t", "signature": "s"},
        {"type": "text", "text": "It is a cat."}]}
    ],
    "model": "claude-x",
    "stream": true,
    "system": [{"type": "text", "text": "be brief"}],
    "temperature": 0.5,
    "tools": [
      {"name": "read_file", "description": "Reads a file.",
       "input_schema": {"type": "object", "properties": {"path": {"type": "string"}}}},
      {"name": "now", "description": "The time.", "input_schema": {"type": "object"}}]
  })");
  // The body is compared as text, not with SameJSON, so sorted keys and compact spacing are part
  // of the check.
  EXPECT_EQ(built->Body, json::CompactSorted(ParseJSON(expected)));
  EXPECT_EQ(built->Format, "anthropic");
  EXPECT_EQ(built->URL, "http://h/v1/messages");
  ASSERT_NE(built->Header.Get("x-api-key"), nullptr);
  EXPECT_EQ(*built->Header.Get("x-api-key"), "a-key");
  EXPECT_EQ(*built->Header.Get("anthropic-version"), "2023-06-01");
}

TEST_F(AnthropicBuildTest, PromptCacheMarksSystemAndLastBlock) {
  request_.System = "sys";
  request_.Messages = {Msg(llm::kRoleUser, {Text("a"), Text("b")}), Msg(llm::kRoleAssistant, {Text("c")}),
                       Msg(llm::kRoleUser, {Text("d"), Text("e")})};
  Settings s = anthropicSettings();
  s.PromptCache = true;
  json::Value on = body(s);
  // One mark is on the system block and one on the last block of the last message; "d" and the
  // earlier turns carry none.
  EXPECT_EQ(count(json::Compact(on), "cache_control"), 2u);
  EXPECT_SAME_JSON(*on.Find("system"), ParseJSON(R"([{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_SAME_JSON(on.Find("messages")->Items()[2],
                   ParseJSON(R"({"role":"user","content":[{"type":"text","text":"d"},
                                 {"type":"text","text":"e","cache_control":{"type":"ephemeral"}}]})"));
  EXPECT_EQ(count(json::Compact(body()), "cache_control"), 0u);

  // A replayed block at the end is marked too.
  llm::Message replayed = Msg(llm::kRoleAssistant, {});
  replayed.Native = llm::Native{"anthropic", R"([{"type":"text","text":"r"}])"};
  request_.Messages.push_back(replayed);
  // The mark moves with the end of the conversation: "e" loses it to the replayed block, and the
  // count stays at two. It is added to a raw block that is otherwise sent unchanged.
  on = body(s);
  EXPECT_SAME_JSON(on.Find("messages")->Items()[3],
                   ParseJSON(R"({"role":"assistant","content":[{"type":"text","text":"r","cache_control":{"type":"ephemeral"}}]})"));
  EXPECT_EQ(count(json::Compact(on), "cache_control"), 2u);
}

TEST_F(AnthropicBuildTest, MaxTokensAndForbiddenTools) {
  Settings s = anthropicSettings();
  // The limit comes from the request if it sets one, then from the settings, then from the default
  // of 8192. The steps below give 8192, then 1234, then 77 while the setting is still 1234.
  s.AnthropicMaxTokens = 0;
  EXPECT_EQ(jsonInt(body(s).Find("max_tokens")), 8192);
  s.AnthropicMaxTokens = 1234;
  EXPECT_EQ(jsonInt(body(s).Find("max_tokens")), 1234);
  request_.MaxOutputTokens = 77;
  EXPECT_EQ(jsonInt(body(s).Find("max_tokens")), 77);

  request_.Tools = {{"t", "d", ""}};
  request_.ForbidToolCalls = true;
  EXPECT_SAME_JSON(*body().Find("tool_choice"), ParseJSON(R"({"type":"none"})"));
}

TEST_F(AnthropicBuildTest, ExtraBodyMerges) {
  Settings s = anthropicSettings();
  // A member of the extra body replaces the one the adapter wrote, so 16000 wins over the usual
  // limit, while new members are added.
  s.ExtraBody = ParseJSON(R"({"thinking": {"type": "enabled", "budget_tokens": 1024}, "max_tokens": 16000,
                              "metadata": {"user_id": "u"}})");
  json::Value b = body(s);
  // SameJSON compares member counts, so this also shows that system, tools and temperature are
  // left out when the request does not set them.
  EXPECT_SAME_JSON(b, ParseJSON(R"({"model": "claude-x", "max_tokens": 16000, "messages": [], "stream": true,
      "thinking": {"type": "enabled", "budget_tokens": 1024}, "metadata": {"user_id": "u"}})"));
}

TEST_F(AnthropicBuildTest, ToolResultsAndMedia) {
  struct Case {
    std::string name;
    std::vector<llm::Part> parts;
    std::string content;
  };
  // Media that cannot be sent are replaced by a text block naming them, in the place of the
  // attachment, so the model learns that something was there. The PDF's 13 bytes become 20 base64
  // characters, five groups of four, the last padded with "==".
  const std::vector<Case> cases = {
      {"empty output with media sends no empty text block",
       {ResultPart({.CallID = "t1", .Name = "view", .Output = "", .Media = {Media("image", "image/png", "img", 70)}})},
       R"([{"type":"tool_result","tool_use_id":"t1","content":[
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"$PNG"}}]}])"},
      {"empty output without media is an empty string; errors are marked",
       {ResultPart({.CallID = "t1", .Name = "run", .Output = "", .IsError = true})},
       R"([{"type":"tool_result","tool_use_id":"t1","content":"","is_error":true}])"},
      {"pdf, audio and a pruned image",
       {ResultPart({.CallID = "t1", .Name = "view", .Output = "three",
                    .Media = {Media("pdf", "application/pdf", "pdf", 13), Media("audio", "audio/wav", "wav", 4, "a.wav"),
                              Media("image", "image/png", "", 70, "gone.png")}})},
       R"([{"type":"tool_result","tool_use_id":"t1","content":[
           {"type":"text","text":"three"},
           {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0xLjQgdGlueQ=="}},
           {"type":"text","text":"[audio attachment \"a.wav\" omitted: the Anthropic Messages API accepts only images and PDFs]"},
           {"type":"text","text":"[image attachment \"gone.png\" was removed to save context (image/png, 70 bytes)]"}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request_.Messages = {Msg(llm::kRoleUser, c.parts)};
    json::Value m = messages();
    ASSERT_EQ(m.Items().size(), 1u);
    EXPECT_SAME_JSON(*m.Items()[0].Find("content"), ParseJSON(withPNG(c.content)));
  }
}

// ---- Streams ----

TEST(AnthropicStreamTest, RecordedStreams) {
  // Declares streams_dir for the rest of the test, or ends the test as skipped when the fixtures
  // are absent.
  SKIP_WITHOUT_STREAMS();
  struct CallWant {
    // args is what a tool would run with; args_error holds the raw text when that could not be
    // used, and args is then "{}".
    std::string id, name, args, args_error;
  };
  struct Want {
    std::string file;
    std::string text_prefix, text_suffix;
    std::vector<CallWant> calls;
    llm::Usage usage;
    std::string finish;
    std::vector<std::string> native_types;
  };
  // The escaped quotes and the spaces after the colons are part of the expected text: arguments
  // are compared as streamed, not after decoding.
  const std::string escaped_args =
      R"({"website_path": "/home/user/pace-landing", "tasks": [{"description": "Today you post every run to Strava, but Strava does not answer the question: \"What should I do next after this run?\". It is a great log, but it is not adaptive.", "type": "feature", "passes": false}]})";
  const std::string partial_args =
      "{\"filename\": \"taxes.txt\", \"lines_of_text\": [\n\"# COMPREHENSIVE TAX GUIDE FOR INDIVIDUALS WITH MULTIPLE "
      "W-2s\",\n\"\",\n\"## INTRODUCTION\",\n\"\",\n\"Filing taxes";
  // TotalTokens is the sum of the other two, as in 377 + 65 = 442. native_types lists the blocks
  // kept in the raw copy, which for redacted thinking are more than the message has parts.
  const std::vector<Want> wants = {
      {"anthropic-tool-use.sse", "I'll check the current weather in Paris for you.", "",
       {{"toolu_01NRLabsLyVHZPKxbKvkfSMn", "get_weather", R"({"location": "Paris"})", ""}},
       {.PromptTokens = 377, .CompletionTokens = 65, .TotalTokens = 442}, "tool_calls", {"text", "tool_use"}},
      // The tool input is cut off by the token limit and does not parse.
      {"anthropic-max-tokens-partial-json.sse", "I'll create a comprehensive tax guide", "Let me do that for you now.",
       {{"toolu_01EKqbqmZrGRXy18eN7m9kvY", "make_file", "{}", partial_args}},
       {.PromptTokens = 450, .CompletionTokens = 124, .TotalTokens = 574}, "length", {"text", "tool_use"}},
      // Unknown events named "message", a stray content_block_stop first and
      // a ping after message_stop.
      {"anthropic-synthetic-unknown-events.sse", "Hello there!", "", {},
       {.PromptTokens = 11, .CompletionTokens = 6, .TotalTokens = 17}, "stop", {"text"}},
      {"anthropic-thinking.sse", "# Finding GCD(1071, 462) Using the Euclidean Algorithm", "- 462 = 21 \u00d7 22 \u2713", {},
       {.PromptTokens = 47, .CompletionTokens = 373, .TotalTokens = 420}, "stop", {"thinking", "text"}},
      {"anthropic-redacted-thinking.sse", "I notice that you've sent what appears to be some kind of test string",
       "How can I assist you today with a legitimate task or question?", {},
       {.PromptTokens = 92, .CompletionTokens = 189, .TotalTokens = 281}, "stop",
       {"redacted_thinking", "redacted_thinking", "text"}},
      {"anthropic-text-cache-write.sse", "**Python** is a high-level, interpreted, general-purpose programming language",
       "Key strengths: large standard library, massive ecosystem, cross-platform, beginner-friendly.", {},
       {.PromptTokens = 2968, .CompletionTokens = 160, .TotalTokens = 3128}, "stop", {"text"}},
      {"anthropic-tool-use-escaped-quotes.sse", "", "",
       {{"toolu_01Cr31vcGoeeRgi3Eo5Ds8qN", "website_update", escaped_args, ""}},
       {.PromptTokens = 912, .CompletionTokens = 118, .TotalTokens = 1030}, "tool_calls", {"tool_use"}},
  };
  auto a = adapter();
  std::vector<std::string> seen;
  for (const auto& want : wants) {
    SCOPED_TRACE(want.file);
    seen.push_back(want.file);
    // The values below are checked on the whole replay; ReplayAllWays has already compared the
    // chunked ones with it.
    Replay r = ReplayAllWays(a, Fixture(*streams_dir, want.file));
    ASSERT_TRUE(r.response.has_value()) << r.response.error().Message();
    const llm::Message& m = r.response->Message;
    EXPECT_TRUE(m.Text().starts_with(want.text_prefix)) << m.Text();
    EXPECT_TRUE(m.Text().ends_with(want.text_suffix)) << m.Text();
    EXPECT_EQ(m.Text(), r.Joined(kDeltaText));
    auto calls = Calls(*r.response);
    ASSERT_EQ(calls.size(), want.calls.size());
    for (size_t i = 0; i < calls.size(); i++) {
      EXPECT_EQ(calls[i].ID, want.calls[i].id);
      EXPECT_EQ(calls[i].Name, want.calls[i].name);
      EXPECT_EQ(calls[i].Args, want.calls[i].args);
      EXPECT_EQ(calls[i].ArgsError, want.calls[i].args_error);
      // The tool call delta carries the name, not the arguments. Joined runs all such deltas
      // together, so this holds only while a recorded stream has a single call.
      EXPECT_EQ(r.Joined(kDeltaToolCall), want.calls[i].name);
    }
    EXPECT_EQ(*r.response->Usage, want.usage);
    EXPECT_EQ(m.FinishReason, want.finish);
    ASSERT_TRUE(m.Native.has_value());
    EXPECT_EQ(m.Native->Format, "anthropic");
    json::Value native = ParseJSON(m.Native->Raw);
    EXPECT_EQ(json::Compact(native), m.Native->Raw) << "not compact";
    std::vector<std::string> types;
    for (const auto& block : native.Items()) types.push_back(jsonString(block.Find("type")));
    EXPECT_EQ(types, want.native_types);
  }
  // Ties the table to the directory: a new anthropic-*.sse file fails the test until it gets an
  // entry in wants.
  EXPECT_EQ(seen.size(), FixtureNames(*streams_dir, "anthropic-", ".sse").size()) << "a recorded stream is not replayed";

  // Thinking with its signature, in the message and in the native copy.
  Replay thinking = ReplayStream(a, Fixture(*streams_dir, "anthropic-thinking.sse"));
  ASSERT_TRUE(thinking.response.has_value());
  auto thoughts = Thoughts(*thinking.response);
  ASSERT_EQ(thoughts.size(), 1u);
  EXPECT_TRUE(thoughts[0]->Text.starts_with("I'm working through the Euclidean algorithm"));
  EXPECT_TRUE(thoughts[0]->Text.ends_with("which gives me 21 as the greatest common divisor."));
  EXPECT_EQ(thoughts[0]->Text, thinking.Joined(kDeltaThought));
  EXPECT_EQ(thoughts[0]->Signature.size(), 436u);
  json::Value block = ParseJSON(thinking.response->Message.Native->Raw).Items()[0];
  EXPECT_EQ(jsonString(block.Find("signature")), thoughts[0]->Signature);

  // Redacted thinking is no part of the message but stays in the native copy.
  Replay redacted = ReplayStream(a, Fixture(*streams_dir, "anthropic-redacted-thinking.sse"));
  ASSERT_TRUE(redacted.response.has_value());
  EXPECT_EQ(redacted.response->Message.Parts.size(), 1u);
  json::Value blocks = ParseJSON(redacted.response->Message.Native->Raw);
  EXPECT_EQ(jsonString(blocks.Items()[0].Find("data")).size(), 744u);
  EXPECT_EQ(jsonString(blocks.Items()[1].Find("data")).size(), 296u);
}

TEST(AnthropicStreamTest, RecordedRequestAndReplay) {
  SKIP_WITHOUT_STREAMS();
  Settings s = anthropicSettings();
  s.ExtraBody = ParseJSON(R"({"thinking": {"budget_tokens": 1024, "type": "enabled"}})");
  Request request;
  request.Model = "claude-3-7-sonnet-20250219";
  request.MaxOutputTokens = 4096;
  request.Messages = {Msg(llm::kRoleUser, {Text("ANTHROPIC_MAGIC_STRING_TRIGGER_REDACTED_THINKING_"
                                                "46C9A13E193C177646C7398A98432ECCCE4C1253D5E2D82641AC0E52CC2876CB")})};
  // The comparison ignores key order, so it is the members and values of the recorded request that
  // have to match.
  EXPECT_SAME_JSON(ParseJSON(bodyOf(adapter(s).Build(request))),
                   ParseJSON(Fixture(*streams_dir, "anthropic-redacted-thinking.request.json")));

  // The next request replays the answer's blocks exactly as streamed.
  Replay r = ReplayStream(adapter(s), Fixture(*streams_dir, "anthropic-redacted-thinking.sse"));
  ASSERT_TRUE(r.response.has_value());
  // The message brings its Native along. The redacted blocks exist only there, so the match below
  // would fail if the body were rebuilt from the parts. The answer is item 1, between the two user
  // messages.
  request.Messages.push_back(r.response->Message);
  request.Messages.push_back(Msg(llm::kRoleUser, {Text("go on")}));
  json::Value body = ParseJSON(bodyOf(adapter(s).Build(request)));
  EXPECT_SAME_JSON(*body.Find("messages")->Items()[1].Find("content"), ParseJSON(r.response->Message.Native->Raw));
}

TEST(AnthropicStreamTest, RecordedErrorBody) {
  SKIP_WITHOUT_STREAMS();
  std::string body = Fixture(*streams_dir, "anthropic-error-400.json");
  ErrorInfo http = AsError(classifyHTTP(400, nullptr, body));
  EXPECT_EQ(http.Kind, ErrKind::kBadRequest);
  // The same error is now tried as a stream event. It is compacted first because a line break
  // would end the SSE data field.
  ErrorInfo in_stream =
      InfoOf(ReplayStream(adapter(), "event: error\ndata: " + json::Compact(ParseJSON(body)) + "\n\n").response);
  EXPECT_EQ(in_stream.Kind, ErrKind::kBadRequest);
  EXPECT_EQ(in_stream.Status, 400);
  EXPECT_TRUE(in_stream.Message.starts_with("messages.2.content.0: unexpected `tool_use_id`")) << in_stream.Message;
}

// The event name is "x" each time, so the adapter has to go by the type inside the data. The blank
// line ends the event.
std::string event(const std::string& data) { return "event: x\ndata: " + data + "\n\n"; }

TEST(AnthropicStreamTest, ToolInputAndUsage) {
  // The input pieces "{\"a\":" and "2}" join to {"a":2}. The delta for index 5 belongs to no open
  // block and is ignored; block 1 never gets any text, and block 2 has a type that yields no part.
  Replay r = ReplayAllWays(
      adapter(),
      event(R"({"type":"message_start","message":{"usage":{"input_tokens":100,"output_tokens":1,"cache_read_input_tokens":300,"cache_creation_input_tokens":50}}})") +
          event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})") +
          event(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})") +
          event(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"2}"}})") +
          event(R"({"type":"content_block_delta","index":5,"delta":{"type":"text_delta","text":"lost"}})") +
          event(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
          event(R"({"type":"content_block_start","index":2,"content_block":{"type":"server_tool_use","id":"s"}})") +
          event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":20,"input_tokens":0}})") +
          event(R"({"type":"message_stop"})"));
  ASSERT_TRUE(r.response.has_value()) << r.response.error().Message();
  auto calls = Calls(*r.response);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args, R"({"a":2})");
  EXPECT_EQ(r.response->Message.Parts.size(), 1u) << "empty text and unknown blocks are dropped";
  EXPECT_EQ(r.response->Message.Native->Raw, R"([{"type":"tool_use","id":"t","name":"f","input":{"a":2}}])");
  // The stream says end_turn, but a message with a tool call finishes as "tool_calls".
  EXPECT_EQ(r.response->Message.FinishReason, "tool_calls");
  // Prompt tokens are 100 new + 300 read from the cache + 50 written to it = 450, and 450 + 20 =
  // 470. The later output count of 20 replaces the first count of 1, while the later input count
  // of 0 does not replace the 100.
  EXPECT_EQ(*r.response->Usage,
            (llm::Usage{.PromptTokens = 450, .CompletionTokens = 20, .CachedTokens = 300, .TotalTokens = 470}));

  // A tool-use block that starts with its whole input.
  Replay whole = ReplayStream(
      adapter(), event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{"k":[1,2]}}})") +
                     event(R"({"type":"message_stop"})"));
  ASSERT_TRUE(whole.response.has_value()) << whole.response.error().Message();
  EXPECT_EQ(Calls(*whole.response).at(0).Args, R"({"k":[1,2]})");
  EXPECT_FALSE(whole.response->Usage.has_value());
}

TEST(AnthropicStreamTest, ToolInputThatIsNotAnObject) {
  // JSON that is not an object is as unusable as broken text, and stays out
  // of the native copy, which every later request replays.
  for (const std::string input : {"[1]", "null", "5", "\"text\""}) {
    SCOPED_TRACE(input);
    std::string partial;
    // Turns the input into a JSON string literal, which matters for "\"text\"", whose quotes must
    // be escaped inside the event.
    json::AppendQuoted(partial, input);
    Replay r = ReplayStream(
        adapter(),
        event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})") +
            event(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
                  partial + "}}") +
            event(R"({"type":"message_stop"})"));
    ASSERT_TRUE(r.response.has_value()) << r.response.error().Message();
    auto calls = Calls(*r.response);
    ASSERT_EQ(calls.size(), 1u);
    // The call stays in the answer with an empty object, and the unusable text is kept in
    // ArgsError.
    EXPECT_EQ(calls[0].Args, "{}");
    EXPECT_EQ(calls[0].ArgsError, input);
    EXPECT_EQ(r.response->Message.Native->Raw, R"([{"type":"tool_use","id":"t","name":"f","input":{}}])");
  }
}

TEST(AnthropicStreamTest, MembersOfTheWrongTypeFailDecoding) {
  // Reading these as empty would change the answer or what a tool runs with.
  const std::string start =
      event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f"}})");
  auto delta = [](const std::string& body) {
    return event(R"({"type":"content_block_delta","index":0,"delta":)" + body + "}");
  };
  auto block = [](const std::string& body) {
    return event(R"({"type":"content_block_start","index":1,"content_block":)" + body + "}");
  };
  struct Case {
    std::string name, stream, message;
  };
  const std::vector<Case> cases = {
      {"partial_json an object", start + delta(R"({"type":"input_json_delta","partial_json":{"path":"sub"}})"),
       "partial_json: expected a string, got object"},
      {"text a number", start + delta(R"({"type":"text_delta","text":5})"), "text: expected a string, got number"},
      {"thinking a list", start + delta(R"({"type":"thinking_delta","thinking":["x"]})"),
       "thinking: expected a string, got array"},
      {"signature a number", start + delta(R"({"type":"signature_delta","signature":1})"),
       "signature: expected a string, got number"},
      {"delta a string", start + delta(R"("x")"), "delta: expected an object, got string"},
      {"call id a number", block(R"({"type":"tool_use","id":5,"name":"f"})"), "id: expected a string, got number"},
      {"call name a list", block(R"({"type":"tool_use","id":"u","name":["f"]})"), "name: expected a string, got array"},
      {"input a string", block(R"({"type":"tool_use","id":"u","name":"f","input":"{}"})"),
       "input: expected an object, got string"},
      {"block text a number", block(R"({"type":"text","text":1})"), "text: expected a string, got number"},
      {"block a list", block("[]"), "content_block: expected an object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReplayStream(adapter(), c.stream).response;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "decode anthropic stream event: " + c.message);
  }
}

TEST(AnthropicStreamTest, FinishReasons) {
  for (const auto& [reason, want] : std::vector<std::pair<std::string, std::string>>{
           {"stop_sequence", "stop"}, {"max_tokens", "length"}, {"refusal", "filtered"}, {"pause_turn", "other"}}) {
    // A single message_delta is the whole stream, with no block and no message_stop. It still
    // yields an answer, and without blocks there is no native copy.
    Replay r = ReplayStream(adapter(), event(R"({"type":"message_delta","delta":{"stop_reason":")" + reason + R"("}})"));
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(r.response->Message.FinishReason, want) << reason;
    EXPECT_FALSE(r.response->Message.Native.has_value());
  }
}

TEST(AnthropicStreamTest, Errors) {
  struct Case {
    std::string type, message;
    ErrKind kind;
    int status;
    std::string want_message;
  };
  // The type picks the kind and status, since a stream event has no HTTP status of its own. The
  // text matters too: a prompt that is too long turns an invalid request into kContextLimit
  // instead of kBadRequest, with status 400 kept.
  for (const auto& c : std::vector<Case>{{"overloaded_error", "Overloaded", ErrKind::kServer, 529, "Overloaded"},
                                         {"rate_limit_error", "", ErrKind::kRateLimit, 429, "rate_limit_error"},
                                         {"permission_error", "no", ErrKind::kAuth, 401, "no"},
                                         {"invalid_request_error", "prompt is too long: 250000 tokens", ErrKind::kContextLimit, 400,
                                          "prompt is too long: 250000 tokens"},
                                         {"api_error", "boom", ErrKind::kServer, 500, "boom"}}) {
    SCOPED_TRACE(c.type);
    ErrorInfo info = InfoOf(
        ReplayStream(adapter(), event(R"({"type":"error","error":{"type":")" + c.type + R"(","message":")" + c.message + "\"}}"))
            .response);
    EXPECT_EQ(info.Kind, c.kind);
    EXPECT_EQ(info.Status, c.status);
    EXPECT_EQ(info.Message, c.want_message);
  }
  // Data cut off in the middle of an object is an error, not a skipped event. Only the prefix is
  // checked, as the rest describes the parse failure.
  auto bad = ReplayStream(adapter(), event("{\"type\":")).response;
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("decode anthropic stream event: ")) << bad.error().Message();
}

TEST(AnthropicStreamTest, BrokenConnectionThroughSend) {
  // A connection lost after a good event must end in a network error, not in a short answer that
  // looks complete.
  auto [info, deltas] = SendBrokenStream<AnthropicAdapter>(
      anthropicSettings(),
      event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})"));
  EXPECT_EQ(info.Kind, ErrKind::kNetwork) << info.Message;
  // The delta sent before the break has already reached the caller, and exactly once.
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].Kind, kDeltaToolCall);
}

}  // namespace
}  // namespace kestro::provider
