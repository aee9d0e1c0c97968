// The web page's files, compiled into the program (the build generates the
// definition from src/webui/assets with embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace kestro::webui {

struct Asset {
  std::string_view Name;  // file name without a leading slash, e.g. "app.js"
  std::string_view Body;  // the file's bytes
};

// Every embedded file, in a fixed order; the storage lives for the whole run.
std::span<const Asset> Assets();

}  // namespace kestro::webui
