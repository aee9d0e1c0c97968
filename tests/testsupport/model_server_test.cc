// The scripted model server: every step kind in every wire format, checked
// by reading the streams back the way kestro's adapters read them.
#include "support/model_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "sseutil/sse.h"
#include "support/testutil.h"

namespace kestro {
namespace {

using testing::ModelServer;
using testing::ScriptedError;
using testing::ScriptedToolCall;
using testing::ScriptedUsage;
using testing::Step;

// Other code leans on this order: ToolCallsWithAndWithoutIds pairs it by index with a list of
// finish reasons. The elements are plain pointers, so comparisons wrap them in std::string_view to
// compare text and not addresses.
constexpr const char* kFormats[] = {"openai", "anthropic", "gemini"};

// The path is how the server learns which format to answer in, so each one must be recognized by
// testing::FormatForPath. A name that is neither gemini nor anthropic gets the OpenAI path.
std::string PathFor(std::string_view format) {
  if (format == "gemini") return "/v1beta/models/gemini-test:streamGenerateContent?alt=sse";
  if (format == "anthropic") return "/v1/messages";
  return "/v1/chat/completions";
}

// What a client received; the body as far as it came.
struct Reply {
  // Starts as Unknown, so a reply that was not filled in cannot pass for a successful one.
  httplib::Error error = httplib::Error::Unknown;
  // Zero means that no status has come in yet.
  int status = 0;
  httplib::Headers headers;
  std::string body;
};

// A POST on a thread of its own, observable while it streams.
class Call {
 public:
  // The thread starts in the constructor body and not in an initializer, because it uses the
  // mutex, the condition variable and the reply, which are declared after thread_ and would not
  // exist yet.
  Call(int port, std::string path, std::string body, httplib::Headers headers = {}) {
    thread_ = std::thread([this, port, path = std::move(path), body = std::move(body), headers] {
      httplib::Client client("127.0.0.1", port);
      // Bounds the silence on an open stream. A test whose server goes quiet fails after a minute
      // instead of blocking Join for good.
      client.set_read_timeout(std::chrono::seconds(60));
      httplib::Request req;
      req.method = "POST";
      req.path = path;
      req.headers = headers;
      req.headers.emplace("Content-Type", "application/json");
      req.body = body;
      // Runs once the headers are in and before any body bytes, which lets WaitFor(0) return while
      // the stream is still silent. Returning true tells httplib to go on; false would cancel the
      // request.
      req.response_handler = [this](const httplib::Response& res) {
        std::lock_guard lock(mu_);
        reply_.status = res.status;
        reply_.headers = res.headers;
        got_headers_ = true;
        cv_.notify_all();
        return true;
      };
      // Takes the body piece by piece, so that another thread can see how much has arrived before
      // the response ends. What came before a broken connection stays in reply_.body.
      req.content_receiver = [this](const char* data, size_t n, uint64_t, uint64_t) {
        std::lock_guard lock(mu_);
        reply_.body.append(data, n);
        cv_.notify_all();
        return true;
      };
      httplib::Response res;
      httplib::Error error = httplib::Error::Success;
      // Blocks until the response ends or fails. The mutex must not be held here, since both
      // handlers above lock it on this same thread.
      client.send(req, res, error);
      std::lock_guard lock(mu_);
      // When the response handler ran, it has already stored the status, and that one is kept.
      // Otherwise the status comes from whatever send left in the response.
      if (!got_headers_) reply_.status = res.status;
      reply_.error = error;
      // Set last, under the same lock as the error, so a waiter that sees done_ also sees the
      // final reply. It wakes WaitFor even when the headers or the wanted bytes did not come.
      done_ = true;
      cv_.notify_all();
    });
  }
  // Joining is required here: the thread writes to this object's members, and destroying a
  // std::thread that is still joinable ends the program.
  ~Call() { Join(); }

