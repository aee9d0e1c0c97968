/*
 * Translates between the program's chat types and the Anthropic Messages API. For a request,
 * BodyWriter encodes each message into content blocks through a MessageCache, joins them into
 * turns of alternating roles and hands the body to a BodyBuilder for final encoding. For an
 * answer, StreamState takes the stream's events one by one, gathers content blocks by index, and
 * Finish turns them into parts plus a native copy of the blocks. That copy carries this format's
 * tag, and assistantBlocks sends it back as it is when the message is part of a later request.
 */
#include "provider/anthropic.h"

#include <map>

#include "base/text.h"
#include "provider/common.h"
#include "provider/errors.h"
#include "provider/wire.h"

namespace kestro::provider {
namespace {

using json::Value;

// Also the tag on native copies: Finish writes it and assistantBlocks replays only copies that
// bear it, so a message from another format is rebuilt from its parts.
constexpr char kFormat[] = "anthropic";
// The API requires max_tokens in every request, so there has to be a value when neither the
// request nor the settings give one.
constexpr int64_t kDefaultMaxTokens = 8192;

Value str(std::string s) { return Value::String(std::move(s)); }

Value textBlock(std::string text) { return Value::Object({{"type", str("text")}, {"text", str(std::move(text))}}); }

Value ephemeral() { return Value::Object({{"type", str("ephemeral")}}); }

// Consecutive messages of one role, merged so that roles alternate: the
// encoded blocks of each.
struct Turn {
  std::string role;
  // Not owned: these point into the encoded pieces, which must stay alive as long as the turn is
  // used.
  std::vector<const std::string*> blocks;
};

// Builds the body of one request. It holds references only, so the request, settings and builder
// must outlive it.
class BodyWriter {
 public:
  BodyWriter(const Request& request, const Settings& settings, BodyBuilder& builder)
      : request_(request), settings_(settings), builder_(builder) {}

  Result<Value> Body(MessageCache& cache) {
    auto messages = messageList(cache);
    if (!messages) return Fail(messages.error());
    // The request wins over the settings, and zero or less means unset: a request with 0 and
    // settings with 4096 send 4096, and 0 in both sends 8192.
    int64_t max_tokens = request_.MaxOutputTokens > 0      ? request_.MaxOutputTokens
                         : settings_.AnthropicMaxTokens > 0 ? settings_.AnthropicMaxTokens
                                                            : kDefaultMaxTokens;
    Value body = Value::Object({{"model", str(request_.Model)},
                                {"max_tokens", Value::Int(max_tokens)},
                                {"messages", builder_.Encoded(std::move(*messages))},
                                {"stream", Value::Bool(true)}});
    if (!request_.System.empty()) {
      // Sent as a list with one text block rather than a plain string, because cache_control can
      // only be attached to a block.
      Value system = textBlock(request_.System);
      if (settings_.PromptCache) system.Set("cache_control", ephemeral());
      body.Set("system", Value::Array({std::move(system)}));
    }
    // Tests whether a value is present, not whether it is nonzero, so a temperature of 0 is sent.
    if (request_.Temperature) body.Set("temperature", Value::Double(*request_.Temperature));
    if (!request_.Tools.empty()) {
      auto tools = toolObjects();
      if (!tools) return Fail(tools.error());
      body.Set("tools", std::move(*tools));
      // The tool definitions stay in the body when calls are forbidden; only the choice changes.
      // It sits inside this branch because the API accepts tool_choice only together with tools.
      if (request_.ForbidToolCalls) body.Set("tool_choice", Value::Object({{"type", str("none")}}));
    }
    return body;
  }

