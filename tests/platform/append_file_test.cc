/*
 * Exercises append-only files, the lock they can carry and the sequential reader on real files in
 * a temporary directory. Create insists on a new name and OpenExisting on an existing regular
 * file; after that a handle appends, syncs, truncates and closes. A lock taken through one handle
 * keeps other handles out until the holder closes. The reader hands out pieces until a read
 * returns zero bytes.
 */
#include "platform/append_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/sequential_file.h"
#include "platform/syserror.h"
#include "support/testutil.h"

namespace kestro::platform {
namespace {

using kestro::testing::ReadFile;
using kestro::testing::TempDir;

TEST(AppendFileTest, AppendsSyncsAndTruncates) {
  TempDir tmp;
  const std::string path = (tmp.path() / "log").string();
  auto file = AppendFile::Create(path, 0600);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Append("one\n"));
  ASSERT_TRUE(file->Append("two\n"));
  ASSERT_TRUE(file->Sync());
  EXPECT_EQ(file->Size().value(), 8);
  // The two lines make 8 bytes, and cutting at 4 leaves "one\n". The next append must land at
  // offset 4; writing on at the old offset 8 would leave a gap of zero bytes.
  ASSERT_TRUE(file->Truncate(4));
  ASSERT_TRUE(file->Append("three\n"));  // still at the end after a truncation
  EXPECT_EQ(ReadFile(path), "one\nthree\n");
  ASSERT_TRUE(file->Close());
  // A second Close succeeds and does nothing more, but appending to the closed file is an error.
  ASSERT_TRUE(file->Close());
  EXPECT_FALSE(file->Append("x"));

  auto again = AppendFile::Create(path, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrExist));

  auto existing = AppendFile::OpenExisting(path);
  ASSERT_TRUE(existing);
  ASSERT_TRUE(existing->Append("four\n"));
  EXPECT_EQ(ReadFile(path), "one\nthree\nfour\n");

  auto missing = AppendFile::OpenExisting((tmp.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_FALSE(AppendFile::OpenExisting(tmp.str()));  // a directory
  const std::string fifo = (tmp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(AppendFile::OpenExisting(fifo));  // refused, not waited on for a reader
}

// The lock belongs to the descriptor: another open of the same file cannot
// take it until the holder closes.
TEST(AppendFileTest, TryLockHoldsUntilClosed) {
  TempDir tmp;
  const std::string path = (tmp.path() / "log").string();
  auto holder = AppendFile::Create(path, 0600);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->TryLock());
  ASSERT_TRUE(holder->TryLock());  // again through the same descriptor: still its own

  auto other = AppendFile::OpenExisting(path);
  ASSERT_TRUE(other);
  auto busy = other->TryLock();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), kErrLockBusy)) << busy.error().Message();
  auto held = FileLock::IsHeld(path);
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);

  ASSERT_TRUE(holder->Close());
  // The handle that was refused can take the lock now without opening the file again.
  EXPECT_TRUE(other->TryLock());
}

TEST(SequentialFileTest, ReadsToTheEndAndRefusesNonRegularFiles) {
  TempDir tmp;
  // 70003 bytes do not fit the 4096-byte buffer, so the loop below needs at least 18 reads, and
  // the distinct ending shows that the last piece arrives.
  const auto path = tmp.Write("data", std::string(70000, 'a') + "end");
  auto file = SequentialFile::Open(path.string());
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->size(), 70003);
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    // The buffer is not terminated and a read may be short, so exactly *n bytes are taken.
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), 70003u);
  EXPECT_TRUE(got.ends_with("end"));

  auto dir = SequentialFile::Open(tmp.str());
  ASSERT_FALSE(dir);
  EXPECT_TRUE(Is(dir.error(), kErrNotRegular));
  auto missing = SequentialFile::Open((tmp.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
}

}  // namespace
}  // namespace kestro::platform
