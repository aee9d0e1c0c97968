/*
 * Reads the fields of one parsed JSON object into variables of the caller, remembering the first
 * failure in status_. Each Get asks field for the value, checks its type, then writes the output
 * or stores an error that starts with the key. Get returns the reader, so calls can be chained and
 * status() checked once at the end. The reader holds only a reference, so the JSON value must
 * outlive it.
 */
#include "base/record_reader.h"

#include <fmt/format.h>

namespace kestro::json {

RecordReader::RecordReader(const json::Value& v) : v_(v) {
  if (!v.IsObject()) status_ = Failf("expected object, got {}", TypeName(v));
}

const json::Value* RecordReader::field(std::string_view key) const {
  // After a failure every later Get becomes a no-op, which keeps the first error from being
  // overwritten. It also keeps Find from being called on a value that is not an object.
  if (!status_) return nullptr;
  const json::Value* v = v_.Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

void RecordReader::wrongType(std::string_view key, std::string_view want, const json::Value& got) {
  status_ = Failf("{}: expected {}, got {}", key, want, TypeName(got));
}

void RecordReader::nested(std::string_view key, const Error& inner) {
  status_ = Failf("{}: {}", key, inner.Message());
}

RecordReader& RecordReader::Get(std::string_view key, std::string& out) {
  if (const json::Value* v = field(key)) {
    if (v->IsString()) out = v->AsString();
    else wrongType(key, "string", *v);
  }
  return *this;
}

RecordReader& RecordReader::Get(std::string_view key, bool& out) {
  if (const json::Value* v = field(key)) {
    if (v->IsBool()) out = v->AsBool();
    else wrongType(key, "boolean", *v);
  }
  return *this;
}

RecordReader& RecordReader::Get(std::string_view key, int64_t& out) {
  if (const json::Value* v = field(key)) {
    if (!v->IsNumber()) {
      wrongType(key, "integer", *v);
    } else if (auto n = v->AsInt64()) {
      out = *n;
    } else {
      // The value is a number but AsInt64 refused it, so its own error is kept behind the key.
      nested(key, n.error());
    }
  }
  return *this;
}

RecordReader& RecordReader::Get(std::string_view key, SystemTime& out) {
  if (const json::Value* v = field(key)) {
    if (!v->IsString()) {
      wrongType(key, "string", *v);
    } else if (auto t = ParseRFC3339(v->AsString())) {
      out = *t;
    } else {
      nested(key, t.error());
    }
  }
  return *this;
}

RecordReader& RecordReader::Get(std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = field(key);
  if (v == nullptr) return *this;
  if (!v->IsArray()) {
    wrongType(key, "array", *v);
    return *this;
  }
  // Old contents go only once an array is found. A bad item further on leaves the items before it
  // in out, so check status() before using them.
  out.clear();
  out.reserve(v->Items().size());
  for (size_t i = 0; i < v->Items().size(); ++i) {
    const json::Value& item = v->Items()[i];
    if (!item.IsString()) {
      // The index joins the key, as in "tags[2]: expected string, got null"; unlike a null field,
      // a null item is an error.
      wrongType(fmt::format("{}[{}]", key, i), "string", item);
      return *this;
    }
    out.push_back(item.AsString());
  }
  return *this;
}

RecordReader& RecordReader::Get(std::string_view key, std::vector<int64_t>& out) {
  const json::Value* v = field(key);
  if (v == nullptr) return *this;
  if (!v->IsArray()) {
    wrongType(key, "array", *v);
    return *this;
  }
  out.clear();
  out.reserve(v->Items().size());
  for (size_t i = 0; i < v->Items().size(); ++i) {
    const json::Value& item = v->Items()[i];
    // A wrong type is wrapped as a failed Result so that it and a failed AsInt64 share the error
    // path below.
    auto n = item.IsNumber() ? item.AsInt64() : Result<int64_t>(Fail(Errorf("expected integer, got {}", TypeName(item))));
    if (!n) {
      nested(fmt::format("{}[{}]", key, i), n.error());
      return *this;
    }
    out.push_back(*n);
  }
  return *this;
}

}  // namespace kestro::json
