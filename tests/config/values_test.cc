/*
 * Pins how token counts, percentages of a total and booleans are read from text. Each parser
 * returns a value or an error, and the tables check both outcomes. Error wording for token counts
 * and booleans is compared in full, so rewording a message fails here.
 */
#include "config/values.h"

#include <gtest/gtest.h>

namespace kestro::config {
namespace {

TEST(ValuesTest, ParseTokens) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Fractions are cut off only after exact scaling: "1.9999" gives 1, but "2.01k" must give 2010,
  // where a truncated double product gives 2009.
  const Case ok[] = {
      {"128000", 128000}, {"128k", 128000}, {"128_000", 128000}, {"0.128m", 128000}, {"1.5k", 1500},
      {"2.01k", 2010},    {" 1M ", 1000000}, {"0", 0},           {"1.9999", 1},      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : ok) {
    auto got = parseTokens(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  // The message quotes the text left after a known suffix is removed: "-5k" reports "-5", while
  // "12x" stays whole. 9300000000000000k fails because times 1000 it exceeds INT64_MAX.
  const Bad bad[] = {
      {"-5k", "\"-5\" is not a token count (examples: 128000, 128k, 1m)"},
      {"12x", "\"12x\" is not a token count (examples: 128000, 128k, 1m)"},
      {"1e30", "\"1e30\" is not a token count (examples: 128000, 128k, 1m)"},
      {"inf", "\"inf\" is not a token count (examples: 128000, 128k, 1m)"},
      {"nan", "\"nan\" is not a token count (examples: 128000, 128k, 1m)"},
      {"9223372036854775808", "\"9223372036854775808\" is not a token count (examples: 128000, 128k, 1m)"},
      {"9300000000000000k", "\"9300000000000000\" is not a token count (examples: 128000, 128k, 1m)"},
      {"k", "\"\" is not a token count (examples: 128000, 128k, 1m)"},
  };
  for (const auto& c : bad) {
    auto got = parseTokens(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(ValuesTest, PercentOf) {
  EXPECT_EQ(percentOf("80", 1000000).value(), 800000);
  EXPECT_EQ(percentOf("33.3", 1000000).value(), 333000);
  EXPECT_EQ(percentOf("100", 1000000).value(), 1000000);
  EXPECT_EQ(percentOf("0.5", 1000).value(), 5);
  // The range is above 0 up to and including 100, in plain decimals: "1e2" is refused.
  for (const char* bad : {"0", "101", "100.01", "-5", "abc", "", "1e2", "inf"}) {
    EXPECT_FALSE(percentOf(bad, 1000).has_value()) << bad;
  }
}

TEST(ValuesTest, ParseBool) {
  for (const char* t : {"1", "y", "yes", "on", "true", " TRUE ", "Yes"}) EXPECT_TRUE(parseBool(t).value()) << t;
  // Blank text is a valid false, not an error.
  for (const char* f : {"", "0", "n", "no", "off", "false", "  "}) EXPECT_FALSE(parseBool(f).value()) << f;
  auto bad = parseBool("maybe");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "not a boolean: \"maybe\"");
}

}  // namespace
}  // namespace kestro::config
