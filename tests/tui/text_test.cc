// Display widths, wrapping by width and control characters made visible.
#include "tui/text.h"

#include <gtest/gtest.h>

namespace kestro::tui {
namespace {

TEST(DisplayWidth, CountsCellsNotBytes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},                        // wide: two cells each
      {"e\u0301", 1},                       // a combining accent takes none
      {"\x1b[1;38;5;63mhi\x1b[0m", 2},      // styles take none
      {"📎 a", 4},                          // emoji are wide
      {"─", 1},
      {"a\tb", 2},                          // controls take none (Sanitize first)
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

TEST(Wrap, BreaksByDisplayWidth) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"one two three", 7, "one two\nthree"},
      {"one two three", 0, "one two three"},       // no wrapping
      {"日本語 日本語", 7, "日本語\n日本語"},         // 6 cells + blank + 6 does not fit
      {"日本語日本語", 5, "日本\n語日\n本語"},         // wide runes never split
      {"abcdefghij", 4, "abcd\nefgh\nij"},           // long words break anywhere
      {"a  b", 10, "a  b"},                          // inner blanks kept
      {"  indented code", 40, "  indented code"},    // leading blanks kept
      {"first\n\nthird", 3, "fir\nst\n\nthi\nrd"},   // line breaks stay
      {"e\u0301e\u0301e\u0301 x", 3, "e\u0301e\u0301e\u0301\nx"},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width), c.want) << c.text << " at " << c.width;
}

TEST(Wrap, EveryRowCarriesItsStyle) {
  const std::string bold = "\x1b[1m";
  std::string wrapped = Wrap(bold + "aaa bbb" + "\x1b[0m" + " ccc", 3);
  EXPECT_EQ(wrapped, bold + "aaa\x1b[0m\n" + bold + "bbb\x1b[0m\nccc");
  for (int width = 1; width < 12; width++) {
    std::string w = Wrap("日本 語 e\u0301x 📎📎 abc", width);
    size_t start = 0;
    while (start <= w.size()) {
      size_t nl = w.find('\n', start);
      std::string row = w.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      EXPECT_LE(DisplayWidth(row), std::max(width, 2)) << row;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
}

TEST(Sanitize, ControlsBecomeVisible) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain\nlines", "plain\nlines"},
      {"\x1b]0;pwned\x07title", "\u241b]0;pwned\u2407title"},  // no OSC reaches the terminal
      {"\x1b[2J", "\u241b[2J"},
      {"a\tb", "a    b"},
      {"cr\rlf", "cr\u240dlf"},  // a bare carriage return cannot overwrite a line
      {"del\x7f", "del\u2421"},
      {"c1\u009b31m", "c1\uFFFD31m"},
      {"bad\xff", "bad\uFFFD"},
      {"日本", "日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.text), c.want) << c.text;
}

TEST(CutToWidth, CutsWithinCellsAndClosesStyles) {
  EXPECT_EQ(CutToWidth("abcdef", 3), "abc");
  EXPECT_EQ(CutToWidth("日本語", 3), "日");  // half a wide rune is never drawn
  EXPECT_EQ(CutToWidth("\x1b[1mabcdef", 2), "\x1b[1mab\x1b[0m");
  EXPECT_EQ(CutToWidth("ab\ncd", 10), "ab");
}

}  // namespace
}  // namespace kestro::tui
