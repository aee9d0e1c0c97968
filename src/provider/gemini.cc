/*
 * Translates between the neutral request and response types and Gemini's JSON. On the way out,
 * Build has BodyWriter make a JSON tree, merges the configured extra body into it, checks its
 * function responses and then encodes it. On the way in, ParseStream feeds the decoded events to
 * StreamState, which gathers parts in stream order and turns them into a Response once the stream
 * has ended. Finish moves strings out of the gathered parts, so it may run only once, after the
 * last chunk.
 */
#include "provider/gemini.h"

#include "base/text.h"
#include "provider/common.h"
#include "provider/errors.h"
#include "provider/gemini_validate.h"
#include "provider/wire.h"

namespace kestro::provider {
namespace {

using json::Value;

constexpr char kFormat[] = "gemini";

Value str(std::string s) { return Value::String(std::move(s)); }

Value textPartJSON(std::string text) { return Value::Object({{"text", str(std::move(text))}}); }

// Turns the neutral request into the body tree.
class BodyWriter {
 public:
  BodyWriter(const Request& request, const Settings& settings, BodyBuilder& builder)
      : request_(request), settings_(settings), builder_(builder) {}

  // A message that yields no parts is dropped, so no turn with an empty parts list is written, and
  // roles other than user and assistant are skipped. The one way to fail is a tool schema that
  // does not parse.
  Result<Value> Body() {
    Value contents = Value::Array();
    for (const llm::Message& m : request_.MessagesToSend()) {
      if (m.Role == llm::kRoleUser) {
        std::vector<Value> parts = userParts(m);
        if (!parts.empty()) contents.Append(content("user", Value::Array(std::move(parts))));
      } else if (m.Role == llm::kRoleAssistant) {
        Value parts = modelParts(m);
        if (!parts.Items().empty()) contents.Append(content("model", std::move(parts)));
      }
    }
    Value body = Value::Object({{"contents", std::move(contents)}});
    if (!request_.System.empty()) {
      body.Set("systemInstruction", Value::Object({{"parts", Value::Array({textPartJSON(request_.System)})}}));
    }
    if (!request_.Tools.empty()) {
      auto tools = toolDeclarations();
      if (!tools) return Fail(tools.error());
      body.Set("tools", Value::Array({Value::Object({{"functionDeclarations", std::move(*tools)}})}));
      // The tools stay declared when calls are forbidden; the mode alone turns them off. Without
      // tools the flag has no effect on the body.
      if (request_.ForbidToolCalls) {
        body.Set("toolConfig", Value::Object({{"functionCallingConfig", Value::Object({{"mode", str("NONE")}})}}));
      }
    }
    Value config = Value::Object();
    // A limit of zero or less means none is sent. Temperature is optional instead, so an explicit
    // 0 still reaches the service.
    if (request_.MaxOutputTokens > 0) config.Set("maxOutputTokens", Value::Int(request_.MaxOutputTokens));
    if (request_.Temperature) config.Set("temperature", Value::Double(*request_.Temperature));
    if (!config.Members().empty()) body.Set("generationConfig", std::move(config));
    return body;
  }

 private:
  static Value content(const char* role, Value parts) {
    return Value::Object({{"role", str(role)}, {"parts", std::move(parts)}});
  }

  Value inlinePart(const llm::Media& media, std::string data) {
    return Value::Object({{"inlineData", Value::Object({{"mimeType", str(media.MIME)},
                                                       {"data", builder_.Attachment("", std::move(data))}})}});
  }

  Value mediaPart(const llm::Media* media) {
    if (media == nullptr) return textPartJSON(mediaPayload(nullptr, request_).Placeholder);
    MediaBytes payload = attachmentPayload(*media, request_);
    // A placeholder that is not empty stands in for the bytes, so the part becomes text and no
    // inlineData is written.
    if (!payload.Placeholder.empty()) return textPartJSON(std::move(payload.Placeholder));
    return inlinePart(*media, std::move(payload.Bytes));
  }

