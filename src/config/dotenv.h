// The .env file of the agent home: KEY=VALUE lines with comments, quotes and
// an optional "export " prefix.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestro::config {

using DotenvMap = std::map<std::string, std::string, std::less<>>;

// Reads a .env file. A missing file is returned as an error of kind
// platform::kErrNotExist; a path that is not a regular file is refused
// (platform::kErrNotRegular) and a file over 4 MiB too (platform::kErrTooLarge),
// without reading it whole. Syntax errors name the file and line and stop at
// the first bad line; a line may hold at most 1 MiB.
[[nodiscard]] Result<DotenvMap> ParseDotenv(std::string_view path);

// The same grammar on text already read; `path` only names the file in errors.
[[nodiscard]] Result<DotenvMap> ParseDotenvText(std::string_view text, std::string_view path);

}  // namespace kestro::config
