/*
 * Looks up single arguments by key in a parsed JSON object; a value of the wrong type is treated
 * like a missing key.
 */
#include "tools/args.h"

namespace kestro::tools {

Args Args::Parse(std::string_view json_text) {
  Args args;
  if (auto v = json::Parse(json_text); v && v->IsObject()) args.object_ = std::move(*v);
  return args;
}

std::string Args::String(std::string_view key) const {
  const json::Value* v = object_.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

int64_t Args::Int(std::string_view key) const {
  const json::Value* v = object_.Find(key);
  if (v == nullptr || !v->IsNumber()) return 0;
  // A number that does not convert to int64_t reads as 0, like an absent one.
  auto n = v->AsInt64();
  return n ? *n : 0;
}

bool Args::Bool(std::string_view key, bool absent) const {
  const json::Value* v = object_.Find(key);
  return v != nullptr && v->IsBool() ? v->AsBool() : absent;
}

}  // namespace kestro::tools
