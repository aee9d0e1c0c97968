#include "provider/openai.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "provider/adapter_support.h"

namespace kestro::provider {
namespace {

using namespace adaptertest;

Settings openAISettings() {
  Settings s;
  s.Provider = "openai_compatible";
  s.APIKey = "sk-test";
  return s;
}

OpenAIAdapter adapter(Settings s = openAISettings()) { return OpenAIAdapter(std::move(s), "http://h/v1/chat/completions"); }

std::string bodyOf(const Result<Built>& built) {
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  return built ? built->Body : "";
}

std::string replacePNG(std::string text) {
  const std::string b64 = Base64(kPNG);
  for (size_t pos = text.find("$PNG"); pos != std::string::npos; pos = text.find("$PNG", pos)) {
    text.replace(pos, 4, b64);
  }
  return text;
}

class OpenAIBuildTest : public ::testing::Test {
 protected:
  OpenAIBuildTest() {
    loader_.blobs = {{"img", kPNG}, {"pdf", "%PDF-1.4 tiny"}, {"mp3", "ID3fake"}, {"empty", ""}};
    request_.Model = "m1";
    request_.Caps = {.Vision = true, .Audio = true, .PDF = true, .Video = true};
    request_.Blobs = &loader_;
  }

  // The messages member of the body built for one user message.
  json::Value userMessages(std::vector<llm::Part> parts) {
    request_.Messages = {Msg(llm::kRoleUser, std::move(parts))};
    return *ParseJSON(bodyOf(adapter().Build(request_))).Find("messages");
  }

