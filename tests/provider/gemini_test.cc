/*
 * Checks both directions of the Gemini adapter: the JSON body that Build makes from a Request, and
 * the response that is read back from a server-sent event stream. The build tests fill one shared
 * request, with attachment bytes served by an in-memory loader, and compare the body with expected
 * JSON. The stream tests replay recorded or handwritten events and look at the merged parts, the
 * native copy, the usage and the finish reason. RecordedRequests joins the two: it puts a response
 * read from one recording into the next request and compares that with the recorded one.
 */
#include "provider/gemini.h"

#include <gtest/gtest.h>

#include "provider/adapter_support.h"

namespace kestro::provider {
namespace {

using namespace adaptertest;

// The mode decides where media from a tool result go, "inline" or "sibling"; tests that do not
// care get "inline".
Settings geminiSettings(std::string tool_media = "inline") {
  Settings s;
  s.Provider = "gemini";
  s.APIKey = "g-key";
  s.GeminiToolMedia = std::move(tool_media);
  return s;
}

// The adapter gets a ready URL, so the model name in it is fixed here and does not follow the
// request.
GeminiAdapter adapter(Settings s = geminiSettings()) {
  return GeminiAdapter(std::move(s), "http://h/v1beta/models/m:streamGenerateContent?alt=sse");
}

std::string bodyOf(const Result<Built>& built) {
  // This is EXPECT and not ASSERT because a fatal gtest assertion can only be used in a function
  // returning void. On failure the caller therefore goes on with an empty body, and its own checks
  // fail after this message.
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  return built ? built->Body : "";
}

// Puts the Base64 form of kPNG in place of each $PNG mark, which keeps the expected JSON readable.
// The search goes on from the start of the inserted text; Base64 has no dollar sign, so the loop
// cannot match its own output and ends.
std::string withPNG(std::string text) {
  const std::string b64 = Base64(kPNG);
  for (size_t pos = text.find("$PNG"); pos != std::string::npos; pos = text.find("$PNG", pos)) {
    text.replace(pos, 4, b64);
  }
  return text;
}

// Holds the request that each build test fills in its own way. gtest makes a new fixture object
// for each test, so changes to request_ do not carry over.
class GeminiBuildTest : public ::testing::Test {
 protected:
  GeminiBuildTest() {
    // "empty" is a blob that exists but has zero bytes. That is a different case from media with
    // no blob reference, which ToolMediaModes covers with "".
    loader_.blobs = {{"img", kPNG}, {"empty", ""}};
    // The expected bodies hold no model member, so this value must not turn up in them.
    request_.Model = "ignored";
    // Images and audio are accepted, while nothing here turns video on. The mp4 row of
    // ToolMediaModes depends on that to get its "does not accept video input" note.
    request_.Caps = {.Vision = true, .Audio = true};
    // The request holds just a pointer, so the loader has to live as long as the request is used;
    // as members of one fixture they do.
    request_.Blobs = &loader_;
  }

  // Builds the shared request and returns its contents list by value, because the parsed body is a
  // temporary. The result of Find is dereferenced unchecked, which relies on contents being
  // present even for a request without messages, where it is an empty list.
  json::Value contents(const Settings& s = geminiSettings()) {
    return *ParseJSON(bodyOf(adapter(s).Build(request_))).Find("contents");
  }