 private:
  // The encoded "messages" list: the blocks of each message, those of
  // messages sent before taken from the cache, in turns of one role.
  Result<EncodedText> messageList(MessageCache& cache) {
    // The result runs parallel to MessagesToSend: piece i holds the encoded blocks of message i,
    // which the loop below relies on.
    auto pieces = cache.Encode(
        request_.MessagesToSend(), [this](const llm::Message& m) { return EncodeValues(blocks(m)); },
        request_.StampsToSend(), request_.StampSource);
    if (!pieces) return Fail(pieces.error());
    std::vector<Turn> turns;
    for (size_t i = 0; i < request_.MessagesToSend().size(); i++) {
      const llm::Message& m = request_.MessagesToSend()[i];
      // Skipped before a turn is opened, so each turn has at least one block, which the
      // blocks.back() below needs. It also lets the neighbours merge: user, empty assistant, user
      // becomes one user turn.
      if ((*pieces)[i]->empty() || (m.Role != llm::kRoleUser && m.Role != llm::kRoleAssistant)) continue;
      if (turns.empty() || turns.back().role != m.Role) turns.push_back({m.Role, {}});
      for (const std::string& block : *(*pieces)[i]) turns.back().blocks.push_back(&block);
    }
    EncodedText out;
    // The output refers to the block strings instead of copying them, so it takes over the pieces
    // that own them. The pointers in turns remain valid, since only the handles move.
    for (auto& p : *pieces) out.Keep(std::move(p));
    // The cache holds the blocks as they are; the breakpoint goes on a copy.
    const std::string* last = nullptr;
    // The end of the last turn is marked, so the cached prefix covers the whole conversation sent
    // so far.
    if (settings_.PromptCache && !turns.empty()) last = turns.back().blocks.back();
    out.Add("[");
    for (size_t t = 0; t < turns.size(); t++) {
      out.Add(t > 0 ? ",{\"content\":[" : "{\"content\":[");
      const auto& blocks = turns[t].blocks;
      for (size_t i = 0; i < blocks.size(); i++) {
        if (i > 0) out.Add(",");
        // Compares addresses, not text, so an earlier block with the same content is not marked
        // too.
        if (blocks[i] == last) {
          out.AddOwned(withCacheControl(*last));
        } else {
          out.Add(*blocks[i]);
        }
      }
      std::string role = "],\"role\":";
      json::AppendQuoted(role, turns[t].role);
      role += "}";
      out.AddOwned(std::move(role));
    }
    out.Add("]");
    return out;
  }

  // Other roles give no blocks, and messageList then leaves the message out.
  std::vector<Value> blocks(const llm::Message& m) {
    if (m.Role == llm::kRoleUser) return userBlocks(m);
    if (m.Role == llm::kRoleAssistant) return assistantBlocks(m);
    return {};
  }

  // The encoded block marked as a cache breakpoint; a replayed block that is
  // not an object is left as it is.
  static std::string withCacheControl(const std::string& encoded) {
    auto block = json::Parse(encoded);
    if (!block || !block->IsObject()) return encoded;
    block->Set("cache_control", ephemeral());
    // Written with sorted keys, so the same block gives the same text each time; a stable prefix
    // is what the service's prompt cache matches on.
    return json::CompactSorted(*block);
  }

  // Gives one block in every case: media that cannot be sent becomes a text block saying so, and
  // the model still learns that something was attached.
  Value mediaBlock(const llm::Media* media) {
    if (media == nullptr) return textBlock(mediaPayload(nullptr, request_).Placeholder);
    MediaBytes payload = attachmentPayload(*media, request_);
    // A placeholder means there are no bytes to send, and its text takes the attachment's place.
    if (!payload.Placeholder.empty()) return textBlock(std::move(payload.Placeholder));
    const char* type = media->Kind == llm::kMediaPDF     ? "document"
                       : media->Kind == llm::kMediaImage ? "image"
                                                         : nullptr;
    if (type == nullptr) {
      return textBlock(fmt::format("[{} attachment {} omitted: the Anthropic Messages API accepts only images and PDFs]",
                                   media->Kind, Quote(mediaLabel(*media))));
    }
    Value source = Value::Object({{"type", str("base64")},
                                  {"media_type", str(media->MIME)},
                                  {"data", builder_.Attachment("", std::move(payload.Bytes))}});
    return Value::Object({{"type", str(type)}, {"source", std::move(source)}});
  }

