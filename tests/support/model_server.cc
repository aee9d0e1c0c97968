/*
 * Serves scripted LLM answers over HTTP on 127.0.0.1. Scripts are parsed from JSON into steps, or
 * steps are built with the shorthands, and Push queues them. Each POST takes the step at the
 * front, is recorded, and is answered with an error body, a replayed file or events rendered in
 * the wire format of the step or the path. Those events become a plan that a streaming callback
 * sends one by one, with scripted delays, stalls and cuts. The queue, the records and the list of
 * threads are shared between the HTTP workers and the test, so mu_ guards them. Start must succeed
 * before URL is of use, and Stop ends pending waits before it joins the listener.
 */
#include "support/model_server.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"

#ifndef KESTRO_FAKE_MODEL
#define KESTRO_FAKE_MODEL "fake-model"
#endif

namespace kestro::testing {

namespace {

constexpr char kNoAnswer[] = "no scripted answer left";
constexpr char kDefaultErrorMessage[] = "scripted error";
// A fixed time keeps the rendered chunks identical from run to run.
constexpr int64_t kCreated = 1700000000;

using PartWriter = std::function<void(json::Writer&)>;

// Splits s into at most `pieces` parts of about equal size, never inside a
// UTF-8 sequence.
std::vector<std::string> SplitPieces(std::string_view s, int pieces) {
  // The part size is rounded up, so 7 bytes in 3 pieces give size 3 and parts of 3, 3 and 1 bytes,
  // while 4 bytes in 3 pieces give just two parts of 2. A cut that would land on a UTF-8
  // continuation byte moves forward, which makes that part longer. Empty input gives no parts, so
  // callers emit no delta for it.
  std::vector<std::string> out;
  if (s.empty()) return out;
  // A count below 1 is taken as 1, which also keeps the division below valid.
  const size_t n = static_cast<size_t>(std::max(pieces, 1));
  const size_t size = (s.size() + n - 1) / n;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = std::min(s.size(), pos + size);
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    out.emplace_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The second line ending after the data makes the blank line that closes an event. The data gets a
// single data field, so it must not contain line breaks.
std::string SseEvent(std::string_view name, std::string_view data, std::string_view eol = "\n") {
  std::string out;
  if (!name.empty()) out.append("event: ").append(name).append(eol);
  out.append("data: ").append(data).append(eol).append(eol);
  return out;
}

struct FinishNames {
  std::string_view neutral, openai, anthropic, gemini;
};

// One row per neutral finish name, with the word each wire format uses for it.
constexpr FinishNames kFinishNames[] = {
    {"stop", "stop", "end_turn", "STOP"},
    {"length", "length", "max_tokens", "MAX_TOKENS"},
    {"tool_calls", "tool_calls", "tool_use", "STOP"},  // Gemini has no reason of its own for calls
    {"filtered", "content_filter", "refusal", "SAFETY"},
};

// A step without a finish gets "tool_calls" if it has calls and "stop" if not. The neutral name is
// then looked up: "length" becomes "max_tokens" for Anthropic. A name that is not in the table
// passes through unchanged, so a script can send a provider's own word directly.
std::string FinishFor(const Step& step, std::string_view format) {
  std::string neutral = step.finish;
  if (neutral.empty()) neutral = step.tool_calls.empty() ? "stop" : "tool_calls";
  for (const auto& names : kFinishNames) {
    if (names.neutral != neutral) continue;
    if (format == "openai") return std::string(names.openai);
    if (format == "anthropic") return std::string(names.anthropic);
    return std::string(names.gemini);
  }
  return neutral;
}

// A scripted type wins over the one derived from the status. Exact codes are tested before the 4xx
// range, so under "anthropic" 429 gives rate_limit_error while 418 falls through to
// invalid_request_error. A format other than anthropic and gemini gets the OpenAI names.
std::string ErrorType(const ScriptedError& e, std::string_view format) {
  if (!e.type.empty()) return e.type;
  const int s = e.status;
  if (format == "anthropic") {
    if (s == 529) return "overloaded_error";
    if (s == 429) return "rate_limit_error";
    if (s == 401) return "authentication_error";
    if (s == 403) return "permission_error";
    if (s == 404) return "not_found_error";
    if (s == 413) return "request_too_large";
    if (s >= 400 && s < 500) return "invalid_request_error";
    return "api_error";
  }
  if (format == "gemini") {
    if (s == 429) return "RESOURCE_EXHAUSTED";
    if (s == 401) return "UNAUTHENTICATED";
    if (s == 403) return "PERMISSION_DENIED";
    if (s == 404) return "NOT_FOUND";
    if (s == 503) return "UNAVAILABLE";
    if (s == 504) return "DEADLINE_EXCEEDED";
    if (s >= 400 && s < 500) return "INVALID_ARGUMENT";
    return "INTERNAL";
  }
  if (s == 429) return "rate_limit_exceeded";
  if (s == 401 || s == 403) return "authentication_error";
  if (s >= 400 && s < 500) return "invalid_request_error";
  return "server_error";
}

std::string ErrorMessage(const ScriptedError& e) {
  return e.message.empty() ? kDefaultErrorMessage : e.message;
}

// Writes tool arguments as a JSON value: valid JSON as it is, anything else
// as a string so the chunk stays decodable.
void WriteArgs(json::Writer& w, std::string_view args) {
  // Trimming serves the empty and validity checks; the string fallback keeps the original spacing.
  // Blank arguments become {}, and a broken text such as {"a": is sent as a JSON string.
  std::string_view trimmed = TrimSpace(args);
  if (trimmed.empty()) {
    w.BeginObject().EndObject();
  } else if (json::Valid(trimmed)) {
    w.Raw(trimmed);
  } else {
    w.String(args);
  }
}

// ---- OpenAI chat completions ----

std::string OpenAIChunk(std::string_view model, const PartWriter& delta, std::string_view finish) {
  std::string data;
  json::Writer w(data);
  w.BeginObject()
      .Field("id", "chatcmpl-fake")
      .Field("object", "chat.completion.chunk")
      .Field("created", kCreated)
      .Field("model", model);
  // The delta object is left open here so that the callback can add its members, and is closed
  // right after. The callback must leave the writer at the same nesting depth it was given.
  w.Key("choices").BeginArray().BeginObject().Field("index", 0).Key("delta").BeginObject();
  delta(w);
  w.EndObject().Key("logprobs").Null().Key("finish_reason");
  // An empty finish means the answer goes on, which the wire shows as a null finish_reason.
  if (finish.empty()) {
    w.Null();
  } else {
    w.String(finish);
  }
  w.EndObject().EndArray().EndObject();
  return SseEvent("", data);
}

std::string OpenAIUsageChunk(std::string_view model, const ScriptedUsage& u) {
  std::string data;
  json::Writer w(data);
  w.BeginObject()
      .Field("id", "chatcmpl-fake")
      .Field("object", "chat.completion.chunk")
      .Field("created", kCreated)
      .Field("model", model);
  w.Key("choices").BeginArray().EndArray();
  w.Key("usage").BeginObject();
  // Reasoning counts as part of the completion here, and cached tokens are already part of the
  // prompt. With prompt 10, completion 5, reasoning 3 and cached 4, completion_tokens is 8 and
  // total_tokens is 18.
  w.Field("prompt_tokens", u.prompt).Field("completion_tokens", u.completion + u.reasoning);
  w.Field("total_tokens", u.prompt + u.completion + u.reasoning);
  w.Key("prompt_tokens_details").BeginObject().Field("cached_tokens", u.cached).EndObject();
  w.Key("completion_tokens_details").BeginObject().Field("reasoning_tokens", u.reasoning).EndObject();
  w.EndObject().EndObject();
  return SseEvent("", data);
}

// The order is role, reasoning, text, tool calls, finish, usage, [DONE]. Each chunk is one event,
// and stall_after and cut_after count these events, so adding or removing a chunk shifts where
// existing scripts stall or cut.
std::vector<std::string> RenderOpenAI(const Step& step, std::string_view model) {
  std::vector<std::string> events;
  events.push_back(OpenAIChunk(model, [](json::Writer& w) { w.Field("role", "assistant").Field("content", ""); }, ""));
  for (const auto& piece : SplitPieces(step.reasoning, step.pieces)) {
    events.push_back(OpenAIChunk(model, [&](json::Writer& w) { w.Field("reasoning_content", piece); }, ""));
  }
  for (const auto& piece : SplitPieces(step.text, step.pieces)) {
    events.push_back(OpenAIChunk(model, [&](json::Writer& w) { w.Field("content", piece); }, ""));
  }
  for (size_t i = 0; i < step.tool_calls.size(); ++i) {
    const ScriptedToolCall& call = step.tool_calls[i];
    const int64_t index = static_cast<int64_t>(i);
    // The first chunk of a call carries its id and name with empty arguments. The chunks after it
    // hold argument text alone, so the index is what ties them to their call.
    events.push_back(OpenAIChunk(
        model,
        [&](json::Writer& w) {
          w.Key("tool_calls").BeginArray().BeginObject().Field("index", index);
          w.FieldOmitEmpty("id", call.id).Field("type", "function");
          w.Key("function").BeginObject().Field("name", call.name).Field("arguments", "").EndObject();
          w.EndObject().EndArray();
        },
        ""));
    for (const auto& piece : SplitPieces(call.arguments, step.pieces)) {
      events.push_back(OpenAIChunk(
          model,
          [&](json::Writer& w) {
            w.Key("tool_calls").BeginArray().BeginObject().Field("index", index);
            w.Key("function").BeginObject().Field("arguments", piece).EndObject();
            w.EndObject().EndArray();
          },
          ""));
    }
  }
  // A stream error takes the place of the ending: no finish reason, usage or [DONE] follows it. A
  // scripted body replaces the built JSON as a whole.
  if (step.stream_error) {
    const ScriptedError& e = *step.stream_error;
    std::string data;
    json::Writer w(data);
    w.BeginObject().Key("error").BeginObject();
    w.Field("code", e.status).Field("message", ErrorMessage(e)).Field("type", ErrorType(e, "openai"));
    w.EndObject().EndObject();
    events.push_back(SseEvent("", e.body.empty() ? data : e.body));
    return events;
  }
  events.push_back(OpenAIChunk(model, [](json::Writer&) {}, FinishFor(step, "openai")));
  if (step.usage) events.push_back(OpenAIUsageChunk(model, *step.usage));
  events.push_back(SseEvent("", "[DONE]"));
  return events;
}

// ---- Anthropic Messages ----

std::string AnthropicEvent(std::string_view type, const PartWriter& members) {
  // The type goes out twice, as a member of the JSON and as the SSE event name.
  std::string data;
  json::Writer w(data);
  w.BeginObject().Field("type", type);
  members(w);
  w.EndObject();
  return SseEvent(type, data);
}

// Emits one content block as a start event, its deltas and a stop event, all with the same index.
// The writers run during this call, so whatever they capture by reference must live until it
// returns.
void AnthropicBlock(std::vector<std::string>& events, int64_t index, const PartWriter& start,
                    const std::vector<PartWriter>& deltas) {
  events.push_back(AnthropicEvent("content_block_start", [&](json::Writer& w) {
    w.Field("index", index).Key("content_block").BeginObject();
    start(w);
    w.EndObject();
  }));
  for (const auto& delta : deltas) {
    events.push_back(AnthropicEvent("content_block_delta", [&](json::Writer& w) {
      w.Field("index", index).Key("delta").BeginObject();
      delta(w);
      w.EndObject();
    }));
  }
  events.push_back(AnthropicEvent("content_block_stop", [&](json::Writer& w) { w.Field("index", index); }));
}

std::vector<std::string> RenderAnthropic(const Step& step, std::string_view model) {
  std::vector<std::string> events;
  const std::optional<ScriptedUsage>& usage = step.usage;
  events.push_back(AnthropicEvent("message_start", [&](json::Writer& w) {
    w.Key("message").BeginObject();
    w.Field("id", "msg_fake").Field("type", "message").Field("role", "assistant").Field("model", model);
    w.Key("content").BeginArray().EndArray();
    w.Key("stop_reason").Null().Key("stop_sequence").Null();
    if (usage) {
      w.Key("usage").BeginObject();
      // Anthropic counts cached tokens apart from the input: prompt 100 with cached 30 gives
      // input_tokens 70 and cache_read_input_tokens 30. The output count of 1 is a starting
      // figure, and message_delta brings the scripted one.
      w.Field("input_tokens", usage->prompt - usage->cached).Field("cache_creation_input_tokens", int64_t{0});
      w.Field("cache_read_input_tokens", usage->cached).Field("output_tokens", int64_t{1});
      w.EndObject();
    }
    w.EndObject();
  }));
  events.push_back(SseEvent("ping", R"({"type": "ping"})"));

  // The index counts the blocks actually sent. A step with text alone uses 0, while reasoning,
  // text and one call use 0, 1 and 2.
  int64_t index = 0;
  // A signature without reasoning still opens a thinking block, whose one delta is then the
  // signature.
  if (!step.reasoning.empty() || !step.signature.empty()) {
    std::vector<PartWriter> deltas;
    for (const auto& piece : SplitPieces(step.reasoning, step.pieces)) {
      // The piece is captured by copy because the writer runs later, in AnthropicBlock, when the
      // list this loop walks no longer exists.
      deltas.push_back([piece](json::Writer& w) { w.Field("type", "thinking_delta").Field("thinking", piece); });
    }
    if (!step.signature.empty()) {
      deltas.push_back([&](json::Writer& w) { w.Field("type", "signature_delta").Field("signature", step.signature); });
    }
    AnthropicBlock(
        events, index++,
        [](json::Writer& w) { w.Field("type", "thinking").Field("thinking", "").Field("signature", ""); }, deltas);
  }
  if (!step.text.empty()) {
    std::vector<PartWriter> deltas;
    for (const auto& piece : SplitPieces(step.text, step.pieces)) {
      deltas.push_back([piece](json::Writer& w) { w.Field("type", "text_delta").Field("text", piece); });
    }
    AnthropicBlock(events, index++, [](json::Writer& w) { w.Field("type", "text").Field("text", ""); }, deltas);
  }
  for (const auto& call : step.tool_calls) {
    // Real streams open the input with an empty piece before the first text.
    std::vector<PartWriter> deltas = {
        [](json::Writer& w) { w.Field("type", "input_json_delta").Field("partial_json", ""); }};
    for (const auto& piece : SplitPieces(call.arguments, step.pieces)) {
      deltas.push_back([piece](json::Writer& w) { w.Field("type", "input_json_delta").Field("partial_json", piece); });
    }
    AnthropicBlock(
        events, index++,
        [&](json::Writer& w) {
          // The input starts as an empty object; the arguments follow as JSON text in the deltas
          // and need not be valid JSON.
          w.Field("type", "tool_use").FieldOmitEmpty("id", call.id).Field("name", call.name);
          w.Key("input").BeginObject().EndObject();
        },
        deltas);
  }

  // The blocks before the error are complete, each with its stop event, but message_delta and
  // message_stop are left out.
  if (step.stream_error) {
    const ScriptedError& e = *step.stream_error;
    if (!e.body.empty()) {
      events.push_back(SseEvent("error", e.body));
      return events;
    }
    events.push_back(AnthropicEvent("error", [&](json::Writer& w) {
      w.Key("error").BeginObject().Field("type", ErrorType(e, "anthropic")).Field("message", ErrorMessage(e)).EndObject();
    }));
    return events;
  }
  events.push_back(AnthropicEvent("message_delta", [&](json::Writer& w) {
    w.Key("delta").BeginObject().Field("stop_reason", FinishFor(step, "anthropic")).Key("stop_sequence").Null().EndObject();
    // Anthropic's output count includes the reasoning tokens, so completion 5 and reasoning 3 are
    // sent as 8.
    if (usage) w.Key("usage").BeginObject().Field("output_tokens", usage->completion + usage->reasoning).EndObject();
  }));
  events.push_back(AnthropicEvent("message_stop", [](json::Writer&) {}));
  return events;
}

// ---- Gemini streamGenerateContent ----

constexpr std::string_view kGeminiEol = "\r\n";

// Builds one complete response object around a single part. The finish reason and the usage are
// left out when not given, which is how RenderGemini keeps them off all chunks but the last.
std::string GeminiChunk(std::string_view model, const PartWriter& part, std::string_view finish,
                        const std::optional<ScriptedUsage>& usage) {
  std::string data;
  json::Writer w(data);
  w.BeginObject().Key("candidates").BeginArray().BeginObject();
  w.Key("content").BeginObject().Key("parts").BeginArray().BeginObject();
  part(w);
  w.EndObject().EndArray().Field("role", "model").EndObject();
  if (!finish.empty()) w.Field("finishReason", finish);
  w.Field("index", 0).EndObject().EndArray();
  if (usage) {
    w.Key("usageMetadata").BeginObject();
    // Unlike the OpenAI and Anthropic counts, candidatesTokenCount leaves reasoning out.
    // Completion 5 and reasoning 3 are sent as 5 and 3, and with a prompt of 10 the total is 18.
    w.Field("promptTokenCount", usage->prompt).Field("candidatesTokenCount", usage->completion);
    w.Field("totalTokenCount", usage->prompt + usage->completion + usage->reasoning);
    w.FieldOmitEmpty("cachedContentTokenCount", usage->cached).FieldOmitEmpty("thoughtsTokenCount", usage->reasoning);
    w.EndObject();
  }
  w.Field("modelVersion", model).Field("responseId", "fake-response").EndObject();
  return SseEvent("", data, kGeminiEol);
}

std::vector<std::string> RenderGemini(const Step& step, std::string_view model) {
  // The parts are gathered before any chunk is built, because the finish reason and usage belong
  // on the last chunk and which part is last is known only at the end.
  std::vector<PartWriter> parts;
  for (const auto& piece : SplitPieces(step.reasoning, step.pieces)) {
    parts.push_back([piece](json::Writer& w) { w.Field("text", piece).Field("thought", true); });
  }
  for (const auto& piece : SplitPieces(step.text, step.pieces)) {
    parts.push_back([piece](json::Writer& w) { w.Field("text", piece); });
  }
  for (size_t i = 0; i < step.tool_calls.size(); ++i) {
    const ScriptedToolCall& call = step.tool_calls[i];
    // The signature goes with the first call alone. It is a local of this loop body, so the writer
    // holds a copy, while the call belongs to the step and can be held by reference.
    const std::string signature = i == 0 ? step.signature : "";
    parts.push_back([&call, signature](json::Writer& w) {
      w.Key("functionCall").BeginObject().Field("name", call.name).Key("args");
      // The arguments go out whole as a JSON value, so the step's pieces setting does not split
      // Gemini calls.
      WriteArgs(w, call.arguments);
      w.FieldOmitEmpty("id", call.id).EndObject();
      w.FieldOmitEmpty("thoughtSignature", signature);
    });
  }
  // With no call to carry it, the signature travels on an empty text part after the text.
  if (step.tool_calls.empty() && !step.signature.empty()) {
    parts.push_back([&](json::Writer& w) { w.Field("text", "").Field("thoughtSignature", step.signature); });
  }

  std::vector<std::string> events;
  if (step.stream_error) {
    // None of these chunks has a finish reason or usage, since the error event ends the stream in
    // their place.
    for (const auto& part : parts) events.push_back(GeminiChunk(model, part, "", std::nullopt));
    const ScriptedError& e = *step.stream_error;
    std::string data;
    json::Writer w(data);
    w.BeginObject().Key("error").BeginObject();
    w.Field("code", e.status).Field("message", ErrorMessage(e)).Field("status", ErrorType(e, "gemini"));
    w.EndObject().EndObject();
    events.push_back(SseEvent("", e.body.empty() ? data : e.body, kGeminiEol));
    return events;
  }
  // A step with no content still needs one chunk to carry the finish reason and the usage.
  if (parts.empty()) parts.push_back([](json::Writer& w) { w.Field("text", ""); });
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    events.push_back(GeminiChunk(model, parts[i], last ? FinishFor(step, "gemini") : "",
                                 last ? step.usage : std::nullopt));
  }
  return events;
}

// ---- requests ----

bool IsServerAddedHeader(const std::string& name) {
  // cpp-httplib reports the connection's addresses as request headers.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// The model the request names: the path segment for Gemini, the body's
// "model" member for the others.
std::string ModelOf(const httplib::Request& req, std::string_view format) {
  if (format == "gemini") {
    const size_t begin = req.path.find("/models/");
    // The colon is searched from "/models/" on, so an earlier one in the path is not taken. For
    // "/v1beta/models/abc:streamGenerateContent" the 8 characters of "/models/" are skipped and
    // "abc" is returned.
    const size_t end = req.path.find(':', begin == std::string::npos ? 0 : begin);
    if (begin != std::string::npos && end != std::string::npos) {
      return req.path.substr(begin + 8, end - begin - 8);
    }
    return "fake-model";
  }
  // A body that does not parse or has no string "model" is no error here; the answer then names
  // the fallback model.
  auto body = json::Parse(req.body);
  if (body) {
    if (const json::Value* model = body->Find("model"); model != nullptr && model->IsString()) {
      return model->AsString();
    }
  }
  return "fake-model";
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // Binary mode keeps line endings as they are in the file, so a replay sends the recorded bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("cannot open {}", path);
  std::ostringstream out;
  out << in.rdbuf();
  // The input stream is what gets checked. An empty file sets the fail bit on the output stream
  // instead, and so comes back as an empty string.
  if (in.bad()) return Failf("cannot read {}", path);
  return out.str();
}

// ---- script parsing ----

void ParseError(json::StrictObject& o, std::string_view key, std::optional<ScriptedError>& out,
                std::vector<std::string>& problems) {
  // The output is set just when an object is found. Its presence is what makes the step an error,
  // whatever fields it fills in.
  const json::Value* v = o.TakeObject(key);
  if (v == nullptr) return;
  ScriptedError e;
  json::StrictObject eo(*v, o.PathOf(key), problems);
  eo.Get("status", e.status);
  eo.Get("message", e.message);
  eo.Get("type", e.type);
  eo.Get("body", e.body);
  eo.Finish();
  out = e;
}

void ParseToolCalls(json::StrictObject& o, std::vector<ScriptedToolCall>& out, std::vector<std::string>& problems) {
  const json::Value* calls = o.Take("tool_calls");
  if (calls == nullptr) return;
  if (!calls->IsArray()) problems.push_back(o.PathOf("tool_calls") + ": expected a list");
  for (size_t j = 0; j < calls->Items().size(); ++j) {
    ScriptedToolCall call;
    json::StrictObject c(calls->Items()[j], fmt::format("{}[{}]", o.PathOf("tool_calls"), j), problems);
    c.Get("name", call.name);
    c.Get("id", call.id);
    if (const json::Value* args = c.Take("arguments"); args != nullptr) {
      // A string is kept word for word, so a script can send arguments that are not valid JSON.
      // Any other value is turned into its compact JSON text.
      call.arguments = args->IsString() ? args->AsString() : json::Compact(*args);
    }
    c.Finish();
    if (call.name.empty()) problems.push_back(c.PathOf("name") + ": required");
    out.push_back(std::move(call));
  }
}

void ParseUsage(json::StrictObject& o, std::optional<ScriptedUsage>& out, std::vector<std::string>& problems) {
  const json::Value* u = o.TakeObject("usage");
  if (u == nullptr) return;
  ScriptedUsage usage;
  json::StrictObject uo(*u, o.PathOf("usage"), problems);
  uo.Get("prompt", usage.prompt);
  uo.Get("completion", usage.completion);
  uo.Get("cached", usage.cached);
  uo.Get("reasoning", usage.reasoning);
  uo.Finish();
  out = usage;
}

void ParseHeaders(json::StrictObject& o, std::vector<std::pair<std::string, std::string>>& out,
                  std::vector<std::string>& problems) {
  const json::Value* h = o.TakeObject("headers");
  if (h == nullptr) return;
  for (const auto& member : h->Members()) {
    if (member.value.IsString()) {
      out.emplace_back(member.key, member.value.AsString());
    } else {
      problems.push_back(o.PathOf("headers") + "." + member.key + ": expected a string");
    }
  }
}

// Tells a missing key from 0, which matters for stall_after and cut_after: 0 acts before the first
// event, a missing value not at all.
std::optional<int> OptionalInt(json::StrictObject& o, std::string_view key) {
  if (!o.Has(key)) return std::nullopt;
  int n = 0;
  o.Get(key, n);
  return n;
}

std::chrono::milliseconds Millis(json::StrictObject& o, std::string_view key) {
  int64_t ms = 0;
  o.Get(key, ms);
  return std::chrono::milliseconds(ms);
}

// Mistakes are added to the problems list rather than returned, so one run can report those of
// several steps. The repeat count goes back through times, which the caller sets to 1 beforehand.
Step ParseStep(const json::Value& v, const std::string& path, const std::string& base_dir,
               std::vector<std::string>& problems, int& times) {
  Step s;
  json::StrictObject o(v, path, problems);
  o.Get("format", s.format);
  if (!s.format.empty() && s.format != "gemini" && s.format != "openai" && s.format != "anthropic") {
    problems.push_back(o.PathOf("format") + ": must be gemini, openai or anthropic");
  }
  o.Get("text", s.text);
  o.Get("reasoning", s.reasoning);
  o.Get("signature", s.signature);
  o.Get("finish", s.finish);
  o.Get("pieces", s.pieces);
  ParseToolCalls(o, s.tool_calls, problems);
  ParseUsage(o, s.usage, problems);
  ParseError(o, "http_error", s.http_error, problems);
  ParseError(o, "stream_error", s.stream_error, problems);
  ParseHeaders(o, s.headers, problems);
  s.delay = Millis(o, "delay_ms");
  s.stall_after = OptionalInt(o, "stall_after");
  s.stall_for = Millis(o, "stall_ms");
  s.cut_after = OptionalInt(o, "cut_after");
  o.Get("replay", s.replay);
  // A relative replay path is joined to the base folder: "a.sse" with base "scripts" becomes
  // "scripts/a.sse". With an empty base it stays relative to the working directory.
  if (!s.replay.empty() && !base_dir.empty() && std::filesystem::path(s.replay).is_relative()) {
    s.replay = (std::filesystem::path(base_dir) / s.replay).string();
  }
  o.Get("times", times);
  // Zero is accepted and drops the step from the script.
  if (times < 0) problems.push_back(o.PathOf("times") + ": must not be negative");
  o.Finish();
  return s;
}

}  // namespace

// ---- Step shorthands ----

Step Step::Text(std::string text) {
  Step s;
  s.text = std::move(text);
  return s;
}

Step Step::ToolCall(std::string name, std::string arguments, std::string id) {
  Step s;
  // The braces follow the field order name, id, arguments, which differs from this function's
  // parameter order.
  s.tool_calls.push_back({std::move(name), std::move(id), std::move(arguments)});
  return s;
}

Step Step::HttpError(int status, std::string message) {
  Step s;
  // Type and body stay empty, so the type is derived from the status and the body is built for the
  // request's format.
  s.http_error = ScriptedError{status, std::move(message), "", ""};
  return s;
}

Step Step::StreamError(int status, std::string message) {
  Step s;
  // With no text or calls, the error comes right after the opening events: after the role chunk
  // for OpenAI, after message_start and ping for Anthropic, and as the first event for Gemini.
  s.stream_error = ScriptedError{status, std::move(message), "", ""};
  return s;
}

// The text gives the stream some events to stall between. A stall_for of zero holds the answer
// until the server stops.
Step Step::Stall(int after_events, std::chrono::milliseconds stall_for) {
  Step s;
  s.text = "stalled answer";
  s.stall_after = after_events;
  s.stall_for = stall_for;
  return s;
}

Step Step::Replay(std::string path) {
  Step s;
  s.replay = std::move(path);
  return s;
}

// ---- free functions ----

Result<std::vector<Step>> ParseScript(std::string_view json_text, const std::string& base_dir) {
  auto doc = json::Parse(json_text);
  if (!doc) return Fail(Wrap(doc.error(), "parse script"));
  std::vector<std::string> problems;
  // The list points into doc, which has to stay alive until the steps are built. The script may be
  // a bare list or an object with a "steps" member.
  const json::Value* list = &*doc;
  if (doc->IsObject()) {
    json::StrictObject top(*doc, "", problems);
    list = top.Take("steps");
    top.Finish();
    if (!problems.empty()) return Failf("script: {}", problems.front());
    if (list == nullptr) return Failf("script: no \"steps\" list");
  }
  if (!list->IsArray()) return Failf("script: the steps must be a list");
  std::vector<Step> steps;
  for (size_t i = 0; i < list->Items().size(); ++i) {
    int times = 1;
    Step step = ParseStep(list->Items()[i], fmt::format("steps[{}]", i), base_dir, problems, times);
    // Repeats become separate queue entries: times 3 adds three equal steps, and each answers one
    // request.
    for (int k = 0; k < times; ++k) steps.push_back(step);
  }
  if (!problems.empty()) {
    std::string all;
    for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
    return Failf("script: {}", all);
  }
  return steps;
}

Result<std::vector<Step>> LoadScript(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(Wrapf(text.error(), "read script"));
  // The script's own folder is the base, so replay files can sit next to the script whatever the
  // working directory is.
  auto steps = ParseScript(*text, std::filesystem::path(path).parent_path().string());
  if (!steps) return Fail(Wrapf(steps.error(), "{}", path));
  return steps;
}

// Gemini is told by the method name in the path, the others by how the path ends.
// "/v1/messages/count_tokens" therefore matches none and gives an empty string, which handle turns
// into a 400 when it has events to render.
std::string FormatForPath(std::string_view path) {
  if (path.find(":streamGenerateContent") != std::string_view::npos) return "gemini";
  if (path.ends_with("/chat/completions")) return "openai";
  if (path.ends_with("/messages")) return "anthropic";
  return "";
}

Result<std::vector<std::string>> RenderEvents(const Step& step, std::string_view format, std::string_view model) {
  if (format == "openai") return RenderOpenAI(step, model);
  if (format == "anthropic") return RenderAnthropic(step, model);
  if (format == "gemini") return RenderGemini(step, model);
  // Reached by steps built in code with an unknown format; ParseStep reports such names when a
  // script is loaded.
  return Failf("unknown wire format {}", Quote(format));
}

std::string ErrorBody(const ScriptedError& error, std::string_view format) {
  if (!error.body.empty()) return error.body;
  std::string out;
  json::Writer w(out);
  const std::string message = ErrorMessage(error);
  const std::string type = ErrorType(error, format);
  if (format == "anthropic") {
    w.BeginObject().Field("type", "error").Key("error").BeginObject();
    w.Field("type", type).Field("message", message).EndObject().EndObject();
  } else if (format == "gemini") {
    w.BeginObject().Key("error").BeginObject();
    w.Field("code", error.status).Field("message", message).Field("status", type).EndObject().EndObject();
  } else if (format == "openai") {
    w.BeginObject().Key("error").BeginObject();
    w.Field("message", message).Field("type", type).Key("param").Null().Key("code").Null().EndObject().EndObject();
  } else {
    // With no known format the bare message is the body, so an HTTP error can be scripted for any
    // path.
    out = message;
  }
  return out;
}

// Cuts a recorded stream after its blank lines and keeps every byte, so the parts joined together
// give the body again. "data: a\n\ndata: b\n\n" becomes two events of 9 bytes each.
std::vector<std::string> SplitEvents(std::string_view body) {
  std::vector<std::string> events;
  size_t start = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    size_t next = eol == std::string_view::npos ? body.size() : eol + 1;
    std::string_view line = body.substr(pos, next - pos);
    const bool blank = line == "\n" || line == "\r\n";
    pos = next;
    if (blank && pos > start) {
      // A blank line closes the event before it; blank lines in a row stay
      // with the first event.
      while (pos < body.size() && (body.substr(pos, 1) == "\n" || body.substr(pos, 2) == "\r\n")) {
        // A bare newline is one byte and a CRLF pair two; files with either line ending are split.
        pos += body[pos] == '\n' ? 1 : 2;
      }
      events.emplace_back(body.substr(start, pos - start));
      start = pos;
    }
  }
  // Text after the last blank line becomes a final event, so a recording that breaks off midway is
  // replayed to its end.
  if (start < body.size()) events.emplace_back(body.substr(start));
  return events;
}

// Names are compared without regard to case and the first match wins. A missing header and an
// empty one both give "".
std::string RecordedRequest::Header(std::string_view name) const {
  const std::string lower = ToLowerASCII(name);
  for (const auto& [key, value] : headers) {
    if (ToLowerASCII(key) == lower) return value;
  }
  return "";
}

std::string RecordedRequest::ToJSONLine() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Field("method", method).Field("target", target);
  w.Key("headers").BeginObject();
  for (const auto& [key, value] : headers) w.Field(key, value);
  w.EndObject().Field("body", body).Field("format", format).EndObject();
  return out;
}