  MapLoader loader_;
  Request request_;
};

TEST_F(GeminiBuildTest, Conversation) {
  request_.System = "be brief";
  request_.MaxOutputTokens = 100;
  request_.Temperature = 0.5;
  request_.Tools = {{"read_file", "Reads a file.", R"({"type":"object","properties":{"path":{"type":"string"}}})"}};
  // Several conversions are packed into these turns. The thought has no gemini copy to replay and
  // is left out. The info text comes before the tool result here but must follow it in the body.
  // "call_abc1" is marked as made up, so no id is sent for the call or its result. Blank arguments
  // become an empty object, and a failed result goes under "error" instead of "output".
  request_.Messages = {
      Msg(llm::kRoleUser, {Text("What is in this picture?"), MediaPart(Media("image", "image/png", "img", 70, "cat.png"))}),
      Msg(llm::kRoleAssistant, {ThoughtPart("hmm", "sig"), Text("Let me look."), Call("call_1", "read_file", R"({"path":"a.txt"})")}),
      Msg(llm::kRoleUser, {Text("[info: note]", llm::kPartInfo),
                           ResultPart({.CallID = "call_1", .Name = "read_file", .Output = "done",
                                       .Media = {Media("image", "image/png", "img", 70)}})}),
      Msg(llm::kRoleAssistant, {Call("call_abc1", "list", "  ", true)}),
      Msg(llm::kRoleUser, {ResultPart({.CallID = "call_abc1", .CallSynthetic = true, .Name = "list", .Output = "nope",
                                       .IsError = true})}),
  };
  auto built = adapter().Build(request_);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  const std::string expected = withPNG(R"({
    "contents": [
      {"role": "user", "parts": [
        {"text": "What is in this picture?"},
        {"inlineData": {"mimeType": "image/png", "data": "$PNG"}}]},
      {"role": "model", "parts": [
        {"text": "Let me look."},
        {"functionCall": {"name": "read_file", "args": {"path": "a.txt"}, "id": "call_1"}}]},
      {"role": "user", "parts": [
        {"functionResponse": {"name": "read_file", "id": "call_1", "response": {"output": "done"},
                              "parts": [{"inlineData": {"mimeType": "image/png", "data": "$PNG"}}]}},
        {"text": "[info: note]"}]},
      {"role": "model", "parts": [{"functionCall": {"name": "list", "args": {}}}]},
      {"role": "user", "parts": [{"functionResponse": {"name": "list", "response": {"error": "nope"}}}]}
    ],
    "generationConfig": {"maxOutputTokens": 100, "temperature": 0.5},
    "systemInstruction": {"parts": [{"text": "be brief"}]},
    "tools": [{"functionDeclarations": [{"name": "read_file", "description": "Reads a file.",
      "parametersJsonSchema": {"type": "object", "properties": {"path": {"type": "string"}}}}]}]
  })");
  // The expected text is parsed and written again in compact, sorted form, so its layout is free
  // while the body must match byte for byte. Build therefore has to put out sorted keys, not
  // merely equivalent JSON.
  EXPECT_EQ(built->Body, json::CompactSorted(ParseJSON(expected)));
  EXPECT_EQ(built->Format, "gemini");
  EXPECT_EQ(built->URL, "http://h/v1beta/models/m:streamGenerateContent?alt=sse");
  ASSERT_NE(built->Header.Get("x-goog-api-key"), nullptr);
  EXPECT_EQ(*built->Header.Get("x-goog-api-key"), "g-key");
}

TEST_F(GeminiBuildTest, EmptyRequestAndForbiddenTools) {
  // The empty schema string must leave parametersJsonSchema out, since an empty text is not a JSON
  // value that could be sent.
  request_.Tools = {{"t", "d", ""}};
  // Forbidding calls sets the mode to NONE but keeps the declarations in the body.
  request_.ForbidToolCalls = true;
  json::Value body = ParseJSON(bodyOf(adapter().Build(request_)));
  EXPECT_SAME_JSON(body, ParseJSON(R"({"contents": [],
      "tools": [{"functionDeclarations": [{"name": "t", "description": "d"}]}],
      "toolConfig": {"functionCallingConfig": {"mode": "NONE"}}})"));
}

TEST_F(GeminiBuildTest, ExtraBodyMerges) {
  Settings s = geminiSettings();
  // Objects are merged member by member and the extra body wins: temperature ends as 1, not 0.25,
  // while maxOutputTokens 9 from the request survives beside the added topK.
  s.ExtraBody = ParseJSON(R"({"generationConfig": {"topK": 5, "temperature": 1}, "safetySettings": []})");
  request_.Temperature = 0.25;
  request_.MaxOutputTokens = 9;
  json::Value body = ParseJSON(bodyOf(adapter(s).Build(request_)));
  EXPECT_SAME_JSON(body, ParseJSON(R"({"contents": [], "safetySettings": [],
      "generationConfig": {"maxOutputTokens": 9, "temperature": 1, "topK": 5}})"));
}

TEST_F(GeminiBuildTest, ToolMediaModes) {
  // Makes a result whose id is not marked as synthetic, so "c1" is expected in each response
  // below.
  auto result = [](std::vector<llm::Media> media) {
    return ResultPart({.CallID = "c1", .Name = "view_file", .Output = "shown", .Media = std::move(media)});
  };
  struct Case {
    std::string name;
    std::string mode;
    std::vector<llm::Part> parts;
    std::string contents;
  };
  // In sibling mode the media follow the response as parts of the same message, after a label
  // naming the tool and before the message's own text. In inline mode they sit in the parts of the
  // response itself. Media that cannot be sent turn into attachment_notes inside the response in
  // both modes. In the last row the image is sent and the zero-byte audio becomes a note, so one
  // unusable item does not cost the other.
  const std::vector<Case> cases = {
      {"sibling puts media beside the response", "sibling",
       {result({Media("image", "image/png", "img", 70)}), Text("after")},
       R"([{"role":"user","parts":[
           {"functionResponse":{"name":"view_file","id":"c1","response":{"output":"shown"}}},
           {"text":"[media returned by view_file]"},
           {"inlineData":{"mimeType":"image/png","data":"$PNG"}},
           {"text":"after"}]}])"},
      {"sibling keeps the note when all media are placeholders", "sibling",
       {result({Media("image", "image/png", "", 70, "old.png")})},
       R"([{"role":"user","parts":[
           {"functionResponse":{"name":"view_file","id":"c1","response":{"output":"shown",
              "attachment_notes":["[image attachment \"old.png\" was removed to save context (image/png, 70 bytes)]"]}}},
           {"text":"[media returned by view_file]"}]}])"},
      {"inline with media the model cannot take", "inline",
       {result({Media("video", "video/mp4", "img", 70, "v.mp4")})},
       R"([{"role":"user","parts":[
           {"functionResponse":{"name":"view_file","id":"c1","response":{"output":"shown",
              "attachment_notes":["[video attachment \"v.mp4\" omitted: the configured model does not accept video input]"]}}}]}])"},
      {"inline mixes parts and notes", "inline",
       {result({Media("image", "image/png", "img", 70), Media("audio", "audio/wav", "empty", 0, "silence.wav")})},
       R"([{"role":"user","parts":[
           {"functionResponse":{"name":"view_file","id":"c1","response":{"output":"shown",
              "attachment_notes":["[empty attachment]"]},
              "parts":[{"inlineData":{"mimeType":"image/png","data":"$PNG"}}]}}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request_.Messages = {Msg(llm::kRoleUser, c.parts)};
    // The mode is changed through the settings while the request stays the same, so a row differs
    // from its neighbours only in mode and parts.
    EXPECT_SAME_JSON(contents(geminiSettings(c.mode)), ParseJSON(withPNG(c.contents)));
  }
}