  Value toolResultBlock(const llm::ToolResult& r) {
    Value content;
    // Output without media goes as a plain string, which may be empty; media needs the list form.
    if (r.Media.empty()) {
      content = str(r.Output);
    } else {
      content = Value::Array();
      // The service refuses empty text blocks, and a tool that only returns
      // media often has no text to go with it.
      if (!r.Output.empty()) content.Append(textBlock(r.Output));
      for (const llm::Media& media : r.Media) content.Append(mediaBlock(&media));
    }
    Value block = Value::Object(
        {{"type", str("tool_result")}, {"tool_use_id", str(r.CallID)}, {"content", std::move(content)}});
    // Left out on success, which the API takes as the default.
    if (r.IsError) block.Set("is_error", Value::Bool(true));
    return block;
  }

  // Tool results first, then the other blocks, each in order.
  std::vector<Value> userBlocks(const llm::Message& m) {
    // The API wants the results at the start of the user turn that answers tool calls. Parts in
    // the order text, result A, image, result B are sent as A, B, text, image.
    std::vector<Value> results, others;
    for (const llm::Part& part : m.Parts) {
      if ((part.Type == llm::kPartText || part.Type == llm::kPartInfo) && !part.Text.empty()) {
        others.push_back(textBlock(part.Text));
      } else if (part.Type == llm::kPartMedia) {
        others.push_back(mediaBlock(part.Media ? &*part.Media : nullptr));
      } else if (part.Type == llm::kPartToolResult && part.Result) {
        results.push_back(toolResultBlock(*part.Result));
      }
    }
    for (Value& v : others) results.push_back(std::move(v));
    return results;
  }

  std::vector<Value> assistantBlocks(const llm::Message& m) {
    if (m.Native && m.Native->Format == kFormat && !m.Native->Raw.empty()) {
      // A copy that does not parse or is not a list falls through to the rebuild below, which
      // carries only text and tool calls; thinking blocks survive only in the native copy.
      if (auto raw = m.NativeJSON(); raw && raw->IsArray()) return std::move(raw->MutableItems());
    }
    std::vector<Value> blocks;
    for (const llm::Part& part : m.Parts) {
      if (part.Type == llm::kPartText && !part.Text.empty()) {
        blocks.push_back(textBlock(part.Text));
      } else if (part.Type == llm::kPartToolCall && part.Call) {
        const llm::ToolCall& call = *part.Call;
        // Arguments that do not parse are sent as {}, since input must be an object. The call
        // itself has to stay, or the tool result that names its id would have no partner.
        blocks.push_back(Value::Object({{"type", str("tool_use")},
                                        {"id", str(call.ID)},
                                        {"name", str(call.Name)},
                                        {"input", parseOrEmptyObject(call.Args).value_or(Value::Object())}}));
      }
    }
    return blocks;
  }

  Result<Value> toolObjects() {
    Value tools = Value::Array();
    for (const llm::ToolSpec& tool : request_.Tools) {
      // Used when a tool has a blank schema: input_schema is required, and this one accepts any
      // object.
      Value schema = Value::Object({{"type", str("object")}});
      if (!TrimSpace(tool.Schema).empty()) {
        auto parsed = json::Parse(tool.Schema);
        // One malformed schema fails the whole request; the error names the tool.
        if (!parsed) return Fail(Wrapf(parsed.error(), "schema of tool {}", Quote(tool.Name)));
        schema = std::move(*parsed);
      }
      tools.Append(Value::Object(
          {{"name", str(tool.Name)}, {"description", str(tool.Description)}, {"input_schema", std::move(schema)}}));
    }
    return tools;
  }