  // Function responses first, then every other part, each in order.
  std::vector<Value> userParts(const llm::Message& m) {
    std::vector<Value> responses, others;
    for (const llm::Part& part : m.Parts) {
      if ((part.Type == llm::kPartText || part.Type == llm::kPartInfo) && !part.Text.empty()) {
        others.push_back(textPartJSON(part.Text));
      } else if (part.Type == llm::kPartMedia) {
        others.push_back(mediaPart(part.Media ? &*part.Media : nullptr));
      } else if (part.Type == llm::kPartToolResult && part.Result) {
        addToolResult(*part.Result, responses, others);
      }
    }
    // With text A, then a result R holding one image in sibling mode, then text B, the order
    // becomes R, A, the label for R, the image, B.
    for (Value& v : others) responses.push_back(std::move(v));
    return responses;
  }

  // Adds one functionResponse to responses. In sibling mode its media go to others instead, so
  // they end up after all function responses of the message.
  void addToolResult(const llm::ToolResult& result, std::vector<Value>& responses, std::vector<Value>& others) {
    Value response = Value::Object({{result.IsError ? "error" : "output", str(result.Output)}});
    std::vector<Value> inline_parts;
    Value notes = Value::Array();
    for (const llm::Media& media : result.Media) {
      MediaBytes payload = attachmentPayload(media, request_);
      if (payload.Placeholder.empty()) {
        inline_parts.push_back(inlinePart(media, std::move(payload.Bytes)));
      } else {
        // Placeholders become notes inside the response, because the check in Build accepts
        // nothing but inline media among the nested parts of a function response.
        notes.Append(str(std::move(payload.Placeholder)));
      }
    }
    if (!notes.Items().empty()) response.Set("attachment_notes", std::move(notes));

    Value fr = Value::Object({{"name", str(result.Name)}, {"response", std::move(response)}});
    // An id marked synthetic is held back. readPart makes such ids when the stream gave none, so
    // the service would not recognise them.
    if (!result.CallSynthetic && !result.CallID.empty()) fr.Set("id", str(result.CallID));
    bool sibling = settings_.GeminiToolMedia == "sibling";
    // Any setting other than "sibling" nests the media. The list is moved from here, which is fine
    // because the sibling branch below then does not run.
    if (!sibling && !inline_parts.empty()) fr.Set("parts", Value::Array(std::move(inline_parts)));
    responses.push_back(Value::Object({{"functionResponse", std::move(fr)}}));

    if (sibling && !result.Media.empty()) {
      // Sibling media no longer sit inside their functionResponse, so this label is what ties them
      // to the tool.
      others.push_back(textPartJSON(fmt::format("[media returned by {}]", result.Name)));
      for (Value& v : inline_parts) others.push_back(std::move(v));
    }
  }

  // Prefers the native copy, which holds the signatures and raw parts that the neutral form cannot
  // rebuild. If it is of another format, empty or not a JSON array, the turn is rebuilt from text
  // and tool calls alone, and thoughts are left out.
  Value modelParts(const llm::Message& m) {
    if (m.Native && m.Native->Format == kFormat && !m.Native->Raw.empty()) {
      if (auto raw = m.NativeJSON(); raw && raw->IsArray()) return std::move(*raw);
    }
    Value parts = Value::Array();
    for (const llm::Part& part : m.Parts) {
      if (part.Type == llm::kPartText && !part.Text.empty()) {
        parts.Append(textPartJSON(part.Text));
      } else if (part.Type == llm::kPartToolCall && part.Call) {
        const llm::ToolCall& call = *part.Call;
        // If the arguments cannot be parsed, the call is sent with an empty object rather than
        // failing the whole request.
        Value args = parseOrEmptyObject(call.Args).value_or(Value::Object());
        Value fc = Value::Object({{"name", str(call.Name)}, {"args", std::move(args)}});
        if (!call.Synthetic && !call.ID.empty()) fc.Set("id", str(call.ID));
        parts.Append(Value::Object({{"functionCall", std::move(fc)}}));
      }
    }
    return parts;
  }

  Result<Value> toolDeclarations() {
    Value decls = Value::Array();
    for (const llm::ToolSpec& tool : request_.Tools) {
      Value decl = Value::Object({{"name", str(tool.Name)}, {"description", str(tool.Description)}});
      // A blank schema is no error: the tool is declared without parametersJsonSchema. A schema
      // that is present but malformed fails the request and names the tool.
      if (!TrimSpace(tool.Schema).empty()) {
        auto schema = json::Parse(tool.Schema);
        if (!schema) return Fail(Wrapf(schema.error(), "schema of tool {}", Quote(tool.Name)));
        decl.Set("parametersJsonSchema", std::move(*schema));
      }
      decls.Append(std::move(decl));
    }
    return decls;
  }

