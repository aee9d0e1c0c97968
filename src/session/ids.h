// Session ids: the names of session directories.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestro::session {

// 1 to 128 ASCII characters: a letter or digit first, then letters, digits,
// '.', '_' or '-'.
[[nodiscard]] Status ValidateID(std::string_view id);

// A fresh id: local time as YYYYMMDD-HHMMSS, '-', 4 random hex digits.
std::string NewID();

}  // namespace kestro::session
