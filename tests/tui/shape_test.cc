// The interface's text shapers, short numbers and gauge.
#include "tui/shape.h"

#include <gtest/gtest.h>

namespace kestro::tui {
namespace {

// A limit of 0 means no shortening. The ellipsis counts towards the limit, so "abcdefg" at 6 keeps
// five characters plus "…", while "abcdef" fits exactly and stays whole.
TEST(OneLine, JoinsAndShortens) {
  struct Case {
    std::string text;
    int limit;
    std::string want;
  } cases[] = {
      {"  a \n\t b  ", 0, "a b"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde…"},
      {"日本語です", 3, "日本…"},  // counted in characters, not bytes
      {"x\u00a0\u3000y", 0, "x y"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.text, c.limit), c.want) << c.text;
}

TEST(FirstLines, KeepsNAndCountsTheRest) {
  std::string ten;
  // The final newline does not count as another row: ten lines less the four kept leaves the 6 in
  // the note.
  for (int i = 1; i <= 10; i++) ten += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(FirstLines(ten, 4), "line 1\nline 2\nline 3\nline 4\n… (+6 more lines)");
  EXPECT_EQ(FirstLines("a\nb\n\n\n", 2), "a\nb");
  EXPECT_EQ(FirstLines("a\nb\nc", 3), "a\nb\nc");
}

// The indent uses up width: 24 less 4 leaves 20 columns, so "eeee" moves down although the bare
// text would fit in 24.
TEST(WrapIndent, PrefixesFirstRowsOnly) {
  EXPECT_EQ(WrapIndent("aaaa bbbb cccc dddd eeee ffff\nx", 24, "    "), "    aaaa bbbb cccc dddd\neeee ffff\n    x");
  // Never narrower than 20 columns.
  EXPECT_EQ(WrapIndent("aaaa bbbb cccc dddd eeee", 8, "  "), "  aaaa bbbb cccc dddd\neeee");
}

// Below 10000 one decimal is kept and rounded, so 9999 gives "10.0k"; from there thousands are
// cut, so 15600 gives "15k".
TEST(FmtTokens, Forms) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0"},           {999, "999"},          {1000, "1.0k"},   {1260, "1.3k"},
      {9999, "10.0k"},    {10000, "10k"},         {15600, "15k"},   {999999, "999k"},
      {1000000, "1.0M"},  {1234567, "1.2M"},
  };
  for (const auto& c : cases) EXPECT_EQ(FmtTokens(c.n), c.want) << c.n;
}

TEST(Bar, Gauge) {
  struct Case {
    int n;
    double f;
    std::string want;
  } cases[] = {
      {10, 0.95, "▕██████████▏"},
      {10, 0.04, "▕░░░░░░░░░░▏"},
      {10, 0.5, "▕█████░░░░░▏"},
      {4, 2.0, "▕████▏"},
      {4, -1, "▕░░░░▏"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bar(c.n, c.f), c.want) << c.f;
}

}  // namespace
}  // namespace kestro::tui
