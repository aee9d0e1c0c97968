/*
 * Drives the request building and stream reading of the openai, anthropic and gemini adapters,
 * often by comparing two ways to the same result. On the way out, a body made with cached messages
 * or a recycled buffer must hold the same bytes as one built afresh. On the way back, event
 * streams come from a local server or are replayed directly, to check end markers, the size limit
 * and the native copy kept with an answer. That copy then feeds a later request. Adapters, caches
 * and servers are made inside each test, so no state passes between tests.
 */
#include "provider/wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "provider/adapter_support.h"
#include "provider/errors.h"

namespace kestro::provider {
namespace {

using json::Value;

TEST(BodyBuilderTest, SplicesAttachmentsAfterEncoding) {
  BodyBuilder builder;
  // Attachment gives back a value that stands in for the payload, and Encode puts the prefix and
  // the base64 in its place. Keys are sorted on encoding, so b, attached first, comes out last:
  // payloads must be matched by their value, not by the order of attaching. ABC becomes QUJD and
  // DEF becomes REVG, and the quotes in the prefix are escaped like other JSON text.
  Value body = Value::Object({{"b", builder.Attachment("data:x/\"y\";base64,", "ABC")},
                              {"a", Value::Array({builder.Attachment("", "DEF"), Value::String("\x01plain")})}});
  auto encoded = builder.Encode("test", std::move(body), Value());
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
  EXPECT_EQ(*encoded, R"({"a":["REVG","\u0001plain"],"b":"data:x/\"y\";base64,QUJD"})");
}

TEST(BodyBuilderTest, ExtraBodyCanDropAttachments) {
  BodyBuilder builder;
  Value body = Value::Object({{"messages", Value::Array({builder.Attachment("", "ABC")})}, {"m", Value::Int(1)}});
  // The extra body replaces messages as a whole, so the value standing for ABC is no longer in the
  // body. Encode must accept an attachment that never turns up, and m, which the extra body does
  // not name, stays.
  auto encoded = builder.Encode("test", std::move(body), adaptertest::ParseJSON(R"({"messages":[]})"));
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, R"({"m":1,"messages":[]})");
}

TEST(BodyBuilderTest, TokensOfAnotherBuilderAreText) {
  BodyBuilder first, second;
  // A builder resolves only what it handed out itself. The value from first stays ordinary text in
  // the body of second, so QUJD, the base64 of ABC, must not appear there although each builder
  // has made one attachment.
  Value foreign = first.Attachment("", "ABC");
  Value body = Value::Object({{"x", foreign}, {"y", second.Attachment("", "DEF")}});
  auto encoded = second.Encode("test", std::move(body), Value());
  ASSERT_TRUE(encoded.has_value());
  EXPECT_NE(encoded->find("\"y\":\"REVG\""), std::string::npos) << *encoded;
  EXPECT_EQ(encoded->find("QUJD"), std::string::npos) << *encoded;
}

TEST(BodyBuilderTest, EncodedPartsAreWrittenAsTheyAreWithTheirAttachments) {
  BodyBuilder builder;
  Value image = builder.Attachment("", "ABC");
  EncodedText list;
  list.Add("[");
  // The compacted object is a temporary, so its text is handed over with AddOwned, while the
  // literals on either side outlive the list and go in with Add.
  list.AddOwned(json::CompactSorted(Value::Object({{"x", std::move(image)}})));
  list.Add(",{\"n\":1.0}]");
  Value body = Value::Object(
      {{"z", Value::Int(2)}, {"messages", builder.Encoded(std::move(list))}, {"a", Value::Bool(true)}});
  auto encoded = builder.Encode("test", std::move(body), Value());
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
  // Text that is already encoded is not parsed again, so 1.0 keeps its decimal. The attachment
  // inside it is still replaced by QUJD, and messages takes its sorted place between a and z.
  EXPECT_EQ(*encoded, R"({"a":true,"messages":[{"x":"QUJD"},{"n":1.0}],"z":2})");
}