  // Waits (at most a minute, so a broken server fails the test instead of
  // hanging it) until the headers are in and the body holds `bytes`.
  bool WaitFor(size_t bytes) {
    // True means that the bytes are there or that the request is over, so a caller still has to
    // check the body after Join. WaitFor(0) waits for the headers alone. False means that the
    // minute ran out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1),
                        [&] { return done_ || (got_headers_ && reply_.body.size() >= bytes); });
  }
  // Can be called again, as the destructor does after an explicit Join: the second time the thread
  // is no longer joinable and the stored reply is simply copied out.
  Reply Join() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return reply_;
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Reply reply_;
  bool got_headers_ = false;
  bool done_ = false;
};

Reply Post(const ModelServer& server, const std::string& path, const std::string& body = "{\"model\":\"m\"}") {
  // The temporary Call lives until the end of the statement, so the reply is copied out before its
  // destructor runs. The default body names the model "m", which ModelFor repeats when the
  // expected bytes are rendered.
  return Call(server.port(), path, body).Join();
}

// The answer as kestro's adapters read it, in neutral terms except the
// finish reason, which stays in the format's own words.
struct Decoded {
  struct ToolCall {
    std::string id, name, args;
  };
  // Kept raw and in order of arrival, so tests can check what came first or last and compare a
  // payload literally.
  std::vector<std::string> events;  // data of every event
  // Counts the pieces that carried text, which shows whether an answer was really split up; the
  // joined text alone would not.
  int text_deltas = 0;
  int arg_deltas = 0;
  std::string text, reasoning, signature;
  std::vector<ToolCall> calls;
  // Stays unset when the stream reports no usage, which tests tell apart from usage made of zeros.
  std::optional<ScriptedUsage> usage;
  std::string finish;
  bool has_error = false;
  int64_t error_code = 0;
  std::string error_type, error_message;
  // Set by OpenAI's "[DONE]" or Anthropic's message_stop. Gemini has no such marker, so it stays
  // false there.
  bool end_marker = false;
  int64_t blocks = 0;  // Anthropic content blocks started
};

// A missing key, a value of another type and a number without an int64 form all read as 0. Callers
// that must tell usage from no usage therefore test for a value above 0.
int64_t Int(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  auto n = v->AsInt64();
  return n ? *n : 0;
}

// Missing and non-string values read as empty, so a decoder can append the result without checking
// whether the key was there.
std::string Str(const json::Value* v) { return v != nullptr && v->IsString() ? v->AsString() : ""; }

// Walks down one key at a time and gives null as soon as one is missing, so Int and Str can take
// the result directly. With no keys it returns the value itself.
const json::Value* At(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &v;
  for (auto key : keys) {
    if (cur == nullptr) return nullptr;
    cur = cur->Find(key);
  }
  return cur;
}

// The decoders return void and fill an out parameter because gtest's ASSERT macros leave the
// function with a plain return. A failed ASSERT ends the decoding of this one chunk, and Decode
// goes on with the next.
void DecodeOpenAI(const json::Value& chunk, Decoded& d) {
  // Must come before the look at "choices": an error chunk is complete without that list and would
  // otherwise fail the assertion below.
  if (const json::Value* e = chunk.Find("error")) {
    d.has_error = true;
    d.error_code = Int(e->Find("code"));
    d.error_message = Str(e->Find("message"));
    d.error_type = Str(e->Find("type"));
    return;
  }
  // The total must be above 0, so a chunk whose usage is null or all zeros leaves d.usage as it
  // was.
  if (const json::Value* u = chunk.Find("usage"); u != nullptr && Int(u->Find("total_tokens")) > 0) {
    ScriptedUsage usage;
    usage.prompt = Int(u->Find("prompt_tokens"));
    usage.reasoning = Int(At(*u, {"completion_tokens_details", "reasoning_tokens"}));
    // OpenAI counts reasoning inside the completion tokens, while ScriptedUsage keeps the two
    // apart. For a script with 30 completion and 12 reasoning tokens the wire says 42, and 42 - 12
    // gives 30 back.
    usage.completion = Int(u->Find("completion_tokens")) - usage.reasoning;
    usage.cached = Int(At(*u, {"prompt_tokens_details", "cached_tokens"}));
    // Cached tokens are part of the prompt and are not added again. With 120 prompt, 30 completion
    // and 12 reasoning tokens the total must be 162, whatever the cached count.
    EXPECT_EQ(Int(u->Find("total_tokens")), usage.prompt + usage.completion + usage.reasoning);
    d.usage = usage;
  }
  const json::Value* choices = chunk.Find("choices");
  ASSERT_NE(choices, nullptr);
  for (const auto& choice : choices->Items()) {
    const json::Value* delta = choice.Find("delta");
    ASSERT_NE(delta, nullptr);
    // Only non-empty content counts as a delta, so chunks that carry just a role or a finish
    // reason do not disturb the count.
    if (std::string s = Str(delta->Find("content")); !s.empty()) {
      d.text += s;
      ++d.text_deltas;
    }
    d.reasoning += Str(delta->Find("reasoning_content"));
    if (const json::Value* calls = delta->Find("tool_calls")) {
      for (const auto& call : calls->Items()) {
        const size_t index = static_cast<size_t>(Int(call.Find("index")));
        // Fragments of one call are tied together by index, not by position in the chunk. Index 1
        // arriving first grows the list to two entries and leaves entry 0 blank until its own
        // fragments come.
        if (d.calls.size() <= index) d.calls.resize(index + 1);
        // The id replaces what was there and an empty one is skipped, while name and arguments are
        // appended, because later fragments of a call may bring only more argument text.
        if (std::string id = Str(call.Find("id")); !id.empty()) d.calls[index].id = id;
        d.calls[index].name += Str(At(call, {"function", "name"}));
        if (std::string piece = Str(At(call, {"function", "arguments"})); !piece.empty()) {
          d.calls[index].args += piece;
          ++d.arg_deltas;
        }
      }
    }
    // Chunks before the end carry no reason and must not wipe one already read.
    if (std::string f = Str(choice.Find("finish_reason")); !f.empty()) d.finish = f;
  }
}

void DecodeAnthropic(const std::string& name, const json::Value& event, Decoded& d) {
  const std::string type = Str(event.Find("type"));
  // Anthropic states the event type twice, in the SSE event line and in the JSON. Both must agree,
  // since a reader may go by either.
  EXPECT_EQ(name, type) << "event name and type differ";
  if (type == "message_start") {
    if (const json::Value* u = At(event, {"message", "usage"})) {
      ScriptedUsage usage;
      usage.cached = Int(u->Find("cache_read_input_tokens"));
      // Anthropic's input_tokens leaves out what was read from or written to the cache, while the
      // scripted prompt includes it. With a prompt of 120 of which 100 are cached, the other two
      // counts must add up to 20 for this sum to give 120.
      usage.prompt = Int(u->Find("input_tokens")) + usage.cached + Int(u->Find("cache_creation_input_tokens"));
      usage.completion = Int(u->Find("output_tokens"));
      d.usage = usage;
    }
  } else if (type == "message_delta") {
    d.finish = Str(At(event, {"delta", "stop_reason"}));
    // The count here is the running total for the message, so it replaces the one from
    // message_start and is not added to it. Without usage in message_start there is nothing to
    // update.
    if (const json::Value* u = event.Find("usage"); u != nullptr && d.usage) {
      d.usage->completion = Int(u->Find("output_tokens"));
    }
  } else if (type == "content_block_start") {
    const json::Value* block = event.Find("content_block");
    ASSERT_NE(block, nullptr);
    // Blocks must be numbered 0, 1, 2 and so on in the order they start, whether they hold
    // thinking, text or a tool call.
    EXPECT_EQ(Int(event.Find("index")), d.blocks++);
    if (Str(block->Find("type")) == "tool_use") {
      d.calls.push_back({Str(block->Find("id")), Str(block->Find("name")), ""});
      // A tool block opens with an empty object as its input; the real arguments follow as
      // partial_json pieces, so args starts out as an empty string.
      EXPECT_EQ(json::Compact(*block->Find("input")), "{}");
    }
  } else if (type == "content_block_delta") {
    const json::Value* delta = event.Find("delta");
    ASSERT_NE(delta, nullptr);
    const std::string kind = Str(delta->Find("type"));
    if (kind == "text_delta") {
      d.text += Str(delta->Find("text"));
      ++d.text_deltas;
    } else if (kind == "thinking_delta") {
      d.reasoning += Str(delta->Find("thinking"));
    } else if (kind == "signature_delta") {
      d.signature += Str(delta->Find("signature"));
    } else if (kind == "input_json_delta") {
      // back() on an empty list is undefined, so argument text that arrives before any tool block
      // has to stop the decoding here.
      ASSERT_FALSE(d.calls.empty());
      // Appending to the last call is enough because the blocks follow one another: the newest
      // tool block is the one being filled.
      d.calls.back().args += Str(delta->Find("partial_json"));
      ++d.arg_deltas;
    }
  } else if (type == "error") {
    // Anthropic's error event names a type but no numeric code, so error_code keeps its 0 and
    // tests compare error_type instead.
    d.has_error = true;
    d.error_type = Str(At(event, {"error", "type"}));
    d.error_message = Str(At(event, {"error", "message"}));
  } else if (type == "message_stop") {
    d.end_marker = true;
  }
}

void DecodeGemini(const json::Value& chunk, Decoded& d) {
  // Returns early for the same reason as in the OpenAI decoder: an error chunk has no candidates,
  // which are asserted further down.
  if (const json::Value* e = chunk.Find("error")) {
    d.has_error = true;
    d.error_code = Int(e->Find("code"));
    d.error_message = Str(e->Find("message"));
    d.error_type = Str(e->Find("status"));
    return;
  }
  if (const json::Value* u = chunk.Find("usageMetadata"); u != nullptr && Int(u->Find("totalTokenCount")) > 0) {
    ScriptedUsage usage;
    usage.prompt = Int(u->Find("promptTokenCount"));
    usage.completion = Int(u->Find("candidatesTokenCount"));
    usage.reasoning = Int(u->Find("thoughtsTokenCount"));
    usage.cached = Int(u->Find("cachedContentTokenCount"));
    // Gemini reports thinking beside the candidate tokens and not inside them, so nothing is
    // subtracted and the three counts must add up to the total.
    EXPECT_EQ(Int(u->Find("totalTokenCount")), usage.prompt + usage.completion + usage.reasoning);
    d.usage = usage;
  }
  const json::Value* candidates = chunk.Find("candidates");
  ASSERT_NE(candidates, nullptr);
  for (const auto& candidate : candidates->Items()) {
    if (std::string f = Str(candidate.Find("finishReason")); !f.empty()) d.finish = f;
    const json::Value* parts = At(candidate, {"content", "parts"});
    ASSERT_NE(parts, nullptr);
    for (const auto& part : parts->Items()) {
      // Read before the kind of part is known, because a signature can sit on a function call as
      // well as on a text part.
      d.signature += Str(part.Find("thoughtSignature"));
      if (const json::Value* call = part.Find("functionCall")) {
        // The arguments arrive as one JSON value, so they are written back as compact text to
        // compare with the other formats. Arguments that were sent as a string keep their quotes
        // and escapes here.
        d.calls.push_back({Str(call->Find("id")), Str(call->Find("name")), json::Compact(*call->Find("args"))});
        // Counts one for each whole call, which is the figure the tests expect from a format that
        // does not stream arguments.
        ++d.arg_deltas;
      } else if (const json::Value* thought = part.Find("thought"); thought != nullptr && thought->AsBool()) {
        // Thinking uses the same "text" key as the answer; only the "thought" flag tells them
        // apart, so the flag has to be checked before the plain text.
        d.reasoning += Str(part.Find("text"));
      } else if (std::string s = Str(part.Find("text")); !s.empty()) {
        d.text += s;
        ++d.text_deltas;
      }
    }
  }
}

// Reads the body as server-sent events with kestro's own reader; every data
// payload must be JSON (OpenAI's "[DONE]" aside).
Decoded Decode(std::string_view format, const std::string& body) {
  Decoded d;
  sseutil::StringSource source(body, 7);
  sseutil::Reader reader(source);
  for (;;) {
    auto next = reader.Next();
    // The message after the macro is evaluated only on failure, so error() is not touched when
    // there is a value.
    EXPECT_TRUE(next.has_value()) << next.error().Message();
    // Two different ends: an error from the reader, already reported above, or an empty optional
    // for the regular end of the body.
    if (!next || !next->has_value()) break;
    const sseutil::Event& event = **next;
    d.events.push_back(event.Data);
    // Has to be caught before parsing, as "[DONE]" is not JSON. Reading goes on afterwards, so any
    // event that follows fails the check below.
    if (format == "openai" && event.Data == "[DONE]") {
      d.end_marker = true;
      continue;
    }
    EXPECT_FALSE(d.end_marker) << "event after the end marker";
    auto doc = json::Parse(event.Data);
    EXPECT_TRUE(doc.has_value()) << event.Data;
    // The failure is already recorded, and the remaining events can still be decoded to show more
    // of what went wrong.
    if (!doc) continue;
    if (format == "openai") DecodeOpenAI(*doc, d);
    if (format == "anthropic") DecodeAnthropic(event.Name, *doc, d);
    if (format == "gemini") DecodeGemini(*doc, d);
  }
  // Gemini's stream ends its events with carriage return and line feed. The reader accepts other
  // line ends too, so the raw body is checked for them.
  if (format == "gemini") {
    EXPECT_NE(body.find("\r\n\r\n"), std::string::npos);
  }
  return d;
}

// Sends one step in one format and decodes the complete answer.
Decoded RoundTrip(std::string_view format, Step step) {
  // Each round trip has its own server with one step in it, so nothing left over from another
  // format or step can answer.
  ModelServer server;
  // EXPECT and not ASSERT, because this function returns a value and gtest's ASSERT macros can
  // only leave void functions.
  EXPECT_TRUE(server.Start().has_value());
  server.Push(std::move(step));
  Reply reply = Post(server, PathFor(format));
  // Expects a stream that ends cleanly with status 200. That holds for an in-stream error too, but
  // not for HTTP errors, cut streams or open-ended stalls, whose tests post by themselves.
  EXPECT_EQ(reply.error, httplib::Error::Success);
  EXPECT_EQ(reply.status, 200);
  auto content_type = reply.headers.find("Content-Type");
  EXPECT_TRUE(content_type != reply.headers.end() && content_type->second == "text/event-stream");
  return Decode(format, reply.body);
}

TEST(ModelServerTest, TextArrivesInSeveralDeltas) {
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    // The check mark takes three bytes in UTF-8, so the comparison below also shows that a
    // multi-byte character comes through the splitting whole.
    Step step = Step::Text("Hello, wide world \xE2\x9C\x93 again");
    step.pieces = 4;
    Decoded d = RoundTrip(format, step);
    EXPECT_EQ(d.text, step.text);
    EXPECT_EQ(d.text_deltas, 4);
    EXPECT_TRUE(d.calls.empty());
    EXPECT_FALSE(d.usage.has_value());
    EXPECT_FALSE(d.has_error);
    EXPECT_EQ(d.end_marker, std::string_view(format) != "gemini");
  }
}

