/*
 * Checks the cleaning, joining and splitting of slash-separated paths, judged on their text alone.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

// A ".." removes the name before it. Where none is left, a relative path keeps it, so "a/../.."
// gives "..", and an absolute path drops it at the root. Names such as "..a" and "..." are
// ordinary.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/b/../c", "/a/c"},
      {"/a/b/c/../../..", "/"},
      {"..a/.b", "..a/.b"},
      {"a/...", "a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// With nothing but empty parts the result is empty, not the "." that CleanPath gives for an empty
// path.
TEST(JoinPath, SkipsEmptyAndCleans) {
  EXPECT_EQ(JoinPath({"/home/u", ".kestro"}), "/home/u/.kestro");
  EXPECT_EQ(JoinPath({"/", "sessions", "x"}), "/sessions/x");
  EXPECT_EQ(JoinPath({"a/", "", "../b"}), "b");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(PathDirBase, Table) {
  EXPECT_EQ(PathDir("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(PathDir("c.txt"), ".");
  EXPECT_EQ(PathDir("/c.txt"), "/");
  EXPECT_EQ(PathBase("/a/b/"), "b");
  EXPECT_EQ(PathBase("c.txt"), "c.txt");
  EXPECT_EQ(PathBase(""), ".");
  EXPECT_EQ(PathBase("///"), "/");
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("x/y"));
  EXPECT_FALSE(IsAbsolutePath(""));
}

}  // namespace
}  // namespace kestro