// The requests of one conversation as it goes on, each the one before with
// something added, changed or taken away: the body an adapter builds with
// the messages it encoded before must be the body a new adapter builds.
TEST(MessageCacheTest, BodiesMatchThoseBuiltFromScratch) {
  using namespace adaptertest;
  adaptertest::MapLoader blobs;
  blobs.blobs["b1"] = kPNG;
  auto assistant = [](std::string text, std::string call_id, std::string native_format, std::string native) {
    // The arguments here name a path and the number 1.50, while the native copies below hold an
    // empty object. A body therefore shows whether the call was encoded from the parts or taken
    // from the native copy.
    llm::Message m = Msg(llm::kRoleAssistant, {Text(std::move(text)), Call(std::move(call_id), "read_file", R"({"path":"a.cc","n":1.50})")});
    m.FinishReason = llm::kFinishToolCalls;
    if (!native.empty()) m.Native = llm::Native{.Format = std::move(native_format), .Raw = std::move(native)};
    return m;
  };
  auto result = [](std::string id, std::string output) {
    return Msg(llm::kRoleUser, {ResultPart(llm::ToolResult{.CallID = std::move(id), .Name = "read_file", .Output = std::move(output)})});
  };
  const std::map<std::string, std::string> natives = {
      {"openai", R"({"content":"looking","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"read_file"},"id":"c1","type":"function"}]})"},
      {"anthropic", R"([{"text":"looking","type":"text"},{"id":"c1","input":{},"name":"read_file","type":"tool_use"}])"},
      {"gemini", R"([{"text":"looking"},{"functionCall":{"args":{},"id":"c1","name":"read_file"}}])"},
  };
  for (const std::string format : {"openai", "anthropic", "gemini"}) {
    SCOPED_TRACE(format);
    Settings settings;
    settings.PromptCache = true;
    // This adapter serves all the steps, so it comes to each one with what it encoded for those
    // before.
    auto kept = NewAdapter(format, settings, "http://h/x");
    ASSERT_TRUE(kept.has_value());

    Request r;
    r.System = "be brief";
    r.Model = "m";
    r.Caps.Vision = true;
    r.Blobs = &blobs;
    // The steps change one shared request and must run in this order, since later ones use fixed
    // indexes. After the plain answer there are seven messages: 1 is the answer with a native
    // copy, 2 the first tool result and 5 the text with the image, whose second part is the media.
    std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"first prompt", [&] { r.Messages.push_back(Msg(llm::kRoleUser, {Text("look at a.cc")})); }},
        {"answer with a native copy", [&] { r.Messages.push_back(assistant("looking", "c1", format, natives.at(format))); }},
        {"tool result", [&] { r.Messages.push_back(result("c1", "int main() {}\n")); }},
        {"answer without one", [&] { r.Messages.push_back(assistant("again", "c2", "", "")); }},
        {"result and an image", [&] {
           r.Messages.push_back(result("c2", "done"));
           r.Messages.push_back(Msg(llm::kRoleUser, {Text("and this?"), MediaPart(Media("image", "image/png", "b1", 70, "p.png"))}));
         }},
        {"plain answer", [&] { r.Messages.push_back(Msg(llm::kRoleAssistant, {Text("a picture")})); }},
        {"a text in the middle cut", [&] { r.Messages[2].Parts[0].Result->Output = "[… cut …]"; }},
        {"the image pruned", [&] { r.Messages[5].Parts[1].Media->Blob.clear(); }},
        {"a native copy dropped", [&] { r.Messages[1].Native.reset(); }},
        {"compacted", [&] {
           // Removing the first four leaves the result for c2, the image message and the plain
           // answer, and the summary goes before them. The call c2 is gone by then, so both
           // adapters also face a result without its call.
           r.Messages.erase(r.Messages.begin(), r.Messages.begin() + 4);
           r.Messages.insert(r.Messages.begin(), Msg(llm::kRoleUser, {Text("[info: context compacted] summary")}));
         }},
        {"a message taken from the end", [&] { r.Messages.pop_back(); }},
        {"next prompt", [&] { r.Messages.push_back(Msg(llm::kRoleUser, {Text("go on")})); }},
        {"same request again", [] {}},
    };
    for (auto& [name, step] : steps) {
      SCOPED_TRACE(name);
      step();
      // A new adapter has nothing cached, so its body is the reference. A stale or misplaced entry
      // in kept shows up as a difference in the bytes, and the traces name the format and the
      // step.
      auto fresh = NewAdapter(format, settings, "http://h/x");
      ASSERT_TRUE(fresh.has_value());
      auto want = (*fresh)->Build(r);
      auto got = (*kept)->Build(r);
      ASSERT_TRUE(want.has_value()) << want.error().Message();
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Body, want->Body);
    }
  }
}

