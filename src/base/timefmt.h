// Time stamps as kestro writes them: RFC 3339 with fractional seconds
// (trailing zeros dropped), "Z" for UTC files, the zone offset for local time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestro {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-15T02:48:27.123456789Z".
std::string FormatUTC(SystemTime t);
// Local time with the zone offset: "2026-12-15T03:48:27.5+01:00".
std::string FormatLocal(SystemTime t);
// Parses RFC 3339 with or without fraction, "Z" or a numeric offset.
Result<SystemTime> ParseRFC3339(std::string_view s);

}  // namespace kestro
