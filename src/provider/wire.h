// Pieces the three wire-format adapters (gemini, openai, anthropic) share:
// attachment payloads, request bodies whose attachments are spliced in after
// encoding, and small readers over decoded stream chunks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "llm/types.h"
#include "provider/common.h"
#include "provider/provider.h"
#include "sseutil/sse.h"

namespace kestro::provider {

// How an attachment is named in placeholder texts: its name, else its path,
// else its blob id.
std::string mediaLabel(const llm::Media& media);

// mediaBytes, except that an attachment of zero bytes becomes the
// placeholder "[empty attachment]": the services refuse empty inline data,
// and since the attachment stays in the conversation, every later request
// would be refused too.
MediaBytes attachmentPayload(const llm::Media& media, const Request& request);

// The ready request of an adapter: POST of body to endpoint with the format's
// fresh headers.
Built MakeBuilt(const char* format, const Settings& settings, const std::string& endpoint, std::string body);

// Reads an event stream whose data are JSON objects and hands each to
// on_object, stopping at its first error. Blank data is skipped; "[DONE]"
// ends the stream when done_ends, else it is skipped too (proxies that
// translate from the OpenAI format sometimes pass it on). Decoding errors
// read "decode <what>: ...". Returns whether "[DONE]" ended the stream.
[[nodiscard]] Result<bool> ReadJSONEvents(sseutil::ByteSource& body, std::string_view what, bool done_ends,
                                          const std::function<Status(const json::Value&)>& on_object);

// Checks what an adapter has gathered so far (after each event): past
// limit (Settings::MaxAnswerBytes) the error, of kind sseutil::kErrTooLong,
// that ends the stream and that the client reports as a network error.
[[nodiscard]] Status checkAnswerSize(size_t gathered, size_t limit);

// The error of a stream that ended without the end marker its format
// promises (marker names it): the connection was cut, and what arrived is
// only the start of the answer. The client reports it as a network error,
// so the call is retried.
kestro::Error streamCut(std::string_view marker);

// Writes the native copy of an answer. Long texts that a part of the same
// message holds are left to that part (llm::NativeRef): the stored message
// then holds them once, and replay puts them back. Shorter texts are
// written in place, so ordinary answers are stored as they always were.
class NativeCopy {
 public:
  // Texts of at least this many bytes are left to their parts.
  static constexpr size_t kInlineMax = 64 << 10;

  NativeCopy() : w_(raw_) {}
  NativeCopy(const NativeCopy&) = delete;
  NativeCopy& operator=(const NativeCopy&) = delete;

  json::Writer& w() { return w_; }
  // Writes key with text as a string; path is where the value lands in the
  // copy, part the index of the part whose ref text equals text (nullopt:
  // none does).
  void String(std::string_view key, std::string_view path, std::string_view text, std::optional<size_t> part);
  // The same for JSON text written as it is (tool-call arguments).
  void JSON(std::string_view key, std::string_view path, std::string_view json_text, std::optional<size_t> part);
  llm::Native Take(std::string format);

 private:
  bool leave(std::string_view text, std::string_view path, std::optional<size_t> part, bool json);

  std::string raw_;
  json::Writer w_;
  std::vector<llm::NativeRef> refs_;
};

// JSON text made of pieces written one after another into a request body:
// the encoded messages stay where the cache keeps them and are copied once,
// into the body itself.
class EncodedText {
 public:
  // text must outlive this object (a literal, or a text kept by Keep).
  void Add(std::string_view text);
  // Adds text, held here.
  void AddOwned(std::string text);
  // Keeps what added texts point into alive (pieces, a joined text).
  void Keep(std::shared_ptr<const void> holder) { kept_.push_back(std::move(holder)); }
  size_t size() const { return size_; }
  void AppendTo(std::string& out) const;