  // These are references, not copies, so all three must outlive the writer. Build meets this by
  // using the writer within a single expression.
  const Request& request_;
  const Settings& settings_;
  BodyBuilder& builder_;
};

// One output part of the streamed answer, in stream order.
struct AccPart {
  enum class Kind { kRaw, kText, kCall };
  // readPart relies on this default: its last branch sets raw and leaves kind alone.
  Kind kind = Kind::kRaw;
  std::string raw;  // compact JSON of a part that is neither text nor call
  bool thought = false;
  std::string text;
  std::string signature;
  std::string name;
  std::string args;  // compact JSON
  std::string id;
  // True when readPart made up the id. The neutral call keeps that id, while the native copy
  // leaves it out.
  bool synthetic = false;
};

// Gathers the streamed answer over many Chunk calls. A chunk that fails may already have stored
// parts and sent deltas, so the state must not be finished after an error; ParseStream returns
// before Finish in that case.
class StreamState {
 public:
  StreamState(const DeltaCallback& on_delta, size_t max_answer_bytes)
      : on_delta_(on_delta), max_answer_bytes_(max_answer_bytes) {}

  Status Chunk(const Value& chunk) {
    if (const Value* err = chunk.Find("error"); err != nullptr && err->IsObject()) {
      return Fail(streamError(static_cast<int>(jsonInt(err->Find("code"))), jsonString(err->Find("message")),
                              jsonString(err->Find("status"))));
    }
    // A blocked prompt is only noted here. It lets Finish accept a stream without a finishReason
    // and later overrides any reason that did arrive.
    if (!jsonString(jsonAt(&chunk, {"promptFeedback", "blockReason"})).empty()) blocked_ = true;
    // Each report with a positive total replaces the one before; counts are not summed. The
    // lookups in the block rely on that positive total to show that usage was found.
    if (const Value* usage = chunk.Find("usageMetadata"); jsonInt(jsonAt(usage, {"totalTokenCount"})) > 0) {
      usage_ = llm::Usage{
          .PromptTokens = jsonInt(usage->Find("promptTokenCount")),
          .CompletionTokens = jsonInt(usage->Find("candidatesTokenCount")),
          .ThoughtTokens = jsonInt(usage->Find("thoughtsTokenCount")),
          .CachedTokens = jsonInt(usage->Find("cachedContentTokenCount")),
          .TotalTokens = jsonInt(usage->Find("totalTokenCount")),
      };
    }
    auto candidates = listMember(&chunk, "candidates");
    if (!candidates) return Fail(Wrap(candidates.error(), "decode gemini stream chunk"));
    for (const Value& candidate : *candidates) {
      // Only the first candidate is the answer: with several, each is a
      // complete alternative and merging them would garble all.
      if (jsonInt(candidate.Find("index")) != 0) continue;
      // A later reason replaces an earlier one, but a chunk without a reason does not erase what
      // is already known.
      if (const std::string& reason = jsonString(candidate.Find("finishReason")); !reason.empty()) finish_ = reason;
      auto parts = partsOf(candidate);
      if (!parts) return Fail(Wrap(parts.error(), "decode gemini stream chunk"));
      for (const Value& part : *parts) {
        if (auto st = readPart(part); !st) return Fail(Wrap(st.error(), "decode gemini part"));
      }
    }
    // The size is checked once per chunk, after its parts were stored and their deltas sent, so
    // the total can pass the limit by up to one chunk's worth.
    return checkAnswerSize(gathered_, max_answer_bytes_);
  }

