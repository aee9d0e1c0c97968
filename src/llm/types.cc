/*
 * Converts the conversation records to JSON and back, and rebuilds a message's native JSON from
 * its stored copy. Each FromJSON fills a default record through an ObjectReader, which descends
 * into nested records and keeps the first error, while each ToJSON writes into the caller's Writer
 * so that nested records land in the same document. Fields that hold JSON text travel as raw JSON,
 * not as quoted strings. Message::NativeJSON puts text from the parts back into the nulls that the
 * refs point at.
 */
#include "llm/types.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace kestro::llm {
namespace {

// The key comes first in the message so that Nested can put outer keys in front of it.
Error WrongType(std::string_view key, std::string_view want, const json::Value& v) {
  return Errorf("{}: expected {}, got {}", key, want, json::TypeName(v));
}

// Errors of a nested record name their own key; the outer key goes in front.
Error Nested(std::string_view key, const Error& inner) {
  // Each level adds its key on the way out: an error starting "size:" becomes "media.size:" and
  // then "parts[2].media.size:".
  return Error(fmt::format("{}.{}", key, inner.Message()));
}

// The member with this key; when a key repeats, the last one counts.
const json::Value* Lookup(const json::Value& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : obj.Members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// Reads the fields of one object in order and keeps the first error.
class ObjectReader {
 public:
  // Only a reference is kept, so the value must outlive the reader. For a non-object the status
  // fails here, and since the getters test it first, Lookup never asks such a value for members.
  explicit ObjectReader(const json::Value& v) : v_(v) {
    if (!v.IsObject()) status_ = Failf("expected object, got {}", json::TypeName(v));
  }

  // The output stays as it was when the key is absent or null or has the wrong type, so the
  // record's default survives.
  ObjectReader& Get(std::string_view key, std::string& out) {
    if (const json::Value* v = Field(key)) {
      if (v->IsString()) out = v->AsString();
      else status_ = Fail(WrongType(key, "string", *v));
    }
    return *this;
  }

  ObjectReader& Get(std::string_view key, bool& out) {
    if (const json::Value* v = Field(key)) {
      if (v->IsBool()) out = v->AsBool();
      else status_ = Fail(WrongType(key, "boolean", *v));
    }
    return *this;
  }

  ObjectReader& Get(std::string_view key, int64_t& out) {
    if (const json::Value* v = Field(key)) {
      if (!v->IsNumber()) {
        status_ = Fail(WrongType(key, "integer", *v));
      } else if (auto n = v->AsInt64()) {
        // A number can still be refused by AsInt64; its message is then reported behind the key.
        out = *n;
      } else {
        status_ = Failf("{}: {}", key, n.error().Message());
      }
    }
    return *this;
  }

  // Holder is std::optional<T> or Box<T>.
  template <template <class> class Holder, class T>
  ObjectReader& Get(std::string_view key, Holder<T>& out) {
    if (const json::Value* v = Field(key)) {
      // Assigning the record is what makes the holder non-empty; an absent or null key leaves it
      // as it was.
      if (auto record = ReadRecord<T>(key, *v)) out = std::move(*record);
      else status_ = Fail(record.error());
    }
    return *this;
  }

  // `present` is set when the key holds a list (not when absent or null).
  template <class T>
  ObjectReader& Get(std::string_view key, std::vector<T>& out, bool* present = nullptr) {
    const json::Value* v = Field(key);
    // `present` is not touched on this path, so the caller must have set it to false beforehand.
    if (v == nullptr) return *this;
    if (!v->IsArray()) {
      status_ = Fail(WrongType(key, "array", *v));
      return *this;
    }
    out.clear();
    // The status is part of the condition, so reading stops at the first bad element. The index
    // goes into the key, giving errors such as "parts[2].type: ...".
    for (size_t i = 0; i < v->Items().size() && status_; ++i) {
      auto record = ReadRecord<T>(fmt::format("{}[{}]", key, i), v->Items()[i]);
      if (record) out.push_back(std::move(*record));
      else status_ = Fail(record.error());
    }
    // This also happens for an empty list, which is how Message tells [] from null. It is set
    // after a bad element too, but callers drop the record then.
    if (present != nullptr) *present = true;
    return *this;
  }

  // A raw JSON field keeps its value as compact text; null is kept as "null".
  ObjectReader& Raw(std::string_view key, std::string& out) {
    // Field would turn null into "absent", so this uses Lookup directly and has to test for an
    // earlier error itself.
    if (!status_) return *this;
    if (const json::Value* v = Lookup(v_, key)) out = json::Compact(*v);
    return *this;
  }

  const Status& status() const { return status_; }

 private:
  // The value to read, or nullptr when the key is absent or null (the field
  // then keeps its empty value) or an earlier field failed.
  const json::Value* Field(std::string_view key) const {
    // Once a field has failed, later reads do nothing, so a chain of getters needs one status
    // check at its end and the first error is kept.
    if (!status_) return nullptr;
    const json::Value* v = Lookup(v_, key);
    return v == nullptr || v->IsNull() ? nullptr : v;
  }

  template <class T>
  static Result<T> ReadRecord(std::string_view key, const json::Value& v) {
    // Tested before FromJSON so that the message reads "media: expected object, ..."; the reader's
    // own message for a non-object carries no key for Nested to extend.
    if (!v.IsObject()) return Fail(WrongType(key, "object", v));
    auto record = T::FromJSON(v);
    if (!record) return Fail(Nested(key, record.error()));
    return record;
  }

  const json::Value& v_;
  Status status_ = Ok();
};

template <class Holder>
void OptionalField(json::Writer& w, std::string_view key, const Holder& record) {
  // An empty holder writes no key at all, and the reader turns the absent key back into an empty
  // holder.
  if (!record) return;
  w.Key(key);
  record->ToJSON(w);
}

}  // namespace

// Kind, mime and size are written whatever they hold; the other keys are left out when empty and
// come back as defaults.
void Media::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("kind", Kind)
      .Field("mime", MIME)
      .FieldOmitEmpty("blob", Blob)
      .Field("size", Size)
      .FieldOmitEmpty("name", Name)
      .FieldOmitEmpty("path", Path)
      .EndObject();
}

