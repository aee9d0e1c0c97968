// Small descriptor helpers shared by the platform's file code: writing all
// of a buffer, flushing to stable storage, and random names for temporary
// files. Interrupted calls are retried; errors read "op path: reason".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestro::platform {

[[nodiscard]] Status WriteAll(int fd, std::string_view data, std::string_view path);
[[nodiscard]] Status SyncFd(int fd, std::string_view path);
// 2 * bytes lower-case hex digits from the system's random source (best
// effort: callers create temporary files exclusively anyway).
std::string RandomHex(size_t bytes);

}  // namespace kestro::platform
