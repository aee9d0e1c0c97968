// A scripted stand-in for a language-model endpoint, for kestro's tests.
//
// ModelServer listens on 127.0.0.1 and answers POSTs in the three wire
// formats kestro speaks: Gemini (a path containing ":streamGenerateContent"),
// OpenAI chat completions (a path ending in "/chat/completions") and
// Anthropic Messages (a path ending in "/messages"). Any prefix before those
// endings works, so custom base URLs need nothing special. Each request
// takes the next Step of the script and is recorded for the test to inspect;
// a request that finds the script empty gets HTTP 500 with the body
// "no scripted answer left". Other methods are recorded and answered 405
// without taking a step. Every connection serves one request.
//
// One step describes an answer in neutral terms; the server writes it in the
// format of the request path (or the step's own `format`). The same step
// therefore works for any provider setting.
//
// Script files (JSON), read by ParseScript / LoadScript and the fake-model
// program: either a list of steps or an object {"steps": [...]}. A step is
// an object with any of these members (unknown members are errors):
//
//   "format"       "gemini" | "openai" | "anthropic"; default: from the path
//   "text"         answer text, streamed in several deltas
//   "reasoning"    reasoning text, streamed before the answer
//   "signature"    signature of the reasoning (Anthropic signature_delta,
//                  Gemini thoughtSignature; OpenAI has none)
//   "tool_calls"   [{"name": "view_file", "id": "call_1",
//                    "arguments": {"path": "a.txt"}}, ...]
//                  "id" may be left out (the stream then carries none);
//                  "arguments" is any JSON value, or a string holding the
//                  raw argument text as sent (which may be invalid JSON)
//   "usage"        {"prompt": 10, "completion": 5, "cached": 2,
//                   "reasoning": 3}: the numbers kestro should end up with
//                  (prompt includes cached; completion excludes reasoning);
//                  without it the stream carries no usage
//   "finish"       "stop" | "length" | "tool_calls" | "filtered", sent as
//                  openai stop / length / tool_calls / content_filter,
//                  anthropic end_turn / max_tokens / tool_use / refusal,
//                  gemini STOP / MAX_TOKENS / STOP / SAFETY; any other text
//                  is sent as is. Default: "tool_calls" when there are
//                  calls, else "stop"
//   "pieces"       how many deltas each text and argument string is split
//                  into (default 3)
//   "http_error"   {"status": 429, "message": "...", "type": "...",
//                   "body": "..."}: answer with this status instead of a
//                  stream; the body is "body" as given, else the format's
//                  error JSON holding "message" and "type" (a type derived
//                  from the status when empty)
//   "stream_error" {"status": 529, "message": "...", "type": "...",
//                   "body": "..."}: after the content, send the format's
//                  in-stream error event (its data is "body" when given) and
//                  end the stream there
//   "headers"      {"Retry-After": "7"}: extra response headers
//   "delay_ms"     pause before every event after the first
//   "stall_after"  after this many events (0: right after the headers) send
//                  nothing more until the server stops, or until
//                  "stall_ms" has passed, after which the stream goes on
//   "stall_ms"     length of the stall; 0 or absent: until the server stops
//   "cut_after"    after this many events send half of the next one (none
//                  past the last) and drop the connection: no end marker,
//                  no final chunk
//   "replay"       path of a recorded event-stream body, sent byte for byte
//                  (split into events at blank lines, so delays, stalls and
//                  cuts still apply); a relative path is taken from the
//                  script file's folder
//   "times"        the step is used this many times (default 1)
//
// What each format streams, in order:
//   openai     a role chunk; "reasoning_content" deltas; "content" deltas;
//              per call a chunk with index, id, type and name, then
//              "arguments" deltas; a chunk with "finish_reason"; a usage
//              chunk with empty "choices"; "data: [DONE]".
//   anthropic  message_start (usage: input, cache read); ping; a thinking
//              block with thinking_delta and signature_delta events; a text
//              block; per call a tool_use block with input_json_delta
//              events; message_delta (stop_reason, output tokens);
//              message_stop. Events are named and end in "\n\n".
//   gemini     one chunk per reasoning piece ("thought": true), per text
//              piece and per call (whole "args", as a string when the
//              text is not JSON; a signature goes on the first call, else
//              on a final empty text part); the last chunk
//              carries finishReason and usageMetadata. Events end in
//              "\r\n\r\n"; there is no end marker.
//
// Thread contract: Push, Remaining, Requests and WaitForRequests may be
// called from any thread while the server runs; requests are served on the
// server's own worker threads. Stop (and the destructor) wakes every stalled
// or delayed answer, drops its connection and joins all threads.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class DataSink;
}  // namespace httplib

