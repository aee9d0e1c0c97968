// The Markdown subset of the transcript.
#include "tui/markdown.h"

#include <gtest/gtest.h>

#include "tui/palette.h"

namespace kestro::tui {
namespace {

using palette::kCode;
using palette::kStrong;

// A heading needs its # in the first column, while a fence may be indented. Fence lines vanish and
// code is indented by two; an unclosed fence runs to the end, so a # inside it stays code.
TEST(FormatMarkdown, Lines) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain *emphasis* [link](x)\n- item", "plain *emphasis* [link](x)\n- item"},
      {"# Title", kStrong.Render("Title")},
      {"### Deep  ", kStrong.Render("Deep")},
      {" # not a heading", " # not a heading"},
      {"before\n  ```go\nx := 1\n```\nafter", "before\n" + kCode.Render("  x := 1") + "\nafter"},
      {"```\nnever closed\n# still code", kCode.Render("  never closed") + "\n" + kCode.Render("  # still code")},
      {"a\r\nb", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMarkdown(c.text), c.want) << c.text;
}

// Markers without a partner stay as typed. Of three stars the first two open the bold and the
// third is text.
TEST(InlineMarkdown, CodeAndBold) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"use `ls -l` here", "use " + kCode.Render("ls -l") + " here"},
      {"a lone ` tick", "a lone ` tick"},
      {"**bold** text", kStrong.Render("bold") + " text"},
      {"**open only", "**open only"},
      {"a ***b**", "a " + kStrong.Render("*b")},
      {"**run `make` now**", kStrong.Render("run " + kCode.Render("make") + " now")},
  };
  for (const auto& c : cases) EXPECT_EQ(InlineMarkdown(c.line), c.want) << c.line;
  // Inside bold, the text after inline code is bold again.
  std::string nested = InlineMarkdown("**a `b` c**");
  // The reset that ends the code style also ends bold, so bold has to be switched on again before
  // " c". The sequence is spelled out because the cases above build their expected text with the
  // same Render.
  EXPECT_NE(nested.find("\x1b[0m\x1b[1m c"), std::string::npos) << nested;
}

}  // namespace
}  // namespace kestro::tui