// Messages sent with stamps: one whose stamp the cache kept is taken from it
// without being compared (a message changed under the same stamp shows
// it); one with a new stamp is compared and encoded only when it changed,
// and its stamp kept; stamps that do not match the messages in number are
// ignored. The same for the pieces one by one and for the joined list.
TEST(MessageCacheTest, KnownStampsSpareTheComparison) {
  using adaptertest::Msg;
  using adaptertest::Text;
  struct Step {
    std::string name;
    std::vector<std::string> texts;
    std::vector<uint64_t> stamps;
    std::vector<std::string> want;
    int encodes;
    bool other_source = false;  // stamps of another view cache, which may repeat the numbers
  };
  // Each row starts from the cache the row above left. B under the known stamp 2 still yields b
  // with no encoding; stamp 3 forces a comparison and one encoding. Stamps 4, 5, 6 then find a and
  // B equal and encode only c. From the other source the same numbers prove nothing, so x and y
  // are encoded. The next row never compares p and q, so the cache still holds x, y, c, and the
  // row without stamps encodes only B.
  const std::vector<Step> steps = {
      {"first", {"a", "b"}, {1, 2}, {"a", "b"}, 2},
      {"same stamps", {"a", "b"}, {1, 2}, {"a", "b"}, 0},
      {"changed under a known stamp", {"a", "B"}, {1, 2}, {"a", "b"}, 0},
      {"changed with a new stamp", {"a", "B"}, {1, 3}, {"a", "B"}, 1},
      {"equal with new stamps", {"a", "B", "c"}, {4, 5, 6}, {"a", "B", "c"}, 1},
      {"the new stamps were kept", {"x", "y", "c"}, {4, 5, 6}, {"a", "B", "c"}, 0},
      {"the same stamps from another source", {"x", "y", "c"}, {4, 5, 6}, {"x", "y", "c"}, 2, true},
      {"that source's stamps were kept", {"p", "q", "c"}, {4, 5, 6}, {"x", "y", "c"}, 0, true},
      {"no stamps", {"x", "B", "c"}, {}, {"x", "B", "c"}, 1},
      {"too few stamps", {"x", "B", "z"}, {4, 5}, {"x", "B", "z"}, 1},
  };
  for (const bool as_list : {false, true}) {
    SCOPED_TRACE(as_list ? "list" : "pieces");
    MessageCache cache;
    // Two separate allocations with equal contents: they can be told apart by identity and not by
    // value.
    const auto source = std::make_shared<const char>(0), other = std::make_shared<const char>(0);
    int encoded = 0;
    auto encode = [&](const llm::Message& m) -> Result<std::vector<std::string>> {
      // Counts real encodings, which is how a step tells a reused entry from an equal text encoded
      // anew. The text is returned without JSON quotes, so lists read [a,b].
      encoded++;
      return std::vector<std::string>{m.Text()};
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      std::vector<llm::Message> messages;
      for (const std::string& text : step.texts) messages.push_back(Msg(llm::kRoleUser, {Text(text)}));
      encoded = 0;
      std::vector<std::string> got;
      if (as_list) {
        auto list = cache.EncodeList({}, messages, encode, step.stamps, step.other_source ? other : source);
        ASSERT_TRUE(list.has_value());
        std::string text;
        list->AppendTo(text);
        std::string want = "[";
        for (const std::string& piece : step.want) want += (want.size() > 1 ? "," : "") + piece;
        EXPECT_EQ(text, want + "]");
      } else {
        auto pieces = cache.Encode(messages, encode, step.stamps, step.other_source ? other : source);
        ASSERT_TRUE(pieces.has_value());
        for (const auto& p : *pieces) got.push_back(p->at(0));
        EXPECT_EQ(got, step.want);
      }
      EXPECT_EQ(encoded, step.encodes);
    }
  }
}