TEST(ModelServerTest, ToolCallsWithAndWithoutIds) {
  Step step;
  // The second call has no id on purpose: its absence must come through as an empty string and not
  // as an invented one.
  step.tool_calls = {{"view_file", "call_7", R"({"path":"notes/a.txt"})"}, {"list_dir", "", R"({"path":"."})"}};
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    Decoded d = RoundTrip(format, step);
    ASSERT_EQ(d.calls.size(), 2u);
    EXPECT_EQ(d.calls[0].name, "view_file");
    EXPECT_EQ(d.calls[0].id, "call_7");
    EXPECT_EQ(d.calls[0].args, R"({"path":"notes/a.txt"})");
    EXPECT_EQ(d.calls[1].name, "list_dir");
    EXPECT_EQ(d.calls[1].id, "");
    EXPECT_EQ(d.calls[1].args, R"({"path":"."})");
    EXPECT_TRUE(d.text.empty());
    // Gemini sends each call whole; the others stream the arguments.
    EXPECT_GT(d.arg_deltas, std::string_view(format) == "gemini" ? 1 : 4);
  }
  // The step sets no finish reason, so these are the defaults the server derives from the presence
  // of tool calls, in the order of kFormats.
  const std::string finish[] = {"tool_calls", "tool_use", "STOP"};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(RoundTrip(kFormats[i], step).finish, finish[i]) << kFormats[i];
}

