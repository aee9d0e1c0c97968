/*
 * Turns a chat request into the JSON body of a streaming chat-completions call, and folds the
 * streamed answer back into one response. On the way out, Build lets a BodyWriter lay out the
 * messages, options and tools, then has the same BodyBuilder encode the result and wraps it with
 * the endpoint. On the way in, ParseStream feeds the parsed events to a StreamState, which reports
 * text as it arrives and gathers it; Finish then assembles the parts once the stream has ended.
 * The two directions meet in the native copy: Finish stores the answer in this wire format, and a
 * later BodyWriter replays it in place of a rebuilt message.
 */
#include "provider/openai.h"

#include <map>

#include "base/text.h"
#include "provider/common.h"
#include "provider/errors.h"
#include "provider/wire.h"

namespace kestro::provider {
namespace {

using json::Value;

// Besides labelling requests and errors, this tags the native copies made by nativeCopy;
// assistantMessage compares against it, so a copy made in another format is not replayed here.
constexpr char kFormat[] = "openai";

Value str(std::string s) { return Value::String(std::move(s)); }

Value textContent(std::string text) { return Value::Object({{"type", str("text")}, {"text", str(std::move(text))}}); }

// "mp3" or "wav" for the audio types the chat-completions API takes, else "".
std::string audioFormat(std::string_view mime) {
  // The whole type must match after lowercasing: "Audio/MPEG" gives "mp3", while "audio/wav;
  // codecs=1" gives "" and mediaContent then sends a text note.
  std::string lower = ToLowerASCII(mime);
  if (lower == "audio/mp3" || lower == "audio/mpeg") return "mp3";
  if (lower == "audio/wav" || lower == "audio/wave" || lower == "audio/x-wav" || lower == "audio/vnd.wave") {
    return "wav";
  }
  return "";
}

// Lays out the body of one request. It keeps references to the request, the settings and the
// builder, so all three must outlive it; Build uses it as a temporary within one expression.
class BodyWriter {
 public:
  BodyWriter(const Request& request, const Settings& settings, BodyBuilder& builder)
      : request_(request), settings_(settings), builder_(builder) {}

  // Optional members are left out rather than sent with a default, so the server's own default
  // applies.
  Result<Value> Body(MessageCache& cache) {
    auto messages = messageList(cache);
    if (!messages) return Fail(messages.error());
    Value body = Value::Object({{"model", str(request_.Model)},
                                {"messages", builder_.Encoded(std::move(*messages))},
                                {"stream", Value::Bool(true)}});
    if (settings_.OpenAIStreamUsage) {
      body.Set("stream_options", Value::Object({{"include_usage", Value::Bool(true)}}));
    }
    if (request_.MaxOutputTokens > 0) body.Set("max_tokens", Value::Int(request_.MaxOutputTokens));
    // Presence is tested, not the value, so an explicit temperature of 0 is still sent.
    if (request_.Temperature) body.Set("temperature", Value::Double(*request_.Temperature));
    if (!request_.Tools.empty()) {
      auto tools = toolObjects();
      if (!tools) return Fail(tools.error());
      body.Set("tools", std::move(*tools));
      // The tools stay listed while calls are forbidden. tool_choice is set inside this branch, so
      // it is never sent without a tools list.
      if (request_.ForbidToolCalls) body.Set("tool_choice", str("none"));
    }
    return body;
  }

 private:
  // The encoded "messages" list: the system prompt, then the values of each
  // message, those of messages sent before taken from the cache.
  Result<EncodedText> messageList(MessageCache& cache) {
    std::vector<std::string> system;
    if (!request_.System.empty()) {
      system.push_back(
          json::CompactSorted(Value::Object({{"role", str("system")}, {"content", str(request_.System)}})));
    }
    return cache.EncodeList(
        system, request_.MessagesToSend(), [this](const llm::Message& m) { return EncodeValues(values(m)); },
        request_.StampsToSend(), request_.StampSource);
  }

  // One message can become several wire messages, or none. A user message with two tool results
  // and a text gives three values, an assistant message gives at most one, and a message of
  // another role gives an empty list.
  std::vector<Value> values(const llm::Message& m) {
    if (m.Role == llm::kRoleUser) return userMessages(m);
    std::vector<Value> out;
    if (m.Role == llm::kRoleAssistant) {
      if (auto v = assistantMessage(m)) out.push_back(std::move(*v));
    }
    return out;
  }