// A list still held when the next one cuts the messages the cache keeps
// joined, or joins more on, reads as it did when it was made; messages
// after an attachment, which are never joined, come in their place.
TEST(MessageCacheTest, ListsHeldKeepTheirTextWhileTheNextOnesChangeIt) {
  using adaptertest::Msg;
  using adaptertest::Text;
  MessageCache cache;
  auto encode = [](const llm::Message& m) -> Result<std::vector<std::string>> {
    std::vector<std::string> pieces;
    for (const llm::Part& part : m.Parts) pieces.push_back(part.Type == llm::kPartMedia ? "img" : part.Text);
    return pieces;
  };
  auto text = [](const EncodedText& list) {
    std::string out;
    list.AppendTo(out);
    return out;
  };
  const std::vector<std::string> system = {"sys"};
  // The assistant message has no parts and so gives no piece. It must not leave an empty place or
  // a doubled comma between a and b.
  std::vector<llm::Message> messages = {Msg(llm::kRoleUser, {Text("a")}), Msg(llm::kRoleAssistant, {}),
                                        Msg(llm::kRoleUser, {Text("b"), Text("c")})};
  auto first = cache.EncodeList(system, messages, encode);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(text(*first), "[sys,a,b,c]");

  messages.push_back(Msg(llm::kRoleUser, {Text("d")}));
  auto longer = cache.EncodeList(system, messages, encode);
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(text(*longer), "[sys,a,b,c,d]");
  // The first list is read again after d was added to the next one, so it must not see text joined
  // on later.
  EXPECT_EQ(text(*first), "[sys,a,b,c]");

  // Changing the first message touches the very start of the joined text, and the system piece is
  // dropped too. The image goes in at index 2, after the empty assistant message, so b, c and d
  // must follow it.
  messages[0] = Msg(llm::kRoleUser, {Text("A")});
  const llm::Media image = adaptertest::Media("image", "image/png", "b1", 70, "p.png");
  messages.insert(messages.begin() + 2, Msg(llm::kRoleUser, {adaptertest::MediaPart(image)}));
  auto changed = cache.EncodeList({}, messages, encode);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(text(*changed), "[A,img,b,c,d]");
  EXPECT_EQ(text(*longer), "[sys,a,b,c,d]");
  EXPECT_EQ(text(*first), "[sys,a,b,c]");

  messages.erase(messages.begin() + 2);
  auto again = cache.EncodeList(system, messages, encode);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(text(*again), "[sys,A,b,c,d]");
}

// A list that fails part of the way (a message that cannot be encoded)
// leaves the cache as it found the messages it did not finish: the next
// list holds every message.
TEST(MessageCacheTest, AFailedListLeavesNoHalfJoinedText) {
  using adaptertest::Msg;
  using adaptertest::Text;
  MessageCache cache;
  bool fail_on_c = true;
  auto encode = [&](const llm::Message& m) -> Result<std::vector<std::string>> {
    if (fail_on_c && m.Text() == "c") return Failf("cannot encode c");
    return std::vector<std::string>{m.Text()};
  };
  const std::vector<llm::Message> messages = {Msg(llm::kRoleUser, {Text("a")}), Msg(llm::kRoleAssistant, {Text("b")}),
                                              Msg(llm::kRoleUser, {Text("c")})};
  EXPECT_FALSE(cache.EncodeList({}, messages, encode).has_value());
  fail_on_c = false;
  // Text left half joined by the failed call would show here as a or b missing or written twice.
  auto list = cache.EncodeList({}, messages, encode);
  ASSERT_TRUE(list.has_value());
  std::string text;
  list->AppendTo(text);
  EXPECT_EQ(text, "[a,b,c]");
}