  const Request& request_;
  const Settings& settings_;
  BodyBuilder& builder_;
};

// One content block of the streamed answer (anBlock).
struct Block {
  // The type the service gave the block. It decides which of the fields below Finish reads.
  std::string kind;
  std::string text;  // answer or thinking text
  std::string signature;
  std::string id;
  std::string name;
  // Fragments arrive cut at arbitrary points, so this is parsed only in Finish, when the block is
  // whole.
  std::string input;  // JSON text gathered so far
  std::string data;   // redacted thinking
};

int errorStatus(std::string_view type) {
  // 0 means the type has no known status; 500 then treats it as a failure of the server.
  int status = statusForErrorType(type);
  return status != 0 ? status : 500;
}

// Collects one streamed answer. Event must be called for each event in order, then Finish once, as
// it moves the texts out of the blocks.
class StreamState {
 public:
  StreamState(const DeltaCallback& on_delta, size_t max_answer_bytes)
      : on_delta_(on_delta), max_answer_bytes_(max_answer_bytes) {}

  // Event types not named here, such as the service's ping, are passed over without error.
  Status Event(const Value& event) {
    const std::string& type = jsonString(event.Find("type"));
    if (type == "message_start") {
      const Value* usage = jsonAt(&event, {"message", "usage"});
      input_ = jsonInt(jsonAt(usage, {"input_tokens"}));
      output_ = jsonInt(jsonAt(usage, {"output_tokens"}));
      cache_read_ = jsonInt(jsonAt(usage, {"cache_read_input_tokens"}));
      cache_creation_ = jsonInt(jsonAt(usage, {"cache_creation_input_tokens"}));
      usage_seen_ = true;
    } else if (type == "message_delta") {
      // An event without a reason must not erase one that came earlier.
      if (const std::string& reason = jsonString(jsonAt(&event, {"delta", "stop_reason"})); !reason.empty()) {
        stop_reason_ = reason;
      }
      if (const Value* usage = event.Find("usage"); usage != nullptr && !usage->IsNull()) {
        // The service reports running totals, so a count replaces the old one instead of being
        // added: 1 at the start and 57 here make 57. Zero or a missing count keeps what
        // message_start gave.
        if (int64_t n = jsonInt(usage->Find("output_tokens")); n >= 1) output_ = n;
        if (int64_t n = jsonInt(usage->Find("input_tokens")); n >= 1) input_ = n;
        usage_seen_ = true;
      }
    } else if (type == "message_stop") {
      stopped_ = true;
    } else if (type == "content_block_start") {
      if (auto st = blockStart(jsonInt(event.Find("index")), event); !st) {
        return Fail(Wrap(st.error(), "decode anthropic stream event"));
      }
      // Checked after every block start and delta, so an oversized answer ends the stream early
      // instead of being gathered to its end.
      return checkAnswerSize(gathered_, max_answer_bytes_);
    } else if (type == "content_block_delta") {
      if (auto st = blockDelta(jsonInt(event.Find("index")), event); !st) {
        return Fail(Wrap(st.error(), "decode anthropic stream event"));
      }
      return checkAnswerSize(gathered_, max_answer_bytes_);
    } else if (type == "error") {
      const std::string& error_type = jsonString(jsonAt(&event, {"error", "type"}));
      return Fail(streamError(errorStatus(error_type), jsonString(jsonAt(&event, {"error", "message"})), error_type));
    }
    return Ok();
  }