  // Every path returns a content part: media that cannot be sent becomes a text note in its place,
  // so the model still learns that something was attached.
  Value mediaContent(const llm::Media* media) {
    if (media == nullptr) return textContent(mediaPayload(nullptr, request_).Placeholder);
    MediaBytes payload = attachmentPayload(*media, request_);
    // A non-empty Placeholder means the text stands in for the bytes, so it has to be checked
    // before payload.Bytes is used.
    if (!payload.Placeholder.empty()) return textContent(std::move(payload.Placeholder));
    std::string label = mediaLabel(*media);
    if (media->Kind == llm::kMediaImage) {
      Value url = builder_.Attachment("data:" + media->MIME + ";base64,", std::move(payload.Bytes));
      return Value::Object({{"type", str("image_url")}, {"image_url", Value::Object({{"url", std::move(url)}})}});
    }
    if (media->Kind == llm::kMediaPDF) {
      Value file = Value::Object(
          {{"filename", str(media->Name.empty() ? "document.pdf" : media->Name)},
           {"file_data", builder_.Attachment("data:application/pdf;base64,", std::move(payload.Bytes))}});
      return Value::Object({{"type", str("file")}, {"file", std::move(file)}});
    }
    if (media->Kind == llm::kMediaAudio) {
      std::string format = audioFormat(media->MIME);
      if (format.empty()) {
        return textContent(fmt::format(
            "[audio attachment {} omitted: OpenAI-format APIs accept only wav and mp3 audio, got {}]", Quote(label),
            media->MIME));
      }
      // Audio takes bare base64 with no "data:" prefix, unlike images and PDFs, because the type
      // travels in the separate format member.
      Value audio = Value::Object({{"data", builder_.Attachment("", std::move(payload.Bytes))}, {"format", str(format)}});
      return Value::Object({{"type", str("input_audio")}, {"input_audio", std::move(audio)}});
    }
    return textContent(fmt::format("[{} attachment {} omitted: not supported by the OpenAI-format API]", media->Kind,
                                   Quote(label)));
  }

  // Tool answers first, then one user message with the media the tools
  // returned and the message's own content.
  std::vector<Value> userMessages(const llm::Message& m) {
    // Three lists keep the output order independent of the order of the parts. For the parts "hi"
    // and a result of call c1 with one image, out gets the tool message for c1, and the user
    // message then holds the "Media returned by" line, the image and "hi".
    std::vector<Value> out, tool_media, content;
    for (const llm::Part& part : m.Parts) {
      if ((part.Type == llm::kPartText || part.Type == llm::kPartInfo) && !part.Text.empty()) {
        content.push_back(textContent(part.Text));
      } else if (part.Type == llm::kPartMedia) {
        content.push_back(mediaContent(part.Media ? &*part.Media : nullptr));
      } else if (part.Type == llm::kPartToolResult && part.Result) {
        const llm::ToolResult& r = *part.Result;
        // The tool message built here has no member for failure, so an error is marked by a prefix
        // in the text the model reads.
        out.push_back(Value::Object({{"role", str("tool")},
                                     {"tool_call_id", str(r.CallID)},
                                     {"content", str((r.IsError ? "ERROR: " : "") + r.Output)}}));
        if (r.Media.empty()) continue;
        // Tool media moves out of the tool message into the user message that follows, so this
        // line names the call it came from.
        tool_media.push_back(textContent(fmt::format("Media returned by tool call {} ({}):", r.CallID, r.Name)));
        for (const llm::Media& media : r.Media) tool_media.push_back(mediaContent(&media));
      }
    }
    for (Value& v : content) tool_media.push_back(std::move(v));
    // With nothing but tool answers, no user message is added; an empty one would otherwise follow
    // them.
    if (tool_media.empty()) return out;

    // Content made of text alone is sent as one string instead of an array of parts: "a" and "b"
    // become "a\nb". A single image or other non-text part keeps the whole list an array.
    bool all_text = true;
    for (const Value& v : tool_media) all_text = all_text && jsonString(v.Find("type")) == "text";
    Value joined;
    if (all_text) {
      std::string text;
      for (size_t i = 0; i < tool_media.size(); i++) {
        if (i > 0) text += '\n';
        text += jsonString(tool_media[i].Find("text"));
      }
      joined = str(std::move(text));
    } else {
      joined = Value::Array(std::move(tool_media));
    }
    out.push_back(Value::Object({{"role", str("user")}, {"content", std::move(joined)}}));
    return out;
  }

