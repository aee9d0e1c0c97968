// The styles of the terminal interface (256-colour numbers).
#pragma once

#include "tui/style.h"

namespace kestro::tui::palette {

// Compile-time text styles for the interface; fields left out keep the defaults of Style, so kDim
// and kStrong name no colour, while kYou and kSpinner share 63 and kAgent and kOk share 42.
inline constexpr Style kDim{.faint = true};
inline constexpr Style kYou{.bold = true, .fg = 63};
inline constexpr Style kSpinner{.fg = 63};
inline constexpr Style kAgent{.bold = true, .fg = 42};
inline constexpr Style kMuted{.fg = 244};
inline constexpr Style kOk{.fg = 42};
inline constexpr Style kError{.fg = 196};
inline constexpr Style kWarn{.fg = 214};
inline constexpr Style kCode{.fg = 180};
inline constexpr Style kStrong{.bold = true};
inline constexpr Style kNote{.italic = true, .fg = 244};
inline constexpr Style kRule{.fg = 240};

}  // namespace kestro::tui::palette