TEST_F(GeminiBuildTest, ZeroByteAttachmentsNeverFailTheRequest) {
  // Kept in the conversation, an empty inline part would be refused on
  // every later request; it is sent as a placeholder instead.
  request_.Messages = {
      Msg(llm::kRoleUser, {MediaPart(Media("audio", "audio/wav", "empty", 0, "a.wav"))}),
      Msg(llm::kRoleUser, {ResultPart({.CallID = "c", .Name = "rec", .Output = "",
                                       .Media = {Media("audio", "audio/wav", "empty", 0)}})}),
  };
  for (const char* mode : {"inline", "sibling"}) {
    SCOPED_TRACE(mode);
    auto built = adapter(geminiSettings(mode)).Build(request_);
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    // This plain text search works because the body is compact, with no blank between key and
    // value.
    EXPECT_EQ(built->Body.find("\"data\":\"\""), std::string::npos) << built->Body;
    EXPECT_NE(built->Body.find("[empty attachment]"), std::string::npos);
  }
}

TEST_F(GeminiBuildTest, MalformedToolMediaFailsBuild) {
  Settings s = geminiSettings();
  // The extra body is the way to bring in a shape that the conversion of messages would not
  // produce. The error shows that the check runs on the merged body, and it names the full path to
  // the bad part.
  s.ExtraBody = ParseJSON(R"({"contents": [{"role": "user", "parts": [
      {"functionResponse": {"name": "x", "response": {}, "parts": [{"inlineData": {"mimeType": "image/png", "data": ""}}]}}]}]})");
  auto built = adapter(s).Build(request_);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Message(),
            "validate gemini request: contents[0].parts[0].functionResponse.parts[0].inlineData requires nonempty "
            "mimeType and data");

  // A text part inside a function response is repaired, not refused: its text moves to
  // attachment_notes and the emptied parts list disappears.
  s.ExtraBody = ParseJSON(R"({"contents": [{"role": "user", "parts": [
      {"functionResponse": {"name": "x", "response": {}, "parts": [{"text": "moved"}]}}]}]})");
  json::Value repaired = contents(s);
  EXPECT_SAME_JSON(repaired, ParseJSON(R"([{"role": "user", "parts": [
      {"functionResponse": {"name": "x", "response": {"attachment_notes": ["moved"]}}}]}])"));
}

TEST_F(GeminiBuildTest, NativeReplay) {
  // A native copy in the adapter's own format is sent as it is, including the signature and a part
  // kind the message parts do not show; "rebuilt text" must not appear. A copy marked "openai" is
  // passed over and the parts are converted instead. The last message holds just a thought, which
  // leaves nothing to send, so it gets no entry.
  llm::Message native = Msg(llm::kRoleAssistant, {Text("rebuilt text")});
  native.Native = llm::Native{"gemini", R"([{"text":"as sent","thoughtSignature":"c2ln"},{"executableCode":{"code":"1"}}])"};
  llm::Message foreign = Msg(llm::kRoleAssistant, {Text("from parts")});
  foreign.Native = llm::Native{"openai", R"({"role":"assistant"})"};
  request_.Messages = {native, foreign, Msg(llm::kRoleAssistant, {ThoughtPart("only", "s")})};
  EXPECT_SAME_JSON(contents(), ParseJSON(R"([
      {"role": "model", "parts": [{"text": "as sent", "thoughtSignature": "c2ln"}, {"executableCode": {"code": "1"}}]},
      {"role": "model", "parts": [{"text": "from parts"}]}])"));
}

// ---- Streams ----

GeminiAdapter streamAdapter() { return adapter(); }