  // Prefers the stored native copy and rebuilds the message from its parts when there is none in
  // this format or its JSON cannot be read. Returns nullopt when there is nothing to send, and
  // values then leaves the message out.
  std::optional<Value> assistantMessage(const llm::Message& m) {
    if (m.Native && m.Native->Format == kFormat && !m.Native->Raw.empty()) {
      if (auto raw = m.NativeJSON()) {
        // nativeCopy stores the reasoning with the answer, so it is taken out here, at replay,
        // unless the settings ask for it. Both member names are erased, since a copy may hold
        // either.
        if (raw->IsObject() && !settings_.OpenAIReplayReasoning) {
          std::erase_if(raw->MutableMembers(), [](const Value::Member& member) {
            return member.key == "reasoning_content" || member.key == "reasoning";
          });
        }
        return std::move(*raw);
      }
    }
    std::string text = m.Text();
    Value calls = Value::Array();
    for (const llm::ToolCall& call : m.ToolCalls()) {
      // Blank arguments become an empty object so that the string still parses as JSON.
      std::string args = TrimSpace(call.Args).empty() ? "{}" : call.Args;
      calls.Append(Value::Object(
          {{"id", str(call.ID)},
           {"type", str("function")},
           {"function", Value::Object({{"name", str(call.Name)}, {"arguments", str(std::move(args))}})}}));
    }
    // A message holding neither text nor calls, such as one with reasoning alone, is dropped here.
    if (text.empty() && calls.Items().empty()) return std::nullopt;
    Value msg = Value::Object({{"role", str("assistant")}, {"content", str(std::move(text))}});
    if (!calls.Items().empty()) msg.Set("tool_calls", std::move(calls));
    return msg;
  }

  Result<Value> toolObjects() {
    Value tools = Value::Array();
    for (const llm::ToolSpec& tool : request_.Tools) {
      Value fn = Value::Object({{"name", str(tool.Name)}, {"description", str(tool.Description)}});
      // A tool with a blank schema is listed without parameters. Otherwise the schema is parsed so
      // that it is embedded as JSON rather than as a quoted string, and one that does not parse
      // fails the whole request with the tool's name in the error.
      if (!TrimSpace(tool.Schema).empty()) {
        auto schema = json::Parse(tool.Schema);
        if (!schema) return Fail(Wrapf(schema.error(), "schema of tool {}", Quote(tool.Name)));
        fn.Set("parameters", std::move(*schema));
      }
      tools.Append(Value::Object({{"type", str("function")}, {"function", std::move(fn)}}));
    }
    return tools;
  }

  const Request& request_;
  const Settings& settings_;
  BodyBuilder& builder_;
};

// A tool call under assembly. readToolCall replaces the id but appends to the name and the
// arguments, as those may arrive in pieces.
struct ToolAcc {
  std::string id;
  std::string name;
  std::string args;
};

// Accumulates one streamed answer: Chunk runs for each event in order, then Finish once. It keeps
// a reference to the callback, which must outlive it.
class StreamState {
 public:
  StreamState(const DeltaCallback& on_delta, size_t max_answer_bytes)
      : on_delta_(on_delta), max_answer_bytes_(max_answer_bytes) {}

  // An error member ends the stream before anything else in the chunk is read. The size limit is
  // checked after the choices, so the text of the chunk that crosses it has already reached the
  // callback.
  Status Chunk(const Value& chunk) {
    if (const Value* err = chunk.Find("error"); err != nullptr && !err->IsNull()) return Fail(streamErr(*err));
    // Usage is read apart from the choices because it may come in a chunk whose choices list is
    // empty. One without a positive total is passed over and cannot overwrite an earlier count.
    if (const Value* usage = chunk.Find("usage"); jsonInt(jsonAt(usage, {"total_tokens"})) > 0) readUsage(*usage);
    if (auto st = readChoices(chunk); !st) return Fail(Wrap(st.error(), "decode openai stream chunk"));
    return checkAnswerSize(gathered_, max_answer_bytes_);
  }

