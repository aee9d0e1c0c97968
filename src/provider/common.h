// Routines shared by the wire-format adapters: media payloads with their
// placeholder texts, request-body encoding with extra_body merging,
// tool-argument normalisation and synthetic tool-call ids.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "llm/types.h"
#include "provider/provider.h"

namespace kestro::provider {

// What to send for one attachment: the base64 text of its bytes, or, when
// they cannot or may not be sent, a placeholder text for the model. Exactly
// one applies: Placeholder is empty when Data is to be sent.
struct MediaPayload {
  std::string Data;
  std::string Placeholder;
};

// The payload for media (null = no media) within request: its kind must be
// enabled in request.Caps, its bytes present and loadable, and images must
// decode as their declared type.
MediaPayload mediaPayload(const llm::Media* media, const Request& request);

// mediaPayload before the base64 step: the raw bytes to send, or the
// placeholder (Placeholder is empty when Bytes are to be sent). For callers
// that encode large attachments straight into a request body.
struct MediaBytes {
  std::string Bytes;
  std::string Placeholder;
};
MediaBytes mediaBytes(const llm::Media* media, const Request& request);

// Standard base64 with padding.
std::string Base64(std::string_view bytes);
// Appends the base64 text of bytes to out, growing it once.
void AppendBase64(std::string& out, std::string_view bytes);
// The length of the base64 text of n bytes.
constexpr size_t Base64Len(size_t n) { return 4 * ((n + 2) / 3); }

// Tool-call arguments as received from a stream, trimmed. Tools take an
// object: any other JSON (null, a list, a number) is as unusable as broken
// text, and it must not reach the native copy of the message either, which
// every later request replays.
struct NormalisedArgs {
  std::string Args;       // a JSON object's text, "{}" when empty or unusable
  std::string ArgsError;  // the trimmed text when it was not a JSON object
};
NormalisedArgs normaliseArgs(std::string_view raw);

// A fresh id "call_<prefix><n>" for a tool call the provider gave no id:
// the prefix is 6 hexadecimal digits drawn once per process, n a
// process-wide counter starting at 1. Thread-safe.
std::string newSynthID();

// Merges extra into body: members whose old and new values are both objects
// merge recursively, any other new value replaces (or adds) the member;
// lists are replaced whole. A non-object extra is ignored.
void MergeExtraBody(json::Value& body, const json::Value& extra);

// The request body of an adapter: body with extra merged in, as compact
// JSON with sorted keys. Errors read "encode <format> request: ...".
[[nodiscard]] Result<std::string> EncodeBody(std::string_view format, json::Value body, const json::Value& extra);

// A part of a request body encoded on its own: the compact sorted JSON of
// each value, with the check of number literals EncodeBody makes.
[[nodiscard]] Result<std::vector<std::string>> EncodeValues(std::span<const json::Value> values);

}  // namespace kestro::provider
