/*
 * Shared machinery for writing request bodies and reading streamed answers. On the way out,
 * BodyBuilder puts short tokens into the JSON tree in place of large pieces, has the tree encoded,
 * and then splices the real bytes over the tokens, so they never pass through the JSON encoder.
 * MessageCache keeps the encoded messages of earlier requests and yields a list as an EncodedText,
 * which can be such a piece. On the way in, ReadJSONEvents hands each event's object to a
 * callback, and the member readers and part makers below help turn those objects into a Response.
 */
#include "provider/wire.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <random>

#include "base/text.h"
#include "provider/errors.h"

namespace kestro::provider {
namespace {

// JSON string-literal text of s without the surrounding quotes.
std::string escapedInner(std::string_view s) {
  std::string quoted;
  json::AppendQuoted(quoted, s);
  return quoted.substr(1, quoted.size() - 2);
}

// The start of a builder's attachment tokens: a random part drawn once per
// process, which keeps any text of the conversation from passing for a
// token, and a number per builder.
std::string tokenStart() {
  static const uint64_t nonce = [] {
    try {
      std::random_device device;
      // Two draws make up the 64 bits, as one gives 32. random_device may throw where no entropy
      // source is available; the clock then stands in.
      return (uint64_t{device()} << 32) ^ device();
    } catch (const std::exception&) {
      return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
  }();
  static std::atomic<uint64_t> builders{0};
  return fmt::format("\x01{:016x}.{}:", nonce, builders.fetch_add(1));
}

// The member, or nullptr when it is absent or null.
const json::Value* present(const json::Value* object, std::string_view key) {
  // An explicit null counts as absent, so the three member readers built on this accept {"key":
  // null} without an error.
  const json::Value* v = object != nullptr ? object->Find(key) : nullptr;
  return v != nullptr && !v->IsNull() ? v : nullptr;
}

// "64 MiB", "4 KiB" or "100 bytes".
std::string sizeText(size_t bytes) {
  // A unit is used only when it divides the size evenly: 1572864 bytes is not a whole number of
  // MiB and reads "1536 KiB".
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1 << 10) && bytes % (1 << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

kestro::Error wrongType(std::string_view key, std::string_view expected, const json::Value& got) {
  return Errorf("{}: expected {}, got {}", key, expected, json::TypeName(got));
}

}  // namespace

std::string mediaLabel(const llm::Media& media) {
  if (!media.Name.empty()) return media.Name;
  if (!media.Path.empty()) return media.Path;
  return media.Blob;
}

MediaBytes attachmentPayload(const llm::Media& media, const Request& request) {
  MediaBytes payload = mediaBytes(&media, request);
  if (payload.Placeholder.empty() && payload.Bytes.empty()) payload.Placeholder = "[empty attachment]";
  return payload;
}

// head_ and tail_ are the token's two ends as they look once quoted: head_ has the opening quote
// and the escaped start, tail_ the escaped end mark and the closing quote. Taking both from
// AppendQuoted keeps the search in splice independent of how the control character is escaped.
BodyBuilder::BodyBuilder(BodyPool* pool) : token_(tokenStart()), pool_(pool) {
  std::string quoted;
  json::AppendQuoted(quoted, token_);
  head_ = quoted.substr(0, quoted.size() - 1);
  quoted.clear();
  json::AppendQuoted(quoted, "\x01");
  tail_ = quoted.substr(1);
}

json::Value BodyBuilder::token(Piece piece) {
  // The number is the index the piece is about to get, so it must be taken before the push.
  std::string token = token_ + std::to_string(pieces_.size()) + "\x01";
  pieces_.push_back(std::move(piece));
  return json::Value::String(std::move(token));
}

json::Value BodyBuilder::Attachment(std::string_view prefix, std::string bytes) {
  // The prefix is escaped here because splice copies it between quotes as it stands; base64 text
  // needs no escaping.
  return token({.encoded = false, .quoted_prefix = escapedInner(prefix), .bytes = std::move(bytes)});
}

json::Value BodyBuilder::Encoded(EncodedText text) {
  return token({.encoded = true, .quoted_prefix = {}, .bytes = {}, .text = std::move(text)});
}

Result<std::string> BodyBuilder::Encode(std::string_view format, json::Value body, const json::Value& extra) {
  auto encoded = EncodeBody(format, std::move(body), extra);
  if (!encoded || pieces_.empty()) return encoded;
  // Encoded parts first, as they may hold attachment tokens.
  const bool any_encoded = std::any_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.encoded; });
  // Two passes are needed because splice searches only its input, not the text it inserts. An
  // attachment token inside an encoded piece is therefore found by the second pass; a token for an
  // encoded piece inside another would stay unreplaced.
  const bool any_attachment = std::any_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return !p.encoded; });
  if (any_encoded) *encoded = splice(*encoded, true);
  if (any_attachment) {
    std::string spliced = splice(*encoded, false);
    if (pool_ != nullptr) pool_->Give(std::move(*encoded));
    *encoded = std::move(spliced);
  }
  return encoded;
}