TEST(GeminiStreamTest, RecordedStreams) {
  // The skip has to come before streams_dir is first dereferenced.
  SKIP_WITHOUT_STREAMS();
  auto a = streamAdapter();
  // Replays one recording. A failure here is recorded but does not stop the test, so the blocks
  // below assert the response again before they read it.
  auto replayFile = [&](const std::string& file) {
    Replay r = ReplayAllWays(a, Fixture(*streams_dir, file));
    EXPECT_TRUE(r.response.has_value()) << file << ": " << r.response.error().Message();
    return r;
  };
  // Collects the names of the replayed files. The last check compares them with the directory, so
  // a new recording without a block here fails the test.
  std::vector<std::string> seen;

  {
    SCOPED_TRACE("gemini-text.sse");
    seen.push_back("gemini-text.sse");
    Replay r = replayFile("gemini-text.sse");
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->Message.Text(), "The capital of France is **Paris**.");
    EXPECT_EQ(r.Joined(kDeltaText), "The capital of France is **Paris**.");
    // Thought tokens are counted apart from completion tokens: 15 + 8 + 16 = 39.
    EXPECT_EQ(*r.response->Usage, (llm::Usage{.PromptTokens = 15, .CompletionTokens = 8, .ThoughtTokens = 16, .TotalTokens = 39}));
    EXPECT_EQ(r.response->Message.FinishReason, "stop");
    ASSERT_TRUE(r.response->Message.Native);
    // The native copy holds the merged text as one part, not one part per chunk.
    EXPECT_EQ(r.response->Message.Native->Raw, R"([{"text":"The capital of France is **Paris**."}])");
  }

  struct CallFile {
    std::string file, name, args;
    llm::Usage usage;
  };
  for (const auto& c : std::vector<CallFile>{
           {"gemini-tool-loop-1.sse", "get_capital", R"({"country":"France"})",
            {.PromptTokens = 36, .CompletionTokens = 5, .TotalTokens = 41}},
           {"gemini-tool-loop-2.sse", "get_temperature", R"({"city":"Paris"})",
            {.PromptTokens = 48, .CompletionTokens = 5, .TotalTokens = 53}}}) {
    SCOPED_TRACE(c.file);
    seen.push_back(c.file);
    Replay r = replayFile(c.file);
    ASSERT_TRUE(r.response);
    auto calls = Calls(*r.response);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Name, c.name);
    EXPECT_EQ(calls[0].Args, c.args);
    // The recorded call has no id, so the adapter makes one up with the "call_" prefix and marks
    // it. Build relies on that mark to leave the id out when the call is sent back.
    EXPECT_TRUE(calls[0].Synthetic);
    EXPECT_TRUE(calls[0].ID.starts_with("call_")) << calls[0].ID;
    // The joined tool call deltas give the tool's name without its arguments.
    EXPECT_EQ(r.Joined(kDeltaToolCall), c.name);
    EXPECT_EQ(*r.response->Usage, c.usage);
    // The reason tells the caller that there are calls to run.
    EXPECT_EQ(r.response->Message.FinishReason, "tool_calls");
    // The made-up id is not part of the native copy.
    EXPECT_EQ(r.response->Message.Native->Raw,
              R"([{"functionCall":{"name":")" + c.name + R"(","args":)" + c.args + "}}]");
  }

  {
    SCOPED_TRACE("gemini-tool-loop-3.sse");
    seen.push_back("gemini-tool-loop-3.sse");
    Replay r = replayFile("gemini-tool-loop-3.sse");
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->Message.Text(), "The temperature in Paris is 30\u00b0C.");
    // The text arrives as one part, and with no thought tokens the total is simply 63 + 11 = 74.
    ASSERT_EQ(r.response->Message.Parts.size(), 1u);
    EXPECT_EQ(*r.response->Usage, (llm::Usage{.PromptTokens = 63, .CompletionTokens = 11, .TotalTokens = 74}));
    EXPECT_EQ(r.response->Message.FinishReason, "stop");
  }

  {
    SCOPED_TRACE("gemini-thinking-long.sse");
    seen.push_back("gemini-thinking-long.sse");
    Replay r = replayFile("gemini-thinking-long.sse");
    ASSERT_TRUE(r.response);
    const llm::Message& m = r.response->Message;
    // The thought chunks merge; the signed first answer chunk starts a part
    // of its own, and the unsigned rest another.
    ASSERT_EQ(m.Parts.size(), 3u);
    EXPECT_EQ(m.Parts[0].Type, "thought");
    EXPECT_TRUE(m.Parts[0].Thought->Text.starts_with("**Clarifying User Goals**"));
    EXPECT_TRUE(m.Parts[0].Thought->Text.find("**Crafting Safe Instructions**") != std::string::npos);
    // The deltas joined together must equal the stored text, or what was shown live would differ
    // from what is kept.
    EXPECT_EQ(m.Parts[0].Thought->Text, r.Joined(kDeltaThought));
    EXPECT_TRUE(m.Text().starts_with("This is a great question! Safely crossing the street"));
    EXPECT_TRUE(m.Text().ends_with("Always assume a driver might not see you."));
    EXPECT_EQ(m.Text(), r.Joined(kDeltaText));
    // The native copy keeps the same three-way split as the parts. Were the signed chunk merged
    // with the unsigned rest, the signature would cover text it did not come with.
    json::Value native = ParseJSON(m.Native->Raw);
    ASSERT_EQ(native.Items().size(), 3u);
    EXPECT_TRUE(jsonBool(native.Items()[0].Find("thought")));
    EXPECT_EQ(jsonString(native.Items()[1].Find("thoughtSignature")).size(), 6152u);
    EXPECT_EQ(native.Items()[2].Find("thoughtSignature"), nullptr);
    // 34 + 469 + 787 = 1290.
    EXPECT_EQ(*r.response->Usage,
              (llm::Usage{.PromptTokens = 34, .CompletionTokens = 469, .ThoughtTokens = 787, .TotalTokens = 1290}));
    EXPECT_EQ(m.FinishReason, "stop");
  }

  {
    SCOPED_TRACE("gemini-thinking-short.sse");
    seen.push_back("gemini-thinking-short.sse");
    Replay r = replayFile("gemini-thinking-short.sse");
    ASSERT_TRUE(r.response);
    const llm::Message& m = r.response->Message;
    ASSERT_EQ(m.Parts.size(), 3u);
    EXPECT_EQ(m.Parts[0].Thought->Text,
              "I need to count the letter \"r\" in \"strawberry\". Let me spell it out: s-t-r-a-w-b-e-r-r-y.\n\n");
    // The signature does not belong to the thought text here; it comes at the very end of the
    // stream.
    EXPECT_EQ(m.Parts[0].Thought->Signature, "");
    EXPECT_EQ(m.Text(), "There are **3** \"r\"s in the word \"strawberry\".\n\nHere is the breakdown: st**r**awbe**rr**y.");
    // The closing empty text carries the signature alone.
    EXPECT_EQ(m.Parts[2].Type, "thought");
    EXPECT_EQ(m.Parts[2].Thought->Text, "");
    EXPECT_EQ(m.Parts[2].Thought->Signature.size(), 1172u);
    json::Value native = ParseJSON(m.Native->Raw);
    ASSERT_EQ(native.Items().size(), 3u);
    // The part and the native item hold the same signature, so dropping the empty text would lose
    // it from both.
    EXPECT_EQ(jsonString(native.Items()[2].Find("thoughtSignature")), m.Parts[2].Thought->Signature);
    EXPECT_EQ(*r.response->Usage,
              (llm::Usage{.PromptTokens = 14, .CompletionTokens = 32, .ThoughtTokens = 260, .TotalTokens = 306}));
  }

  {
    SCOPED_TRACE("gemini-prompt-blocked.sse");
    seen.push_back("gemini-prompt-blocked.sse");
    Replay r = replayFile("gemini-prompt-blocked.sse");
    ASSERT_TRUE(r.response);
    // A blocked prompt is a response and not an error: no parts, no native copy, the reason
    // "filtered", and still the usage for the 9 prompt tokens.
    EXPECT_TRUE(r.response->Message.Parts.empty());
    EXPECT_FALSE(r.response->Message.Native.has_value());
    EXPECT_EQ(r.response->Message.FinishReason, "filtered");
    EXPECT_EQ(*r.response->Usage, (llm::Usage{.PromptTokens = 9, .TotalTokens = 9}));
  }
  // Sorted because the vectors are compared element by element, while the blocks above run in an
  // order of their own.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, FixtureNames(*streams_dir, "gemini-", ".sse")) << "a recorded stream is not replayed";
}

