/*
 * Converts events and their compaction records to JSON lines and back, with two decoding routes.
 * The document-model route parses a line into a json::Value, reads fields through a RecordReader,
 * then checks the counters. EventDecoder tries simdjson first: a Walker copies the parsed fields
 * into a fresh event, and whatever stops it sends the line to DecodeEventLine, which words the
 * errors. Key lists, null handling and counter checks of both routes must therefore change
 * together. simdjson reads beyond the end of its input, so the padding must be there before a line
 * reaches its parser.
 */
#include "session/event.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstring>

#include "base/record_reader.h"

namespace kestro::session {

namespace {

// An empty list leaves its key out altogether; a reader that finds no key keeps the field's
// default, an empty vector, so nothing is lost on the way back.
void stringList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Checks the counters read from a record, naming the first one out of range.
class CounterCheck {
 public:
  CounterCheck& Check(std::string_view key, int64_t value) {
    // Once status_ holds a failure this test short-circuits, so later calls in a chain cannot
    // replace the first message. Both ends are allowed: 0 and 1,000,000,000,000 pass, -1 and
    // 1,000,000,000,001 fail.
    if (status_ && (value < 0 || value > kMaxCounter)) {
      status_ = Failf("{}: {} is out of range (0 to {})", key, value, kMaxCounter);
    }
    return *this;
  }
  // One bad element fails the whole list; the message carries the list's key and the value, not
  // its position.
  CounterCheck& Check(std::string_view key, const std::vector<int64_t>& values) {
    for (int64_t v : values) Check(key, v);
    return *this;
  }
  const Status& status() const { return status_; }

 private:
  Status status_;
};

Status checkCounters(const Compaction& c) {
  CounterCheck counters;
  counters.Check("tokens_before", c.TokensBefore)
      .Check("bytes_before", c.BytesBefore)
      .Check("removed_blobs", c.RemovedBlobs)
      .Check("messages_after", c.MessagesAfter);
  return counters.status();
}

// Covers the event's own counters; those of a compaction are checked where that record is read.
Status checkCounters(const Event& e) {
  CounterCheck counters;
  counters.Check("seq", e.Seq)
      .Check("turn_no", e.TurnNo)
      .Check("consumed", e.Consumed)
      .Check("request_size", e.RequestSize);
  return counters.status();
}

}  // namespace

void Compaction::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("summary", Summary);
  stringList(w, "kept_prompts", KeptPrompts);
  w.Field("reason", Reason)
      .FieldOmitEmpty("tokens_before", TokensBefore)
      .FieldOmitEmpty("bytes_before", BytesBefore)
      .FieldOmitEmpty("removed_blobs", RemovedBlobs);
  stringList(w, "removed_paths", RemovedPaths);
  w.FieldOmitEmpty("messages_after", MessagesAfter).EndObject();
}

Result<Compaction> Compaction::FromJSON(const json::Value& v) {
  Compaction c;
  json::RecordReader r(v);
  r.Get("summary", c.Summary)
      .Get("kept_prompts", c.KeptPrompts)
      .Get("reason", c.Reason)
      .Get("tokens_before", c.TokensBefore)
      .Get("bytes_before", c.BytesBefore)
      .Get("removed_blobs", c.RemovedBlobs)
      .Get("removed_paths", c.RemovedPaths)
      .Get("messages_after", c.MessagesAfter);
  // The Get calls are chained without a test in between, so the status is looked at once, and
  // before the range check: counters left by a failed read say nothing about the record.
  if (!r.status()) return Fail(r.status().error());
  if (auto st = checkCounters(c); !st) return Fail(st.error());
  return c;
}

