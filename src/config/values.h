// Readers for the values people write into the settings files: token counts
// ("128k", "1m", "128_000"), percentages of a window and switches.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kestro::config {

// A token count: digits with an optional decimal fraction and an optional
// "k" (thousand) or "m" (million) suffix, underscores ignored. Parsed exactly
// in decimal ("2.01k" is 2010); exponents, "inf", "nan", negative numbers and
// counts beyond the 64-bit range are errors.
[[nodiscard]] Result<int64_t> parseTokens(std::string_view text);

// "80%" of window: the percentage P (0 < P <= 100, exact decimal) times window
// divided by 100, truncated. Errors carry no text of their own; the caller
// words them.
[[nodiscard]] Result<int64_t> percentOf(std::string_view percent_text, int64_t window);

// "", "0", "n", "no", "off", "false" are false; "1", "y", "yes", "on", "true"
// are true (trimmed, any case); anything else is "not a boolean: %q".
[[nodiscard]] Result<bool> parseBool(std::string_view text);

}  // namespace kestro::config
