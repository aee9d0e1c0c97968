/*
 * Tests an exclusive lock on a path: TryLock takes it without waiting, IsHeld probes it, and
 * Unlock gives it up. Contention must be told apart from other failures by its error.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/syserror.h"
#include "support/testutil.h"

namespace kestro::platform {
namespace {

using kestro::testing::TempDir;

TEST(FileLockTest, ExcludesEveryOtherOpenUntilUnlocked) {
  TempDir tmp;
  const std::string path = (tmp.path() / "owner.lock").string();
  auto held = FileLock::IsHeld(path);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  EXPECT_FALSE(std::filesystem::exists(path));  // probing creates nothing

  auto first = FileLock::TryLock(path, 0600);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Held());
  EXPECT_TRUE(FileLock::IsHeld(path).value());

  // A second open description, even in the same process, is refused.
  auto second = FileLock::TryLock(path, 0600);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrLockBusy));

  // Moving hands the lock over without a release in between; first stays in scope but no longer
  // owns it.
  FileLock moved = std::move(*first);
  EXPECT_TRUE(FileLock::IsHeld(path).value());
  moved.Unlock();
  // Unlocking twice is allowed, and the path can be locked again afterwards.
  moved.Unlock();
  EXPECT_FALSE(FileLock::IsHeld(path).value());
  auto third = FileLock::TryLock(path, 0600);
  EXPECT_TRUE(third);
}

TEST(FileLockTest, OtherFailuresAreNotBusy) {
  TempDir tmp;
  // The parent directory does not exist, so the failure is reported as such; a caller that took it
  // for a busy lock could retry in vain.
  auto lock = FileLock::TryLock((tmp.path() / "missing" / "owner.lock").string(), 0600);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(Is(lock.error(), kErrLockBusy));
  EXPECT_TRUE(Is(lock.error(), kErrNotExist));
}

}  // namespace
}  // namespace kestro::platform