Result<Media> Media::FromJSON(const json::Value& v) {
  Media m;
  ObjectReader reader(v);
  reader.Get("kind", m.Kind)
      .Get("mime", m.MIME)
      .Get("blob", m.Blob)
      .Get("size", m.Size)
      .Get("name", m.Name)
      .Get("path", m.Path);
  // The check stands before the return because a failed read leaves the record partly filled.
  if (!reader.status()) return Fail(reader.status().error());
  return m;
}

// Args already holds JSON text, so it is embedded as it is. Written as a plain field it would come
// back as a quoted string.
void ToolCall::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("name", Name)
      .RawFieldOmitEmpty("args", Args)
      .FieldOmitEmpty("args_error", ArgsError)
      .FieldOmitEmpty("synthetic", Synthetic)
      .EndObject();
}

Result<ToolCall> ToolCall::FromJSON(const json::Value& v) {
  ToolCall c;
  ObjectReader reader(v);
  // Raw accepts any JSON value for args, not just an object, and stores it in compact form, so its
  // spacing can differ from the input.
  reader.Get("id", c.ID)
      .Get("name", c.Name)
      .Raw("args", c.Args)
      .Get("args_error", c.ArgsError)
      .Get("synthetic", c.Synthetic);
  if (!reader.status()) return Fail(reader.status().error());
  return c;
}