// Works in two steps: find the tokens and add up the exact final size, then copy the stretches
// between them and write each piece in its place. Thus the output needs at most one allocation.
std::string BodyBuilder::splice(const std::string& encoded, bool encoded_pieces) const {
  struct Span {
    size_t pos, len, piece;
  };
  std::vector<Span> spans;
  size_t total = encoded.size();
  for (size_t pos = encoded.find(head_); pos != std::string::npos; pos = encoded.find(head_, pos)) {
    const char* digits = encoded.data() + pos + head_.size();
    const char* end = encoded.data() + encoded.size();
    size_t piece = 0;
    auto [after, ec] = std::from_chars(digits, end, piece);
    size_t len = static_cast<size_t>(after - (encoded.data() + pos)) + tail_.size();
    // Something that starts like a token but lacks a valid index or the end mark is left as text;
    // the search resumes one byte further on.
    if (ec != std::errc() || piece >= pieces_.size() ||
        std::string_view(after, static_cast<size_t>(end - after)).substr(0, tail_.size()) != tail_) {
      pos++;
      continue;
    }
    // A token of the other kind is stepped over whole and stays in the text for the other pass.
    if (pieces_[piece].encoded != encoded_pieces) {
      pos += len;
      continue;
    }
    spans.push_back({pos, len, piece});
    const Piece& p = pieces_[piece];
    // The two extra bytes are the quotes. A 22-byte prefix with 3 bytes of data takes 22 + 4 + 2 =
    // 28. The difference may wrap below zero when the piece is shorter than its token, but
    // unsigned addition still yields the right total.
    total += (p.encoded ? p.text.size() : p.quoted_prefix.size() + Base64Len(p.bytes.size()) + 2) - len;
    pos += len;
  }
  std::string out = pool_ != nullptr ? pool_->Take() : std::string();
  out.reserve(total);
  size_t done = 0;
  for (const Span& s : spans) {
    out.append(encoded, done, s.pos - done);
    const Piece& p = pieces_[s.piece];
    if (p.encoded) {
      p.text.AppendTo(out);
    } else {
      out.push_back('"');
      out += p.quoted_prefix;
      AppendBase64(out, p.bytes);
      out.push_back('"');
    }
    done = s.pos + s.len;
  }
  out.append(encoded, done);
  return out;
}

// Hands over the spare memory, emptied but with its capacity. A second caller before the next Give
// gets a plain empty string, so two builds never share a buffer.
std::string BodyPool::Take() {
  std::lock_guard lock(mu_);
  std::string out = std::move(spare_);
  spare_ = std::string();
  out.clear();
  return out;
}

void BodyPool::Give(std::string body) {
  // An oversized body is freed rather than held for the life of the pool; of the others the
  // roomier one is kept.
  if (body.capacity() > kMaxSpareBodyBytes) return;
  std::lock_guard lock(mu_);
  if (body.capacity() > spare_.capacity()) spare_ = std::move(body);
}