// A body written into the memory of a longer one handed back holds exactly
// what a body made in new memory holds.
TEST(BodyBufferTest, ReusedBufferKeepsNoBytesOfALongerBody) {
  using namespace adaptertest;
  adaptertest::MapLoader blobs;
  blobs.blobs["b1"] = kPNG;
  struct Case {
    std::string format;
    bool image;
    bool reuses;  // whether the last splice writes into the buffer handed back
  };
  // Reuse depends on both the format and the image: openai and anthropic end in the returned
  // buffer only without an image, gemini only with one. The contents must be right either way; the
  // flag fixes just where the final body lands.
  const std::vector<Case> cases = {
      {"openai", false, true},   {"openai", true, false},  {"anthropic", false, true},
      {"anthropic", true, false}, {"gemini", false, false}, {"gemini", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + (c.image ? " with an image" : ""));
    Request small;
    small.Model = "m";
    small.Caps.Vision = true;
    small.Blobs = &blobs;
    small.Messages.push_back(Msg(llm::kRoleUser, {Text("look")}));
    if (c.image) small.Messages[0].Parts.push_back(MediaPart(Media("image", "image/png", "b1", 70, "p.png")));
    // Large is small plus 200 messages of 1000 characters, so its body is over 200,000 bytes.
    // Beside the short body, a leftover tail or a reused capacity is easy to tell.
    Request large = small;
    for (int i = 0; i < 200; i++) {
      large.Messages.push_back(Msg(i % 2 == 0 ? llm::kRoleAssistant : llm::kRoleUser, {Text(std::string(1000, 'x'))}));
    }

    auto fresh = NewAdapter(c.format, Settings{}, "http://h/x");
    ASSERT_TRUE(fresh.has_value());
    auto want = (*fresh)->Build(small);
    ASSERT_TRUE(want.has_value()) << want.error().Message();

    auto adapter = NewAdapter(c.format, Settings{}, "http://h/x");
    ASSERT_TRUE(adapter.has_value());
    auto long_body = (*adapter)->Build(large);
    ASSERT_TRUE(long_body.has_value()) << long_body.error().Message();
    // Taken before the body is moved into Recycle, after which its size can no longer be relied
    // on.
    const size_t long_size = long_body->Body.size();
    (*adapter)->Recycle(std::move(long_body->Body));
    auto got = (*adapter)->Build(small);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Body, want->Body);
    // The short body needs far less room than long_size, so such a capacity shows that it was
    // written into the recycled memory. Comparing with c.reuses also fails a reuse where none is
    // expected.
    EXPECT_EQ(got->Body.capacity() >= long_size, c.reuses) << "capacity " << got->Body.capacity();
  }
}

TEST(AttachmentPayloadTest, ZeroBytesBecomeAPlaceholder) {
  adaptertest::MapLoader loader;
  loader.blobs = {{"empty", ""}, {"some", "abc"}};
  Request request;
  // Audio is allowed and both blobs exist, so only the zero length sets the two results apart. One
  // of Bytes and Placeholder is filled in each case: the empty blob gives the text, the other its
  // bytes.
  request.Caps.Audio = true;
  request.Blobs = &loader;
  auto empty = attachmentPayload(adaptertest::Media("audio", "audio/wav", "empty", 0), request);
  EXPECT_EQ(empty.Bytes, "");
  EXPECT_EQ(empty.Placeholder, "[empty attachment]");
  auto some = attachmentPayload(adaptertest::Media("audio", "audio/wav", "some", 3), request);
  EXPECT_EQ(some.Bytes, "abc");
  EXPECT_EQ(some.Placeholder, "");
}

TEST(NewAdapterTest, MakesEachFormat) {
  for (const char* format : {"gemini", "openai", "anthropic"}) {
    auto adapter = NewAdapter(format, Settings{}, "http://h/x");
    ASSERT_TRUE(adapter.has_value()) << adapter.error().Message();
    EXPECT_EQ((*adapter)->Format(), format);
    auto built = (*adapter)->Build(Request{});
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    EXPECT_EQ(built->Format, format);
    EXPECT_EQ(built->URL, "http://h/x");
  }
  // An unknown name gives an error, not some default adapter.
  EXPECT_FALSE(NewAdapter("smoke", Settings{}, "http://h/x").has_value());
}

std::unique_ptr<Adapter> adapterFor(const std::string& format, const std::string& url = "http://h/x") {
  auto adapter = NewAdapter(format, Settings{}, url);
  // ASSERT_TRUE needs a function that returns void, so this reports the failure and goes on; the
  // caller then gets a null pointer.
  EXPECT_TRUE(adapter.has_value());
  return adapter ? std::move(*adapter) : nullptr;
}