  Result<Response> Finish() {
    // Gemini sends no marker after its last chunk: that chunk's
    // finishReason (or a blocked prompt) is what tells a whole answer.
    if (finish_.empty() && !blocked_) return Fail(streamCut("finishReason"));
    // One pass builds two views of the answer: the neutral parts and a native JSON array with one
    // entry for each gathered part. Their indexes can differ, because raw parts and empty unsigned
    // texts add nothing to the neutral list.
    std::vector<llm::Part> parts;
    NativeCopy copy;
    json::Writer& w = copy.w();
    w.BeginArray();
    bool has_calls = false;
    for (size_t i = 0; i < accs_.size(); i++) {
      AccPart& acc = accs_[i];
      std::string at = std::to_string(i);
      switch (acc.kind) {
        case AccPart::Kind::kCall: {
          has_calls = true;
          // A call that came without args has an empty string here, which would break the JSON of
          // the native copy.
          if (TrimSpace(acc.args).empty()) acc.args = "{}";
          w.BeginObject().Key("functionCall").BeginObject().Field("name", acc.name);
          // The path and parts.size() name the two places of the same arguments, so this must run
          // before the push_back below. For a raw part followed by a call, the call gets path
          // "1.functionCall.args" and neutral index 0.
          copy.JSON("args", at + ".functionCall.args", acc.args, parts.size());
          if (!acc.synthetic) w.Field("id", acc.id);
          w.EndObject();
          if (!acc.signature.empty()) w.Field("thoughtSignature", acc.signature);
          w.EndObject();
          parts.push_back(toolCallPart(llm::ToolCall{.ID = acc.id, .Name = acc.name, .Args = std::move(acc.args),
                                                     .Synthetic = acc.synthetic}));
          break;
        }
        case AccPart::Kind::kText: {
          // An empty text with a signature is reported as a thought, because a plain text part
          // would drop the signature. The native copy still gets its thought flag from the stream
          // alone.
          bool thought = acc.thought || (acc.text.empty() && !acc.signature.empty());
          std::optional<size_t> part;
          if (thought || !acc.text.empty()) part = parts.size();
          w.BeginObject();
          // The text must be written to the native copy before it is moved into a neutral part
          // below. An empty text without a signature has no neutral part, so its index stays
          // unset.
          copy.String("text", at + ".text", acc.text, part);
          if (acc.thought) w.Field("thought", true);
          if (!acc.signature.empty()) w.Field("thoughtSignature", acc.signature);
          w.EndObject();
          if (thought) {
            parts.push_back(thoughtPart(std::move(acc.text), std::move(acc.signature)));
          } else if (!acc.text.empty()) {
            parts.push_back(textPart(std::move(acc.text)));
          }
          break;
        }
        case AccPart::Kind::kRaw:
          // Raw parts survive in the native copy only, so they are replayed to Gemini but are not
          // visible among the neutral parts.
          w.Raw(acc.raw);
          break;
      }
    }
    w.EndArray();
    std::optional<llm::Native> nat;
    if (!accs_.empty()) nat = copy.Take(kFormat);
    return assistantResponse(std::move(parts), std::move(nat), usage_, finishReason(has_calls));
  }

 private:
  // The returned span points into the candidate's own list and is valid only while the chunk
  // lives.
  static Result<std::span<const Value>> partsOf(const Value& candidate) {
    auto content = objectMember(&candidate, "content");
    if (!content) return Fail(content.error());
    auto parts = listMember(*content, "parts");
    if (!parts) return Fail(Wrap(parts.error(), "content"));
    return parts;
  }

  // Files one part as call, text or raw, in that order of preference: a part with both
  // functionCall and text counts as a call. A known field of the wrong type is an error, while
  // unknown kinds of part are kept whole.
  Status readPart(const Value& part) {
    if (!part.IsObject()) return Failf("expected an object");
    const Value* call = part.Find("functionCall");
    const Value* text = part.Find("text");
    const Value* signature = part.Find("thoughtSignature");
    if (signature != nullptr && !signature->IsNull() && !signature->IsString()) {
      return Failf("thoughtSignature: expected a string");
    }
    if (call != nullptr && !call->IsNull()) {
      if (!call->IsObject()) return Failf("functionCall: expected an object");
      auto name = stringMember(call, "name");
      if (!name) return Fail(Wrap(name.error(), "functionCall"));
      auto id = stringMember(call, "id");
      if (!id) return Fail(Wrap(id.error(), "functionCall"));
      auto args = objectMember(call, "args");
      if (!args) return Fail(Wrap(args.error(), "functionCall"));
      AccPart acc;
      acc.kind = AccPart::Kind::kCall;
      acc.name = *name;
      if (*args != nullptr) acc.args = json::Compact(**args);
      acc.id = *id;
      acc.signature = jsonString(signature);
      if (acc.id.empty()) {
        acc.id = newSynthID();
        acc.synthetic = true;
      }
      // The callback hears only the name of a call; its arguments first appear in the finished
      // response. This line and the count below must come before acc is moved away.
      on_delta_(Delta{kDeltaToolCall, acc.name});
      gathered_ += acc.name.size() + acc.args.size() + acc.id.size() + acc.signature.size();
      accs_.push_back(std::move(acc));
      return Ok();
    }
    if (text != nullptr && !text->IsNull()) {
      if (!text->IsString()) return Failf("text: expected a string");
      bool thought = jsonBool(part.Find("thought"));
      const std::string& piece = text->AsString();
      const std::string& sig = jsonString(signature);
      gathered_ += piece.size() + sig.size();
      if (!piece.empty()) on_delta_(Delta{thought ? kDeltaThought : kDeltaText, piece});
      // Pieces are joined only when both have the same thought flag and neither is signed, so a
      // signature stays with the exact text it came with. "Hel" and "lo" become one part "Hello";
      // if "lo" carries a signature, it starts a part of its own.
      if (!accs_.empty() && accs_.back().kind == AccPart::Kind::kText && accs_.back().thought == thought &&
          accs_.back().signature.empty() && sig.empty()) {
        accs_.back().text += piece;
        return Ok();
      }
      AccPart acc;
      acc.kind = AccPart::Kind::kText;
      acc.thought = thought;
      acc.text = piece;
      acc.signature = sig;
      accs_.push_back(std::move(acc));
      return Ok();
    }
    AccPart acc;
    acc.raw = json::Compact(part);
    gathered_ += acc.raw.size();
    accs_.push_back(std::move(acc));
    return Ok();
  }

