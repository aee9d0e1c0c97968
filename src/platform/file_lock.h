// An exclusive, process-lifetime lock on a file, as the session owner holds
// on owner.lock. The lock belongs to one open file description: it is held
// while the FileLock lives and the operating system drops it when the holder
// closes the file or dies, however it dies. The descriptor is close-on-exec,
// so child processes never inherit the lock.
//
// flock, not fcntl record locks: closing any other descriptor of the same
// file would silently drop an fcntl lock, and fcntl locks do not exclude a
// second open in the same process.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kestro::platform {

// Another holder has the lock.
inline constexpr ErrorKind kErrLockBusy{"lock busy"};

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // unlocks

  // Opens path for reading and writing (creating it with `mode` when
  // missing) and takes the lock without waiting. Held elsewhere: an error of
  // kind kErrLockBusy.
  [[nodiscard]] static Result<FileLock> TryLock(std::string_view path, uint32_t mode);

  // Whether someone holds the lock on path right now. Opens a descriptor of
  // its own, read-only and without creating the file, tries the lock and
  // lets go at once. A missing file is not held.
  [[nodiscard]] static Result<bool> IsHeld(std::string_view path);

  bool Held() const { return fd_ >= 0; }
  // Closes the file, which drops the lock. Safe to call more than once.
  void Unlock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestro::platform
