/*
 * Pins down the syntax of .env files and the limits on reading them. ParseDotenvText turns text
 * into a map of keys to values and uses the name it is given to label errors with a line number.
 * ParseDotenv takes a path instead, and refuses files that are missing, too large or not regular.
 * The tests compare whole messages where they can, so wording and line counting are part of what
 * is fixed here.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/files.h"
#include "platform/syserror.h"
#include "support/testutil.h"

namespace kestro::config {
namespace {

TEST(DotenvTest, Values) {
  struct Case {
    const char* line;
    const char* want;
  };
  // A # starts a comment only after white space, so "abc#def" stays whole while "abc #def" becomes
  // "abc". Double quotes decode escapes from left to right: two backslashes and an n give one
  // backslash and an n, not a line break, and an unknown pair such as \z is kept as written.
  // Single quotes decode nothing. Only the first = separates key from value.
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

// A is assigned twice, and the later value wins, leaving two keys. The first text also ends
// without a newline, so its last line must still be read.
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
  // Callers can tell an absent file from a faulty one by this error kind.
  EXPECT_TRUE(Is(missing.error(), platform::kErrNotExist));

  // The value alone is 1048586 bytes, just over 1 MiB and far below the 4 MiB limit on the file,
  // so it is the length of the line that fails.
  auto path = dir.Write(".env", "A=" + std::string((1 << 20) + 10, 'x') + "\n");
  auto long_line = ParseDotenv(path.string());
  ASSERT_FALSE(long_line.has_value());
  EXPECT_NE(long_line.error().Message().find(":1:"), std::string::npos);
}

TEST(DotenvTest, OversizedOrSpecialFilesAreRefusedUnread) {
  testing::TempDir dir;
  // Filled with valid lines of 10 bytes until it passes 4194304 bytes, ending at 4194310. No
  // single line is at fault, so only the total size can cause the refusal.
  std::string short_lines;
  while (short_lines.size() <= (4 << 20)) short_lines += "KEY=value\n";
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> make;  // creates the .env and returns its path
    const ErrorKind* kind;
    std::string message;  // "$" stands for the path
  };
  const std::vector<Case> cases = {
      {"many short lines past 4 MiB", [&] { return dir.Write("many/.env", short_lines); }, &platform::kErrTooLarge,
       "$: file larger than 4 MiB"},
      {"sparse file of 1 GiB",
       [&] {
         auto p = dir.Write("sparse/.env", "A=1\n");
         // Growing the file this way sets its size without writing the data, so the test needs
         // hardly any disk space.
         std::filesystem::resize_file(p, uintmax_t{1} << 30);
         return p;
       },
       &platform::kErrTooLarge, "$: file larger than 4 MiB"},
      {"link to /dev/zero",
       [&] {
         // The link is followed to a device that never ends; reading until end of file would not
         // finish.
         auto p = dir.path() / "zero.env";
         std::filesystem::create_symlink("/dev/zero", p);
         return p;
       },
       &platform::kErrNotRegular, "read $: not a regular file"},
      {"FIFO without a writer",
       [&] {
         auto p = dir.path() / "fifo.env";
         // A plain blocking open for reading waits until a writer appears, so a reader that opened
         // it that way would hang here.
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       &platform::kErrNotRegular, "read $: not a regular file"},
      {"directory", [&] { return dir.path(); }, &platform::kErrNotRegular, "read $: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make().string();
    auto got = ParseDotenv(path);
    ASSERT_FALSE(got.has_value());
    std::string want = c.message;
    // Puts the real path in for the one "$" of the message, as the temporary folder is known only
    // at run time.
    want.replace(want.find('$'), 1, path);
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_TRUE(Is(got.error(), *c.kind));
  }
}

}  // namespace
}  // namespace kestro::config