void ToolResult::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("call_id", CallID)
      .FieldOmitEmpty("call_synthetic", CallSynthetic)
      .Field("name", Name)
      .Field("output", Output)
      .FieldOmitEmpty("is_error", IsError);
  // An empty list leaves no key, and reading an absent key gives an empty list again.
  if (!Media.empty()) {
    w.Key("media").BeginArray();
    for (const auto& m : Media) m.ToJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

Result<ToolResult> ToolResult::FromJSON(const json::Value& v) {
  ToolResult r;
  ObjectReader reader(v);
  reader.Get("call_id", r.CallID)
      .Get("call_synthetic", r.CallSynthetic)
      .Get("name", r.Name)
      .Get("output", r.Output)
      .Get("is_error", r.IsError)
      .Get("media", r.Media);
  if (!reader.status()) return Fail(reader.status().error());
  return r;
}

void Thought::ToJSON(json::Writer& w) const {
  w.BeginObject().FieldOmitEmpty("text", Text).FieldOmitEmpty("signature", Signature).EndObject();
}

Result<Thought> Thought::FromJSON(const json::Value& v) {
  Thought t;
  ObjectReader reader(v);
  reader.Get("text", t.Text)
      .Get("signature", t.Signature);
  if (!reader.status()) return Fail(reader.status().error());
  return t;
}

// Part is written even when it is 0, because 0 is a valid index: the first part.
void NativeRef::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("path", Path).Field("part", Part).FieldOmitEmpty("json", JSON).EndObject();
}

Result<NativeRef> NativeRef::FromJSON(const json::Value& v) {
  NativeRef r;
  ObjectReader reader(v);
  reader.Get("path", r.Path)
      .Get("part", r.Part)
      .Get("json", r.JSON);
  if (!reader.status()) return Fail(reader.status().error());
  return r;
}

// Raw must hold valid JSON text, since it is embedded without quoting.
void Native::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("format", Format).RawField("raw", Raw);
  if (!Refs.empty()) {
    w.Key("refs").BeginArray();
    for (const auto& ref : Refs) ref.ToJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

Result<Native> Native::FromJSON(const json::Value& v) {
  Native n;
  ObjectReader reader(v);
  // Reading compacts the raw text. The refs still fit, because they address values by key and
  // index, not by byte position.
  reader.Get("format", n.Format)
      .Raw("raw", n.Raw)
      .Get("refs", n.Refs);
  if (!reader.status()) return Fail(reader.status().error());
  return n;
}

// The prompt, completion and total counts are written even when zero; the finer counts and the
// estimate flag appear only when set.
void Usage::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("prompt_tokens", PromptTokens)
      .Field("completion_tokens", CompletionTokens)
      .FieldOmitEmpty("thought_tokens", ThoughtTokens)
      .FieldOmitEmpty("cached_tokens", CachedTokens)
      .Field("total_tokens", TotalTokens)
      .FieldOmitEmpty("estimated", Estimated)
      .EndObject();
}

Result<Usage> Usage::FromJSON(const json::Value& v) {
  Usage u;
  ObjectReader reader(v);
  reader.Get("prompt_tokens", u.PromptTokens)
      .Get("completion_tokens", u.CompletionTokens)
      .Get("thought_tokens", u.ThoughtTokens)
      .Get("cached_tokens", u.CachedTokens)
      .Get("total_tokens", u.TotalTokens)
      .Get("estimated", u.Estimated);
  if (!reader.status()) return Fail(reader.status().error());
  return u;
}

// Every record that is set gets written, whatever Type says; nothing here ties the two together.
void Part::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", Type).FieldOmitEmpty("text", Text);
  OptionalField(w, "media", Media);
  OptionalField(w, "call", Call);
  OptionalField(w, "result", Result);
  OptionalField(w, "thought", Thought);
  w.EndObject();
}

kestro::Result<Part> Part::FromJSON(const json::Value& v) {
  Part p;
  ObjectReader reader(v);
  // Type is not compared with the records that are present. A part may claim to be a call and hold
  // none, so code using a part has to test both.
  reader.Get("type", p.Type)
      .Get("text", p.Text)
      .Get("media", p.Media)
      .Get("call", p.Call)
      .Get("result", p.Result)
      .Get("thought", p.Thought);
  if (!reader.status()) return Fail(reader.status().error());
  return p;
}