  MapLoader loader_;
  Request request_;
};

TEST_F(OpenAIBuildTest, Conversation) {
  request_.System = "be brief";
  request_.MaxOutputTokens = 100;
  request_.Temperature = 0.5;
  request_.Tools = {{"read_file", "Reads a file.", R"({"type":"object","properties":{"path":{"type":"string"}}})"}};
  request_.Messages = {
      Msg(llm::kRoleUser, {Text("What is in this picture?"), MediaPart(Media("image", "image/png", "img", 70, "cat.png"))}),
      Msg(llm::kRoleAssistant, {ThoughtPart("hmm", ""), Text("Let me look."), Call("call_1", "read_file", R"({"path":"a.txt"})")}),
      Msg(llm::kRoleUser, {ResultPart({.CallID = "call_1", .Name = "read_file", .Output = "done",
                                       .Media = {Media("image", "image/png", "img", 70)}}),
                           Text("[info: note]", llm::kPartInfo)}),
      Msg(llm::kRoleAssistant, {Text("It is a cat.")}),
  };
  auto built = adapter().Build(request_);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  const std::string expected = replacePNG(R"({
    "max_tokens": 100,
    "messages": [
      {"role": "system", "content": "be brief"},
      {"role": "user", "content": [
        {"type": "text", "text": "What is in this picture?"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,$PNG"}}]},
      {"role": "assistant", "content": "Let me look.", "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\":\"a.txt\"}"}}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "done"},
      {"role": "user", "content": [
        {"type": "text", "text": "Media returned by tool call call_1 (read_file):"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,$PNG"}},
        {"type": "text", "text": "[info: note]"}]},
      {"role": "assistant", "content": "It is a cat."}
    ],
    "model": "m1",
    "stream": true,
    "stream_options": {"include_usage": true},
    "temperature": 0.5,
    "tools": [{"type": "function", "function": {"name": "read_file", "description": "Reads a file.",
               "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}}}]
  })");
  EXPECT_EQ(built->Body, json::CompactSorted(ParseJSON(expected)));
  EXPECT_EQ(built->Method, "POST");
  EXPECT_EQ(built->URL, "http://h/v1/chat/completions");
  EXPECT_EQ(built->Format, "openai");
  ASSERT_NE(built->Header.Get("Authorization"), nullptr);
  EXPECT_EQ(*built->Header.Get("Authorization"), "Bearer sk-test");
  EXPECT_EQ(*built->Header.Get("Accept"), "text/event-stream");
}

TEST_F(OpenAIBuildTest, ExtraBodyMerges) {
  Settings s = openAISettings();
  s.ExtraBody = ParseJSON(R"({"stream_options": {"extra": 1}, "temperature": 0.1,
                              "messages": [{"role": "user", "content": "x"}], "seed": 7})");
  request_.Temperature = 0.9;
  request_.Messages = {Msg(llm::kRoleUser, {Text("hello")})};
  json::Value body = ParseJSON(bodyOf(adapter(s).Build(request_)));
  EXPECT_SAME_JSON(body, ParseJSON(R"({"model": "m1", "stream": true, "seed": 7, "temperature": 0.1,
      "stream_options": {"include_usage": true, "extra": 1}, "messages": [{"role": "user", "content": "x"}]})"));
}

TEST_F(OpenAIBuildTest, OptionalMembers) {
  Settings s = openAISettings();
  s.OpenAIStreamUsage = false;
  request_.Tools = {{"t", "d", ""}};
  request_.ForbidToolCalls = true;
  json::Value body = ParseJSON(bodyOf(adapter(s).Build(request_)));
  EXPECT_SAME_JSON(body, ParseJSON(R"({"model": "m1", "stream": true, "messages": [], "tool_choice": "none",
      "tools": [{"type": "function", "function": {"name": "t", "description": "d"}}]})"));
}

TEST_F(OpenAIBuildTest, UserMessageShapes) {
  struct Case {
    std::string name;
    std::vector<llm::Part> parts;
    std::string messages;
  };
  const std::vector<Case> cases = {
      {"only tool results give only tool messages",
       {ResultPart({.CallID = "c1", .Name = "a", .Output = "one"}),
        ResultPart({.CallID = "c2", .Name = "b", .Output = "bad", .IsError = true})},
       R"([{"role":"tool","tool_call_id":"c1","content":"one"},
           {"role":"tool","tool_call_id":"c2","content":"ERROR: bad"}])"},
      {"texts join with a line feed",
       {Text("a"), Text("", llm::kPartText), Text("b", llm::kPartInfo)},
       R"([{"role":"user","content":"a\nb"}])"},
      {"tool media that became placeholders make a string",
       {ResultPart({.CallID = "c1", .Name = "view", .Output = "", .Media = {Media("image", "image/png", "", 9, "x.png")}})},
       R"([{"role":"tool","tool_call_id":"c1","content":""},
           {"role":"user","content":"Media returned by tool call c1 (view):\n[image attachment \"x.png\" was removed to save context (image/png, 9 bytes)]"}])"},
      {"audio, pdf and video",
       {MediaPart(Media("audio", "audio/MPEG", "mp3", 7)), MediaPart(Media("audio", "audio/ogg", "mp3", 7, "a.ogg")),
        MediaPart(Media("pdf", "application/pdf", "pdf", 13)), MediaPart(Media("pdf", "application/pdf", "pdf", 13, "r.pdf")),
        MediaPart(Media("video", "video/mp4", "mp3", 7, "v.mp4"))},
       R"([{"role":"user","content":[
           {"type":"input_audio","input_audio":{"data":"SUQzZmFrZQ==","format":"mp3"}},
           {"type":"text","text":"[audio attachment \"a.ogg\" omitted: OpenAI-format APIs accept only wav and mp3 audio, got audio/ogg]"},
           {"type":"file","file":{"filename":"document.pdf","file_data":"data:application/pdf;base64,JVBERi0xLjQgdGlueQ=="}},
           {"type":"file","file":{"filename":"r.pdf","file_data":"data:application/pdf;base64,JVBERi0xLjQgdGlueQ=="}},
           {"type":"text","text":"[video attachment \"v.mp4\" omitted: not supported by the OpenAI-format API]"}]}])"},
      {"a zero-byte attachment becomes a placeholder",
       {MediaPart(Media("audio", "audio/wav", "empty", 0, "silence.wav"))},
       R"([{"role":"user","content":"[empty attachment]"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_SAME_JSON(userMessages(c.parts), ParseJSON(c.messages));
  }
}

TEST_F(OpenAIBuildTest, AssistantReplay) {
  const std::string raw =
      R"({"role":"assistant","content":"","reasoning_content":"think","reasoning":"r","tool_calls":[{"id":"x","type":"function","function":{"name":"f","arguments":"{}"}}]})";
  llm::Message replayed = Msg(llm::kRoleAssistant, {Text("ignored")});
  replayed.Native = llm::Native{"openai", raw};
  llm::Message foreign = Msg(llm::kRoleAssistant, {Text("rebuilt")});
  foreign.Native = llm::Native{"anthropic", "[]"};
  llm::Message empty = Msg(llm::kRoleAssistant, {ThoughtPart("only thinking", "")});
  request_.Messages = {replayed, foreign, empty};

  json::Value off = *ParseJSON(bodyOf(adapter().Build(request_))).Find("messages");
  EXPECT_SAME_JSON(off, ParseJSON(R"([
      {"role":"assistant","content":"","tool_calls":[{"id":"x","type":"function","function":{"name":"f","arguments":"{}"}}]},
      {"role":"assistant","content":"rebuilt"}])"));

  Settings s = openAISettings();
  s.OpenAIReplayReasoning = true;
  json::Value on = *ParseJSON(bodyOf(adapter(s).Build(request_))).Find("messages");
  EXPECT_SAME_JSON(on.Items()[0], ParseJSON(raw));
}

// ---- Streams ----

struct CallWant {
  std::string id, name, args;
};

struct StreamWant {
  std::string file;
  std::string text;
  std::string thought;
  std::vector<CallWant> calls;
  llm::Usage usage;
  std::string finish;
};

TEST(OpenAIStreamTest, RecordedStreams) {
  SKIP_WITHOUT_STREAMS();
  const std::vector<StreamWant> wants = {
      {"openai-text-logprobs.sse", "Foo!", "", {}, {.PromptTokens = 9, .CompletionTokens = 2, .TotalTokens = 11}, "stop"},
      // A refusal arrives in delta.refusal with content null; it is the answer.
      {"openai-refusal-logprobs.sse", "I'm sorry, I cannot assist with that request.", "", {},
       {.PromptTokens = 17, .CompletionTokens = 11, .TotalTokens = 28}, "stop"},
      {"openai-length.sse", "{\"", "", {}, {.PromptTokens = 17, .CompletionTokens = 1, .TotalTokens = 18}, "length"},
      {"openai-tool-call.sse", "", "",
       {{"call_c91SqDXlYFuETYv8mUHzz6pp", "GetWeatherArgs", R"({"city":"Edinburgh","country":"UK","units":"c"})"}},
       {.PromptTokens = 76, .CompletionTokens = 24, .TotalTokens = 100}, "tool_calls"},
      {"openai-parallel-tool-calls.sse", "", "",
       {{"call_JMW1whyEaYG438VE1OIflxA2", "GetWeatherArgs", R"({"city": "Edinburgh", "country": "GB", "units": "c"})"},
        {"call_DNYTawLBoN8fj3KN6qU9N1Ou", "get_stock_price", R"({"ticker": "AAPL", "exchange": "NASDAQ"})"}},
       {.PromptTokens = 149, .CompletionTokens = 60, .TotalTokens = 209}, "tool_calls"},
      // Three interleaved choices: the first is the answer.
      {"openai-n3-choices.sse", R"({"city":"San Francisco","temperature":64,"units":"f"})", "", {},
       {.PromptTokens = 17, .CompletionTokens = 42, .TotalTokens = 59}, "stop"},
      {"openai-agent-loop-1.sse", "", "", {{"call_ZR5UUuTt3pf61kjwAJIYdVMj", "get_capital", R"({"country":"UK"})"}},
       {.PromptTokens = 53, .CompletionTokens = 15, .TotalTokens = 68}, "tool_calls"},
      {"openai-agent-loop-2.sse", "The capital of the UK is London.", "", {},
       {.PromptTokens = 78, .CompletionTokens = 9, .TotalTokens = 87}, "stop"},
      {"openai-text-then-tool-call.sse", "PRE_TOOL", "", {{"call_NZa7xqfefoaMI2YYHowVXVlU", "weather", "{}"}},
       {.PromptTokens = 58, .CompletionTokens = 12, .TotalTokens = 70}, "tool_calls"},
      // Usage inside the finish chunk, with reasoning and cache details.
      {"openai-reasoning-tool-call.sse", "",
       "The user asks about the weather in San Francisco. I should use the weather tool.",
       {{"call_00_IhCAliIHtM9gKpgfqbBV9873", "weather", R"({"location": "San Francisco"})"}},
       {.PromptTokens = 374, .CompletionTokens = 44, .ThoughtTokens = 17, .CachedTokens = 256, .TotalTokens = 435},
       "tool_calls"},
      {"openai-reasoning-length.sse", "", "We need", {},
       {.PromptTokens = 87, .CompletionTokens = 0, .ThoughtTokens = 2, .TotalTokens = 89}, "length"},
  };
  auto a = adapter();
  std::vector<std::string> seen;
  for (const auto& want : wants) {
    SCOPED_TRACE(want.file);
    seen.push_back(want.file);
    Replay r = ReplayAllWays(a, Fixture(*streams_dir, want.file));
    ASSERT_TRUE(r.response.has_value()) << r.response.error().Message();
    const llm::Message& m = r.response->Message;
    EXPECT_EQ(m.Role, "assistant");
    EXPECT_EQ(m.Text(), want.text);
    EXPECT_EQ(r.Joined(kDeltaText), want.text);
    EXPECT_EQ(r.Joined(kDeltaThought), want.thought);
    auto thoughts = Thoughts(*r.response);
    ASSERT_EQ(thoughts.size(), want.thought.empty() ? 0u : 1u);
    if (!thoughts.empty()) {
      EXPECT_EQ(thoughts[0]->Text, want.thought);
    }
    auto calls = Calls(*r.response);
    ASSERT_EQ(calls.size(), want.calls.size());
    std::string call_deltas;
    for (size_t i = 0; i < calls.size(); i++) {
      EXPECT_EQ(calls[i].ID, want.calls[i].id);
      EXPECT_EQ(calls[i].Name, want.calls[i].name);
      EXPECT_EQ(calls[i].Args, want.calls[i].args);
      EXPECT_EQ(calls[i].ArgsError, "");
      EXPECT_FALSE(calls[i].Synthetic);
      call_deltas += want.calls[i].name;
    }
    EXPECT_EQ(r.Joined(kDeltaToolCall), call_deltas);
    ASSERT_TRUE(r.response->Usage.has_value());
    EXPECT_EQ(*r.response->Usage, want.usage);
    EXPECT_EQ(m.Usage, r.response->Usage);
    EXPECT_EQ(m.FinishReason, want.finish);
    // The native copy exists when there is text or a call, and replays them.
    ASSERT_EQ(m.Native.has_value(), !want.text.empty() || !want.calls.empty());
    if (m.Native) {
      EXPECT_EQ(m.Native->Format, "openai");
      json::Value native = ParseJSON(m.Native->Raw);
      EXPECT_EQ(json::Compact(native), m.Native->Raw) << "not compact";
      EXPECT_EQ(jsonString(native.Find("content")), want.text);
      EXPECT_EQ(jsonString(native.Find("reasoning_content")), want.thought);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, FixtureNames(*streams_dir, "openai-", ".sse")) << "a recorded stream is not replayed";
}

TEST(OpenAIStreamTest, RecordedRequests) {
  SKIP_WITHOUT_STREAMS();
  // The first request of the recorded agent loop, and the second built from
  // the answer our adapter read from the first recorded stream.
  Request request;
  request.Model = "gpt-4o-mini";
  request.Tools = {{"get_capital", "",
                    R"({"additionalProperties":false,"properties":{"country":{"type":"string"}},"required":["country"],"type":"object"})"}};
  request.Messages = {Msg(llm::kRoleUser, {Text("What is the capital of the UK? Use the tool, then answer.")})};

  auto check = [&](const std::string& file, std::vector<std::string> erase_both) {
    SCOPED_TRACE(file);
    json::Value ours = ParseJSON(bodyOf(adapter().Build(request)));
    json::Value recorded = ParseJSON(Fixture(*streams_dir, file));
    // The recording client chose these; they are not ours to send.
    Erase(recorded, "tool_choice");
    Erase(recorded, "tools.*.function.strict");
    for (const auto& path : erase_both) {
      Erase(ours, path);
      Erase(recorded, path);
    }
    EXPECT_SAME_JSON(ours, recorded);
  };
  check("openai-agent-loop-1.request.json", {});

  Replay first = ReplayStream(adapter(), Fixture(*streams_dir, "openai-agent-loop-1.sse"));
  ASSERT_TRUE(first.response.has_value());
  auto call = Calls(*first.response).at(0);
  request.Messages.push_back(first.response->Message);
  request.Messages.push_back(Msg(llm::kRoleUser, {ResultPart({.CallID = call.ID, .Name = call.Name, .Output = "London"})}));
  // The recording client sends null content beside tool calls; we send "".
  check("openai-agent-loop-2.request.json", {"messages.1.content"});
}

Replay replay(std::string stream) { return ReplayAllWays(adapter(), stream); }

TEST(OpenAIStreamTest, ToolCallsWithoutIndex) {
  // Pieces matched by id, pieces with a new id or a new name start a call,
  // bare argument pieces continue the latest call.
  Replay r = replay(
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"function\":{\"name\":\"one\",\"arguments\":\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"{\\\"x\\\":\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"b\",\"function\":{\"name\":\"two\",\"arguments\":\"{\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"function\":{\"arguments\":\"1}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"b\",\"function\":{\"arguments\":\"}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"three\",\"arguments\":\"[]\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: [DONE]\n\n");
  ASSERT_TRUE(r.response.has_value()) << r.response.error().Message();
  auto calls = Calls(*r.response);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].ID, "a");
  EXPECT_EQ(calls[0].Name, "one");
  EXPECT_EQ(calls[0].Args, R"({"x":1})");
  EXPECT_EQ(calls[1].ID, "b");
  EXPECT_EQ(calls[1].Args, "{}");
  EXPECT_EQ(calls[2].Name, "three");
  EXPECT_EQ(calls[2].Args, "{}");
  EXPECT_EQ(calls[2].ArgsError, "[]");
  EXPECT_TRUE(calls[2].Synthetic);
  EXPECT_TRUE(calls[2].ID.starts_with("call_"));
  EXPECT_EQ(r.Joined(kDeltaToolCall), "onetwothree");
}

TEST(OpenAIStreamTest, IndexedToolCalls) {
  // Index 1 before index 0, a name in two pieces, arguments that are not
  // JSON, and a last finish reason "stop" despite the calls.
  Replay r = replay(
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"second\",\"function\":{\"name\":\"b\",\"arguments\":\"{\\\"k\\\": tru\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"first\",\"function\":{\"name\":\"re\",\"arguments\":\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"ad\",\"arguments\":\"  \"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n");
  ASSERT_TRUE(r.response.has_value()) << r.response.error().Message();
  auto calls = Calls(*r.response);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ID, "first");
  EXPECT_EQ(calls[0].Name, "read");
  EXPECT_EQ(calls[0].Args, "{}");
  EXPECT_EQ(calls[0].ArgsError, "");
  EXPECT_EQ(calls[1].ID, "second");
  EXPECT_EQ(calls[1].Args, "{}");
  EXPECT_EQ(calls[1].ArgsError, R"({"k": tru)");
  EXPECT_EQ(r.Joined(kDeltaToolCall), "bre");
  EXPECT_EQ(r.response->Message.FinishReason, "tool_calls");
  EXPECT_FALSE(r.response->Usage.has_value());
  // Parts: the text, then the calls in index order.
  ASSERT_EQ(r.response->Message.Parts.size(), 3u);
  EXPECT_EQ(r.response->Message.Parts[0].Type, "text");
}