TEST(GeminiStreamTest, RecordedErrorBodies) {
  SKIP_WITHOUT_STREAMS();
  struct Case {
    std::string file;
    int status;
    ErrKind kind;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"gemini-error-400.json", 400, ErrKind::kBadRequest, "Penalty is not enabled for models/gemini-2.5-flash"},
           {"gemini-error-429-trimmed.json", 429, ErrKind::kRateLimit,
            "You exceeded your current quota, please check your plan."}}) {
    SCOPED_TRACE(c.file);
    std::string body = Fixture(*streams_dir, c.file);
    // Here the status is passed in; in the stream below it has to come out of the body itself, and
    // both ways must lead to the same kind and status.
    ErrorInfo http = AsError(classifyHTTP(c.status, nullptr, body));
    EXPECT_EQ(http.Kind, c.kind);
    EXPECT_EQ(http.Status, c.status);
    // The same body inside a stream is an in-stream error.
    std::string stream = "data: " + json::Compact(ParseJSON(body)) + "\r\n\r\n";
    // The body was compacted to a single line first, because a line break would end the data field
    // of the event.
    ErrorInfo in_stream = InfoOf(ReplayStream(streamAdapter(), stream).response);
    EXPECT_EQ(in_stream.Kind, c.kind);
    EXPECT_EQ(in_stream.Status, c.status);
    EXPECT_EQ(in_stream.Message, c.message);
  }
}

