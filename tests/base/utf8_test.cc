#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro {
namespace {

struct Utf8Case {
  std::string input;
  bool valid;
  std::string repaired;
};

TEST(Utf8Test, ValidAndRepair) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain ascii text that is longer than eight bytes", true, "plain ascii text that is longer than eight bytes"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true, "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},      // U+FFFD itself
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFFz", false, "a" + kFFFD + "z"},
      {"\xC0\xAF", false, kFFFD + kFFFD},                     // overlong '/'
      {"\xE0\x80\xAF", false, kFFFD + kFFFD + kFFFD},         // overlong, three bytes
      {"\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD},         // surrogate U+D800
      {"\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"abc\xE2\x82", false, "abc" + kFFFD + kFFFD},          // truncated at the end
      {"\x80x", false, kFFFD + "x"},                          // stray continuation byte
      {"12345678\xC3", false, "12345678" + kFFFD},            // after the eight-byte fast path
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.input), c.valid) << c.repaired;
    EXPECT_EQ(RepairUTF8(c.input), c.repaired);
    EXPECT_TRUE(ValidUTF8(RepairUTF8(c.input)));
  }
}

TEST(Utf8Test, TruncateKeepsWholeSequences) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z: 1+2+4+1 bytes
  const struct {
    size_t max;
    std::string want;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\xC3\xA9"},
      {4, "a\xC3\xA9"},
      {6, "a\xC3\xA9"},
      {7, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {8, s},
      {100, s},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUTF8(s, c.max), c.want) << c.max;

  // Invalid bytes count as single characters and may be cut anywhere.
  EXPECT_EQ(TruncateUTF8("\x80\x80\x80\x80\x80", 4), "\x80\x80\x80\x80");
  EXPECT_EQ(TruncateUTF8("ab\xFF\xFF", 3), "ab\xFF");
  EXPECT_EQ(TruncateUTF8("a\xE2\x82z", 2), "a\xE2");  // a broken sequence is not kept whole
}

TEST(Utf8Test, DecodeAndAppendRune) {
  const std::string s = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  const struct {
    size_t at;
    char32_t rune;
    size_t size;
  } cases[] = {{0, U'A', 1}, {1, 0xE9, 2}, {3, 0x20AC, 3}, {6, 0x1F600, 4}, {10, 0xFFFD, 1}, {8, 0xFFFD, 1}};
  for (const auto& c : cases) {
    size_t size = 99;
    EXPECT_EQ(DecodeRune(s, c.at, size), c.rune) << c.at;
    EXPECT_EQ(size, c.size) << c.at;
  }

  std::string out;
  for (char32_t r : {U'A', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) AppendRune(out, r);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");

  out.clear();
  AppendRune(out, 0xD800);    // a surrogate is not a character
  AppendRune(out, 0x110000);  // beyond Unicode
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestro
