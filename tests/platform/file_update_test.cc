/*
 * Tests replacing a file as a whole, appending to one, and reading one in pieces. A replacement
 * collects writes in a temporary file beside the target and shows them on Commit; dropping it
 * uncommitted leaves the old content. Appending and reading both refuse a FIFO.
 */
#include "platform/file_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/input_file.h"
#include "support/testutil.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using kestro::testing::ReadFile;
using kestro::testing::TempDir;

// The mask drops the file type bits but keeps setuid, setgid and sticky next to the permissions.
uint32_t permOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool hasTemp(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (HasPrefix(e.path().filename().string(), ".kestro-")) return true;
  }
  return false;
}

TEST(FileReplacementTest, ReplacesKeepingThePermissionBits) {
  TempDir tmp;
  auto path = tmp.Write("f.sh", "old");
  ::chmod(path.c_str(), 0751);
  // The mode passed here is 0644, but the existing file's 0751 wins; the argument counts for a new
  // file.
  auto r = FileReplacement::Create(path.string(), 0644);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->Write("new ").has_value());
  ASSERT_TRUE(r->Write("content").has_value());
  EXPECT_EQ(ReadFile(path), "old");  // nothing visible before the commit
  ASSERT_TRUE(r->Commit().has_value());
  EXPECT_EQ(ReadFile(path), "new content");
  EXPECT_EQ(permOf(path), 0751u);
  EXPECT_FALSE(hasTemp(tmp.path()));

  // Committing without a write creates an empty file. Its mode passes through the umask: with a
  // umask of 077, 0640 would become 0600.
  auto fresh = FileReplacement::Create((tmp.path() / "new.txt").string(), 0640);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(fresh->Commit().has_value());
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(permOf(tmp.path() / "new.txt"), 0640u & ~mask);
}

TEST(FileReplacementTest, DroppedWithoutCommitChangesNothing) {
  TempDir tmp;
  auto path = tmp.Write("f.txt", "old");
  {
    // The inner block ends the object's life without a commit, which is what has to remove the
    // temporary file.
    auto r = FileReplacement::Create(path.string(), 0644);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->Write("half").has_value());
  }
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_FALSE(hasTemp(tmp.path()));
  EXPECT_FALSE(FileReplacement::Create((tmp.path() / "missing/f").string(), 0644).has_value());
}

TEST(AppendToFileTest, AppendsToRegularFilesOnly) {
  TempDir tmp;
  auto path = tmp.path() / "log";
  bool opened = false;
  ASSERT_TRUE(AppendToFile(path.string(), "a", 0644, &opened).has_value());
  EXPECT_TRUE(opened);
  ASSERT_TRUE(AppendToFile(path.string(), "b", 0644).has_value());
  EXPECT_EQ(ReadFile(path), "ab");

  auto fifo = tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // opened is still true from the first call, so the check for false below proves that a refused
  // append resets it.
  Status st = AppendToFile(fifo.string(), "x", 0644, &opened);
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(opened);
  EXPECT_FALSE(AppendToFile(tmp.str(), "x", 0644).has_value());
}

TEST(InputFileTest, ReadsRegularFilesInPieces) {
  TempDir tmp;
  auto path = tmp.Write("f", "0123456789");
  auto f = InputFile::Open(path.string());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->info().size, 10);
  char buf[4];
  // ReadFull takes 4 bytes and ReadRest carries on from there, not from the start.
  EXPECT_EQ(*f->ReadFull(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(*f->ReadRest(), "456789");
  ASSERT_TRUE(f->Rewind().has_value());
  // After the rewind 10 bytes remain, more than the limit of 5, and that is an error rather than a
  // shortened result.
  EXPECT_FALSE(f->ReadRest(5).has_value());

  auto fifo = tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = InputFile::Open(fifo.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kErrNotRegular));
  EXPECT_TRUE(Is(InputFile::Open((tmp.path() / "missing").string()).error(), kErrNotExist));
}

}  // namespace
}  // namespace kestro::platform