bool hasMedia(const llm::Message& m) {
  return std::any_of(m.Parts.begin(), m.Parts.end(), [](const llm::Part& part) {
    return part.Type == llm::kPartMedia || part.Media || (part.Result && !part.Result->Media.empty());
  });
}

// Stamps of different sources may collide, so a change of source resets them to 0, meaning
// unknown. The entries stay and can still match by full comparison. Holding the source also keeps
// its address from being reused by a new one, which the pointer comparison relies on.
void MessageCache::adopt(const std::shared_ptr<const void>& source) {
  if (source == stamp_source_) return;
  std::fill(stamps_.begin(), stamps_.end(), 0);
  stamp_source_ = source;
}

// A nonzero stamp equal to the stored one settles it without looking at the message. Otherwise the
// messages are compared in full, and on a match the new stamp is stored, so the next request takes
// the short way.
bool MessageCache::matches(size_t i, const llm::Message& m, uint64_t stamp) {
  if (i >= entries_.size() || !entries_[i].pieces) return false;
  if (stamp != 0 && stamps_[i] == stamp) return true;
  if (!(entries_[i].message == m)) return false;
  stamps_[i] = stamp;
  return true;
}

MessageCache::Pieces MessageCache::reuse(size_t i, const llm::Message& m, uint64_t stamp) {
  return matches(i, m, stamp) ? entries_[i].pieces : nullptr;
}

void MessageCache::keep(size_t i, const llm::Message& m, uint64_t stamp, const Pieces& pieces) {
  if (i >= entries_.size()) {
    entries_.resize(i + 1);
    stamps_.resize(i + 1);
  }
  const bool media = hasMedia(m);
  // A message with media gets an empty entry and is encoded anew for every request: its pieces may
  // hold attachment tokens, which belong to one builder only.
  entries_[i] = media ? Entry{} : Entry{.message = m, .pieces = pieces};
  stamps_[i] = media ? 0 : stamp;
  // The joined text no longer holds what this entry held.
  joined_count_ = std::min(joined_count_, i);
}

Result<std::vector<MessageCache::Pieces>> MessageCache::Encode(const std::vector<llm::Message>& messages,
                                                               const Encoder& encode,
                                                               std::span<const uint64_t> stamps,
                                                               const std::shared_ptr<const void>& source) {
  if (stamps.size() != messages.size()) stamps = {};
  // Held while encode runs, so concurrent builds on one cache take turns.
  std::lock_guard lock(mu_);
  adopt(source);
  std::vector<Pieces> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); i++) {
    const uint64_t stamp = stamps.empty() ? 0 : stamps[i];
    Pieces pieces = reuse(i, messages[i], stamp);
    if (!pieces) {
      auto encoded = encode(messages[i]);
      if (!encoded) return Fail(encoded.error());
      // Shared and const, so the caller's pieces stay valid after the cache replaces or drops the
      // entry.
      pieces = std::make_shared<const std::vector<std::string>>(std::move(*encoded));
      keep(i, messages[i], stamp, pieces);
    }
    out.push_back(std::move(pieces));
  }
  // By now there is an entry for each message, so this only drops those beyond the end of a
  // conversation that became shorter.
  entries_.resize(messages.size());
  stamps_.resize(messages.size());
  joined_count_ = std::min(joined_count_, messages.size());
  return out;
}

// Returns the joined text cut to its first bytes, ready to be appended to. If an earlier
// EncodedText still holds the string, its views must not change, so the kept part is copied into a
// new string and the old one is left to its holder.
std::string& MessageCache::writableJoined(size_t bytes) {
  if (joined_ && joined_.use_count() == 1) {
    // As with a view: holders only ever let go, so one stays one; the fence
    // orders their reads before the writes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
    joined_->resize(std::min(bytes, joined_->size()));
  } else {
    joined_ = std::make_shared<std::string>(joined_ ? std::string_view(*joined_).substr(0, bytes) : std::string_view());
  }
  return *joined_;
}