TEST(ModelServerTest, InvalidArgumentTextStaysReadable) {
  // Arguments that are not JSON must still reach the adapter; Gemini can
  // only carry them as a string value.
  Step step = Step::ToolCall("run_command", "{\"command\": \"ls", "c1");
  // at(0) throws when no call was decoded, so the test fails cleanly where operator[] would read
  // outside the list.
  EXPECT_EQ(RoundTrip("openai", step).calls.at(0).args, "{\"command\": \"ls");
  EXPECT_EQ(RoundTrip("anthropic", step).calls.at(0).args, "{\"command\": \"ls");
  EXPECT_EQ(RoundTrip("gemini", step).calls.at(0).args, "\"{\\\"command\\\": \\\"ls\"");
  // Arguments made of blanks count as none and become an empty object, not a string of spaces.
  EXPECT_EQ(RoundTrip("gemini", Step::ToolCall("noop", "  ")).calls.at(0).args, "{}");
}

TEST(ModelServerTest, ReasoningWithSignatureComesBeforeTheText) {
  Step step = Step::Text("The answer.");
  step.reasoning = "Let me think about it.";
  step.signature = "c2lnbmF0dXJl";
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    Decoded d = RoundTrip(format, step);
    EXPECT_EQ(d.reasoning, step.reasoning);
    EXPECT_EQ(d.text, step.text);
    // The OpenAI format has no signatures.
    EXPECT_EQ(d.signature, std::string_view(format) == "openai" ? "" : step.signature);
    // The event count doubles as "not found". If the thought is missing, its position stays at the
    // count and cannot be less than the other, so the comparison fails.
    const size_t thought_at = d.events.size();
    size_t first_thought = thought_at, first_text = thought_at;
    for (size_t i = 0; i < d.events.size(); ++i) {
      // Searches for the first few letters only, since the sentences may be split over several
      // events.
      if (first_thought == thought_at && d.events[i].find("Let me") != std::string::npos) first_thought = i;
      if (first_text == thought_at && d.events[i].find("The an") != std::string::npos) first_text = i;
    }
    EXPECT_LT(first_thought, first_text);
  }
  // A Gemini signature rides on the first call when there is one.
  Step call = Step::ToolCall("f", "{}");
  call.signature = "sig";
  Decoded d = RoundTrip("gemini", call);
  EXPECT_EQ(d.signature, "sig");
  // Both checks look at event 0, so the signature must travel with the call itself and not in an
  // event of its own.
  EXPECT_NE(d.events[0].find("functionCall"), std::string::npos);
  EXPECT_NE(d.events[0].find("thoughtSignature"), std::string::npos);
}

