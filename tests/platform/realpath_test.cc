/*
 * Checks on real directories and symbolic links that RealPath follows links to an existing path,
 * while ReadLink returns the stored target unfollowed.
 */
#include "platform/realpath.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/syserror.h"
#include "support/testutil.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;

TEST(RealPathTest, ResolvesLinksAndDots) {
  kestro::testing::TempDir tmp;
  const std::string root = tmp.str();
  fs::create_directories(root + "/a/b");
  fs::create_directory_symlink(root + "/a/b", root + "/link");
  // The link is followed before ".." applies: link is a/b, its parent is a, then b again.
  // Cancelling "link/.." as text would give root/b, which does not exist.
  EXPECT_EQ(RealPath(root + "/link/../b/.").value(), root + "/a/b");

  auto missing = RealPath(root + "/link/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
}

TEST(ReadLinkTest, ReturnsTheStoredTarget) {
  kestro::testing::TempDir tmp;
  const std::string root = tmp.str();
  fs::create_symlink("../somewhere/not/there", root + "/dangling");
  EXPECT_EQ(ReadLink(root + "/dangling").value(), "../somewhere/not/there");
  // A long target shows that the result is not cut short.
  std::string long_target(1000, 'x');
  fs::create_symlink(long_target, root + "/long");
  EXPECT_EQ(ReadLink(root + "/long").value(), long_target);

  tmp.Write("file", "x");
  EXPECT_FALSE(ReadLink(root + "/file"));
  EXPECT_TRUE(Is(ReadLink(root + "/none").error(), kErrNotExist));
}

}  // namespace
}  // namespace kestro::platform