  // done: "[DONE]" ended the stream. Either it or a finish reason marks a
  // whole answer; servers differ in which of the two they send.
  Result<Response> Finish(bool done) {
    if (!done && finish_.empty()) return Fail(streamCut("a finish reason or [DONE]"));
    std::vector<llm::Part> parts;
    std::optional<size_t> reasoning_part, text_part;
    if (!reasoning_.empty()) {
      reasoning_part = parts.size();
      parts.push_back(thoughtPart(reasoning_, ""));
    }
    if (!text_.empty()) {
      text_part = parts.size();
      parts.push_back(textPart(text_));
    }
    // Parts are laid out as reasoning, text, calls, with absent ones skipped, and nativeCopy needs
    // their indexes. With reasoning and text present this is 2, so the second call sits at part 3;
    // with text alone it is 1.
    size_t first_call_part = parts.size();
    std::vector<llm::ToolCall> calls;
    // The map iterates by ascending key, so calls come out in index order even if their pieces
    // were interleaved.
    for (auto& [key, acc] : calls_) {
      llm::ToolCall call{.ID = acc.id, .Name = acc.name};
      // The id ties a tool's answer to its call, so a call that arrived without one gets a made-up
      // id, marked as synthetic.
      if (call.ID.empty()) {
        call.ID = newSynthID();
        call.Synthetic = true;
      }
      NormalisedArgs args = normaliseArgs(acc.args);
      call.Args = std::move(args.Args);
      call.ArgsError = std::move(args.ArgsError);
      // The copy into calls has to come first, because the next line moves the call away.
      calls.push_back(call);
      parts.push_back(toolCallPart(std::move(call)));
    }
    std::optional<llm::Native> native;
    if (!text_.empty() || !calls.empty()) native = nativeCopy(calls, reasoning_part, text_part, first_call_part);
    return assistantResponse(std::move(parts), std::move(native), usage_, finishReason(!calls.empty()));
  }

 private:
  // A plain string or a non-numeric code counts as status 500. A code of 429 gives 429, whereas a
  // code of "rate_limit" gives 500.
  static kestro::Error streamErr(const Value& err) {
    if (err.IsString()) return streamError(500, err.AsString(), "");
    const Value* code = err.Find("code");
    int status = code != nullptr && code->IsNumber() ? static_cast<int>(jsonInt(code)) : 500;
    return streamError(status, jsonString(err.Find("message")), jsonString(err.Find("type")));
  }

  Status readChoices(const Value& chunk) {
    auto choices = listMember(&chunk, "choices");
    if (!choices) return Fail(choices.error());
    for (const Value& choice : *choices) {
      if (!choice.IsObject()) return Failf("choice: expected an object, got {}", json::TypeName(choice));
      // Servers asked for several choices stream them interleaved; each is a
      // complete answer of its own, so only the first is taken.
      if (jsonInt(choice.Find("index")) != 0) continue;
      auto delta = objectMember(&choice, "delta");
      if (!delta) return Fail(delta.error());
      if (*delta != nullptr) {
        if (auto st = readDelta(**delta); !st) return st;
      }
      // An empty reason does not clear one already seen; a later non-empty one replaces it.
      if (const std::string& reason = jsonString(choice.Find("finish_reason")); !reason.empty()) finish_ = reason;
    }
    return Ok();
  }

  void readUsage(const Value& usage) {
    llm::Usage u{
        .PromptTokens = jsonInt(usage.Find("prompt_tokens")),
        .CompletionTokens = jsonInt(usage.Find("completion_tokens")),
        .CachedTokens = jsonInt(usage.Find("cached_tokens")),
        .TotalTokens = jsonInt(usage.Find("total_tokens")),
    };
    // The nested cached count wins over the top-level one, but only when positive, so a zero there
    // does not hide a top-level figure.
    if (int64_t cached = jsonInt(jsonAt(&usage, {"prompt_tokens_details", "cached_tokens"})); cached > 0) {
      u.CachedTokens = cached;
    }
    if (const Value* details = usage.Find("completion_tokens_details"); details != nullptr && !details->IsNull()) {
      u.ThoughtTokens = jsonInt(details->Find("reasoning_tokens"));
      // completion_tokens includes the reasoning tokens, so they are taken out to avoid counting
      // them twice: 100 with 30 of reasoning becomes 70 and 30. If the reasoning count is the
      // larger, the figure stays as sent rather than going negative.
      if (u.CompletionTokens >= u.ThoughtTokens) u.CompletionTokens -= u.ThoughtTokens;
    }
    // Replaces the earlier usage instead of adding to it, so the last report counts.
    usage_ = u;
  }