// Text parts are joined in order with no separator; thoughts and tool output are not included.
std::string Message::Text() const {
  std::string text;
  for (const auto& part : Parts) {
    if (part.Type == kPartText) text += part.Text;
  }
  return text;
}

std::vector<ToolCall> Message::ToolCalls() const {
  std::vector<ToolCall> calls;
  for (const auto& part : Parts) {
    // The second test guards the dereference, as a parsed part can have this type without a call.
    if (part.Type == kPartToolCall && part.Call) calls.push_back(*part.Call);
  }
  return calls;
}

namespace {

// The value at a ref's path, or nullptr.
json::Value* At(json::Value& root, std::string_view path) {
  json::Value* v = &root;
  // Each step is an index or a key, depending on the value reached so far: content.1.text takes
  // the key content, its second element, then that element's text.
  for (const std::string& step : Split(path, ".")) {
    if (v->IsArray()) {
      size_t i = 0;
      auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), i);
      // The whole step must be an index inside the array: "1x" stops before its end, "-1" does not
      // parse as unsigned, and 3 is out of range for three items.
      if (ec != std::errc() || end != step.data() + step.size() || i >= v->Items().size()) return nullptr;
      v = &v->MutableItems()[i];
    } else if (v->IsObject()) {
      v = v->FindMutable(step);
      if (v == nullptr) return nullptr;
    } else {
      return nullptr;
    }
  }
  return v;
}

// The text a ref takes from a part, or nullptr when the part has none.
const std::string* RefText(const Part& part) {
  // The pointers lead into the part itself, so they hold only while the message's parts stay
  // unchanged.
  if (part.Type == kPartText) return &part.Text;
  if (part.Type == kPartThought && part.Thought) return &part.Thought->Text;
  if (part.Type == kPartToolCall && part.Call) return &part.Call->Args;
  return nullptr;
}

}  // namespace

// Works on a freshly parsed tree and leaves the message as it is. One ref that cannot be filled
// fails the whole result, so a caller never gets a copy with some of its texts missing.
kestro::Result<json::Value> Message::NativeJSON() const {
  if (!Native || Native->Raw.empty()) return Failf("no native copy");
  auto root = json::Parse(Native->Raw);
  if (!root) return Fail(Wrap(root.error(), "native copy"));
  for (const NativeRef& ref : Native->Refs) {
    // An index outside Parts, negative ones included, ends in the same error as a part without
    // text.
    const std::string* text =
        ref.Part >= 0 && static_cast<size_t>(ref.Part) < Parts.size() ? RefText(Parts[ref.Part]) : nullptr;
    if (text == nullptr) return Failf("native copy: ref {}: part {} holds no text", ref.Path, ref.Part);
    json::Value* slot = At(*root, ref.Path);
    // Demanding null keeps a ref from overwriting real content. A second ref to the same path
    // fails as well, unless the first one filled in a parsed null.
    if (slot == nullptr || !slot->IsNull()) return Failf("native copy: ref {}: no null at that path", ref.Path);
    // The flag decides the form: the text {"a":1} goes in as a string without it, and as an object
    // with it.
    if (!ref.JSON) {
      *slot = json::Value::String(*text);
      continue;
    }
    auto value = json::Parse(*text);
    if (!value) return Fail(Wrapf(value.error(), "native copy: ref {}", ref.Path));
    *slot = std::move(*value);
  }
  return root;
}

bool operator==(const Message& a, const Message& b) {
  // PartsPresent matters only between two empty lists, where it separates [] from null. Testing a
  // alone is enough, since the Parts comparison below requires b to be empty too.
  bool same_absence = !a.Parts.empty() || a.PartsPresent == b.PartsPresent;
  return a.Role == b.Role && a.Parts == b.Parts && same_absence && a.Native == b.Native &&
         a.Usage == b.Usage && a.FinishReason == b.FinishReason;
}