TEST(ModelServerTest, UsageReadsBackAsScripted) {
  Step step = Step::Text("ok");
  // The order is prompt, completion, cached, reasoning. The 100 cached tokens are part of the 120,
  // while the 12 reasoning tokens come on top of the 30.
  step.usage = ScriptedUsage{120, 30, 100, 12};
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    Decoded d = RoundTrip(format, step);
    ASSERT_TRUE(d.usage.has_value());
    EXPECT_EQ(d.usage->prompt, 120);
    EXPECT_EQ(d.usage->cached, 100);
    if (std::string_view(format) == "anthropic") {
      // Anthropic counts thinking in the output tokens.
      EXPECT_EQ(d.usage->completion, 42);
    } else {
      EXPECT_EQ(d.usage->completion, 30);
      EXPECT_EQ(d.usage->reasoning, 12);
    }
  }
}

TEST(ModelServerTest, FinishReasonsInEachFormatsWords) {
  // One row for each neutral reason a script may use, with the word it must turn into in each
  // format. Gemini has no word of its own for tool calls and says STOP.
  struct Case {
    std::string neutral, openai, anthropic, gemini;
  } cases[] = {
      {"stop", "stop", "end_turn", "STOP"},
      {"length", "length", "max_tokens", "MAX_TOKENS"},
      {"filtered", "content_filter", "refusal", "SAFETY"},
      {"tool_calls", "tool_calls", "tool_use", "STOP"},
      {"pause_turn", "pause_turn", "pause_turn", "pause_turn"},  // passed through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.neutral);
    // A step with text alone, so the scripted reason must win over whatever the content would
    // suggest, "tool_calls" included.
    Step step = Step::Text("partial");
    step.finish = c.neutral;
    EXPECT_EQ(RoundTrip("openai", step).finish, c.openai);
    EXPECT_EQ(RoundTrip("anthropic", step).finish, c.anthropic);
    EXPECT_EQ(RoundTrip("gemini", step).finish, c.gemini);
  }
}

TEST(ModelServerTest, InStreamErrorEndsTheStream) {
  Step step = Step::StreamError(529, "Overloaded");
  // Text before the error shows that what was already streamed still reaches the client.
  step.text = "Half an ans";
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    Decoded d = RoundTrip(format, step);
    EXPECT_EQ(d.text, "Half an ans");
    ASSERT_TRUE(d.has_error);
    EXPECT_EQ(d.error_message, "Overloaded");
    // Neither an end marker nor a finish reason may follow, or a client could take the half answer
    // for a complete one.
    EXPECT_FALSE(d.end_marker);
    EXPECT_TRUE(d.finish.empty());
    EXPECT_NE(d.events.back().find("Overloaded"), std::string::npos);
  }
  // The step names no type, so it is derived from the status: 529 becomes overloaded_error. Only
  // the other two formats carry the number itself.
  EXPECT_EQ(RoundTrip("anthropic", step).error_type, "overloaded_error");
  EXPECT_EQ(RoundTrip("gemini", step).error_code, 529);
  EXPECT_EQ(RoundTrip("openai", step).error_code, 529);
  // A type given in the script wins over the one derived from the status.
  step.stream_error->type = "my_type";
  EXPECT_EQ(RoundTrip("anthropic", step).error_type, "my_type");
  // A scripted body is sent as the event's data unchanged. Its code is a string here, so only the
  // message is compared after decoding.
  step.stream_error->body = R"({"error":{"code":"boom","message":"custom"}})";
  Decoded custom = RoundTrip("openai", step);
  EXPECT_EQ(custom.events.back(), step.stream_error->body);
  EXPECT_EQ(custom.error_message, "custom");
}

TEST(ModelServerTest, HttpErrorsCarryStatusBodyAndHeaders) {
  ModelServer server;
  ASSERT_TRUE(server.Start().has_value());
  // Steps are used up in the order they were pushed: three 429 answers, one for each format, and
  // then the verbatim 400.
  for (size_t i = 0; i < std::size(kFormats); ++i) {
    Step step = Step::HttpError(429, "quota exhausted");
    step.headers = {{"Retry-After", "7"}};
    server.Push(step);
  }
  Step verbatim = Step::HttpError(400);
  // The body replaces the generated JSON error completely, and it goes out as text/plain.
  verbatim.http_error->body = "prompt is too long";
  server.Push(verbatim);

  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    Reply reply = Post(server, PathFor(format));
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.headers.find("Retry-After")->second, "7");
    EXPECT_EQ(reply.headers.find("Content-Type")->second, "application/json");
    auto doc = json::Parse(reply.body);
    ASSERT_TRUE(doc.has_value()) << reply.body;
    EXPECT_EQ(Str(At(*doc, {"error", "message"})), "quota exhausted");
  }
  Reply reply = Post(server, PathFor("openai"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "prompt is too long");
  EXPECT_EQ(reply.headers.find("Content-Type")->second, "text/plain");

  // The status alone picks the error name in each format. Gemini's body also repeats the number,
  // while Anthropic's carries just the type and the message.
  EXPECT_EQ(testing::ErrorBody({429, "slow", "", ""}, "gemini"),
            R"({"error":{"code":429,"message":"slow","status":"RESOURCE_EXHAUSTED"}})");
  EXPECT_EQ(testing::ErrorBody({529, "busy", "", ""}, "anthropic"),
            R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})");
}

