// The process environment and process-wide settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::platform {

// The value of an environment variable; nullopt when it is not set (an empty
// value is returned as the empty string).
std::optional<std::string> GetEnv(std::string_view name);

// Makes writes to a closed pipe fail with EPIPE instead of killing the
// process. Called once at program start.
void IgnoreSigpipe();

}  // namespace kestro::platform