void Event::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("seq", Seq)
      .Field("time", FormatUTC(Time))
      .Field("kind", Kind)
      .FieldOmitEmpty("turn_no", TurnNo);
  if (Message) {
    w.Key("message");
    Message->ToJSON(w);
  }
  // Written out here because stringList takes strings only; the rule is the same, an empty list
  // stores no key.
  if (!Consumed.empty()) {
    w.Key("consumed").BeginArray();
    for (int64_t seq : Consumed) w.Int(seq);
    w.EndArray();
  }
  w.FieldOmitEmpty("text", Text);
  if (Compaction) {
    w.Key("compaction");
    Compaction->ToJSON(w);
  }
  stringList(w, "blobs", Blobs);
  if (Usage) {
    w.Key("usage");
    Usage->ToJSON(w);
  }
  w.FieldOmitEmpty("request_size", RequestSize)
      .FieldOmitEmpty("state", State)
      .FieldOmitEmpty("detail", Detail)
      .EndObject();
}

Result<Event> Event::FromJSON(const json::Value& v) {
  Event e;
  json::RecordReader r(v);
  r.Get("seq", e.Seq)
      .Get("time", e.Time)
      .Get("kind", e.Kind)
      .Get("turn_no", e.TurnNo)
      .Get("message", e.Message)
      .Get("consumed", e.Consumed)
      .Get("text", e.Text)
      .Get("compaction", e.Compaction)
      .Get("blobs", e.Blobs)
      .Get("usage", e.Usage)
      .Get("request_size", e.RequestSize)
      .Get("state", e.State)
      .Get("detail", e.Detail);
  if (!r.status()) return Fail(r.status().error());
  if (auto st = checkCounters(e); !st) return Fail(st.error());
  return e;
}

std::string EncodeEventLine(const Event& event) {
  std::string line;
  json::Writer w(line);
  event.ToJSON(w);
  line.push_back('\n');
  return line;
}

Result<Event> DecodeEventLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  return Event::FromJSON(*v);
}

// ---- The simdjson decoder
//
// Reads the parsed line the way the document-model readers do (unknown keys
// ignored, the last of a repeated key counts, null reads as absent) but only
// for lines those readers accept: at the first value they would refuse it
// gives up (false), and DecodeEventLine decides, with its exact message.

namespace {

namespace dom = simdjson::dom;

// Longer lines are left to the document model: the parser's buffers grow to
// about fourteen times the longest line it has read.
constexpr size_t kMaxFastLine = 1 << 20;
// The buffers start at 65,536 bytes and grow on demand up to the kMaxFastLine capacity given to
// the parser.
constexpr size_t kInitialCapacity = 64 << 10;
// Nesting deeper than this is left to the document model, which has the
// (deeper) limit and its message.
constexpr size_t kMaxFastDepth = 256;
// The header promises callers a padding size without including simdjson; this stops the build if
// the library ever needs more than that.
static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING);

// The last value under each of N keys of an object.
template <size_t N>
class Fields {
 public:
  using Keys = std::array<std::string_view, N>;

  // False when v is not an object.
  bool Read(const dom::element& v, const Keys& keys) {
    dom::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
    for (dom::key_value_pair field : obj) {
      for (size_t i = 0; i < N; ++i) {
        if (field.key == keys[i]) {
          // A repeated key overwrites the slot, null included: {"seq":1,"seq":null} ends with
          // null, which Get reports as absent, so Seq keeps its default 0.
          values_[i] = field.value;
          present_[i] = true;
          break;
        }
      }
    }
    return true;
  }
  // The value under key i, or nullptr when it is absent or null.
  const dom::element* Get(size_t i) const { return present_[i] && !values_[i].is_null() ? &values_[i] : nullptr; }
  // The value under key i, or nullptr when it is absent (null included).
  const dom::element* GetRaw(size_t i) const { return present_[i] ? &values_[i] : nullptr; }

 private:
  // A slot means something only when its present_ flag is set, so both getters test the flag
  // before they touch the element.
  std::array<dom::element, N> values_{};
  std::array<bool, N> present_{};
};