void Message::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("role", Role).Key("parts");
  // Null is written only for a list that is empty and was never marked present, so both forms
  // survive a round trip. Parts added in code are written even if the flag was not set.
  if (Parts.empty() && !PartsPresent) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& part : Parts) part.ToJSON(w);
    w.EndArray();
  }
  OptionalField(w, "native", Native);
  OptionalField(w, "usage", Usage);
  w.FieldOmitEmpty("finish_reason", FinishReason);
  w.EndObject();
}

kestro::Result<Message> Message::FromJSON(const json::Value& v) {
  Message m;
  ObjectReader reader(v);
  reader.Get("role", m.Role)
      .Get("parts", m.Parts, &m.PartsPresent)
      .Get("native", m.Native)
      .Get("usage", m.Usage)
      .Get("finish_reason", m.FinishReason);
  if (!reader.status()) return Fail(reader.status().error());
  return m;
}

// An unknown kind is unsupported, including the empty one KindForMIME returns for other types.
bool Capabilities::Supports(std::string_view kind) const {
  if (kind == kMediaImage) return Vision;
  if (kind == kMediaAudio) return Audio;
  if (kind == kMediaPDF) return PDF;
  if (kind == kMediaVideo) return Video;
  return false;
}

// Names the setting that belongs to the kind, so the text for audio says to set AUDIO=true.
std::string Capabilities::UnsupportedMessage(std::string_view kind) const {
  std::string_view setting;
  if (kind == kMediaImage) setting = "VISION";
  else if (kind == kMediaAudio) setting = "AUDIO";
  else if (kind == kMediaPDF) setting = "PDF";
  else if (kind == kMediaVideo) setting = "VIDEO";
  return fmt::format(
      "{} input is not supported by the configured model (set {}=true in .env only if the "
      "model really accepts it)",
      kind, setting);
}

// All four flags are written, false ones too, so the output states each capability outright.
void Capabilities::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("vision", Vision)
      .Field("audio", Audio)
      .Field("pdf", PDF)
      .Field("video", Video)
      .EndObject();
}

kestro::Result<Capabilities> Capabilities::FromJSON(const json::Value& v) {
  Capabilities c;
  ObjectReader reader(v);
  reader.Get("vision", c.Vision)
      .Get("audio", c.Audio)
      .Get("pdf", c.PDF)
      .Get("video", c.Video);
  if (!reader.status()) return Fail(reader.status().error());
  return c;
}

// Schema is JSON text and is embedded as such, so it must be valid JSON.
void ToolSpec::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("name", Name)
      .Field("description", Description)
      .RawField("schema", Schema)
      .EndObject();
}

kestro::Result<ToolSpec> ToolSpec::FromJSON(const json::Value& v) {
  ToolSpec t;
  ObjectReader reader(v);
  // The schema may be any JSON value here and is kept as compact text; its shape is not checked.
  reader.Get("name", t.Name)
      .Get("description", t.Description)
      .Raw("schema", t.Schema);
  if (!reader.status()) return Fail(reader.status().error());
  return t;
}

// The match is exact and case-sensitive, so "application/pdf" with parameters after it, or
// "Image/png", gives the empty kind.
MediaKind KindForMIME(std::string_view mime) {
  if (mime.starts_with("image/")) return kMediaImage;
  if (mime.starts_with("audio/")) return kMediaAudio;
  if (mime.starts_with("video/")) return kMediaVideo;
  if (mime == "application/pdf") return kMediaPDF;
  return "";
}

kestro::Result<Message> ParseMessage(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  // The parsed value stays alive in v for the whole call, which the reader inside needs because it
  // holds only a reference.
  return Message::FromJSON(*v);
}

}  // namespace kestro::llm