  // Content, refusal and the tool_calls list are checked before any text is appended, so a wrong
  // type in one of them fails the chunk without a partial delta reaching the callback.
  Status readDelta(const Value& delta) {
    auto content = stringMember(&delta, "content");
    if (!content) return Fail(content.error());
    // A refusal is the model's answer in place of content.
    auto refusal = stringMember(&delta, "refusal");
    if (!refusal) return Fail(refusal.error());
    auto tool_calls = listMember(&delta, "tool_calls");
    if (!tool_calls) return Fail(tool_calls.error());
    appendText(text_, *content, kDeltaText);
    appendText(text_, *refusal, kDeltaText);
    appendText(reasoning_, jsonString(delta.Find("reasoning_content")), kDeltaThought);
    appendText(reasoning_, jsonString(delta.Find("reasoning")), kDeltaThought);
    for (const Value& entry : *tool_calls) {
      if (auto st = readToolCall(entry); !st) return Fail(Wrap(st.error(), "tool call"));
    }
    return Ok();
  }

  // Text and reasoning both pass through here, which keeps the buffer, the size count and the
  // callback in step. Empty pieces cause no callback.
  void appendText(std::string& to, std::string_view piece, const char* kind) {
    if (piece.empty()) return;
    to += piece;
    gathered_ += piece.size();
    on_delta_(Delta{kind, std::string(piece)});
  }

  // The text of a piece of a call's arguments. The format sends a string;
  // some compatible servers send the arguments as a JSON object (or list),
  // which counts as its compact text.
  static Result<std::string> argumentsPiece(const Value* function) {
    // Missing or null arguments count as an empty piece, as in one that brings just the id and
    // name.
    const Value* args = function != nullptr ? function->Find("arguments") : nullptr;
    if (args == nullptr || args->IsNull()) return std::string();
    if (args->IsString()) return args->AsString();
    if (args->IsObject() || args->IsArray()) return json::Compact(*args);
    return Failf("arguments: expected a string or an object, got {}", json::TypeName(*args));
  }

  Status readToolCall(const Value& entry) {
    if (!entry.IsObject()) return Failf("expected an object, got {}", json::TypeName(entry));
    auto id = stringMember(&entry, "id");
    if (!id) return Fail(id.error());
    auto function = objectMember(&entry, "function");
    if (!function) return Fail(function.error());
    auto name = stringMember(*function, "name");
    if (!name) return Fail(name.error());
    auto args = argumentsPiece(*function);
    if (!args) return Fail(args.error());

    // All members are checked by now, so a malformed piece neither creates an accumulator nor
    // moves last_key_.
    int64_t key = keyFor(entry, *id, *name);
    last_key_ = key;
    ToolAcc& acc = calls_[key];
    // The id is assigned, not appended, so a server that repeats it on each piece does not double
    // it.
    if (!id->empty()) acc.id = *id;
    if (!name->empty()) {
      // The callback hears of a call once, when the first piece of its name arrives; argument
      // pieces are not reported.
      if (acc.name.empty()) on_delta_(Delta{kDeltaToolCall, std::string(*name)});
      acc.name += *name;
    }
    acc.args += *args;
    gathered_ += id->size() + name->size() + args->size();
    return Ok();
  }

  // The accumulator of a tool-call piece: its index when it has one. Some
  // compatible servers omit the index; their pieces belong to the call of
  // the same id, or start a new call when they bring a new id or a name,
  // and otherwise continue the latest call.
  int64_t keyFor(const Value& entry, std::string_view id, std::string_view name) const {
    // Without indexes, the pieces (id a, name f), (arguments), (id b, name g) get the keys 0, 0
    // and 1.
    if (const Value* index = entry.Find("index"); index != nullptr && index->IsNumber()) return jsonInt(index);
    if (!id.empty()) {
      for (const auto& [key, acc] : calls_) {
        if (acc.id == id) return key;
      }
      return nextKey();
    }
    if (last_key_ < 0) return nextKey();
    const ToolAcc& last = calls_.at(last_key_);
    // A name without an id starts a new call only if the latest call already has a name; otherwise
    // it names that call.
    if (!name.empty() && !last.name.empty()) return nextKey();
    return last_key_;
  }

  // One past the highest key in use, not the number of calls: after keys 0 and 3 it gives 4, so it
  // cannot land on an existing call.
  int64_t nextKey() const { return calls_.empty() ? 0 : calls_.rbegin()->first + 1; }