std::string toolCallChunk(const std::string& call) {
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[" + call + "]}}]}\n\n";
}

TEST(OpenAIStreamTest, ArgumentsThatAreNotAString) {
  // Some compatible servers send the arguments as a JSON object: it counts as
  // its compact text. Arguments that are JSON but not an object are as
  // unusable as broken text, and stay out of the native copy.
  struct Case {
    std::string name, stream, args, args_error;
  };
  const std::vector<Case> cases = {
      {"object", toolCallChunk(R"({"index":0,"id":"c","function":{"name":"ls","arguments":{"path":"sub","n":1.0}}})"),
       R"({"path":"sub","n":1.0})", ""},
      {"object after an empty string piece",
       toolCallChunk(R"({"index":0,"id":"c","function":{"name":"ls","arguments":""}})") +
           toolCallChunk(R"({"index":0,"function":{"arguments":{"path":"sub"}}})"),
       R"({"path":"sub"})", ""},
      {"list", toolCallChunk(R"({"index":0,"id":"c","function":{"name":"ls","arguments":[1]}})"), "{}", "[1]"},
      {"null text", toolCallChunk(R"({"index":0,"id":"c","function":{"name":"ls","arguments":"null"}})"), "{}", "null"},
      {"number text", toolCallChunk(R"({"index":0,"id":"c","function":{"name":"ls","arguments":" 5 "}})"), "{}", "5"},
      {"null value", toolCallChunk(R"({"index":0,"id":"c","function":{"name":"ls","arguments":null}})"), "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replay r = replay(c.stream + "data: [DONE]\n\n");
    ASSERT_TRUE(r.response.has_value()) << r.response.error().Message();
    auto calls = Calls(*r.response);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Args, c.args);
    EXPECT_EQ(calls[0].ArgsError, c.args_error);
    json::Value native = ParseJSON(r.response->Message.Native->Raw);
    EXPECT_EQ(jsonString(jsonAt(&native.Find("tool_calls")->Items().at(0), {"function", "arguments"})), c.args);
  }
}