  Result<Response> Finish() {
    // message_stop ends every whole answer; a stop reason alone still tells
    // that the model finished.
    if (!stopped_ && stop_reason_.empty()) return Fail(streamCut("message_stop or a stop reason"));
    std::vector<llm::Part> parts;
    NativeCopy copy;
    json::Writer& w = copy.w();
    w.BeginArray();
    size_t native_blocks = 0;
    bool has_calls = false;
    // The map is ordered by index, so the parts follow the service's block order whatever order
    // the blocks arrived in.
    for (auto& [index, b] : blocks_) {
      // The block's position in the native list, not its stream index. The two differ once a block
      // is skipped: with thinking, empty text and tool_use, the last has index 2 but its path is
      // "1.input".
      std::string at = std::to_string(native_blocks);
      if (b.kind == "thinking") {
        w.BeginObject().Field("type", "thinking");
        // parts.size() is the index of the part pushed below, so this must run before the push,
        // which also moves the text away.
        copy.String("thinking", at + ".thinking", b.text, parts.size());
        w.Field("signature", b.signature).EndObject();
        parts.push_back(thoughtPart(std::move(b.text), std::move(b.signature)));
      } else if (b.kind == "tool_use") {
        // The native copy and the part both take the normalised arguments, so they agree even when
        // the streamed text was not valid; ArgsError carries the problem to the caller.
        NormalisedArgs args = normaliseArgs(b.input);
        w.BeginObject().Field("type", "tool_use").Field("id", b.id).Field("name", b.name);
        copy.JSON("input", at + ".input", args.Args, parts.size());
        w.EndObject();
        parts.push_back(toolCallPart(
            llm::ToolCall{.ID = b.id, .Name = b.name, .Args = args.Args, .ArgsError = std::move(args.ArgsError)}));
        has_calls = true;
      } else if (b.kind == "redacted_thinking") {
        // Goes into the native copy only, with no part. From here block positions and part indexes
        // differ: a text after it is block 1 but part 0.
        w.BeginObject().Field("type", "redacted_thinking").Field("data", b.data).EndObject();
      } else if (b.kind == "text" && !b.text.empty()) {
        w.BeginObject().Field("type", "text");
        copy.String("text", at + ".text", b.text, parts.size());
        w.EndObject();
        parts.push_back(textPart(std::move(b.text)));
      } else {
        // Unknown kinds and empty texts are dropped without being counted. An empty text block
        // would be refused when the copy is sent back.
        continue;
      }
      native_blocks++;
    }
    w.EndArray();
    std::optional<llm::Native> nat;
    if (native_blocks > 0) nat = copy.Take(kFormat);
    std::optional<llm::Usage> usage;
    if (usage_seen_) {
      usage = llm::Usage{
          .PromptTokens = input_ + cache_read_ + cache_creation_,
          .CompletionTokens = output_,
          .CachedTokens = cache_read_,
          .TotalTokens = input_ + cache_read_ + cache_creation_ + output_,
      };
    }
    return assistantResponse(std::move(parts), std::move(nat), usage, finishReason(has_calls));
  }

 private:
  Status blockStart(int64_t index, const Value& event) {
    auto cb = objectMember(&event, "content_block");
    if (!cb) return Fail(cb.error());
    Block b;
    b.kind = jsonString(jsonAt(*cb, {"type"}));
    // Text and ids decide what the answer says and which call a result
    // answers: a value of the wrong type is a broken stream, not an empty one.
    for (auto [key, to] : {std::pair{"text", &b.text}, std::pair{"thinking", &b.text},
                           std::pair{"signature", &b.signature}, std::pair{"id", &b.id}, std::pair{"name", &b.name},
                           std::pair{"data", &b.data}}) {
      auto value = stringMember(*cb, key);
      if (!value) return Fail(value.error());
      to->append(*value);
    }
    auto input = objectMember(*cb, "input");
    if (!input) return Fail(input.error());
    if (*input != nullptr) {
      std::string text = json::Compact(**input);
      // A tool call normally opens with an empty object as a placeholder. Kept, it would stand
      // before the streamed fragments and make {}{"a":1}, which is not valid JSON.
      if (text != "{}") b.input = std::move(text);
    }
    gathered_ += b.text.size() + b.signature.size() + b.id.size() + b.name.size() + b.data.size() + b.input.size();
    // Reported as soon as the call starts, before its arguments arrive, and before the block is
    // moved into the map with its name.
    if (b.kind == "tool_use") on_delta_(Delta{kDeltaToolCall, b.name});
    blocks_[index] = std::move(b);
    return Ok();
  }