std::string FakeModelBinary() { return KESTRO_FAKE_MODEL; }

// ---- ModelServer ----

struct ModelServer::Plan {
  std::vector<std::string> events;
  std::chrono::milliseconds delay{0};
  // The number of events sent before the stall, so 0 stalls ahead of the first one. cut_after
  // counts the same way.
  std::optional<size_t> stall_after;
  std::chrono::milliseconds stall_for{0};
  std::optional<size_t> cut_after;
};

ModelServer::ModelServer() : ModelServer(Options{}) {}

ModelServer::ModelServer(Options options) : options_(std::move(options)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // This context is made once and cancelled by Stop. It is not renewed, so waits on it end at once
  // from then on.
  stop_ctx_ = ctx;
  stop_ = cancel;
}

// Joins the listener while the members still exist, since the handlers and stream callbacks hold
// this.
ModelServer::~ModelServer() { Stop(); }

Status ModelServer::Start() {
  // Stop does not clear server_, and neither does a failed bind, so each object can be started
  // just once.
  if (server_) return Failf("model server already started");
  server_ = std::make_unique<httplib::Server>();
  // Stalled answers hold a worker each; leave room for the rest.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // One request per connection: an idle kept-alive connection would hold up
  // Stop until its keep-alive time ran out.
  server_->set_keep_alive_max_count(1);
  // Sends small writes at once instead of gathering them, so events reach the client with their
  // scripted timing.
  server_->set_tcp_nodelay(true);
  auto answer = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The other methods are registered too, so that handle records them and answers 405 without
  // using up a step.
  server_->Post(".*", answer);
  server_->Get(".*", answer);
  server_->Put(".*", answer);
  server_->Delete(".*", answer);
  server_->Patch(".*", answer);

  if (options_.port == 0) {
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide. URL
    // reads the result.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return Failf("model server: cannot bind 127.0.0.1");
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port)) {
      return Failf("model server: cannot bind 127.0.0.1:{}", options_.port);
    }
    port_ = options_.port;
  }
  // listen_after_bind blocks until the server stops, hence the thread of its own. Start returns
  // once the server reports that it is running.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  {
    std::lock_guard lock(mu_);
    workers_.push_back(thread_.native_handle());  // runs until Stop, like the workers
  }
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Ok();
}