TEST(OpenAIStreamTest, MembersOfTheWrongTypeFailDecoding) {
  // Reading these as empty would change the answer or what a tool runs with.
  struct Case {
    std::string name, stream, message;
  };
  const std::string prefix = "decode openai stream chunk: ";
  const std::vector<Case> cases = {
      {"arguments a number", toolCallChunk(R"({"index":0,"id":"c","function":{"name":"ls","arguments":5}})"),
       "tool call: arguments: expected a string or an object, got number"},
      {"arguments a boolean", toolCallChunk(R"({"index":0,"id":"c","function":{"name":"ls","arguments":true}})"),
       "tool call: arguments: expected a string or an object, got boolean"},
      {"call id a number", toolCallChunk(R"({"index":0,"id":7,"function":{"name":"ls","arguments":"{}"}})"),
       "tool call: id: expected a string, got number"},
      {"name an object", toolCallChunk(R"({"index":0,"id":"c","function":{"name":{},"arguments":"{}"}})"),
       "tool call: name: expected a string, got object"},
      {"function a string", toolCallChunk(R"({"index":0,"id":"c","function":"ls"})"),
       "tool call: function: expected an object, got string"},
      {"call a string", toolCallChunk(R"("ls")"), "tool call: expected an object, got string"},
      {"tool_calls an object", "data: {\"choices\":[{\"delta\":{\"tool_calls\":{}}}]}\n\n",
       "tool_calls: expected a list, got object"},
      {"content a number", "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n\n",
       "content: expected a string, got number"},
      {"content a list", "data: {\"choices\":[{\"delta\":{\"content\":[\"a\"]}}]}\n\n",
       "content: expected a string, got array"},
      {"refusal an object", "data: {\"choices\":[{\"delta\":{\"refusal\":{}}}]}\n\n",
       "refusal: expected a string, got object"},
      {"delta a string", "data: {\"choices\":[{\"delta\":\"hi\"}]}\n\n", "delta: expected an object, got string"},
      {"choices an object", "data: {\"choices\":{\"delta\":{}}}\n\n", "choices: expected a list, got object"},
      {"choice a string", "data: {\"choices\":[\"hi\"]}\n\n", "choice: expected an object, got string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReplayStream(adapter(), "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n" + c.stream).response;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), prefix + c.message);
  }
}

TEST(OpenAIStreamTest, FinishReasonsAndUsage) {
  struct Case {
    std::string reason, want;
  };
  for (const auto& c : std::vector<Case>{{"content_filter", "filtered"}, {"function_call", "tool_calls"},
                                         {"weird", "other"}, {"length", "length"}}) {
    Replay r = replay("data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"" + c.reason +
                      "\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,\"total_tokens\":0}}\n\n");
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(r.response->Message.FinishReason, c.want) << c.reason;
    EXPECT_FALSE(r.response->Usage.has_value()) << "usage with total 0 is ignored";
  }
  Replay cached = replay(
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,\"total_tokens\":15,"
      "\"cached_tokens\":3,\"completion_tokens_details\":{\"reasoning_tokens\":9}}}\n\n"
      "data: [DONE]\n\n");
  ASSERT_TRUE(cached.response.has_value()) << cached.response.error().Message();
  EXPECT_EQ(*cached.response->Usage,
            (llm::Usage{.PromptTokens = 10, .CompletionTokens = 5, .ThoughtTokens = 9, .CachedTokens = 3, .TotalTokens = 15}));
  EXPECT_FALSE(cached.response->Message.Native.has_value());
}

TEST(OpenAIStreamTest, ErrorsInStream) {
  struct Case {
    std::string name, stream;
    ErrKind kind;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"rate limit", "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\ndata: {\"error\":{\"code\":429,\"message\":\"Slow down\",\"type\":\"requests\"}}\n\n",
       ErrKind::kRateLimit, 429, "Slow down"},
      {"code that is not a number, no message", "data: {\"error\":{\"code\":\"oops\",\"message\":\"\",\"type\":\"server_error\"}}\n\n",
       ErrKind::kServer, 500, "server_error"},
      {"context overflow", "data: {\"error\":{\"code\":400.0,\"message\":\"This model's maximum context length is 8192 tokens\"}}\n\n",
       ErrKind::kContextLimit, 400, "This model's maximum context length is 8192 tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorInfo info = InfoOf(ReplayStream(adapter(), c.stream).response);
    EXPECT_EQ(info.Kind, c.kind);
    EXPECT_EQ(info.Status, c.status);
    EXPECT_EQ(info.Message, c.message);
  }
  auto bad = ReplayStream(adapter(), "data: {\"choices\": [\n\n").response;
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("decode openai stream chunk: ")) << bad.error().Message();
}

