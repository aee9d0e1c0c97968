// Reading kestro's own records (events, metadata, lock advertisement) from
// parsed JSON: unknown keys are ignored, a null or absent key leaves the
// field empty, and the first value of a wrong type becomes the error, named
// by its key ("time: expected string, got number"); a nested record's error
// is put after its key ("tokens: prompt: expected integer, got string").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace kestro::json {

class RecordReader {
 public:
  // A value that is not an object is an error; nothing is read then.
  explicit RecordReader(const json::Value& v);

  RecordReader& Get(std::string_view key, std::string& out);
  RecordReader& Get(std::string_view key, bool& out);
  RecordReader& Get(std::string_view key, int64_t& out);
  RecordReader& Get(std::string_view key, SystemTime& out);
  RecordReader& Get(std::string_view key, std::vector<std::string>& out);
  RecordReader& Get(std::string_view key, std::vector<int64_t>& out);

  // A nested record read with T::FromJSON.
  template <class T>
    requires requires(const json::Value& v) { T::FromJSON(v); }
  RecordReader& Get(std::string_view key, T& out) {
    if (const json::Value* v = field(key)) {
      if (auto r = T::FromJSON(*v)) out = std::move(*r);
      else nested(key, r.error());
    }
    return *this;
  }
  template <class T>
  RecordReader& Get(std::string_view key, std::optional<T>& out) {
    if (const json::Value* v = field(key)) {
      if (auto r = T::FromJSON(*v)) out = std::move(*r);
      else nested(key, r.error());
    }
    return *this;
  }
  template <class T>
  RecordReader& Get(std::string_view key, std::shared_ptr<const T>& out) {
    if (const json::Value* v = field(key)) {
      if (auto r = T::FromJSON(*v)) out = std::make_shared<const T>(std::move(*r));
      else nested(key, r.error());
    }
    return *this;
  }

  const Status& status() const { return status_; }

 private:
  // The value under key, or nullptr when absent, null, or an earlier field failed.
  const json::Value* field(std::string_view key) const;
  void wrongType(std::string_view key, std::string_view want, const json::Value& got);
  void nested(std::string_view key, const Error& inner);

  const json::Value& v_;
  Status status_;
};

}  // namespace kestro::json