  // The parts hold the reasoning, the text and each call's arguments at
  // the given indexes (the calls from first_call_part on, in order).
  llm::Native nativeCopy(const std::vector<llm::ToolCall>& calls, std::optional<size_t> reasoning_part,
                         std::optional<size_t> text_part, size_t first_call_part) const {
    // Builds the answer as an assistant message in wire form, passing along with each string the
    // index of the part that holds the same text. The ids come from the finished calls, so a
    // made-up id is the same here as in the parts.
    NativeCopy copy;
    json::Writer& w = copy.w();
    w.BeginObject().Field("role", "assistant");
    // Written even when the answer has no text; text_part is then empty.
    copy.String("content", "content", text_, text_part);
    if (!reasoning_.empty()) copy.String("reasoning_content", "reasoning_content", reasoning_, reasoning_part);
    if (!calls.empty()) {
      w.Key("tool_calls").BeginArray();
      for (size_t i = 0; i < calls.size(); i++) {
        const llm::ToolCall& call = calls[i];
        w.BeginObject().Field("id", call.ID).Field("type", "function");
        w.Key("function").BeginObject().Field("name", call.Name);
        // Relies on Finish pushing exactly one part per call, in the same order and with nothing
        // between them.
        copy.String("arguments", fmt::format("tool_calls.{}.function.arguments", i), call.Args, first_call_part + i);
        w.EndObject().EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    return copy.Take(kFormat);
  }

  // An empty finish_ means that "[DONE]" alone ended the stream, which counts as a normal stop.
  std::string finishReason(bool has_calls) const {
    std::string reason;
    if (finish_.empty() || finish_ == "stop") {
      reason = llm::kFinishStop;
    } else if (finish_ == "length") {
      reason = llm::kFinishLength;
    } else if (finish_ == "tool_calls" || finish_ == "function_call") {
      reason = llm::kFinishToolCalls;
    } else if (finish_ == "content_filter") {
      reason = llm::kFinishFiltered;
    } else {
      reason = llm::kFinishOther;
    }
    // Some answers hold calls yet end with "stop"; these are reported as tool calls. Other reasons
    // stand, so calls cut off by the length limit still show as such.
    if (has_calls && reason == llm::kFinishStop) reason = llm::kFinishToolCalls;
    return reason;
  }

  const DeltaCallback& on_delta_;
  const size_t max_answer_bytes_;
  std::string text_;
  std::string reasoning_;
  // Must stay ordered: Finish relies on ascending keys for the order of calls, and nextKey reads
  // the highest key from the end.
  std::map<int64_t, ToolAcc> calls_;
  // Key of the call that received the latest piece; -1 until the first one.
  int64_t last_key_ = -1;
  // Stays empty when the server reports no usage, which keeps "unknown" apart from zero.
  std::optional<llm::Usage> usage_;
  std::string finish_;
  size_t gathered_ = 0;  // bytes of text, reasoning, ids, names and arguments
};

}  // namespace

OpenAIAdapter::OpenAIAdapter(Settings settings, std::string endpoint)
    : settings_(std::move(settings)), endpoint_(std::move(endpoint)) {}

// The encoded messages and attachments inside the body are made through this builder, so the same
// builder has to encode the body, and only after BodyWriter has finished.
Result<Built> OpenAIAdapter::Build(const Request& request) const {
  BodyBuilder builder(&body_pool_);
  auto body = BodyWriter(request, settings_, builder).Body(cache_);
  if (!body) return Fail(Wrapf(body.error(), "encode openai request"));
  auto encoded = builder.Encode(kFormat, std::move(*body), settings_.ExtraBody);
  if (!encoded) return Fail(encoded.error());
  return MakeBuilt(kFormat, settings_, endpoint_, std::move(*encoded));
}

// A failed read or a failed chunk returns before Finish, so no response is assembled from it,
// though deltas already passed to on_delta stand.
Result<Response> OpenAIAdapter::ParseStream(sseutil::ByteSource& body, const DeltaCallback& on_delta) const {
  StreamState state(on_delta, settings_.MaxAnswerBytes);
  auto done = ReadJSONEvents(body, "openai stream chunk", true,
                             [&](const json::Value& v) { return state.Chunk(v); });
  if (!done) return Fail(done.error());
  return state.Finish(*done);
}

}  // namespace kestro::provider