std::string data(const std::string& json) { return "data: " + json + "\n\n"; }
// The event is named x whatever it holds, so streams built with this work only if the kind of
// event is taken from the type field in the JSON.
std::string named(const std::string& json) { return "event: x\ndata: " + json + "\n\n"; }
// The result includes the surrounding quotes, so callers can put it straight after a colon.
std::string jsonQuoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

TEST(StreamEndTest, StreamWithoutItsEndMarkerWasCut) {
  // Each whole stream is its cut twin plus the format's end marker. A cut
  // one fails as a network error, so the engine asks again, instead of
  // taking the start of an answer for all of it.
  struct Case {
    std::string name, format, cut, end, message;
  };
  const std::string openai_text = data(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})");
  const std::string anthropic_text =
      named(R"({"type":"message_start","message":{"usage":{"input_tokens":3,"output_tokens":1}}})") +
      named(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      named(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})");
  const std::string gemini_text = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hel\"}]}}]}\r\n\r\n";
  // Usage figures and keep-alive comments must not pass for an end. For openai either a finish
  // reason or [DONE] is enough, for anthropic either message_stop or a stop reason. A blocked
  // gemini prompt has no candidates, yet its block reason counts as an end. The gemini events use
  // CRLF line ends.
  const std::vector<Case> cases = {
      {"openai, finish reason", "openai", openai_text, data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
       "a finish reason or [DONE]"},
      {"openai, [DONE] alone", "openai", openai_text, data("[DONE]"), "a finish reason or [DONE]"},
      {"openai, usage after the text is no marker", "openai",
       openai_text + data(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"),
       data("[DONE]"), "a finish reason or [DONE]"},
      {"openai, nothing but a comment", "openai", ": keep-alive\n\n", data("[DONE]"), "a finish reason or [DONE]"},
      {"anthropic, message_stop", "anthropic", anthropic_text, named(R"({"type":"message_stop"})"),
       "message_stop or a stop reason"},
      {"anthropic, stop reason alone", "anthropic", anthropic_text,
       named(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"), "message_stop or a stop reason"},
      {"gemini, finishReason", "gemini", gemini_text,
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"lo\"}]},\"finishReason\":\"STOP\"}]}\r\n\r\n",
       "finishReason"},
      {"gemini, blocked prompt", "gemini", ": keep-alive\n\n",
       "data: {\"promptFeedback\":{\"blockReason\":\"SAFETY\"}}\r\n\r\n", "finishReason"},
  };
  testing::TestServer server;
  for (size_t i = 0; i < cases.size(); i++) {
    server.PostStream("/cut" + std::to_string(i), testing::TestServer::Chunks({cases[i].cut}));
    server.PostStream("/whole" + std::to_string(i), testing::TestServer::Chunks({cases[i].cut + cases[i].end}));
  }
  server.Start();
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Client cut(adapterFor(c.format, server.URL("/cut" + std::to_string(i))), std::chrono::seconds(30));
    auto r = cut.Send(Context::Background(), *cut.adapter().Build(Request{}));
    ErrorInfo info = adaptertest::InfoOf(r);
    // The server ends the body properly, so nothing is wrong at the HTTP level: only the missing
    // marker gives the cut away.
    EXPECT_EQ(info.Kind, ErrKind::kNetwork);
    EXPECT_TRUE(info.IsRetryable());
    EXPECT_EQ(info.Message, "the stream ended without an end marker (" + c.message + "): the answer was cut off");

    Client whole(adapterFor(c.format, server.URL("/whole" + std::to_string(i))), std::chrono::seconds(30));
    auto ok = whole.Send(Context::Background(), *whole.adapter().Build(Request{}));
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  }
}

TEST(AnswerSizeTest, ManyEventsCannotGrowAnAnswerPastTheLimit) {
  // Every event stays well under the reader's limits; their sum does not.
  // The limit is lowered to keep the test quick; the default is 64 MiB.
  ASSERT_EQ(Settings{}.MaxAnswerBytes, size_t{64} << 20);
  Settings settings;
  settings.MaxAnswerBytes = 4 << 20;
  const std::string piece(256 << 10, 'a');
  const size_t fitting = settings.MaxAnswerBytes / piece.size();
  struct Case {
    std::string name, format, event, end;
  };
  // The piece is all letters a, so it can be put between the quotes without escaping. Each row
  // fills one route by which an answer grows: text, reasoning or call arguments.
  const std::vector<Case> cases = {
      {"openai text", "openai", data(R"({"choices":[{"delta":{"content":")" + piece + R"("}}]})"), data("[DONE]")},
      {"openai reasoning", "openai", data(R"({"choices":[{"delta":{"reasoning_content":")" + piece + R"("}}]})"),
       data("[DONE]")},
      {"openai arguments", "openai",
       data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + piece + R"("}}]}}]})"),
       data("[DONE]")},
      {"anthropic text", "anthropic",
       named(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + piece + R"("}})"),
       named(R"({"type":"message_stop"})")},
      {"anthropic input", "anthropic",
       named(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")" + piece +
             R"("}})"),
       named(R"({"type":"message_stop"})")},
      {"gemini text", "gemini", data(R"({"candidates":[{"content":{"parts":[{"text":")" + piece + R"("}]}}]})"),
       data(R"({"candidates":[{"finishReason":"STOP"}]})")},
      {"gemini calls", "gemini",
       data(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":")" + piece + R"("}}}]}}]})"),
       data(R"({"candidates":[{"finishReason":"STOP"}]})")},
  };
  // Anthropic deltas refer to blocks by index, so block 0 for text and block 1 for tool input are
  // opened first. Both anthropic rows share this start and leave one of the blocks empty.
  const std::string anthropic_start =
      named(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      named(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f"}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = NewAdapter(c.format, settings, "http://h/x");
    ASSERT_TRUE(adapter.has_value());
    std::string stream = c.format == "anthropic" ? anthropic_start : "";
    // The limit of 4 MiB holds sixteen pieces of 256 KiB. Fifteen events make 3.75 MiB and fit;
    // the two added below make seventeen, or 4.25 MiB. Neither stream carries exactly sixteen.
    for (size_t i = 0; i + 1 < fitting; i++) stream += c.event;
    auto fits = adaptertest::ReplayStream(**adapter, stream + c.end).response;
    ASSERT_TRUE(fits.has_value()) << fits.error().Message();
    // The end marker is added only for each replay and never stored in stream, so more events can
    // follow. The same adapter replays from the beginning, so nothing may carry over from the
    // answer that fitted.
    stream += c.event + c.event;
    auto r = adaptertest::ReplayStream(**adapter, stream + c.end).response;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "answer text and tool-call arguments longer than 4 MiB in total");
    EXPECT_TRUE(Is(r.error(), sseutil::kErrTooLong));
    EXPECT_EQ(wrapTransportErr(Context::Background(), r.error(), std::chrono::seconds(1)).Message(),
              "provider error (network): answer text and tool-call arguments longer than 4 MiB in total");
  }
}