 private:
  std::vector<std::string_view> parts_;
  std::vector<std::shared_ptr<const void>> kept_;
  std::deque<std::string> owned_;  // a deque: adding never moves the texts parts_ point into
  size_t size_ = 0;
};

// The encoded JSON of the messages of the last request an adapter built,
// kept so that the next request of the same conversation encodes only the
// messages it adds. A message's pieces (the compact sorted JSON of each
// value it becomes in the body) are reused when the message at the same
// place in the last request was equal to it; messages are compared whole,
// so whatever a compaction, a prune or a cut changed is encoded again.
// A request whose messages carry stamps (Request::MessageStamps) spares the
// comparison where the stamp is the one the kept message had, from the same
// source: only a message with a new stamp is compared, and encoded when it
// differs.
// Messages with attachments are never kept: their pieces hold the tokens of
// one BodyBuilder. The encoding may depend only on the message and on the
// adapter's settings, which are fixed for the cache's owner.
// Thread-safe. Builds of other conversations through the same adapter (a
// subagent's) replace the entries, costing a full encoding once.
class MessageCache {
 public:
  using Pieces = std::shared_ptr<const std::vector<std::string>>;
  using Encoder = std::function<Result<std::vector<std::string>>(const llm::Message&)>;

  // The pieces of each message, from the cache or from encode. stamps holds
  // one per message or is empty (then every message is compared); source
  // is the token of the source they were drawn from.
  [[nodiscard]] Result<std::vector<Pieces>> Encode(const std::vector<llm::Message>& messages, const Encoder& encode,
                                                   std::span<const uint64_t> stamps = {},
                                                   const std::shared_ptr<const void>& source = nullptr);

  // The JSON list of first (copied) and then the pieces of each message,
  // all separated by commas: the list Encode's pieces make. The pieces of
  // the leading messages are also kept joined into one text, up to the
  // first message with attachments, so that a request that repeats the
  // messages of the last one and adds some copies one text and joins on
  // the pieces it adds, instead of handling every message it holds.
  [[nodiscard]] Result<EncodedText> EncodeList(std::span<const std::string> first,
                                               const std::vector<llm::Message>& messages, const Encoder& encode,
                                               std::span<const uint64_t> stamps = {},
                                               const std::shared_ptr<const void>& source = nullptr);

 private:
  struct Entry {
    llm::Message message;
    Pieces pieces;
    size_t joined_end = 0;  // bytes of joined_ up to the end of this message's pieces
  };
  // Forgets the kept stamps when those of the request come from another
  // source, which may repeat their numbers. REQUIRES: mu_ held.
  void adopt(const std::shared_ptr<const void>& source);
  // Whether entry i holds the pieces of m. REQUIRES: mu_ held.
  bool matches(size_t i, const llm::Message& m, uint64_t stamp);
  // The kept pieces of entry i when they are those of m, else null. REQUIRES: mu_ held.
  Pieces reuse(size_t i, const llm::Message& m, uint64_t stamp);
  // Replaces entry i with m and the pieces encoded for it. REQUIRES: mu_ held.
  void keep(size_t i, const llm::Message& m, uint64_t stamp, const Pieces& pieces);
  // joined_ cut to its first `bytes`, copied first if a list still holds
  // it. REQUIRES: mu_ held.
  std::string& writableJoined(size_t bytes);

  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_: the last request's messages, by place
  // guarded by mu_: the stamp each entry's message was last sent with (0 for
  // none), apart from the entries so that a run of them is checked in one
  // short pass over memory.
  std::vector<uint64_t> stamps_;
  std::shared_ptr<const void> stamp_source_;  // guarded by mu_: of stamps_
  // guarded by mu_: the pieces of the first joined_count_ entries joined by
  // commas; lists hand it out shared, and it never changes while they do.
  std::shared_ptr<std::string> joined_;
  size_t joined_count_ = 0;  // guarded by mu_
};

// Builds one request body in which attachments are not copied through the
// JSON tree: the tree holds a short token for each, and the attachment's
// base64 text is written in its place, once, straight into the encoded body.
// A 20 MiB image thus exists as its bytes and as its text in the body,
// nothing else. One builder per Build; not thread-safe.
class BodyPool;
class BodyBuilder {
 public:
  // With a pool, the body is written into the pool's spare buffer.
  explicit BodyBuilder(BodyPool* pool = nullptr);