TEST(ModelServerTest, EmptyScriptAnswersWithAClearError) {
  ModelServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Push(Step::Text("only one"));
  EXPECT_EQ(Post(server, PathFor("openai")).status, 200);
  Reply reply = Post(server, PathFor("openai"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "no scripted answer left");
  EXPECT_EQ(server.Remaining(), 0u);
  // A request that found no step left is recorded like the others, so a test can see that the
  // client asked once too often.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(ModelServerTest, RecordsEveryRequest) {
  ModelServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Push({Step::Text("a"), Step::Text("b")});
  Call(server.port(), PathFor("gemini"), R"({"contents":[]})", {{"x-goog-api-key", "secret"}}).Join();
  // A base path in front of the endpoint must neither hide the format nor be dropped from the
  // recorded target.
  Call(server.port(), "/proxy/base/v1/messages", R"({"model":"claude"})", {{"anthropic-version", "2023-06-01"}})
      .Join();
  // Call can only send POST, so this request uses the client directly.
  httplib::Client client("127.0.0.1", server.port());
  auto get = client.Get("/v1/chat/completions");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  std::vector<testing::RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1beta/models/gemini-test:streamGenerateContent?alt=sse");
  // Sent in lower case and asked for in mixed case: the lookup ignores case, as HTTP header names
  // require.
  EXPECT_EQ(requests[0].Header("X-Goog-Api-Key"), "secret");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"contents":[]})");
  EXPECT_EQ(requests[0].format, "gemini");
  // The client sent no such header, so the record must not show one.
  EXPECT_EQ(requests[0].Header("REMOTE_ADDR"), "");
  EXPECT_EQ(requests[1].target, "/proxy/base/v1/messages");
  EXPECT_EQ(requests[1].format, "anthropic");
  ASSERT_TRUE(requests[1].Json().has_value());
  EXPECT_EQ(Str(requests[1].Json()->Find("model")), "claude");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(server.Remaining(), 0u);  // the GET took no step

  auto line = json::Parse(requests[0].ToJSONLine());
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(Str(At(*line, {"headers", "x-goog-api-key"})), "secret");
  EXPECT_EQ(Str(line->Find("target")), requests[0].target);
}

TEST(ModelServerTest, FormatComesFromThePathOrTheStep) {
  EXPECT_EQ(testing::FormatForPath("/v1beta/models/gemini-2.5-flash:streamGenerateContent"), "gemini");
  EXPECT_EQ(testing::FormatForPath("/api/openai/chat/completions"), "openai");
  EXPECT_EQ(testing::FormatForPath("/anthropic/v1/messages"), "anthropic");
  EXPECT_EQ(testing::FormatForPath("/v1/models"), "");

  ModelServer server;
  ASSERT_TRUE(server.Start().has_value());
  Step step = Step::Text("hi");
  // The step's own format decides where the path says nothing. The second step names none, so the
  // same path gets a 400 for it.
  step.format = "anthropic";
  server.Push({step, Step::Text("unknown path")});
  Reply chosen = Post(server, "/any/path");
  EXPECT_EQ(chosen.status, 200);
  EXPECT_EQ(Decode("anthropic", chosen.body).text, "hi");
  Reply unknown = Post(server, "/any/path");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "cannot tell the wire format of /any/path");
}

TEST(ModelServerTest, ModelNameIsEchoed) {
  ModelServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Push({Step::Text("x"), Step::Text("y")});
  EXPECT_NE(Post(server, PathFor("openai"), R"({"model":"gpt-test"})").body.find(R"("model":"gpt-test")"),
            std::string::npos);
  // The body sent here names "m", yet the answer says gemini-test: for Gemini the model is taken
  // from the path.
  EXPECT_NE(Post(server, PathFor("gemini")).body.find(R"("modelVersion":"gemini-test")"), std::string::npos);
}

// CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Keeps the calling thread busy for that much CPU time.
void Burn(std::chrono::nanoseconds cpu) {
  // The limit is in CPU time of the calling thread, so it has to spin. A sleep would let real time
  // pass without adding anything to this clock.
  const auto until = ThreadCPU() + cpu;
  while (ThreadCPU() < until) {
  }
}

TEST(ModelServerTest, CPUTimeCountsTheServersThreadsAndNoOther) {
  constexpr std::chrono::milliseconds kServerWork(30);
  // Far above kServerWork, so the two bounds tell the threads apart: a figure that included this
  // thread would be at least 400 ms, while the server's own work needs at least 30 ms.
  constexpr std::chrono::milliseconds kTestWork(400);
  std::mutex mu;
  std::vector<testing::RecordedRequest> seen;
  ModelServer::Options options;
  // Captures mu and seen by reference, so both are declared before the server and outlive its
  // threads.
  options.on_request = [&](const testing::RecordedRequest& request) {
    Burn(kServerWork);  // on the worker that serves the request
    std::lock_guard lock(mu);
    seen.push_back(request);
  };
  ModelServer server(options);
  ASSERT_TRUE(server.Start().has_value());
  server.Push(Step::Text("a"));
  Burn(kTestWork);  // on this thread, which is not the server's
  const std::string body = R"({"model":"m","messages":[]})";
  EXPECT_EQ(Post(server, PathFor("openai"), body).status, 200);

  const std::chrono::nanoseconds used = server.CPUTime();
  EXPECT_GE(used, kServerWork);
  EXPECT_LT(used, kTestWork);
  // After this the workers are gone, which is why seen can be read below without the lock.
  server.Stop();
  const std::chrono::nanoseconds at_stop = server.CPUTime();
  EXPECT_GE(at_stop, used);
  EXPECT_EQ(server.CPUTime(), at_stop);  // the threads are gone; the figure stays

  // The callback and the record both hold the whole request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].format, "openai");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, body);
}

// The model each request names: the body's for "m", Gemini's from the path.
std::string_view ModelFor(std::string_view format) { return format == "gemini" ? "gemini-test" : "m"; }

// The bytes a step streams when nothing interferes.
std::string Expected(std::string_view format, const Step& step) {
  // Event bytes contain the model name, so the request whose body is compared has to name the same
  // model: "m" in the body, or gemini-test in Gemini's path.
  auto events = testing::RenderEvents(step, format, ModelFor(format));
  EXPECT_TRUE(events.has_value());
  std::string all;
  for (const auto& e : *events) all += e;
  return all;
}

std::string FirstEvents(std::string_view format, const Step& step, size_t n) {
  auto events = testing::RenderEvents(step, format, ModelFor(format));
  std::string all;
  // Asking for more events than there are gives the whole stream.
  for (size_t i = 0; i < n && i < events->size(); ++i) all += (*events)[i];
  return all;
}

