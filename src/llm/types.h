// The provider-neutral records of a conversation and their JSON form. The
// JSON written here is what the session log stores and the control API sends,
// so field order, keys and the omit-empty rules are part of the stored format.
// Records are plain values: copying a Message copies everything it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/box.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace kestro::llm {

using kestro::HumanBytes;

// String enumerations. kestro writes only the listed values; any other value
// read from JSON is kept and written back unchanged.
using Role = std::string;
inline constexpr char kRoleUser[] = "user";
inline constexpr char kRoleAssistant[] = "assistant";

using PartType = std::string;
inline constexpr char kPartText[] = "text";
// Text kestro itself puts into a user message (notes, notices): sent like
// text, shown as a notice, never counted as something the user wrote.
inline constexpr char kPartInfo[] = "info";
inline constexpr char kPartMedia[] = "media";
inline constexpr char kPartToolCall[] = "tool_call";
inline constexpr char kPartToolResult[] = "tool_result";
inline constexpr char kPartThought[] = "thought";

using MediaKind = std::string;
inline constexpr char kMediaImage[] = "image";
inline constexpr char kMediaAudio[] = "audio";
inline constexpr char kMediaVideo[] = "video";
inline constexpr char kMediaPDF[] = "pdf";

using FinishReason = std::string;
inline constexpr char kFinishStop[] = "stop";
inline constexpr char kFinishLength[] = "length";
inline constexpr char kFinishToolCalls[] = "tool_calls";
inline constexpr char kFinishFiltered[] = "filtered";
inline constexpr char kFinishOther[] = "other";

// Names of the wire formats that can own a Native copy.
inline constexpr char kFormatOpenAI[] = "openai";
inline constexpr char kFormatAnthropic[] = "anthropic";
inline constexpr char kFormatGemini[] = "gemini";

// Every record below has
//   void ToJSON(json::Writer&) const;                     compact, in field order
//   static Result<T> FromJSON(const json::Value&);         unknown keys ignored
// A JSON null reads as the field's empty value. A value of the wrong type is
// an error that names the key path ("parts[0].media.size: ...").
// Every field has an initializer, so designated initializers may skip any.

// An attachment whose bytes live in the session's blob store.
struct Media {
  MediaKind Kind{};
  std::string MIME{};
  std::string Blob{};  // content id; empty once pruned from the model's view
  int64_t Size = 0;
  std::string Name{};
  std::string Path{};

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<Media> FromJSON(const json::Value& v);
  friend bool operator==(const Media&, const Media&) = default;
};

