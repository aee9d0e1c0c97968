#include "config/dotenv.h"

#include <gtest/gtest.h>

#include "platform/syserror.h"
#include "support/testutil.h"

namespace kestro::config {
namespace {

TEST(DotenvTest, Values) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"K=plain", "plain"},
      {"K = spaced  ", "spaced"},
      {"K=abc#def", "abc#def"},
      {"K=abc #def", "abc"},
      {"K=", ""},
      {"K=\"a\\nb\"", "a\nb"},
      {"K=\"tab\\there\"", "tab\there"},
      {"K=\"q\\\"q\"", "q\"q"},
      {"K=\"x\\\\ny\"", "x\\ny"},
      {"K=\"keep\\zpair\"", "keep\\zpair"},
      {"K=\"quoted\" # comment", "quoted"},
      {"K='lit\\n #x'", "lit\\n #x"},
      {"K='single' trailing", "single"},
      {"export K=exported", "exported"},
      {"K=a=b", "a=b"},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenvText(c.line, ".env");
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().Message();
    EXPECT_EQ(got->at("K"), c.want) << c.line;
  }
}

TEST(DotenvTest, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"# c\nA=1\nno equals here\n", "/h/.env:3: expected KEY=VALUE, got \"no equals here\""},
      {"=value", "/h/.env:1: empty key"},
      {"A=\"open", "/h/.env:1: unterminated double-quoted value"},
      {"A=1\nB='open", "/h/.env:2: unterminated single-quoted value"},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenvText(c.text, "/h/.env");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(DotenvTest, LineEndingsAndByteOrderMarkReadTheSame) {
  const std::string lf = "# comment\nA=1\n\nB=two\nA=3";
  const std::string crlf = "# comment\r\nA=1\r\n\r\nB=two\r\nA=3\r\n";
  const std::string bom = "\xEF\xBB\xBF" + lf;
  for (const auto& text : {lf, crlf, bom}) {
    auto got = ParseDotenvText(text, ".env");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 2u);
    EXPECT_EQ(got->at("A"), "3");
    EXPECT_EQ(got->at("B"), "two");
  }
}

TEST(DotenvTest, FileErrors) {
  testing::TempDir dir;
  auto missing = ParseDotenv((dir.path() / ".env").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), platform::kErrNotExist));

  auto path = dir.Write(".env", "A=" + std::string((1 << 20) + 10, 'x') + "\n");
  auto long_line = ParseDotenv(path.string());
  ASSERT_FALSE(long_line.has_value());
  EXPECT_NE(long_line.error().Message().find(":1:"), std::string::npos);
}

}  // namespace
}  // namespace kestro::config