TEST(ModelServerTest, DelaysDoNotChangeTheStream) {
  Step step = Step::Text("slow but complete");
  step.delay = std::chrono::milliseconds(5);
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    ModelServer server;
    ASSERT_TRUE(server.Start().has_value());
    server.Push(step);
    Reply reply = Post(server, PathFor(format));
    EXPECT_EQ(reply.error, httplib::Error::Success);
    EXPECT_EQ(reply.body, Expected(format, step));
  }
}

TEST(ModelServerTest, StallAfterHeadersEndsWhenTheServerStops) {
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    ModelServer server;
    ASSERT_TRUE(server.Start().has_value());
    server.Push(Step::Stall());
    // The body names no model, which does not matter here because no event is sent.
    Call call(server.port(), PathFor(format), "{}");
    ASSERT_TRUE(server.WaitForRequests(1, std::chrono::minutes(1)));
    // The server has the request, but its headers may still be on the way. Stopping before they
    // arrive would lose the status checked below.
    ASSERT_TRUE(call.WaitFor(0));
    // Must come before Join, which would otherwise wait for a stream that only the stop brings to
    // an end.
    server.Stop();
    Reply reply = call.Join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_NE(reply.error, httplib::Error::Success);
  }
}

TEST(ModelServerTest, DestroyingTheServerEndsAStalledStream) {
  Step step = Step::Text("first part, then silence");
  step.stall_after = 2;
  const std::string two = FirstEvents("openai", step, 2);
  // Declared outside the block so that the request outlives the server, whose destructor has to
  // break the connection.
  std::unique_ptr<Call> call;
  {
    ModelServer server;
    ASSERT_TRUE(server.Start().has_value());
    server.Push(step);
    call = std::make_unique<Call>(server.port(), PathFor("openai"), R"({"model":"m"})");
    // Both events must have arrived before the block closes; otherwise the server could go away
    // before it sent them.
    ASSERT_TRUE(call->WaitFor(two.size()));
  }
  Reply reply = call->Join();
  EXPECT_EQ(reply.body, two);
  EXPECT_NE(reply.error, httplib::Error::Success);
}

TEST(ModelServerTest, StallMidStreamSendsNothingMoreUntilStopped) {
  Step step = Step::Text("first part, then silence");
  step.stall_after = 2;
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    const std::string two = FirstEvents(format, step, 2);
    ModelServer server;
    ASSERT_TRUE(server.Start().has_value());
    server.Push(step);
    Call call(server.port(), PathFor(format), R"({"model":"m"})");
    ASSERT_TRUE(call.WaitFor(two.size()));
    server.Stop();
    Reply reply = call.Join();
    // Exact equality matters: WaitFor also returns when more than two events are in, so only this
    // shows that the stall held.
    EXPECT_EQ(reply.body, two);
    EXPECT_NE(reply.error, httplib::Error::Success);
  }
}

TEST(ModelServerTest, TimedStallThenTheStreamGoesOn) {
  Step step = Step::Text("after a pause");
  step.stall_after = 1;
  // With a duration the stall ends by itself and the rest follows. Without one, as in the tests
  // above, it lasts until the server stops.
  step.stall_for = std::chrono::milliseconds(20);
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    ModelServer server;
    ASSERT_TRUE(server.Start().has_value());
    server.Push(step);
    Reply reply = Post(server, PathFor(format));
    EXPECT_EQ(reply.error, httplib::Error::Success);
    EXPECT_EQ(reply.body, Expected(format, step));
  }
}

TEST(ModelServerTest, CutStreamStopsMidEventWithoutEndMarker) {
  Step step = Step::Text("this answer never finishes");
  // The cut falls inside the fourth event, so the answer must be long enough to have one.
  step.pieces = 6;
  step.cut_after = 3;
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    ModelServer server;
    ASSERT_TRUE(server.Start().has_value());
    server.Push(step);
    Reply reply = Post(server, PathFor(format));
    EXPECT_NE(reply.error, httplib::Error::Success);
    const std::string three = FirstEvents(format, step, 3);
    const std::string four = FirstEvents(format, step, 4);
    // The body must lie strictly between three and four events and be a prefix of the four, so the
    // cut falls inside an event and not on a boundary.
    ASSERT_GT(reply.body.size(), three.size());
    EXPECT_LT(reply.body.size(), four.size());
    EXPECT_TRUE(four.starts_with(reply.body));
  }
}

TEST(ModelServerTest, ReplaySendsAFileByteForByte) {
  testing::TempDir tmp;
  // Carriage returns and a last event without its blank line survive.
  const std::string recorded = "data: {\"a\":1}\r\n\r\ndata: {\"b\":2}\n\n\n: comment\ndata: {\"c\":3}";
  const auto path = tmp.Write("rec.sse", recorded);
  // Each piece keeps its own line ends and extra blank lines, so the pieces joined give the file
  // back: 17 + 16 + 23 bytes are the 56 of the recording.
  EXPECT_EQ(testing::SplitEvents(recorded),
            (std::vector<std::string>{"data: {\"a\":1}\r\n\r\n", "data: {\"b\":2}\n\n\n", ": comment\ndata: {\"c\":3}"}));

  ModelServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Push(Step::Replay(path.string()));
  Step cut = Step::Replay(path.string());
  // The first event goes out whole, all 17 bytes, and then part of the second, which is why the
  // body below must go on with "da".
  cut.cut_after = 1;
  server.Push(cut);
  // Pushing a step for a missing file does not fail; the problem shows as a 500 when the step is
  // served.
  server.Push(Step::Replay((tmp.path() / "missing.sse").string()));

  Reply whole = Post(server, "/anything");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, recorded);
  Reply part = Post(server, "/anything");
  EXPECT_NE(part.error, httplib::Error::Success);
  EXPECT_TRUE(part.body.starts_with("data: {\"a\":1}\r\n\r\nda"));
  Reply missing = Post(server, "/anything");
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.starts_with("replay: cannot open ")) << missing.body;
}

