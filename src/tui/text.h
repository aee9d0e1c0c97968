// Text measured the way a terminal shows it: display widths from the
// Unicode tables (a wide character takes two cells, a combining mark none),
// ANSI style sequences that take no room, word wrapping and cutting by
// width, and control characters made visible.
#pragma once

#include <string>
#include <string_view>

namespace kestro::tui {

// The cells one code point takes: 0, 1 or 2.
int RuneWidth(char32_t r);

// The cells s takes on one line; SGR sequences ("\x1b[...m") count nothing.
int DisplayWidth(std::string_view s);

// Text from a model, a tool or a file made safe to print: invalid UTF-8
// becomes U+FFFD, a tab becomes four blanks, and every other control
// character (C0, DEL, C1; line feeds excepted) becomes a visible symbol
// (U+2400 + code, "␡", "�"), so that no escape sequence in it can reach the
// terminal.
std::string Sanitize(std::string_view s);

// s word-wrapped to width cells: each line is broken at blanks, words
// wider than the width are broken anywhere, and the blanks at a break are
// dropped. Existing line breaks stay. A style open at a break is closed at
// the end of the row and opened again at the start of the next, so every
// row stands on its own. width < 1: s unchanged.
std::string Wrap(std::string_view s, int width);

// The first row of s cut to at most width cells (styles kept, a style open
// at the cut closed).
std::string CutToWidth(std::string_view s, int width);

// The code-point count of s.
size_t RuneCount(std::string_view s);

}  // namespace kestro::tui