  // A JSON string value that comes out as prefix + the base64 text of bytes
  // in the encoded body.
  json::Value Attachment(std::string_view prefix, std::string bytes);
  // A JSON value that comes out as text, written as it is: a part of the
  // body encoded beforehand (the message list). text may hold attachment
  // tokens of this builder.
  json::Value Encoded(EncodedText text);

  // EncodeBody (extra_body merged, sorted keys) with every attachment that
  // is still in the body put in place.
  [[nodiscard]] Result<std::string> Encode(std::string_view format, json::Value body, const json::Value& extra);

 private:
  struct Piece {
    bool encoded = false;       // text is written in the token's place
    std::string quoted_prefix;  // escaped, without quotes
    std::string bytes;
    EncodedText text;
  };
  // encoded with the tokens of one kind of piece (encoded ones or
  // attachments) put in place; tokens of the other kind are kept.
  // The result is written into a buffer from the pool, if any.
  std::string splice(const std::string& encoded, bool encoded_pieces) const;
  json::Value token(Piece piece);

  std::string head_;  // the encoded token up to its number
  std::string tail_;  // the encoded token after its number
  std::string token_;  // the token as a string value, up to its number
  std::vector<Piece> pieces_;
  BodyPool* pool_;
};

// Request bodies hold the whole conversation and are made every round. A
// body handed back once its send has ended lends its memory to the next
// one, whose pages are then mapped already instead of being faulted in
// anew. Each adapter keeps one pool. Thread-safe; one buffer is kept, of at
// most kMaxSpareBodyBytes.
class BodyPool {
 public:
  static constexpr size_t kMaxSpareBodyBytes = size_t{32} << 20;
  // An empty string, with the capacity of the last body handed back if any.
  std::string Take();
  // Hands a body back for reuse; its content is discarded.
  void Give(std::string body);

 private:
  std::mutex mu_;
  std::string spare_;  // guarded by mu_
};

// Whether a message carries attachments (its own or a tool result's).
bool hasMedia(const llm::Message& m);

// Readers over decoded JSON that never fail: a missing member or a value of
// another type reads as empty.
const json::Value* jsonAt(const json::Value* v, std::initializer_list<std::string_view> path);
const std::string& jsonString(const json::Value* v);
// A number truncated to an integer; 0 for anything else.
int64_t jsonInt(const json::Value* v);
bool jsonBool(const json::Value* v);
// Whether v is absent, null, or an empty string, list or object.
bool jsonEmpty(const json::Value* v);

// Strict readers for the members whose loss would change what runs: answer
// text, tool calls with their names, ids and arguments, and the lists that
// hold them. An absent or null member reads as empty; a member of another
// type is an error "<key>: expected a string, got number" (the adapters add
// "decode ...", like any other malformed stream). object may be null.
[[nodiscard]] Result<std::string_view> stringMember(const json::Value* object, std::string_view key);
[[nodiscard]] Result<std::span<const json::Value>> listMember(const json::Value* object, std::string_view key);
// nullptr when absent or null.
[[nodiscard]] Result<const json::Value*> objectMember(const json::Value* object, std::string_view key);

// The JSON value of text that must already be valid JSON (a tool call's
// arguments, a schema); blank text gives an empty object. Parse errors are
// returned.
[[nodiscard]] Result<json::Value> parseOrEmptyObject(std::string_view text);

// An error the server reported inside a stream: classifyHTTP of the status
// and message (no headers); when that leaves the message empty, fallback
// becomes the message.
kestro::Error streamError(int status, std::string_view message, std::string_view fallback);

// The answer as a Response: the message with role "assistant" and the usage
// in both places.
Response assistantResponse(std::vector<llm::Part> parts, std::optional<llm::Native> native,
                           std::optional<llm::Usage> usage, std::string finish_reason);

// Parts of an assistant message.
llm::Part textPart(std::string text);
llm::Part thoughtPart(std::string text, std::string signature);
llm::Part toolCallPart(llm::ToolCall call);

}  // namespace kestro::provider