namespace kestro::testing {

struct ScriptedToolCall {
  std::string name;
  std::string id;         // empty: the stream carries no id
  std::string arguments;  // the argument JSON text as streamed
};

// Token counts as kestro should read them back: prompt includes cached,
// completion excludes reasoning.
struct ScriptedUsage {
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t cached = 0;
  int64_t reasoning = 0;
};

struct ScriptedError {
  int status = 500;
  std::string message;  // default "scripted error"
  std::string type;     // the format's error type or status; derived when empty
  std::string body;     // the whole HTTP body or event data as given, when set
};

// One scripted answer. Plain fields; the shorthands below cover the common
// cases.
struct Step {
  std::string format;  // "" = from the request path

  std::string reasoning;
  std::string signature;
  std::string text;
  std::vector<ScriptedToolCall> tool_calls;
  std::optional<ScriptedUsage> usage;
  std::string finish;  // neutral or the format's own; "" = derived
  int pieces = 3;

  std::optional<ScriptedError> http_error;
  std::optional<ScriptedError> stream_error;
  std::vector<std::pair<std::string, std::string>> headers;

  std::chrono::milliseconds delay{0};
  std::optional<int> stall_after;
  std::chrono::milliseconds stall_for{0};  // 0 = until the server stops
  std::optional<int> cut_after;
  std::string replay;

  static Step Text(std::string text);
  static Step ToolCall(std::string name, std::string arguments, std::string id = "");
  static Step HttpError(int status, std::string message = "");
  static Step StreamError(int status, std::string message = "");
  // A short text answer that stalls after that many events.
  static Step Stall(int after_events = 0, std::chrono::milliseconds stall_for = {});
  static Step Replay(std::string path);
};

// The steps of a JSON script; relative replay paths are resolved against
// base_dir (when not empty).
[[nodiscard]] Result<std::vector<Step>> ParseScript(std::string_view json_text, const std::string& base_dir = "");
// Reads and parses a script file.
[[nodiscard]] Result<std::vector<Step>> LoadScript(const std::string& path);

// "gemini", "openai", "anthropic", or "" when the path shows none.
std::string FormatForPath(std::string_view path);

// The events a step streams in a format, each a complete server-sent event
// ending in its blank line. `model` is written where the format names one.
[[nodiscard]] Result<std::vector<std::string>> RenderEvents(const Step& step, std::string_view format,
                                                          std::string_view model = "fake-model");

// The body of an HTTP error answer in a format.
std::string ErrorBody(const ScriptedError& error, std::string_view format);

// Splits a recorded event-stream body after every blank line; the pieces
// joined give the body back unchanged.
std::vector<std::string> SplitEvents(std::string_view body);

struct RecordedRequest {
  std::string method;
  std::string target;  // the path with its query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string format;  // the format the answer was written in; "" when none

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  [[nodiscard]] Result<json::Value> Json() const { return json::Parse(body); }
  // One compact JSON object: method, target, headers, body, format.
  std::string ToJSONLine() const;
};

// The path of the fake-model program built beside the tests.
std::string FakeModelBinary();

class ModelServer {
 public:
  struct Options {
    int port = 0;  // 0 = a free port
    // Called for every request before it is answered, on the server's
    // threads (possibly several at once).
    std::function<void(const RecordedRequest&)> on_request;
  };

  ModelServer();
  explicit ModelServer(Options options);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own until Stop.
  [[nodiscard]] Status Start();
  // Wakes stalled answers, shuts the server down and joins its threads.
  // Safe to call more than once.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "") const;

  void Push(Step step);
  void Push(std::vector<Step> steps);
  size_t Remaining() const;

  std::vector<RecordedRequest> Requests() const;
  // Blocks until at least n requests have arrived (true) or the time is up.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // The CPU time the server's own threads have used so far: the one that
  // accepts connections and every worker that has served a request (reading
  // it, recording it and writing the answer). A benchmark that shares its
  // process with the server takes this off the process's CPU time. After
  // Stop, the figure as it stood when Stop began.
  std::chrono::nanoseconds CPUTime() const;

 private:
  struct Plan;
  void handle(const httplib::Request& req, httplib::Response& res);
  void noteWorker();  // records the calling thread among the workers
  bool stream(const Plan& plan, httplib::DataSink& sink);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  Context stop_ctx_;
  CancelFunc stop_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::deque<Step> steps_;                 // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  // The accepting thread and the workers seen so far; they all live until
  // Stop, so their CPU clocks stay readable until then.
  std::vector<pthread_t> workers_;            // guarded by mu_
  std::optional<std::chrono::nanoseconds> cpu_at_stop_;  // guarded by mu_
};

}  // namespace kestro::testing
