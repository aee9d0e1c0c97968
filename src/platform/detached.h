// Programs started to live on their own: the background service and the
// user's browser. Such a program is not kestro's child for long: it runs in
// a session of its own with no terminal, is handed to init (or to the
// nearest subreaper) at once, and outlives kestro.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestro::platform {

// Starts argv (a program name without "/" is looked up on PATH) with
// standard input from /dev/null and standard output and error appended to
// log_path (created with mode 0600; empty: /dev/null), in a new session,
// with default signal handling and no other descriptor, and does not wait
// for it. Failing to open the log or to run the program is an error here
// ("exec /x: no such file or directory").
[[nodiscard]] Status StartDetached(const std::vector<std::string>& argv, std::string_view log_path = {});

}  // namespace kestro::platform
