// kestro's JSON: a small document model that keeps object members in their
// written order and numbers as their literal text, a strict reader, and a
// streaming writer for records (field order, omit-empty, raw JSON embedded as
// written). Text that is not valid UTF-8 is repaired, never rejected, when
// written; the writer never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestro::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// A parsed JSON value. Numbers keep the literal the writer used, so "1.0"
// stays "1.0" and integers beyond 64 bits are not rounded.
class Value {
 public:
  struct Member;

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value String(std::string s);
  // The literal must be a valid JSON number; it is not checked here.
  static Value NumberLiteral(std::string literal);
  static Value Int(int64_t n);
  static Value Double(double d);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  bool IsBool() const { return type_ == Type::kBool; }
  bool IsNumber() const { return type_ == Type::kNumber; }
  bool IsString() const { return type_ == Type::kString; }
  bool IsArray() const { return type_ == Type::kArray; }
  bool IsObject() const { return type_ == Type::kObject; }

  // Accessors for the matching type; other types give false / "" / empty.
  bool AsBool() const { return type_ == Type::kBool && bool_; }
  const std::string& AsString() const;       // the string's text
  const std::string& NumberText() const;     // the number's literal
  const std::vector<Value>& Items() const { return items_; }
  const std::vector<Member>& Members() const { return members_; }
  std::vector<Value>& MutableItems() { return items_; }
  std::vector<Member>& MutableMembers() { return members_; }

  // The number as an exact integer: the literal must be an integer (no
  // fraction, no exponent) that fits. Errors say which.
  Result<int64_t> AsInt64() const;
  // The number as a double (overflow gives an infinity, like strtod).
  double AsDouble() const;

  // The member with this key, or nullptr (also for non-objects). When a key
  // occurs more than once, all copies stay in Members() and the last one
  // wins here, as in most decoders.
  const Value* Find(std::string_view key) const;
  Value* FindMutable(std::string_view key);
  // Replaces the member Find would return, or appends one. A value that is
  // not an object becomes an empty object first.
  void Set(std::string key, Value value);
  void Append(Value item) { items_.push_back(std::move(item)); }

  // Structural equality; numbers compare by literal ("1.0" != "1") and
  // members by order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;  // string contents or number literal
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Value::Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

struct ParseOptions {
  // Nesting deeper than this is an error instead of a stack overflow.
  int max_depth = 512;
};

// Parses exactly one JSON value (RFC 8259, nothing more); white space may
// surround it. Errors read like "invalid character 'x' looking for beginning
// of value (offset 12)", the offset being the byte index of the offending
// character, or "unexpected end of JSON input". Invalid UTF-8 inside strings
// becomes U+FFFD, as does an unpaired surrogate escape.
Result<Value> Parse(std::string_view text, ParseOptions options = {});

// Parses the first JSON value of text and returns it with the number of bytes
// consumed (leading white space included); what follows is not examined.
Result<std::pair<Value, size_t>> ParseFirst(std::string_view text, ParseOptions options = {});

// Whether text is exactly one valid JSON value (surrounding white space allowed).
bool Valid(std::string_view text);

// Compact text in stored member order.
// "null", "boolean", "number", "string", "array" or "object".
const char* TypeName(const Value& v);

std::string Compact(const Value& v);
// Compact text with object keys in byte order at every level (provider bodies).
std::string CompactSorted(const Value& v);
// Indented text ("  " per level, "key": value), no trailing newline.
std::string Indent(const Value& v, std::string_view indent = "  ");

// Compacts valid JSON text without re-rendering its numbers or strings.
Result<std::string> CompactText(std::string_view text);

// Appends s as a JSON string literal: quotes, escapes for '"', '\\' and
// control characters, and invalid UTF-8 bytes replaced by U+FFFD (written
// as the escape \ufffd). <, > and & stay as they are; U+2028 and U+2029 are
// escaped so the text is also safe inside JavaScript.
void AppendQuoted(std::string& out, std::string_view s);

// Streaming writer for kestro's own records. Commas and colons are managed
// here; the caller states the structure.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  Writer& Double(double d);  // shortest round-trip form; null when not finite
  Writer& Bool(bool b);
  Writer& Null();
  // JSON text written as it is (a stored raw value), with insignificant
  // white space removed; numbers and strings are not re-rendered. Empty or
  // invalid text writes null, so the output stays one valid line.
  Writer& Raw(std::string_view json_text);
  Writer& Write(const Value& v);

  // Key and value; the Omit forms write nothing for "", 0 or false.
  Writer& Field(std::string_view key, std::string_view s) { return Key(key).String(s); }
  Writer& Field(std::string_view key, const char* s) { return Key(key).String(s); }
  Writer& Field(std::string_view key, int64_t n) { return Key(key).Int(n); }
  Writer& Field(std::string_view key, int n) { return Key(key).Int(n); }
  Writer& Field(std::string_view key, bool b) { return Key(key).Bool(b); }
  Writer& FieldOmitEmpty(std::string_view key, std::string_view s);
  Writer& FieldOmitEmpty(std::string_view key, const char* s) { return FieldOmitEmpty(key, std::string_view(s)); }
  Writer& FieldOmitEmpty(std::string_view key, int64_t n);
  Writer& FieldOmitEmpty(std::string_view key, int n) { return FieldOmitEmpty(key, int64_t{n}); }
  Writer& FieldOmitEmpty(std::string_view key, bool b);
  Writer& RawField(std::string_view key, std::string_view json_text) { return Key(key).Raw(json_text); }
  Writer& RawFieldOmitEmpty(std::string_view key, std::string_view json_text);

 private:
  void beforeValue();
  std::string& out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Strict decoding of one object into a record: each read marks its key as
// known, problems are collected rather than returned one by one, and
// Finish reports every key that was never read. Messages name the dotted path
// of the setting: "agent.max_tool_call_turn: expected an integer, got string",
// "agent.x: 1.5 is not an integer", "agent.x: 1e30 is not an integer",
// "agent.x: 99999999999999999999 is out of range", "agent.foo: unknown key".
// A null value counts as absent (a list is emptied). The object must outlive
// this reader.
class StrictObject {
 public:
  // `path` is the dotted path of this object ("" at the top). A value that is
  // not an object records a problem and reads as empty.
  StrictObject(const Value& object, std::string path, std::vector<std::string>& problems);

  bool Has(std::string_view key) const;
  // Each Get leaves `out` unchanged when the key is absent or has the wrong type.
  void Get(std::string_view key, std::string& out);
  void Get(std::string_view key, bool& out);
  void Get(std::string_view key, int64_t& out);
  void Get(std::string_view key, int& out);
  void Get(std::string_view key, double& out);
  void Get(std::string_view key, std::vector<std::string>& out);
  // Marks the key known and returns its value (nullptr when absent).
  const Value* Take(std::string_view key);
  // A nested object; nullptr (with a problem recorded) when present but not an object.
  const Value* TakeObject(std::string_view key);
  std::string PathOf(std::string_view key) const;
  // Records a problem for every key that was never read.
  void Finish();

 private:
  void WrongType(std::string_view key, std::string_view expected, const Value& got);

  const Value& object_;
  std::string path_;
  std::vector<std::string>& problems_;
  std::vector<bool> known_;  // per member of object_: read by Get or Take
};

}  // namespace kestro::json