// The model's request to run a tool.
struct ToolCall {
  std::string ID{};
  std::string Name{};
  std::string Args{};  // compact JSON text; "{}" when the model's was unusable
  std::string ArgsError{};  // the model's arguments text when it was not JSON
  bool Synthetic = false; // ID made up locally; never sent back to the provider

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<ToolCall> FromJSON(const json::Value& v);
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The answer to one ToolCall.
struct ToolResult {
  std::string CallID{};
  bool CallSynthetic = false;
  std::string Name{};
  std::string Output{};
  bool IsError = false;
  std::vector<llm::Media> Media{};

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<ToolResult> FromJSON(const json::Value& v);
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// Model reasoning.
struct Thought {
  std::string Text{};
  std::string Signature{};

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<Thought> FromJSON(const json::Value& v);
  friend bool operator==(const Thought&, const Thought&) = default;
};

// A long text that a native copy leaves to a part of its message, which
// holds the same text already: the copy has null at Path, and the text goes
// back there when the copy is replayed. Without it a long answer would be
// stored, and held, twice.
struct NativeRef {
  // Where the text belongs in the native JSON: member names and list
  // indexes joined by "." ("tool_calls.0.function.arguments", "1.text").
  std::string Path{};
  int64_t Part = 0;  // index into the message's Parts
  // The part's text is JSON to put in as it is (tool-call arguments held as
  // an object); otherwise it goes in as a string.
  bool JSON = false;

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<NativeRef> FromJSON(const json::Value& v);
  friend bool operator==(const NativeRef&, const NativeRef&) = default;
};

// The provider's own JSON for an assistant message, replayed unchanged by
// the adapter whose format name equals Format (see Message::NativeJSON).
struct Native {
  std::string Format{};
  std::string Raw{};  // compact JSON text; empty writes null
  std::vector<NativeRef> Refs{};  // texts left to the parts; omitted when empty

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<Native> FromJSON(const json::Value& v);
  friend bool operator==(const Native&, const Native&) = default;
};

// Tokens of one model response.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t ThoughtTokens = 0;
  int64_t CachedTokens = 0;
  int64_t TotalTokens = 0;
  bool Estimated = false;  // kestro's own estimate, not the provider's

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<Usage> FromJSON(const json::Value& v);
  friend bool operator==(const Usage&, const Usage&) = default;
};

// One piece of a message. The payload that matches Type is filled: Text for
// "text" and "info", Media, Call, Result or Thought for the others.
struct Part {
  PartType Type{};
  std::string Text{};
  // Exactly one payload is set in practice; boxed so that a part costs
  // little memory whichever it is.
  Box<llm::Media> Media{};
  Box<ToolCall> Call{};
  Box<ToolResult> Result{};
  Box<llm::Thought> Thought{};

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static kestro::Result<Part> FromJSON(const json::Value& v);
  friend bool operator==(const Part&, const Part&) = default;
};

// One conversation message.
struct Message {
  llm::Role Role{};
  std::vector<Part> Parts{};
  // Tells an empty list from an absent one while Parts is empty: true writes
  // "parts":[], false writes "parts":null. Reading sets it when the JSON holds
  // a list, so a message reads back and writes out the same. It is ignored
  // (also by ==) once Parts has members.
  bool PartsPresent = false;
  std::optional<llm::Native> Native{};
  std::optional<llm::Usage> Usage{};
  llm::FinishReason FinishReason{};

  // The Text of every "text" part, concatenated with nothing between.
  std::string Text() const;
  // The Call of every "tool_call" part that has one, in order.
  std::vector<ToolCall> ToolCalls() const;
  // The native copy as JSON, each of its Refs filled in from Parts: the Text
  // of a "text" part, the Thought's Text of a "thought" part, the Args of a
  // "tool_call" part. Errors when there is no native copy, its Raw does not
  // parse, or a ref does not fit (no such part or text, no null at its
  // path, arguments that do not parse); the caller then rebuilds the
  // message from its parts.
  [[nodiscard]] kestro::Result<json::Value> NativeJSON() const;

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static kestro::Result<Message> FromJSON(const json::Value& v);
  friend bool operator==(const Message& a, const Message& b);
};

// Which media the configured model accepts.
struct Capabilities {
  bool Vision = false;
  bool Audio = false;
  bool PDF = false;
  bool Video = false;

  // "image" -> Vision, "audio" -> Audio, "pdf" -> PDF, "video" -> Video;
  // any other kind is not supported.
  bool Supports(std::string_view kind) const;
  // The sentence the tools return for media the model cannot take, naming
  // the .env setting that enables the kind (empty for an unknown kind).
  std::string UnsupportedMessage(std::string_view kind) const;

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static kestro::Result<Capabilities> FromJSON(const json::Value& v);
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// A tool as offered to the model.
struct ToolSpec {
  std::string Name{};
  std::string Description{};
  std::string Schema{};  // compact JSON Schema text; empty writes null

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static kestro::Result<ToolSpec> FromJSON(const json::Value& v);
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

// "image", "audio" or "video" by the MIME type's prefix, "pdf" for exactly
// "application/pdf", otherwise "" (not a media type).
MediaKind KindForMIME(std::string_view mime);

// The compact JSON text of any record above.
template <class T>
std::string ToJSONString(const T& record) {
  std::string out;
  json::Writer w(out);
  record.ToJSON(w);
  return out;
}

// Reads one message from JSON text.
[[nodiscard]] kestro::Result<Message> ParseMessage(std::string_view text);

}  // namespace kestro::llm