  Status blockDelta(int64_t index, const Value& event) {
    auto delta = objectMember(&event, "delta");
    if (!delta) return Fail(delta.error());
    auto it = blocks_.find(index);
    // A delta for a block that was never started is ignored, not an error.
    if (it == blocks_.end()) return Ok();
    Block& b = it->second;
    const std::string& type = jsonString(jsonAt(*delta, {"type"}));
    std::string_view key = type == "text_delta"         ? "text"
                           : type == "thinking_delta"   ? "thinking"
                           : type == "signature_delta"  ? "signature"
                           : type == "input_json_delta" ? "partial_json"
                                                        : "";
    // Delta types unknown here are skipped, so new ones do not break the stream.
    if (key.empty()) return Ok();
    auto piece = stringMember(*delta, key);
    if (!piece) return Fail(piece.error());
    gathered_ += piece->size();
    if (type == "text_delta" || type == "thinking_delta") {
      b.text += *piece;
      // Only answer and thinking text reaches the callback; signatures and tool input are gathered
      // silently.
      if (!piece->empty()) on_delta_(Delta{type == "text_delta" ? kDeltaText : kDeltaThought, std::string(*piece)});
    } else if (type == "signature_delta") {
      b.signature += *piece;
    } else {
      b.input += *piece;
    }
    return Ok();
  }

  std::string finishReason(bool has_calls) const {
    std::string reason;
    // The reason can be empty here, because Finish accepts message_stop alone as the end.
    if (stop_reason_.empty() || stop_reason_ == "end_turn" || stop_reason_ == "stop_sequence") {
      reason = llm::kFinishStop;
    } else if (stop_reason_ == "max_tokens") {
      reason = llm::kFinishLength;
    } else if (stop_reason_ == "tool_use") {
      reason = llm::kFinishToolCalls;
    } else if (stop_reason_ == "refusal") {
      reason = llm::kFinishFiltered;
    } else {
      reason = llm::kFinishOther;
    }
    // Only a plain stop is changed. An answer cut by max_tokens keeps the length reason even if it
    // holds calls, as the last one may be incomplete.
    if (has_calls && reason == llm::kFinishStop) reason = llm::kFinishToolCalls;
    return reason;
  }

  const DeltaCallback& on_delta_;
  const size_t max_answer_bytes_;
  std::map<int64_t, Block> blocks_;
  // message_start sets all four; message_delta updates only the input and output counts.
  int64_t input_ = 0, output_ = 0, cache_read_ = 0, cache_creation_ = 0;
  bool usage_seen_ = false;
  std::string stop_reason_;
  bool stopped_ = false;  // message_stop arrived
  size_t gathered_ = 0;   // bytes of every block's texts, ids, names and input
};

}  // namespace

AnthropicAdapter::AnthropicAdapter(Settings settings, std::string endpoint)
    : settings_(std::move(settings)), endpoint_(std::move(endpoint)) {}

Result<Built> AnthropicAdapter::Build(const Request& request) const {
  BodyBuilder builder(&body_pool_);
  // cache_ belongs to the adapter and outlives this call, so later requests can reuse the encoded
  // blocks of messages already sent.
  auto body = BodyWriter(request, settings_, builder).Body(cache_);
  if (!body) return Fail(Wrapf(body.error(), "encode anthropic request"));
  // Must be the builder the body was written with, since it made the message list and attachment
  // values inside that body.
  auto encoded = builder.Encode(kFormat, std::move(*body), settings_.ExtraBody);
  if (!encoded) return Fail(encoded.error());
  return MakeBuilt(kFormat, settings_, endpoint_, std::move(*encoded));
}

Result<Response> AnthropicAdapter::ParseStream(sseutil::ByteSource& body, const DeltaCallback& on_delta) const {
  StreamState state(on_delta, settings_.MaxAnswerBytes);
  auto read = ReadJSONEvents(body, "anthropic stream event", false,
                             [&](const json::Value& v) { return state.Event(v); });
  // An error from reading or from Event ends here; Finish runs only on a stream read without error
  // and decides whether the answer is complete.
  if (!read) return Fail(read.error());
  return state.Finish();
}

}  // namespace kestro::provider
