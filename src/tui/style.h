// Styled text for the terminal: bold, italic, faint and a 256-colour
// foreground, written as SGR sequences.
#pragma once

#include <string>
#include <string_view>

namespace kestro::tui {

struct Style {
  bool bold = false;
  bool italic = false;
  bool faint = false;
  int fg = -1;  // 0..255; -1: the terminal's own colour

  // s in this style. Each row of s is styled on its own (the style is
  // closed before every line break and opened again after it), and a reset
  // inside s (from a nested style) opens this style again, so styles nest
  // and a row can be cut from the text without losing its style.
  std::string Render(std::string_view s) const;
  // The sequence that turns this style on; "" for the plain style.
  std::string Open() const;
};

}  // namespace kestro::tui
