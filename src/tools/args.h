// Reading a tool's arguments. Invoke has checked them against the tool's
// schema before Run is reached, so a key that is absent or cannot be read
// simply gives the zero value of its type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestro::tools {

class Args {
 public:
  // The argument object of a call; text that is not a JSON object gives an
  // empty set of arguments.
  static Args Parse(std::string_view json_text);

  std::string String(std::string_view key) const;
  int64_t Int(std::string_view key) const;
  // `absent` when the key is missing or not a boolean.
  bool Bool(std::string_view key, bool absent = false) const;

 private:
  json::Value object_;
};

}  // namespace kestro::tools