// Moves a recorded declaration's schema to the key kestro sends it under.
void renameSchemas(json::Value& body) {
  // A recorded request without tools has nothing to rename.
  json::Value* decls = body.FindMutable("tools");
  if (decls == nullptr) return;
  for (auto& tool : decls->MutableItems()) {
    json::Value* list = tool.FindMutable("functionDeclarations");
    for (auto& decl : list->MutableItems()) {
      for (auto& m : decl.MutableMembers()) {
        // The recordings may use either of two spellings. Renaming the key leaves the schema under
        // it untouched, so the schemas are still compared in full.
        if (m.key == "parameters_json_schema" || m.key == "parameters") m.key = "parametersJsonSchema";
      }
    }
  }
}

TEST(GeminiStreamTest, RecordedRequests) {
  SKIP_WITHOUT_STREAMS();
  // Builds our body and compares it with the recorded one after taking out known differences. The
  // first list is erased from the recording and the second from ours. Anything not listed must
  // match, so a path added here gives up the check on that member.
  auto compare = [&](const std::string& file, const Request& request, const Settings& s,
                     std::vector<std::string> erase_recorded, std::vector<std::string> erase_ours) {
    SCOPED_TRACE(file);
    json::Value ours = ParseJSON(bodyOf(adapter(s).Build(request)));
    json::Value recorded = ParseJSON(Fixture(*streams_dir, file));
    renameSchemas(recorded);
    Erase(recorded, "systemInstruction.role");
    for (const auto& p : erase_recorded) Erase(recorded, p);
    for (const auto& p : erase_ours) Erase(ours, p);
    EXPECT_SAME_JSON(ours, recorded);
  };

  Settings text_only = geminiSettings();
  // The request has no field set for this, so the extra body supplies it; merging keeps it beside
  // the temperature in generationConfig.
  text_only.ExtraBody = ParseJSON(R"({"generationConfig": {"responseModalities": ["TEXT"]}})");
  Request request;
  request.System = "You are a helpful chatbot.";
  request.Temperature = 0.0;
  request.Messages = {Msg(llm::kRoleUser, {Text("What is the capital of France?")})};
  compare("gemini-text.request.json", request, text_only, {}, {});

  Settings thinking = geminiSettings();
  thinking.ExtraBody = ParseJSON(R"({"generationConfig": {"thinkingConfig": {"includeThoughts": true}}})");
  // Starting afresh drops the temperature and messages of the request before, which would
  // otherwise show up in this body.
  request = Request{};
  request.System = "You are a helpful assistant.";
  request.Tools = {{"dummy", "", R"({"properties":{},"type":"OBJECT"})"}};
  request.Messages = {Msg(llm::kRoleUser, {Text("How do I cross the street?")})};
  compare("gemini-thinking-long.request.json", request, thinking, {}, {});

  // The tool loop: each next request carries the answer our adapter read
  // from the recorded stream before it. The recording client gave the calls
  // ids and a signature of its own, and wrapped results its own way.
  request = Request{};
  request.System = "You are a helpful chatbot.";
  request.Tools = {
      {"get_capital", "Get the capital of a country.",
       R"({"additionalProperties":false,"properties":{"country":{"description":"The country name.","type":"string"}},"required":["country"],"type":"object"})"},
      {"get_temperature", "Get the temperature in a city.",
       R"({"additionalProperties":false,"properties":{"city":{"description":"The city name.","type":"string"}},"required":["city"],"type":"object"})"}};
  request.Messages = {Msg(llm::kRoleUser, {Text("What is the temperature of the capital of France?")})};
  // The first request has no earlier answer in it, so nothing needs erasing.
  compare("gemini-tool-loop-1.request.json", request, text_only, {}, {});

  const std::vector<std::pair<std::string, std::string>> loop = {{"gemini-tool-loop-1.sse", "Paris"},
                                                                 {"gemini-tool-loop-2.sse", "30\u00b0C"}};
  // Step i reads the answer in recording i + 1, adds it and a tool result to the conversation, and
  // compares with request i + 2. The messages pile up, so the order of the recordings matters.
  for (size_t i = 0; i < loop.size(); i++) {
    Replay r = ReplayStream(streamAdapter(), Fixture(*streams_dir, loop[i].first));
    ASSERT_TRUE(r.response.has_value());
    auto call = Calls(*r.response).at(0);
    // The whole message goes in with its native copy, so the call is sent back as it was received.
    request.Messages.push_back(r.response->Message);
    // Passing on the synthetic mark keeps the made-up id out of the function response.
    request.Messages.push_back(Msg(llm::kRoleUser, {ResultPart({.CallID = call.ID, .CallSynthetic = call.Synthetic,
                                                                .Name = call.Name, .Output = loop[i].second})}));
    std::vector<std::string> recorded_only, ours_only;
    // Earlier turns are sent again, so their differences have to be erased too. The first question
    // is contents.0; turn 1 has its call at 1 and its result at 2, turn 2 at 3 and 4.
    for (size_t turn = 1; turn <= i + 1; turn++) {
      std::string model = "contents." + std::to_string(2 * turn - 1) + ".parts.0.";
      std::string user = "contents." + std::to_string(2 * turn) + ".parts.0.functionResponse.";
      recorded_only.insert(recorded_only.end(), {model + "thoughtSignature", model + "functionCall.id", user + "id"});
      // The response is erased on both sides because each side wraps the result in its own way.
      // The names and arguments are still compared.
      recorded_only.push_back(user + "response");
      ours_only.push_back(user + "response");
    }
    compare("gemini-tool-loop-" + std::to_string(i + 2) + ".request.json", request, text_only, recorded_only, ours_only);
  }
}