TEST(OpenAIStreamTest, StreamWithoutDoneAndAfterDone) {
  Replay r = replay("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n");
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->Message.Text(), "a");
  // A finish reason is end enough: some servers never send "[DONE]".
  Replay finished = replay("data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}");
  ASSERT_TRUE(finished.response.has_value()) << finished.response.error().Message();
  EXPECT_EQ(finished.response->Message.Text(), "a");
  // Neither: the stream was cut, and its start is not the answer.
  Replay cut = replay("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}");
  ASSERT_FALSE(cut.response.has_value());
  EXPECT_EQ(cut.response.error().Message(),
            "the stream ended without an end marker (a finish reason or [DONE]): the answer was cut off");
}

TEST(OpenAIStreamTest, BrokenConnectionThroughSend) {
  auto [info, deltas] = SendBrokenStream<OpenAIAdapter>(
      openAISettings(), "data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n");
  EXPECT_EQ(info.Kind, ErrKind::kNetwork) << info.Message;
  EXPECT_TRUE(info.IsRetryable());
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].Text, "partial");
}

TEST(OpenAIStreamTest, UndecodableChunkThroughSend) {
  testing::TestServer server;
  server.server().Post("/bad", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("data: {not json}\n\n", "text/event-stream");
  });
  server.Start();
  Client client(std::make_unique<OpenAIAdapter>(openAISettings(), server.URL("/bad")), std::chrono::seconds(30));
  auto built = client.adapter().Build(Request{});
  ASSERT_TRUE(built.has_value());
  ErrorInfo info = InfoOf(client.Send(Context::Background(), *built));
  EXPECT_EQ(info.Kind, ErrKind::kNetwork);
  EXPECT_TRUE(info.Message.starts_with("decode openai stream chunk: ")) << info.Message;
}

TEST_F(OpenAIBuildTest, InvalidSchemaFailsBuild) {
  request_.Tools = {{"t", "d", "{not json"}};
  auto built = adapter().Build(request_);
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().Message().starts_with("encode openai request: schema of tool \"t\": ")) << built.error().Message();
}

}  // namespace
}  // namespace kestro::provider