// Encodes the messages as one JSON array, after the items of first. The leading messages that have
// not changed are already joined with commas in one long string, so a conversation that only grew
// costs just its new messages.
Result<EncodedText> MessageCache::EncodeList(std::span<const std::string> first,
                                             const std::vector<llm::Message>& messages, const Encoder& encode,
                                             std::span<const uint64_t> stamps,
                                             const std::shared_ptr<const void>& source) {
  if (stamps.size() != messages.size()) stamps = {};
  auto stampOf = [&](size_t i) { return stamps.empty() ? uint64_t{0} : stamps[i]; };
  std::lock_guard lock(mu_);
  adopt(source);
  // The leading messages that the joined text holds and that are still the
  // same.
  size_t same = 0;
  const size_t joined = std::min(messages.size(), joined_count_);
  while (same < joined) {
    // Joined entries all have pieces: a known stamp is enough.
    const uint64_t stamp = stampOf(same);
    // Tests the stamp here first to spare the call for the common unchanged message; matches does
    // the full comparison for the rest.
    if ((stamp == 0 || stamps_[same] != stamp) && !matches(same, messages[same], stamp)) break;
    same++;
  }
  // Set before anything can fail: the text is cut next, and if encode then returns an error the
  // count must already agree with it. With joined ends at 10, 25 and 40 and the second message
  // changed, same is 1 and the text is cut to 10 bytes.
  joined_count_ = same;
  std::string& text = writableJoined(same == 0 ? 0 : entries_[same - 1].joined_end);

  // The others, from the cache or encoded; joined on for as long as they
  // follow the joined ones without a gap.
  std::vector<std::pair<size_t, Pieces>> joining;
  std::vector<Pieces> rest;
  for (size_t i = same; i < messages.size(); i++) {
    const llm::Message& m = messages[i];
    const uint64_t stamp = stampOf(i);
    Pieces pieces = reuse(i, m, stamp);
    if (!pieces) {
      auto encoded = encode(m);
      if (!encoded) return Fail(encoded.error());
      pieces = std::make_shared<const std::vector<std::string>>(std::move(*encoded));
      keep(i, m, stamp, pieces);
    }
    // A message with media has no pieces in its entry and opens a gap, after which the indexes no
    // longer agree. With 0 and 1 joined and media in 3, message 2 is joined (2 + 0 == 2), while 3
    // and 4 go to rest (2 + 1 != 4).
    if (same + joining.size() == i && entries_[i].pieces) {
      joining.emplace_back(i, std::move(pieces));
    } else {
      rest.push_back(std::move(pieces));
    }
  }
  entries_.resize(messages.size());
  stamps_.resize(messages.size());
  // Room first: a conversation joined from scratch grows the text once.
  size_t added = 0;
  for (const auto& [i, pieces] : joining) {
    for (const std::string& piece : *pieces) added += piece.size() + 1;
  }
  text.reserve(text.size() + added);
  for (const auto& [i, pieces] : joining) {
    for (const std::string& piece : *pieces) {
      if (!text.empty()) text += ',';
      text += piece;
    }
    // Where a later call may cut the text to keep everything up to and including this message.
    entries_[i].joined_end = text.size();
  }
  joined_count_ = same + joining.size();

  EncodedText out;
  out.Add("[");
  bool empty = true;
  auto comma = [&] {
    if (!empty) out.Add(",");
    empty = false;
  };
  for (const std::string& piece : first) {
    comma();
    // Copied, since the result may outlive the caller's span; the other parts are views of text
    // that is kept alive by Keep or is a literal.
    out.AddOwned(piece);
  }
  if (!text.empty()) {
    comma();
    out.Add(text);
    // Besides keeping the text alive, this second owner is what makes writableJoined copy instead
    // of writing under the views.
    out.Keep(joined_);
  }
  for (Pieces& pieces : rest) {
    for (const std::string& piece : *pieces) {
      comma();
      out.Add(piece);
    }
    // Moving the pointer leaves the strings where they are, so the views just added stay valid.
    out.Keep(std::move(pieces));
  }
  out.Add("]");
  return out;
}