// Streams that should succeed go through here in the tests below; those that should fail go
// straight to ReplayStream.
Replay replay(const std::string& stream) { return ReplayAllWays(streamAdapter(), stream); }

TEST(GeminiStreamTest, TextMergingAndSignatures) {
  // Unsigned texts merge within a chunk and across chunks, giving "abc". The signed "d" stays
  // alone, and "e" must not be joined to it. The [DONE] in the middle does not end the reading, as
  // "d" and "e" come after it. The stream also uses CRLF line ends, where later ones use plain
  // line feeds.
  Replay r = replay(
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\r\n\r\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"b\"},{\"text\":\"c\"}]}}]}\r\n\r\n"
      "data: [DONE]\r\n\r\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"d\",\"thoughtSignature\":\"S\"}]}}]}\r\n\r\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"e\"},{\"inlineData\":{\"mimeType\":\"image/png\",\"data\":\"AA==\"}}]},"
      "\"finishReason\":\"MAX_TOKENS\"}]}\r\n\r\n");
  ASSERT_TRUE(r.response.has_value()) << r.response.error().Message();
  const llm::Message& m = r.response->Message;
  // The image gives no message part, so there are three parts here but four items in the native
  // copy. It would be lost on the next request if that copy left it out.
  ASSERT_EQ(m.Parts.size(), 3u);
  EXPECT_EQ(m.Parts[0].Text, "abc");
  EXPECT_EQ(m.Parts[1].Text, "d");
  EXPECT_EQ(m.Parts[2].Text, "e");
  EXPECT_EQ(m.Native->Raw,
            R"([{"text":"abc"},{"text":"d","thoughtSignature":"S"},{"text":"e"},{"inlineData":{"mimeType":"image/png","data":"AA=="}}])");
  EXPECT_EQ(m.FinishReason, "length");
  // With no usage in the stream the field stays unset, which is different from a count of zero.
  EXPECT_FALSE(r.response->Usage.has_value());
}

TEST(GeminiStreamTest, CallsFinishReasonsAndCandidates) {
  // The server's own id is kept and not marked as synthetic. The second candidate is ignored as a
  // whole: neither its text nor its SAFETY reason reaches the response. STOP becomes "tool_calls"
  // because the message holds a call.
  Replay r = replay(
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\",\"args\":{\"a\":1.50},\"id\":\"real\"},"
      "\"thoughtSignature\":\"T\"}]},\"finishReason\":\"STOP\"},"
      "{\"index\":1,\"content\":{\"parts\":[{\"text\":\"second candidate\"}]},\"finishReason\":\"SAFETY\"}]}\n\n");
  ASSERT_TRUE(r.response.has_value()) << r.response.error().Message();
  auto calls = Calls(*r.response);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ID, "real");
  EXPECT_FALSE(calls[0].Synthetic);
  // The number keeps its written form, 1.50 and not 1.5, so the arguments pass through without
  // being turned into a floating point value.
  EXPECT_EQ(calls[0].Args, R"({"a":1.50})");
  EXPECT_EQ(r.response->Message.Text(), "");
  EXPECT_EQ(r.response->Message.FinishReason, "tool_calls");
  EXPECT_EQ(r.response->Message.Native->Raw,
            R"([{"functionCall":{"name":"f","args":{"a":1.50},"id":"real"},"thoughtSignature":"T"}])");

  struct Case {
    std::string reason, want;
  };
  // Four different reasons for withheld content share the name "filtered"; MALFORMED_FUNCTION_CALL
  // comes out as "other".
  for (const auto& c : std::vector<Case>{{"SAFETY", "filtered"}, {"RECITATION", "filtered"}, {"SPII", "filtered"},
                                         {"IMAGE_SAFETY", "filtered"}, {"MALFORMED_FUNCTION_CALL", "other"}}) {
    Replay f = replay("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"}]},\"finishReason\":\"" + c.reason +
                      "\"}]}\n\n");
    ASSERT_TRUE(f.response.has_value());
    EXPECT_EQ(f.response->Message.FinishReason, c.want) << c.reason;
  }
  // A block reported early must outlast the later STOP, or a filtered answer would look like a
  // normal end.
  Replay blocked = replay(
      "data: {\"promptFeedback\":{\"blockReason\":\"SAFETY\"}}\n\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"}]},\"finishReason\":\"STOP\"}]}\n\n");
  EXPECT_EQ(blocked.response->Message.FinishReason, "filtered");
}

