/*
 * Runs WalkTree and Directory over small trees built in a temporary directory, checking visiting
 * order, skipping, links, opening, stopping and cancelling. The walk helper turns a visit into a
 * list of marked relative paths, so one comparison covers order, entry types and what was left
 * out. It also expects the walk to succeed; the tests of failure call WalkTree directly.
 */
#include "platform/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/testutil.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;

// Every entry as "rel" (with a trailing "/" for directories, "@" for links).
std::vector<std::string> walk(const std::string& root, const WalkOptions& options = {},
                              std::function<WalkAction(const WalkEntry&)> also = nullptr) {
  std::vector<std::string> seen;
  Status st = WalkTree(Context::Background(), root, options, [&](const WalkEntry& e) {
    std::string mark = e.IsDir() ? "/" : e.Type() == EntryType::kSymlink ? "@" : "";
    // The entry is recorded before also decides, so a skipped or stopping entry still shows in the
    // list.
    seen.push_back(std::string(e.Rel()) + mark);
    return also ? also(e) : WalkAction::kContinue;
  });
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return seen;
}

TEST(WalkTest, LexicalDepthFirstWithoutFollowingLinks) {
  TempDir tmp;
  for (const char* f : {"b/z.txt", "b/a.txt", "a-c", "a/x", ".git/config", "c/.git/keep"}) tmp.Write(f, "x");
  // The link points back at the root of the walk, so following it would enter the same tree again.
  fs::create_directory_symlink(tmp.path(), tmp.path() / "b/loop");
  fs::create_symlink("a/x", tmp.path() / "ln");

  WalkOptions options;
  options.skip_names = {".git"};
  // Names are ordered within each directory: "a-c" comes after "a/x" although "-" sorts before "/"
  // in a comparison of whole paths.
  EXPECT_EQ(walk(tmp.str(), options), (std::vector<std::string>{"./", "a/", "a/x", "a-c", "b/", "b/a.txt", "b/loop@",
                                                                  "b/z.txt", "c/", "ln@"}));
  // The root is entered whatever its name.
  EXPECT_EQ(walk(tmp.str() + "/.git", options), (std::vector<std::string>{"./", "config"}));
  // A file as the root is its only entry.
  EXPECT_EQ(walk(tmp.str() + "/a/x"), (std::vector<std::string>{"."}));
  // Directories may be skipped by identity, and by the visitor.
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "b").c_str(), &st), 0);
  options.skip_ids = {{st.st_dev, st.st_ino}};
  // Unlike a skipped name, a directory skipped by identity is still reported; only its contents
  // are missing.
  EXPECT_EQ(walk(tmp.str(), options), (std::vector<std::string>{"./", "a/", "a/x", "a-c", "b/", "c/", "ln@"}));
  // Fresh options bring .git back, and kSkip on a file or link does not end the walk of its
  // siblings.
  EXPECT_EQ(walk(tmp.str(), {}, [](const WalkEntry& e) { return e.Depth() == 1 ? WalkAction::kSkip : WalkAction::kContinue; }),
            (std::vector<std::string>{"./", ".git/", "a/", "a-c", "b/", "c/", "ln@"}));
}

TEST(WalkTest, EntriesOpenOnlyRegularFiles) {
  TempDir tmp;
  tmp.Write("f.txt", "content");
  fs::create_symlink("f.txt", tmp.path() / "link");
  // Opening a pipe for reading normally waits for a writer, so it has to be refused without
  // blocking.
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);
  std::vector<std::string> opened;
  Status st = WalkTree(Context::Background(), tmp.str(), {}, [&](const WalkEntry& e) {
    if (e.Depth() == 0) return WalkAction::kContinue;
    auto file = e.Open();
    opened.push_back(std::string(e.Name()) + (file ? "=ok" : "=refused"));
    if (file) {
      auto data = file->ReadRest();
      EXPECT_EQ(*data, "content");
    }
    return WalkAction::kContinue;
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(opened, (std::vector<std::string>{"f.txt=ok", "link=refused", "pipe=refused"}));
}

TEST(WalkTest, StopsAndCancels) {
  TempDir tmp;
  for (const char* f : {"a", "b", "c"}) tmp.Write(f, "");
  // kStop ends the walk without an error, since walk expects success.
  EXPECT_EQ(walk(tmp.str(), {}, [](const WalkEntry& e) { return e.Name() == "b" ? WalkAction::kStop : WalkAction::kContinue; }),
            (std::vector<std::string>{"./", "a", "b"}));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int visits = 0;
  Status st = WalkTree(ctx, tmp.str(), {}, [&](const WalkEntry&) {
    // Cancelling during the visit to the root must take effect before the next entry, hence one
    // visit.
    cancel();
    ++visits;
    return WalkAction::kContinue;
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsCancellation(st.error()));
  EXPECT_EQ(visits, 1);

  EXPECT_FALSE(WalkTree(Context::Background(), tmp.str() + "/missing", {}, [](const WalkEntry&) {
                 return WalkAction::kContinue;
               }).has_value());
}

TEST(DirectoryTest, ReadsSortedEntriesWithInfo) {
  TempDir tmp;
  tmp.Write("b", "12345");
  tmp.Write("a/inner", "");
  fs::create_directory_symlink("a", tmp.path() / "c");
  auto dir = Directory::Open(tmp.str());
  ASSERT_TRUE(dir.has_value());
  auto items = dir->Read(true);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].name, "a");
  EXPECT_EQ((*items)[0].type, EntryType::kDirectory);
  EXPECT_EQ((*items)[1].info->size, 5);
  EXPECT_EQ((*items)[2].type, EntryType::kSymlink);
  EXPECT_TRUE(dir->OpenChild("a").has_value());
  auto link = dir->OpenChild("c");
  ASSERT_FALSE(link.has_value());
  // "c" leads to a real directory, so this refusal shows that the link was not followed.
  EXPECT_TRUE(HasSuffix(link.error().Message(), "not a directory"));
}

}  // namespace
}  // namespace kestro::platform