TEST(ModelServerTest, ReplaysRecordedProviderStreams) {
  auto fixtures = testing::SharedFixtures();
  if (!fixtures) GTEST_SKIP() << "no shared fixtures beside this checkout";
  ModelServer server;
  ASSERT_TRUE(server.Start().has_value());
  for (const char* name : {"openai-tool-call.sse", "anthropic-thinking.sse", "gemini-tool-loop-3.sse"}) {
    SCOPED_TRACE(name);
    const auto path = *fixtures / "provider-streams" / name;
    server.Push(Step::Replay(path.string()));
    // The OpenAI path serves all three recordings, because a replay sends the file as it is,
    // whatever format the path stands for.
    Reply reply = Post(server, "/v1/chat/completions");
    EXPECT_EQ(reply.body, testing::ReadFile(path));
  }
}

TEST(ModelServerTest, ScriptParsesEveryMember) {
  testing::TempDir tmp;
  // Placed in a subdirectory so that the relative replay path can show what it is resolved
  // against: the script's own directory, not the one above it.
  const auto script = tmp.Write("s/script.json", R"({"steps": [
    {"text": "hi", "reasoning": "hm", "signature": "sg", "pieces": 2, "finish": "length",
     "usage": {"prompt": 5, "completion": 4, "cached": 3, "reasoning": 2}, "format": "gemini"},
    {"tool_calls": [{"name": "a", "id": "c1", "arguments": {"x": [1, 2.0]}}, {"name": "b", "arguments": "{bad"}]},
    {"http_error": {"status": 429, "message": "m", "type": "t", "body": "b"}, "headers": {"Retry-After": "3"}},
    {"stream_error": {"status": 500}, "times": 2},
    {"delay_ms": 10, "stall_after": 0, "stall_ms": 50, "cut_after": 4},
    {"replay": "rec.sse"},
    {"replay": "/abs/rec.sse", "times": 0}
  ]})");
  auto steps = testing::LoadScript(script.string());
  ASSERT_TRUE(steps.has_value()) << steps.error().Message();
  // "times" repeats a step and 0 drops it: 1 + 1 + 1 + 2 + 1 + 1 + 0 = 7. The two stream errors
  // are therefore steps 3 and 4, and everything after them moves up by one.
  ASSERT_EQ(steps->size(), 7u);
  const Step& a = (*steps)[0];
  EXPECT_EQ(a.text, "hi");
  EXPECT_EQ(a.reasoning, "hm");
  EXPECT_EQ(a.signature, "sg");
  EXPECT_EQ(a.pieces, 2);
  EXPECT_EQ(a.finish, "length");
  EXPECT_EQ(a.format, "gemini");
  ASSERT_TRUE(a.usage.has_value());
  EXPECT_EQ(a.usage->prompt, 5);
  EXPECT_EQ(a.usage->completion, 4);
  EXPECT_EQ(a.usage->cached, 3);
  EXPECT_EQ(a.usage->reasoning, 2);
  const Step& b = (*steps)[1];
  ASSERT_EQ(b.tool_calls.size(), 2u);
  EXPECT_EQ(b.tool_calls[0].id, "c1");
  // Object arguments become compact JSON text, and 2.0 keeps its decimal point instead of turning
  // into 2.
  EXPECT_EQ(b.tool_calls[0].arguments, R"({"x":[1,2.0]})");
  EXPECT_EQ(b.tool_calls[1].id, "");
  // String arguments are taken as they stand, which is how a script can send text that is not
  // valid JSON.
  EXPECT_EQ(b.tool_calls[1].arguments, "{bad");
  const Step& c = (*steps)[2];
  ASSERT_TRUE(c.http_error.has_value());
  EXPECT_EQ(c.http_error->status, 429);
  EXPECT_EQ(c.http_error->message, "m");
  EXPECT_EQ(c.http_error->type, "t");
  EXPECT_EQ(c.http_error->body, "b");
  EXPECT_EQ(c.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "3"}}));
  EXPECT_EQ((*steps)[3].stream_error->status, 500);
  EXPECT_TRUE((*steps)[4].stream_error.has_value());  // "times": 2
  const Step& e = (*steps)[5];
  EXPECT_EQ(e.delay, std::chrono::milliseconds(10));
  EXPECT_EQ(e.stall_after, 0);
  EXPECT_EQ(e.stall_for, std::chrono::milliseconds(50));
  EXPECT_EQ(e.cut_after, 4);
  EXPECT_EQ((*steps)[6].replay, (tmp.path() / "s" / "rec.sse").string());

  // The list may also stand alone, without the object and its "steps" key.
  auto list = testing::ParseScript(R"([{"text": "plain list"}])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->at(0).text, "plain list");
}

TEST(ModelServerTest, ScriptProblemsAreReported) {
  // Each message leads with the place of the problem, such as steps[0].tool_calls[0].name, and is
  // compared as a prefix, so details may follow it.
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"[{\"txt\": \"x\"}]", "script: steps[0].txt: unknown key"},
      {"[{\"format\": \"cohere\"}]", "script: steps[0].format: must be gemini, openai or anthropic"},
      {"[{\"tool_calls\": [{\"id\": \"c\"}]}]", "script: steps[0].tool_calls[0].name: required"},
      {"[{\"headers\": {\"Retry-After\": 3}}]", "script: steps[0].headers.Retry-After: expected a string"},
      {"{\"answers\": []}", "script: answers: unknown key"},
      {"{}", "script: no \"steps\" list"},
      {"3", "script: the steps must be a list"},
  };
  for (const auto& c : cases) {
    auto steps = testing::ParseScript(c.script);
    ASSERT_FALSE(steps.has_value()) << c.script;
    EXPECT_TRUE(steps.error().Message().starts_with(c.message)) << steps.error().Message();
  }
  EXPECT_FALSE(testing::ParseScript("[{\"stall_after\": \"soon\"}]").has_value());
  // An unreadable script must come back as an error and not as an empty list of steps.
  EXPECT_FALSE(testing::LoadScript("/nonexistent/script.json").has_value());
}

}  // namespace
}  // namespace kestro