void ModelServer::Stop() {
  // Cancelling comes first: a worker in an endless stall would otherwise not finish, and the join
  // below would wait for it.
  stop_();
  if (server_ && thread_.joinable()) {
    // The threads' CPU clocks can be read only while the threads exist, so the sum is stored
    // before they end. CPUTime takes mu_ itself and is therefore called before the lock.
    const std::chrono::nanoseconds cpu = CPUTime();
    {
      std::lock_guard lock(mu_);
      cpu_at_stop_ = cpu;
    }
    server_->stop();
    thread_.join();
  }
}

// The port is known once Start has succeeded. The path is appended as it is and should begin with
// a slash.
std::string ModelServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ModelServer::Push(Step step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
}

void ModelServer::Push(std::vector<Step> steps) {
  std::lock_guard lock(mu_);
  for (auto& step : steps) steps_.push_back(std::move(step));
}

// A step is gone from this count as soon as a request claims it, before its answer is sent.
size_t ModelServer::Remaining() const {
  std::lock_guard lock(mu_);
  return steps_.size();
}

// Returns a copy made under the lock, so the caller can read it while more requests arrive.
std::vector<RecordedRequest> ModelServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ModelServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so a count already reached returns at once; a
  // timeout gives false. Requests of every method count, and each is recorded before its answer,
  // so true does not mean that the answers have been sent.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Adds up the CPU time of the listener and of the workers that have handled a request. After Stop
