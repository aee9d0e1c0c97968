#include "tools/search_literal.h"

#include <map>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "tool_env.h"
#include "tools/search.h"

namespace kestro::tools {
namespace {

using testing::Str;

// Patterns with the literal the prefilter may rely on ("" where it must
// not apply), and how many lines of the fixture tree below match them.
struct Case {
  std::string pattern, literal;
  int lines;
};

const Case kCases[] = {
    // A literal inside the pattern, not at its start.
    {"[a-z]+_zqxj_[0-9]{3}", "_zqxj_", 2},
    {"\\d+_zqxj", "_zqxj", 1},
    // Case-insensitive flags anywhere switch the prefilter off.
    {"(?i)[a-z]+_zqxj_[0-9]{3}", "", 3},
    {"x(?i)_ZQXJ", "", 1},
    {"(?i:q)_zqxj", "", 0},
    {"(?-i)_zqxj", "", 4},
    // Alternation at the top level: no run is certain; inside a group the
    // group is passed over.
    {"colour|colr", "", 3},
    {"col(o|ou)r", "col", 2},
    // Optional and repeated characters.
    {"colou?r", "colo", 2},
    {"colou*r", "colo", 3},
    {"colou+r", "colou", 2},
    {"colou{0}r", "colo", 1},
    {"colou{1,}r", "colou", 2},
    {"colou{,2}r", ",2", 1},  // not a repetition: "{,2}" is literal text
    {"colou??r", "colo", 2},
    {"a+b", "ab", 3},
    // Escapes: punctuation stands for itself, classes and their braced
    // arguments are opaque.
    {"a\\+b", "a+b", 1},
    {"\\$5\\.00", "$5.00", 1},
    {"\\(paren\\)", "(paren)", 1},
    {"\\bstruct\\s+\\w+\\s*\\{", "{", 1},
    {"\\p{Greek}x", "x", 1},
    {"\\x{41}BC", "BC", 1},
    {"\\x41BC", "BC", 1},
    {"\\pLx", "x", 5},
    {"\\Qa+b\\E", "", 1},
    {"\\141\\+b", "", 1},
    {"tab\\there", "tab", 1},
    // Classes, including the brackets RE2 takes literally inside them.
    {"[(]paren[)]", "paren", 1},
    {"[]x]yz", "yz", 1},
    {"[^]x]yz", "yz", 1},
    {"[[:alpha:]]]z", "z", 1},
    // Characters of more than one byte.
    {"caf.", "caf", 1},
    {"café", "café", 1},
    {"crè+me", "crè", 1},
    // Line anchors, and patterns that can match anywhere or nowhere.
    {"(?m)^foo$", "foo", 2},
    {"^foo\\z", "foo", 2},
    {"foo$", "foo", 2},
    {"(?s)foo.bar", "bar", 1},
    {"foo\\nbar", "bar", 0},
    {"x*", "", 22},
    {"^$", "", 1},
};

TEST(RequiredLiteralTest, OnlyWhatEveryMatchContains) {
  for (const auto& c : kCases) EXPECT_EQ(RequiredLiteral(c.pattern), c.literal) << c.pattern;
  // Patterns RE2 refuses or that this reading does not understand.
  for (const char* pattern : {"abc\\", "ab[cd", "ab(cd", "ab\\Cd", "ab\\8", "\\pL", "ab\\x4"}) {
    EXPECT_EQ(RequiredLiteral(pattern), "") << pattern;
  }
}

TEST(LiteralFinderTest, FindsEveryOccurrence) {
  struct Find {
    std::string literal, text;
    size_t from, want;
  };
  const size_t none = std::string_view::npos;
  const Find finds[] = {
      {"_zqxj_", "_zqxj_", 0, 0},
      {"_zqxj_", "a_zqxj_b", 0, 1},
      {"_zqxj_", "a_zqxj_b", 2, none},
      {"_zqxj_", "zqxj__zqxj_", 0, 5},  // the rare byte occurs first where the run does not
      {"_zqxj_", "_zqxj", 0, none},      // cut at the end
      {"qa", "qqqa", 0, 2},
      {"aq", "q", 0, none},  // the rare byte where the run would start before the text
      {"x", "abcx", 3, 3},
      {"x", "abcx", 4, none},
      {"é", "caf\xc3\xa9", 0, 3},
  };
  for (const auto& f : finds) {
    EXPECT_EQ(LiteralFinder(f.literal).Find(f.text, f.from), f.want)
        << f.literal << " in " << f.text << " from " << f.from;
  }
}

class SearchLiteralTest : public testing::ToolEnvTest {
 protected:
  Result Search(const Tool& tool, const std::string& pattern) {
    return Call(tool, {{"pattern", Str(pattern)}, {"max_results", "1000"}});
  }
};

// The prefilter gives exactly the lines the expression finds on its own.
TEST_F(SearchLiteralTest, SameLinesWithAndWithoutThePrefilter) {
  Write("src/a.c",
        "int foo_zqxj_123 = 1;\r\n"
        "FOO_ZQXJ_456\n"
        "foo_zqxj_12\n"
        "xfoo_zqxj_999y\n"
        "x_ZQXJ and 7_zqxj\n"
        "struct abc {\n"
        "struct  {\n"
        "foo\n"
        "foo\r\n");
  Write("src/b.txt",
        "color colr\n"
        "colour\n"
        "colouur\n"
        "colr\n"
        "colou{,2}r is not here\n"
        "a+b=c aab\n"
        "price $5.00\n"
        "(paren) [bracket]\n"
        "αx ABC xyz ayz a]z\n"
        "tab\there\n"
        "\n"
        "café crème\n"
        "foo bar\n");
  const auto with = NewSearchTextTool();
  const auto without = NewSearchTextTool({.literal_prefilter = false});
  for (const auto& c : kCases) {
    Result want = Search(*without, c.pattern);
    ASSERT_FALSE(want.IsError) << c.pattern << ": " << want.Output;
    EXPECT_EQ(Search(*with, c.pattern).Output, want.Output) << c.pattern;
    std::string count = c.lines == 0 ? "No matches" : std::to_string(c.lines) + " matching line(s)";
    EXPECT_TRUE(HasPrefix(want.Output, count)) << c.pattern << ":\n" << want.Output;
  }
}

// A literal on nearly every line makes the prefilter slower than the
// expression alone, which takes over after some megabytes, in the middle
// of a window: the lines found and their numbers stay those of the
// expression alone, with matches on both sides of the hand-over.
TEST_F(SearchLiteralTest, DenseLiteralHandsOverToTheExpression) {
  std::string content;
  std::string want;
  for (int i = 1; i <= 300000; ++i) {
    if (i % 2999 == 0 || i == 300000) {
      content += fmt::format("hit e{:012}\r\n", i);
      want += fmt::format("big.txt:{}: hit e{:012}\n", i, i);
    } else {
      content += fmt::format("filler e line {}\n", i);
    }
  }
  content.pop_back();  // the last line ends without a line feed
  content.pop_back();
  Write("big.txt", content);
  want = "101 matching line(s) in 1 file(s):\n" + want;

  const auto with = NewSearchTextTool();
  const auto without = NewSearchTextTool({.literal_prefilter = false});
  for (const char* pattern : {"e[0-9]{12}", "e[0-9]{12}$"}) {
    ASSERT_EQ(RequiredLiteral(pattern), "e");
    auto args = std::map<std::string, std::string>{
        {"pattern", Str(pattern)}, {"path", Str("big.txt")}, {"max_results", "1000"}};
    EXPECT_EQ(Call(*with, args).Output, want) << pattern;
    EXPECT_EQ(Call(*without, args).Output, want) << pattern;
  }
}

}  // namespace
}  // namespace kestro::tools
