/*
 * Table tests for the text helpers: quoting, duration and size formatting, trimming, splitting and
 * saturating arithmetic. Inputs are paired with exact expected results, and the rows favour the
 * edges: invalid UTF-8, rounding ties and the limits of int64_t.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kestro {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(QuoteTest, MatchesGoQuoting) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},                         // invalid byte
      {"a\xed\xa0\x80z", R"("a\xed\xa0\x80z")"},     // encoded surrogate: three invalid bytes
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji are printable symbols
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen (format character)
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xcd\xb8", R"("\u0378")"},                   // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag, above U+FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Below one second a single unit is used, chosen so that the number is at least 1, as in 1.5µs for
// 1500 ns. From there on, smaller units stay once a larger one shows, even at zero, so 100 hours
// is 100h0m0s.
TEST(FormatDurationTest, CompactNotation) {
  const struct {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(1), "1ms"},
      {milliseconds(850), "850ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {milliseconds(1234), "1.234s"},
      {seconds(45), "45s"},
      {minutes(2), "2m0s"},
      {seconds(61) + nanoseconds(1), "1m1.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(100), "100h0m0s"},
      {seconds(-3), "-3s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  // The row for kMin has no positive counterpart in int64_t, so its digits ending in 808 show that
  // the sign is split off without overflow.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The unit follows the byte count before rounding, so 1048575 gives 1024 KB and not 1.0 MB. Ties
// go to the even number: 1.5 KB and 2.5 KB both show as 2 KB. Megabytes have one decimal below
// 10485760 bytes and none from there on. Negative counts stay in bytes.
TEST(HumanBytesTest, Thresholds) {
  const struct {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // 1.5: tie to even
      {2560, "2 KB"},  // 2.5: tie to even
      {3584, "4 KB"},  // 3.5
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {10485759, "10.0 MB"},
      {10485760, "10 MB"},
      {125829120, "120 MB"},
      {-5, "-5 B"},
      {kMin, "-9223372036854775808 B"},
      {kMax, "8796093022208 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

// Whole characters are compared, not single bytes: the bytes E3 80 begin the ideographic space
// U+3000 but stay when its last byte is cut off.
TEST(TextTest, TrimSpace) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b \n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                 // U+00A0 and U+3000
      {"\xc2\x85x\xe2\x80\xa9", "x"},                 // U+0085 and U+2029
      {"\xe2\x80\x8ax\xe1\x9a\x80", "x"},             // U+200A and U+1680
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},             // zero-width space is not white space
      {"x\xff ", "x\xff"},                            // invalid bytes are kept
      {" \xe3\x80", "\xe3\x80"},                      // a cut sequence is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// An empty separator splits into UTF-8 characters, with an invalid byte as its own piece. An empty
// string gives one empty piece for a real separator but none for an empty one.
TEST(TextTest, SplitAndJoin) {
  using V = std::vector<std::string>;
  const struct {
    std::string s, sep;
    V want;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a,", ",", {"a", ""}},
      {",", ",", {"", ""}},
      {"a::b::", "::", {"a", "b", ""}},
      {"h\xc3\xa9x", "", {"h", "\xc3\xa9", "x"}},
      {"a\xff", "", {"a", "\xff"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s;
    if (!c.sep.empty()) {
      // Split keeps leading and trailing empty pieces, so joining restores the input exactly.
      EXPECT_EQ(Join(Split(c.s, c.sep), c.sep), c.s);
    }
  }
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
}

TEST(TextTest, SmallHelpers) {
  EXPECT_TRUE(HasPrefix("kestro", "kes"));
  EXPECT_TRUE(HasPrefix("kestro", ""));
  EXPECT_FALSE(HasPrefix("ke", "kes"));
  EXPECT_TRUE(HasSuffix("events.jsonl", ".jsonl"));
  EXPECT_FALSE(HasSuffix("l", ".jsonl"));
  // Only A to Z change; the two bytes of É stay while the T between is lowered.
  EXPECT_EQ(ToLowerASCII("Hello \xc3\x89T\xc3\x89 ABC-xyz"), "hello \xc3\x89t\xc3\x89 abc-xyz");
}

// A result outside int64_t stops at the nearer limit. kMin times -1 is one more than kMax and so
// becomes kMax, as does kMax / 2 + 1 doubled, while kMax plus kMin is an ordinary -1.
TEST(TextTest, SaturatingArithmetic) {
  const struct {
    int64_t a, b, sum, product;
  } cases[] = {
      {2, 3, 5, 6},
      {-2, 3, 1, -6},
      {kMax, 1, kMax, kMax},
      {kMin, -1, kMin, kMax},
      {kMax, kMax, kMax, kMax},
      {kMin, kMin, kMin, kMax},
      {kMax, kMin, -1, kMin},
      {kMax / 2 + 1, 2, kMax / 2 + 3, kMax},
      {-(kMax / 2) - 2, 2, -(kMax / 2), kMin},
      {0, kMin, kMin, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(SaturatingMul(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
}

}  // namespace
}  // namespace kestro