// it returns the stored sum, because the thread ids are no longer valid then.
std::chrono::nanoseconds ModelServer::CPUTime() const {
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(mu_);
    if (cpu_at_stop_) return *cpu_at_stop_;
    threads = workers_;
  }
  std::chrono::nanoseconds sum{0};
  for (pthread_t thread : threads) {
    clockid_t clock{};
    timespec ts{};
    // A thread whose clock cannot be read is left out of the sum.
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) continue;
    sum += std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  return sum;
}

// The pool starts its threads itself, so a worker is first seen when it runs handle. The search
// keeps a thread that serves many requests from being counted twice.
void ModelServer::noteWorker() {
  const pthread_t self = pthread_self();
  std::lock_guard lock(mu_);
  for (pthread_t known : workers_) {
    if (pthread_equal(known, self)) return;
  }
  workers_.push_back(self);
}

void ModelServer::handle(const httplib::Request& req, httplib::Response& res) {
  noteWorker();
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target.empty() ? req.path : req.target;
  for (const auto& [key, value] : req.headers) {
    if (!IsServerAddedHeader(key)) rec.headers.emplace_back(key, value);
  }
  rec.body = req.body;

  std::optional<Step> step;
  {
    // Test and pop share one lock, so two POSTs at the same time get different steps. The order is
    // that in which they reach this point.
    std::lock_guard lock(mu_);
    if (req.method == "POST" && !steps_.empty()) {
      step = std::move(steps_.front());
      steps_.pop_front();
    }
  }
  // The step's format wins over the path, which lets a script answer on paths that FormatForPath
  // does not know.
  rec.format = step && !step->format.empty() ? step->format : FormatForPath(req.path);
  // Copied because the record is moved into the list below, while the format is still needed for
  // the answer.
  const std::string format = rec.format;
  // The record is kept, not copied, unless the callback still needs it:
  // bodies run to megabytes.
  std::optional<RecordedRequest> for_callback;
  if (options_.on_request) for_callback = rec;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(rec));
  }
  arrived_.notify_all();
  // Runs without the lock, so the callback may call Push or Requests. This request has already
  // claimed its step, so one pushed here serves a later request. The answer waits until the
  // callback returns, and several workers can be in it at once.
  if (for_callback) options_.on_request(*for_callback);

  if (req.method != "POST") {
    res.status = 405;
    res.set_content("only POST is answered", "text/plain");
    return;
  }
  if (!step) {
    res.status = 500;
    res.set_content(kNoAnswer, "text/plain");
    return;
  }
  // Set ahead of the branches below, so scripted headers go out with errors as well as with
  // streams.
  for (const auto& [name, value] : step->headers) res.set_header(name, value);
  // An HTTP error wins over a replay and over any scripted content.
  if (step->http_error) {
    const std::string body = ErrorBody(*step->http_error, format);
    res.status = step->http_error->status;
    res.set_content(body, json::Valid(body) ? "application/json" : "text/plain");
    return;
  }

  // The callback runs after handle has returned and its locals are gone, so the plan is shared
  // with it.
  auto plan = std::make_shared<Plan>();
  // A replay is sent as recorded and needs no known format, so it works on any path.
  if (!step->replay.empty()) {
    auto bytes = ReadWholeFile(step->replay);
    if (!bytes) {
      res.status = 500;
      res.set_content("replay: " + bytes.error().Message(), "text/plain");
      return;
    }
    plan->events = SplitEvents(*bytes);
  } else {
    if (format.empty()) {
      res.status = 400;
      res.set_content("cannot tell the wire format of " + req.path, "text/plain");
      return;
    }
    auto events = RenderEvents(*step, format, ModelOf(req, format));
    if (!events) {
      res.status = 500;
      res.set_content(events.error().Message(), "text/plain");
      return;
    }
    plan->events = std::move(*events);
  }
  const size_t n = plan->events.size();
  plan->delay = step->delay;
  // A negative value switches the stall off, and the test must come before the conversion to an
  // unsigned type. Larger values are capped: 99 with 5 events becomes 5, a stall after the last
  // event but before the stream ends. The cut below follows the same rule.
  if (step->stall_after && *step->stall_after >= 0) plan->stall_after = std::min<size_t>(*step->stall_after, n);
  plan->stall_for = step->stall_for;
  if (step->cut_after && *step->cut_after >= 0) plan->cut_after = std::min<size_t>(*step->cut_after, n);

  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream", [this, plan](size_t, httplib::DataSink& sink) {
    return stream(*plan, sink);
  });
}