// Stores a view only: the text must be owned by this object, held through Keep, or a literal.
// size_ is what splice counts on for the final length.
void EncodedText::Add(std::string_view text) {
  parts_.push_back(text);
  size_ += text.size();
}

void EncodedText::AddOwned(std::string text) {
  owned_.push_back(std::move(text));
  // The view points into the stored string, so owned_ must not relocate its elements as it grows;
  // a short string keeps its characters inside itself.
  Add(owned_.back());
}

void EncodedText::AppendTo(std::string& out) const {
  for (std::string_view part : parts_) out.append(part);
}

const json::Value* jsonAt(const json::Value* v, std::initializer_list<std::string_view> path) {
  for (std::string_view key : path) {
    if (v == nullptr) return nullptr;
    v = v->Find(key);
  }
  return v;
}

const std::string& jsonString(const json::Value* v) {
  static const std::string kEmpty;
  return v != nullptr ? v->AsString() : kEmpty;
}

// Fractions are cut toward zero, so 12.7 gives 12. The negated range test also catches NaN, and
// its bounds lie just inside the int64 range because casting a double beyond it is undefined.
int64_t jsonInt(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  if (auto n = v->AsInt64()) return *n;
  double d = v->AsDouble();
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

bool jsonBool(const json::Value* v) { return v != nullptr && v->AsBool(); }

bool jsonEmpty(const json::Value* v) {
  if (v == nullptr) return true;
  switch (v->type()) {
    case json::Type::kNull: return true;
    case json::Type::kString: return v->AsString().empty();
    case json::Type::kArray: return v->Items().empty();
    case json::Type::kObject: return v->Members().empty();
    // Numbers and booleans are never empty, not even 0 and false.
    default: return false;
  }
}

// The view points into the object, which must outlive it. Absent and null both give an empty view,
// so a caller cannot tell them from "".
Result<std::string_view> stringMember(const json::Value* object, std::string_view key) {
  const json::Value* v = present(object, key);
  if (v == nullptr) return std::string_view();
  if (!v->IsString()) return Fail(wrongType(key, "a string", *v));
  return std::string_view(v->AsString());
}

Result<std::span<const json::Value>> listMember(const json::Value* object, std::string_view key) {
  const json::Value* v = present(object, key);
  if (v == nullptr) return std::span<const json::Value>();
  if (!v->IsArray()) return Fail(wrongType(key, "a list", *v));
  return std::span<const json::Value>(v->Items());
}

Result<const json::Value*> objectMember(const json::Value* object, std::string_view key) {
  const json::Value* v = present(object, key);
  if (v != nullptr && !v->IsObject()) return Fail(wrongType(key, "an object", *v));
  return v;
}

Result<json::Value> parseOrEmptyObject(std::string_view text) {
  // Blank text stands for no arguments and gives {}; malformed text is still an error.
  if (TrimSpace(text).empty()) return json::Value::Object();
  return json::Parse(text);
}

kestro::Error streamError(int status, std::string_view message, std::string_view fallback) {
  kestro::Error err = classifyHTTP(status, nullptr, message);
  const ErrorInfo* info = As<ErrorInfo>(err);
  // The fallback only fills an empty message; the classification stays as it was.
  if (info == nullptr || !info->Message.empty()) return err;
  ErrorInfo copy = *info;
  copy.Message = std::string(fallback);
  return ToError(std::move(copy));
}

Response assistantResponse(std::vector<llm::Part> parts, std::optional<llm::Native> native,
                           std::optional<llm::Usage> usage, std::string finish_reason) {
  Response r;
  r.Message.Role = llm::kRoleAssistant;
  r.Message.Parts = std::move(parts);
  // Set even when parts is empty, so an answer without parts still counts as having the list.
  r.Message.PartsPresent = true;
  r.Message.Native = std::move(native);
  // Copied before the move into r.Usage below; the other order would leave the message with a
  // moved-from value.
  r.Message.Usage = usage;
  r.Message.FinishReason = std::move(finish_reason);
  r.Usage = std::move(usage);
  return r;
}

llm::Part textPart(std::string text) {
  llm::Part p;
  p.Type = llm::kPartText;
  p.Text = std::move(text);
  return p;
}

llm::Part thoughtPart(std::string text, std::string signature) {
  llm::Part p;
  p.Type = llm::kPartThought;
  p.Thought = llm::Thought{std::move(text), std::move(signature)};
  return p;
}

llm::Part toolCallPart(llm::ToolCall call) {
  llm::Part p;
  p.Type = llm::kPartToolCall;
  p.Call = std::move(call);
  return p;
}

// Returns true when "[DONE]" ended the reading and false when the stream just ran out, so the
// caller can tell a cut stream. Unless done_ends is set, "[DONE]" is skipped like an event without
// data. The first error, from the reader, the parser or on_object, stops the loop.
Result<bool> ReadJSONEvents(sseutil::ByteSource& body, std::string_view what, bool done_ends,
                            const std::function<Status(const json::Value&)>& on_object) {
  sseutil::Reader reader(body);
  for (;;) {
    auto event = reader.Next();
    if (!event) return Fail(event.error());
    if (!*event) return false;
    std::string_view data = TrimSpace((*event)->Data);
    if (data == "[DONE]" && done_ends) return true;
    if (data.empty() || data == "[DONE]") continue;
    auto parsed = json::Parse(data);
    if (!parsed) return Fail(Wrapf(parsed.error(), "decode {}", what));
    if (!parsed->IsObject()) return Failf("decode {}: expected an object", what);
    if (auto st = on_object(*parsed); !st) return Fail(st.error());
  }
}

Status checkAnswerSize(size_t gathered, size_t limit) {
  // Exactly the limit still passes.
  if (gathered <= limit) return Ok();
  return Fail(Error(fmt::format("answer text and tool-call arguments longer than {} in total", sizeText(limit)),
                    &sseutil::kErrTooLong));
}

kestro::Error streamCut(std::string_view marker) {
  return Errorf("the stream ended without an end marker ({}): the answer was cut off", marker);
}

// Writes null in place of a long text and records where it belongs and which part holds it, so the
// text is not stored twice. Without a part to refer to, or below kInlineMax bytes, it writes
// nothing and the caller must supply the value for the key already written.
bool NativeCopy::leave(std::string_view text, std::string_view path, std::optional<size_t> part, bool json) {
  if (text.size() < kInlineMax || !part) return false;
  w_.Null();
  refs_.push_back(llm::NativeRef{.Path = std::string(path), .Part = static_cast<int64_t>(*part), .JSON = json});
  return true;
}

void NativeCopy::String(std::string_view key, std::string_view path, std::string_view text,
                        std::optional<size_t> part) {
  w_.Key(key);
  if (!leave(text, path, part, false)) w_.String(text);
}

void NativeCopy::JSON(std::string_view key, std::string_view path, std::string_view json_text,
                      std::optional<size_t> part) {
  w_.Key(key);
  // Raw copies the text unchecked into the output, so json_text must be one complete JSON value.
  if (!leave(json_text, path, part, true)) w_.Raw(json_text);
}

// Moves the text and the references out, so it comes last, after every member has been written.
llm::Native NativeCopy::Take(std::string format) {
  return llm::Native{.Format = std::move(format), .Raw = std::move(raw_), .Refs = std::move(refs_)};
}

Built MakeBuilt(const char* format, const Settings& settings, const std::string& endpoint, std::string body) {
  Built built;
  built.URL = endpoint;
  built.Header = authHeaders(format, settings);
  built.Body = std::move(body);
  built.Format = format;
  return built;
}

}  // namespace kestro::provider