TEST(GeminiStreamTest, Errors) {
  // An error event fails the whole response even though text came before it. Its code 503 sets
  // kind and status, and since its message is empty the status word is used as the text.
  ErrorInfo info = InfoOf(ReplayStream(streamAdapter(),
                                       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"}]}}]}\n\n"
                                       "data: {\"error\":{\"code\":503,\"message\":\"\",\"status\":\"UNAVAILABLE\"}}\n\n")
                              .response);
  EXPECT_EQ(info.Kind, ErrKind::kServer);
  EXPECT_EQ(info.Status, 503);
  EXPECT_EQ(info.Message, "UNAVAILABLE");

  // Broken JSON is reported for the chunk, while well-formed JSON with a wrong value inside a part
  // is reported for the part.
  auto bad_chunk = ReplayStream(streamAdapter(), "data: {\"candidates\":\n\n").response;
  ASSERT_FALSE(bad_chunk.has_value());
  EXPECT_TRUE(bad_chunk.error().Message().starts_with("decode gemini stream chunk: ")) << bad_chunk.error().Message();
  auto bad_part = ReplayStream(streamAdapter(), "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":5}]}}]}\n\n").response;
  ASSERT_FALSE(bad_part.has_value());
  EXPECT_TRUE(bad_part.error().Message().starts_with("decode gemini part: ")) << bad_part.error().Message();
}

TEST(GeminiStreamTest, MembersOfTheWrongTypeFailDecoding) {
  // Reading these as empty would change what a tool runs with, or drop calls.
  auto part = [](const std::string& p) {
    // Wraps one part in the smallest chunk that can carry it, so the rows below show just what is
    // wrong.
    return "data: {\"candidates\":[{\"content\":{\"parts\":[" + p + "]}}]}\n\n";
  };
  struct Case {
    std::string name, stream, message;
  };
  // The messages give the path to the bad member and the type that was found. Faults inside a part
  // begin with "decode gemini part", those in the structure around it with "decode gemini stream
  // chunk". Arguments given as a string are refused even when the string itself holds valid JSON.
  const std::vector<Case> cases = {
      {"args a list", part(R"({"functionCall":{"name":"f","args":[1]}})"),
       "decode gemini part: functionCall: args: expected an object, got array"},
      {"args a string", part(R"({"functionCall":{"name":"f","args":"{\"a\":1}"}})"),
       "decode gemini part: functionCall: args: expected an object, got string"},
      {"name a number", part(R"({"functionCall":{"name":5,"args":{}}})"),
       "decode gemini part: functionCall: name: expected a string, got number"},
      {"id a number", part(R"({"functionCall":{"name":"f","id":5}})"),
       "decode gemini part: functionCall: id: expected a string, got number"},
      {"parts an object", "data: {\"candidates\":[{\"content\":{\"parts\":{\"text\":\"x\"}}}]}\n\n",
       "decode gemini stream chunk: content: parts: expected a list, got object"},
      {"content a list", "data: {\"candidates\":[{\"content\":[]}]}\n\n",
       "decode gemini stream chunk: content: expected an object, got array"},
      {"candidates an object", "data: {\"candidates\":{\"content\":{}}}\n\n",
       "decode gemini stream chunk: candidates: expected a list, got object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReplayStream(streamAdapter(), c.stream).response;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // An explicit null counts as a missing member, not as a wrong type: the arguments become an
  // empty object and the call gets a made-up id.
  Replay null_args = replay(
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\",\"args\":null,"
      "\"id\":null}}]},\"finishReason\":\"STOP\"}]}\n\n");
  ASSERT_TRUE(null_args.response.has_value()) << null_args.response.error().Message();
  EXPECT_EQ(Calls(*null_args.response).at(0).Args, "{}");
  EXPECT_TRUE(Calls(*null_args.response).at(0).Synthetic);
}

TEST(GeminiStreamTest, BrokenConnectionThroughSend) {
  // Runs the adapter through sending, with a connection that breaks after one complete event. The
  // text received so far still reaches the caller as a delta, and the call then ends in a network
  // error, which is a retryable kind, instead of passing as a finished answer.
  auto [info, deltas] = SendBrokenStream<GeminiAdapter>(
      geminiSettings(), "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"partial\"}]}}]}\r\n\r\n");
  EXPECT_EQ(info.Kind, ErrKind::kNetwork) << info.Message;
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].Text, "partial");
}

}  // namespace
}  // namespace kestro::provider