// A long text with characters that JSON escapes.
std::string longText() {
  // Grows to at least twice kInlineMax, so the text is well past what a native copy keeps inline.
  // The quotes, backslashes, tabs and line ends also exercise the escaping.
  std::string text;
  while (text.size() < 2 * NativeCopy::kInlineMax) text += "line é \"q\" \\ tab\t\n";
  return text;
}

TEST(NativeCopyTest, LongTextsAreStoredOnceAndReplayedExactly) {
  const std::string big = longText();
  // The arguments are a JSON object whose content is already escaped once. The openai and
  // anthropic streams send them as a string, so jsonQuoted escapes them a second time, while
  // gemini gets the object as it is.
  const std::string args = R"({"content":)" + jsonQuoted(big) + "}";
  struct Case {
    std::string format;
    std::string stream;
    std::string native;  // the native copy written in full
  };
  // The wanted copies differ by format: openai keeps the arguments as a string, anthropic turns
  // the partial JSON into an input object, and gemini keeps thoughtSignature beside the call.
  const std::vector<Case> cases = {
      {"openai",
       data(R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})") +
           data(R"({"choices":[{"delta":{"content":)" + jsonQuoted(big) + "}}]}") +
           data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"write","arguments":)" +
                jsonQuoted(args) + "}}]}}]}") +
           data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
       R"({"role":"assistant","content":)" + jsonQuoted(big) +
           R"(,"reasoning_content":"hmm","tool_calls":[{"id":"c1","type":"function","function":{"name":"write","arguments":)" +
           jsonQuoted(args) + "}}]}"},
      {"anthropic",
       named(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})") +
           named(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})") +
           named(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})") +
           named(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
           named(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":)" + jsonQuoted(big) + "}}") +
           named(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"write","input":{}}})") +
           named(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":)" +
                 jsonQuoted(args) + "}}") +
           named(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") + named(R"({"type":"message_stop"})"),
       R"([{"type":"thinking","thinking":"hmm","signature":"sig"},{"type":"text","text":)" + jsonQuoted(big) +
           R"(},{"type":"tool_use","id":"t1","name":"write","input":)" + args + "}]"},
      {"gemini",
       data(R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true}]}}]})") +
           data(R"({"candidates":[{"content":{"parts":[{"text":)" + jsonQuoted(big) + "}]}}]}") +
           data(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"write","args":)" + args +
                R"(},"thoughtSignature":"sig"}]},"finishReason":"STOP"}]})"),
       R"([{"text":"hmm","thought":true},{"text":)" + jsonQuoted(big) +
           R"(},{"functionCall":{"name":"write","args":)" + args + R"(},"thoughtSignature":"sig"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto adapter = adapterFor(c.format);
    auto r = adaptertest::ReplayStream(*adapter, c.stream).response;
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const llm::Message& m = r->Message;
    ASSERT_TRUE(m.Native.has_value());
    // Each stream carries two long values, the text and the arguments, and two references are
    // expected for them.
    EXPECT_EQ(m.Native->Refs.size(), 2u);
    EXPECT_LT(m.Native->Raw.size(), 1024u) << m.Native->Raw;
    // Stored once: the record is about as long as the text and arguments.
    std::string stored = llm::ToJSONString(m);
    // One tenth is left for the rest of the record; holding either long value twice would go well
    // past it. Multiplying before dividing keeps integer division from losing the allowance.
    EXPECT_LT(stored.size(), (jsonQuoted(big).size() + jsonQuoted(args).size()) * 11 / 10);

    auto read = llm::ParseMessage(stored);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    auto expanded = read->NativeJSON();
    ASSERT_TRUE(expanded.has_value()) << expanded.error().Message();
    EXPECT_SAME_JSON(*expanded, adaptertest::ParseJSON(c.native));

    // A later request replays it exactly as it would the copy written in full.
    llm::Message full = *read;
    // The two requests differ only in how the native copy is kept: with references in read,
    // written out in full.
    full.Native = llm::Native{.Format = c.format, .Raw = c.native};
    auto request = [](llm::Message assistant) {
      Request req;
      req.Model = "m";
      req.Messages = {adaptertest::Msg(llm::kRoleUser, {adaptertest::Text("write it")}), std::move(assistant)};
      return req;
    };
    auto with_refs = adapter->Build(request(*read));
    auto written_out = adapter->Build(request(full));
    ASSERT_TRUE(with_refs.has_value() && written_out.has_value());
    EXPECT_EQ(with_refs->Body, written_out->Body);
    // Two equal bodies could both lack the text; this makes sure that it was sent.
    EXPECT_NE(with_refs->Body.find(jsonQuoted(big)), std::string::npos);
  }
}

TEST(NativeCopyTest, OrdinaryAnswersKeepTheirWholeCopy) {
  auto adapter = adapterFor("openai");
  auto r = adaptertest::ReplayStream(
                *adapter, data(R"({"choices":[{"delta":{"content":"short"},"finish_reason":"stop"}]})"))
               .response;
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Nothing here is long, so there are no references and Raw is the whole message. It is compared
  // as text, which fixes the key order, role before content, as well.
  EXPECT_TRUE(r->Message.Native->Refs.empty());
  EXPECT_EQ(r->Message.Native->Raw, R"({"role":"assistant","content":"short"})");
}

}  // namespace
}  // namespace kestro::provider