  // Maps Gemini's reason to the neutral one, with a blocked prompt ahead of everything else.
  std::string finishReason(bool has_calls) const {
    if (blocked_) return llm::kFinishFiltered;
    std::string reason;
    if (finish_.empty() || finish_ == "STOP") {
      reason = llm::kFinishStop;
    } else if (finish_ == "MAX_TOKENS") {
      reason = llm::kFinishLength;
    } else if (finish_ == "SAFETY" || finish_ == "RECITATION" || finish_ == "BLOCKLIST" ||
               finish_ == "PROHIBITED_CONTENT" || finish_ == "SPII" || finish_ == "IMAGE_SAFETY") {
      reason = llm::kFinishFiltered;
    } else {
      reason = llm::kFinishOther;
    }
    // Only a normal stop turns into tool calls. An answer with a call that ended on MAX_TOKENS
    // keeps the length reason, so the caller can tell it was cut short.
    if (has_calls && reason == llm::kFinishStop) reason = llm::kFinishToolCalls;
    return reason;
  }

  // A reference: the callback must outlive this object, as it does within ParseStream.
  const DeltaCallback& on_delta_;
  const size_t max_answer_bytes_;
  std::vector<AccPart> accs_;
  std::optional<llm::Usage> usage_;
  std::string finish_;
  bool blocked_ = false;
  size_t gathered_ = 0;  // bytes of every part's text, call and signature
};

}  // namespace

GeminiAdapter::GeminiAdapter(Settings settings, std::string endpoint)
    : settings_(std::move(settings)), endpoint_(std::move(endpoint)) {}

Result<Built> GeminiAdapter::Build(const Request& request) const {
  BodyBuilder builder(&body_pool_);
  auto body = BodyWriter(request, settings_, builder).Body();
  if (!body) return Fail(Wrapf(body.error(), "encode gemini request"));
  // The check runs on the body as it will be sent, extra_body included.
  MergeExtraBody(*body, settings_.ExtraBody);
  // The tree is edited in place, so whether anything was repaired does not matter here; only an
  // error stops the request.
  if (auto checked = repairGeminiToolResponseParts(*body); !checked) {
    return Fail(Wrapf(checked.error(), "validate gemini request"));
  }
  auto encoded = builder.Encode(kFormat, std::move(*body), Value());
  if (!encoded) return Fail(encoded.error());
  return MakeBuilt(kFormat, settings_, endpoint_, std::move(*encoded));
}

Result<Response> GeminiAdapter::ParseStream(sseutil::ByteSource& body, const DeltaCallback& on_delta) const {
  StreamState state(on_delta, settings_.MaxAnswerBytes);
  auto read = ReadJSONEvents(body, "gemini stream chunk", false,
                             [&](const json::Value& v) { return state.Chunk(v); });
  // A read or chunk error ends here, so a partly gathered answer is never returned as a response.
  if (!read) return Fail(read.error());
  return state.Finish();
}

}  // namespace kestro::provider