bool ModelServer::stream(const Plan& plan, httplib::DataSink& sink) {
  const size_t n = plan.events.size();
  // At the top of each round, i events have been sent. The loop runs on to n so that a stall or
  // cut can also fall after the last event.
  for (size_t i = 0; i <= n; ++i) {
    // The stall is tested before the cut, so with equal positions the stream first waits and then
    // drops.
    if (plan.stall_after == i) {
      // Without a duration the wait lasts until Stop. If the server stops during either kind of
      // wait, the stream ends unfinished.
      const bool stopped = plan.stall_for.count() > 0 ? stop_ctx_.WaitFor(plan.stall_for) : (stop_ctx_.Wait(), true);
      if (stopped) return false;
    }
    if (plan.cut_after == i) {
      if (i < n) {
        const std::string& event = plan.events[i];
        // Half of the next event goes out, so the client is left with a torn one: 20 of 40 bytes.
        // The minimum of 1 keeps a one-byte event from sending nothing.
        sink.write(event.data(), std::max<size_t>(1, event.size() / 2));
      }
      return false;  // drops the connection without the final chunk
    }
    if (i == n) break;
    // The delay falls between events, not before the first. Stop cuts it short.
    if (i > 0 && plan.delay.count() > 0 && stop_ctx_.WaitFor(plan.delay)) return false;
    if (!sink.write(plan.events[i].data(), plan.events[i].size())) return false;
  }
  // Ends the chunked body properly, so the client sees a complete response; the early returns
  // above skip this.
  sink.done();
  return true;
}

}  // namespace kestro::testing