// In all read overloads nullptr means "absent": the target keeps its default and the read
// succeeds. False means the fast path gives up. The text is copied because the view points into
// the parser's buffer, which the next parse overwrites.
bool read(const dom::element* v, std::string& out) {
  if (v == nullptr) return true;
  std::string_view s;
  if (v->get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

bool read(const dom::element* v, int64_t& out) {
  // Strict about the type: 1.0 is a double to simdjson and an integer above the int64 range does
  // not fit, so both give up.
  return v == nullptr || v->get_int64().get(out) == simdjson::SUCCESS;
}

bool read(const dom::element* v, bool& out) { return v == nullptr || v->get_bool().get(out) == simdjson::SUCCESS; }

bool read(const dom::element* v, SystemTime& out) {
  if (v == nullptr) return true;
  std::string_view s;
  if (v->get_string().get(s) != simdjson::SUCCESS) return false;
  auto t = ParseRFC3339(s);
  if (!t) return false;
  out = *t;
  return true;
}

bool read(const dom::element* v, std::vector<std::string>& out) {
  if (v == nullptr) return true;
  dom::array items;
  if (v->get_array().get(items) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(items.size());
  for (dom::element item : items) {
    // The address of an item is never nullptr, so a null inside the list is not taken as absent:
    // ["a",null] fails in get_string and gives up.
    if (!read(&item, out.emplace_back())) return false;
  }
  return true;
}

bool read(const dom::element* v, std::vector<int64_t>& out) {
  if (v == nullptr) return true;
  dom::array items;
  if (v->get_array().get(items) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(items.size());
  for (dom::element item : items) {
    // The number is read straight into the new slot. A failure leaves the list half filled, which
    // does no harm because decode drops the whole event.
    if (item.get_int64().get(out.emplace_back()) != simdjson::SUCCESS) return false;
  }
  return true;
}

// Raw JSON fields are kept as the document model's compact text of them.
// Numbers come back as values, not literals: an integer prints as it was
// written, except that "-0" reads as 0 (noted in saw_zero); a fraction or
// exponent cannot be rebuilt, and gives up.
bool compact(const dom::element& v, std::string& out, bool& saw_zero) {
  // The type is settled here, so value_unsafe() in each case reads a value that is known to have
  // that type.
  switch (v.type()) {
    case dom::element_type::NULL_VALUE: out += "null"; return true;
    case dom::element_type::BOOL: out += v.get_bool().value_unsafe() ? "true" : "false"; return true;
    case dom::element_type::STRING: json::AppendQuoted(out, v.get_string().value_unsafe()); return true;
    case dom::element_type::INT64: {
      const int64_t n = v.get_int64().value_unsafe();
      saw_zero |= n == 0;
      // The longest int64 text, -9223372036854775808, takes 20 characters. to_chars adds no
      // terminator, hence the append up to the returned pointer.
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
      return true;
    }
    // simdjson uses this type only for integers above the int64 maximum, so a zero cannot arrive
    // here and saw_zero needs no update.
    case dom::element_type::UINT64: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_uint64().value_unsafe()).ptr);
      return true;
    }
    // 1.50 and 1.5 parse to the same double, so the written text is gone.
    case dom::element_type::DOUBLE: return false;
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      const dom::array items = v.get_array().value_unsafe();
      for (dom::element item : items) {
        if (!first) out.push_back(',');
        first = false;
        // The recursion is bounded by kMaxFastDepth, since the parser has already refused deeper
        // lines. On failure out holds partial text, which is discarded with the event.
        if (!compact(item, out, saw_zero)) return false;
      }
      out.push_back(']');
      return true;
    }
    case dom::element_type::OBJECT: {
      out.push_back('{');
      bool first = true;
      const dom::object members = v.get_object().value_unsafe();
      for (dom::key_value_pair field : members) {
        if (!first) out.push_back(',');
        first = false;
        // Quoting again is needed because simdjson hands out keys with their escapes already
        // resolved.
        json::AppendQuoted(out, field.key);
        out.push_back(':');
        if (!compact(field.value, out, saw_zero)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

// Walks one parsed line into an event.
class Walker {
 public:
  explicit Walker(std::string_view line) : line_(line) {}

  // Leaves the event's message out; had_message tells whether there was one.
  void SkipMessage(bool& had_message) { skipped_message_ = &had_message; }

  // The numbers passed to Get are positions in the key list below, so 5 is "consumed"; inserting a
  // key shifts all that follow. Plain fields are read first, while message (4), compaction (7) and
  // usage (9) need a record walker of their own.
  bool Event(const dom::element& v, session::Event& e) {
    Fields<13> f;
    if (!f.Read(v, {"seq", "time", "kind", "turn_no", "message", "consumed", "text", "compaction", "blobs", "usage",
                    "request_size", "state", "detail"})) {
      return false;
    }
    if (!read(f.Get(0), e.Seq) || !read(f.Get(1), e.Time) || !read(f.Get(2), e.Kind) || !read(f.Get(3), e.TurnNo) ||
        !read(f.Get(5), e.Consumed) || !read(f.Get(6), e.Text) || !read(f.Get(8), e.Blobs) ||
        !read(f.Get(10), e.RequestSize) || !read(f.Get(11), e.State) || !read(f.Get(12), e.Detail)) {
      return false;
    }
    // With skipping on, only presence is recorded, and "message":null counts as none. The record
    // is not walked, so a wrong type inside it does not send the line to the document model.
    if (skipped_message_ != nullptr) {
      *skipped_message_ = f.Get(4) != nullptr;
    } else if (const dom::element* m = f.Get(4)) {
      // Filled as a local first, because the event holds a pointer to const and nothing can be
      // changed through it afterwards.
      llm::Message message;
      if (!Message(*m, message)) return false;
      e.Message = std::make_shared<const llm::Message>(std::move(message));
    }
    if (const dom::element* c = f.Get(7)) {
      session::Compaction compaction;
      // The same range check as in Compaction::FromJSON; here a failure only gives up, and the
      // other route then names the counter.
      if (!Compaction(*c, compaction) || !checkCounters(compaction)) return false;
      e.Compaction = std::make_shared<const session::Compaction>(std::move(compaction));
    }
    if (const dom::element* u = f.Get(9)) {
      if (!Usage(*u, e.Usage.emplace())) return false;
    }
    // Must come last: the counters have to be read, and raw_zero_ is complete only after the
    // message has been walked.
    return checkCounters(e).has_value() && rawNumbersExact();
  }

 private:
  // The && chain fixes the order in this and the other record walkers: Read fills the slots before
  // a Get looks at them, and the first refusal ends the walk.
  bool Compaction(const dom::element& v, session::Compaction& c) {
    Fields<8> f;
    return f.Read(v, {"summary", "kept_prompts", "reason", "tokens_before", "bytes_before", "removed_blobs",
                      "removed_paths", "messages_after"}) &&
           read(f.Get(0), c.Summary) && read(f.Get(1), c.KeptPrompts) && read(f.Get(2), c.Reason) &&
           read(f.Get(3), c.TokensBefore) && read(f.Get(4), c.BytesBefore) && read(f.Get(5), c.RemovedBlobs) &&
           read(f.Get(6), c.RemovedPaths) && read(f.Get(7), c.MessagesAfter);
  }

  bool Message(const dom::element& v, llm::Message& m) {
    Fields<5> f;
    if (!f.Read(v, {"role", "parts", "native", "usage", "finish_reason"}) || !read(f.Get(0), m.Role) ||
        !read(f.Get(4), m.FinishReason)) {
      return false;
    }
    if (!Records(f.Get(1), m.Parts, &Walker::Part)) return false;
    // Tells "parts":[] (true) from a missing or null key (false); Parts is empty in both cases.
    m.PartsPresent = f.Get(1) != nullptr;
    if (const dom::element* n = f.Get(2); n != nullptr && !Native(*n, m.Native.emplace())) return false;
    if (const dom::element* u = f.Get(3); u != nullptr && !Usage(*u, m.Usage.emplace())) return false;
    return true;
  }

  bool Part(const dom::element& v, llm::Part& p) {
    Fields<6> f;
    if (!f.Read(v, {"type", "text", "media", "call", "result", "thought"}) || !read(f.Get(0), p.Type) ||
        !read(f.Get(1), p.Text)) {
      return false;
    }
    return Boxed(f.Get(2), p.Media, &Walker::Media) && Boxed(f.Get(3), p.Call, &Walker::ToolCall) &&
           Boxed(f.Get(4), p.Result, &Walker::ToolResult) && Boxed(f.Get(5), p.Thought, &Walker::Thought);
  }

  bool Media(const dom::element& v, llm::Media& m) {
    Fields<6> f;
    return f.Read(v, {"kind", "mime", "blob", "size", "name", "path"}) && read(f.Get(0), m.Kind) &&
           read(f.Get(1), m.MIME) && read(f.Get(2), m.Blob) && read(f.Get(3), m.Size) && read(f.Get(4), m.Name) &&
           read(f.Get(5), m.Path);
  }

  // GetRaw makes args differ from its neighbours: "args":null is stored as the text null, while a
  // missing key leaves Args untouched.
  bool ToolCall(const dom::element& v, llm::ToolCall& c) {
    Fields<5> f;
    return f.Read(v, {"id", "name", "args", "args_error", "synthetic"}) && read(f.Get(0), c.ID) &&
           read(f.Get(1), c.Name) && Raw(f.GetRaw(2), c.Args) && read(f.Get(3), c.ArgsError) &&
           read(f.Get(4), c.Synthetic);
  }

  bool ToolResult(const dom::element& v, llm::ToolResult& r) {
    Fields<6> f;
    return f.Read(v, {"call_id", "call_synthetic", "name", "output", "is_error", "media"}) &&
           read(f.Get(0), r.CallID) && read(f.Get(1), r.CallSynthetic) && read(f.Get(2), r.Name) &&
           read(f.Get(3), r.Output) && read(f.Get(4), r.IsError) && Records(f.Get(5), r.Media, &Walker::Media);
  }

  bool Thought(const dom::element& v, llm::Thought& t) {
    Fields<2> f;
    return f.Read(v, {"text", "signature"}) && read(f.Get(0), t.Text) && read(f.Get(1), t.Signature);
  }

  bool NativeRef(const dom::element& v, llm::NativeRef& r) {
    Fields<3> f;
    return f.Read(v, {"path", "part", "json"}) && read(f.Get(0), r.Path) && read(f.Get(1), r.Part) &&
           read(f.Get(2), r.JSON);
  }

  bool Native(const dom::element& v, llm::Native& n) {
    Fields<3> f;
    return f.Read(v, {"format", "raw", "refs"}) && read(f.Get(0), n.Format) && Raw(f.GetRaw(1), n.Raw) &&
           Records(f.Get(2), n.Refs, &Walker::NativeRef);
  }

  bool Usage(const dom::element& v, llm::Usage& u) {
    Fields<6> f;
    return f.Read(v, {"prompt_tokens", "completion_tokens", "thought_tokens", "cached_tokens", "total_tokens",
                      "estimated"}) &&
           read(f.Get(0), u.PromptTokens) && read(f.Get(1), u.CompletionTokens) && read(f.Get(2), u.ThoughtTokens) &&
           read(f.Get(3), u.CachedTokens) && read(f.Get(4), u.TotalTokens) && read(f.Get(5), u.Estimated);
  }

  // A list of records (each must be an object).
  template <class T>
  bool Records(const dom::element* v, std::vector<T>& out, bool (Walker::*record)(const dom::element&, T&)) {
    if (v == nullptr) return true;
    dom::array items;
    if (v->get_array().get(items) != simdjson::SUCCESS) return false;
    out.clear();
    out.reserve(items.size());
    for (dom::element item : items) {
      // A null item is refused here too, since each record walker starts with a Read that accepts
      // objects only.
      if (!(this->*record)(item, out.emplace_back())) return false;
    }
    return true;
  }

  template <class Holder, class T>
  bool Boxed(const dom::element* v, Holder& out, bool (Walker::*record)(const dom::element&, T&)) {
    if (v == nullptr) return true;
    // Built on the side and moved over only on success, so an absent or refused record leaves the
    // holder as it was.
    T value;
    if (!(this->*record)(*v, value)) return false;
    out = std::move(value);
    return true;
  }

  bool Raw(const dom::element* v, std::string& out) {
    if (v == nullptr) return true;
    out.clear();
    return compact(*v, out, raw_zero_);
  }

  // A zero in a raw field may have been written "-0", which the document
  // model keeps; only a line without "-0" anywhere is certain not to.
  bool rawNumbersExact() const { return !raw_zero_ || line_.find("-0") == std::string_view::npos; }

  // A view of the line's text, which must outlive the walker; rawNumbersExact searches it.
  std::string_view line_;
  // Set by any integer zero in args or raw and not cleared again. With "args":{"n":0} on a line
  // dated 2026-01-05, the date itself contains "-0", so the line goes to the document model:
  // slower, but with the same result.
  bool raw_zero_ = false;
  bool* skipped_message_ = nullptr;
};

// The line as the fast path takes it: an object first (simdjson would skip a
// byte-order mark the document model refuses) and not too long.
bool fastCandidate(std::string_view line) {
  // A blank line gives npos, which has to be ruled out before line[i] is read.
  size_t i = line.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && line[i] == '{' && line.size() <= kMaxFastLine;
}

}  // namespace

// Defined here so that the header needs no simdjson include.
struct EventDecoder::Parser {
  Parser() : parser(kMaxFastLine) {
    // The depth limit is set by this first allocation; without it every line
    // goes to the document model.
    ready = parser.allocate(kInitialCapacity, kMaxFastDepth) == simdjson::SUCCESS;
  }
  dom::parser parser;
  // Stays false when the first allocation fails; decode then leaves the parser alone.
  bool ready = false;
};

EventDecoder::EventDecoder() : parser_(std::make_unique<Parser>()) {}
// Defaulted here, not in the header, because unique_ptr can only delete a Parser whose definition
// is visible.
EventDecoder::~EventDecoder() = default;

Result<Event> EventDecoder::Decode(std::string_view line) {
  // Passing on a line without padding is allowed here: decode makes the same test again and does
  // not reach the simdjson parser.
  if (!fastCandidate(line)) return DecodePadded(line);
  padded_.assign(line);
  padded_.append(kDecodePadding, ' ');
  // The view ends where the line did. With the padding counted, a line of exactly 1,048,576 bytes
  // would come to 1,048,640 and miss the size limit.
  return DecodePadded(std::string_view(padded_).substr(0, line.size()));
}

Result<Event> EventDecoder::DecodePadded(std::string_view line) {
  bool had_message = false;
  return decode(line, nullptr, had_message);
}

Result<Event> EventDecoder::DecodePaddedWithoutMessage(std::string_view line, bool& had_message) {
  // The same bool serves as the walker's target and as the flag that decode resets.
  return decode(line, &had_message, had_message);
}

Result<Event> EventDecoder::decode(std::string_view line, bool* skip_message, bool& had_message) {
  had_message = false;
  if (fastCandidate(line) && parser_->ready) {
    dom::element root;
    // The final false tells simdjson not to copy the input for padding, which is why the bytes
    // after the line must be readable. The parsed tree lives in the parser and lasts until its
    // next parse.
    if (parser_->parser.parse(line.data(), line.size(), false).get(root) == simdjson::SUCCESS) {
      Event e;
      Walker walker(line);
      if (skip_message != nullptr) walker.SkipMessage(*skip_message);
      if (walker.Event(root, e)) return e;
    }
  }
  ++handed_;
  // The walker may have set this before it gave up. It goes back to false because the event
  // returned below carries its message itself.
  had_message = false;
  return DecodeEventLine(line);
}

}  // namespace kestro::session
