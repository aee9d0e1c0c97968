/*
 * Takes and probes flock locks, with the open descriptor itself standing for the lock. TryLock
 * hands the descriptor to a FileLock before it tries the lock, and IsHeld does the same with a
 * short-lived probe. Closing is therefore the one way a lock is released, and -1 marks an object
 * that holds nothing.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/syserror.h"

namespace kestro::platform {

namespace {

int openRetry(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// 0 when taken, else the errno of flock.
int tryFlock(int fd, int op) {
  while (::flock(fd, op | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Drops the lock held so far before the other one's descriptor takes its place.
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { Unlock(); }

void FileLock::Unlock() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<FileLock> FileLock::TryLock(std::string_view path, uint32_t mode) {
  const std::string p(path);
  // c_str() would end at an embedded NUL and name another file.
  if (p.find('\0') != std::string::npos) return Fail(SysError("open", path, EINVAL));
  int fd = openRetry(p, O_RDWR | O_CREAT | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(SysError("open", path, errno));
  // Owns the descriptor from here on, so the error returns below close it.
  FileLock lock(fd);
  if (int err = tryFlock(fd, LOCK_EX); err != 0) {
    if (err == EWOULDBLOCK) return Fail(SysError("lock", path, err).WithKind(kErrLockBusy));
    return Fail(SysError("lock", path, err));
  }
  return lock;
}

Result<bool> FileLock::IsHeld(std::string_view path) {
  const std::string p(path);
  if (p.find('\0') != std::string::npos) return Fail(SysError("open", path, EINVAL));
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer.
  int fd = openRetry(p, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return Fail(SysError("open", path, errno));
  }
  // Closes the descriptor on each return below, which also gives back a shared lock just taken.
  FileLock probe(fd);
  // A shared lock is enough to see an exclusive holder, and it lets two
  // probes run at once without mistaking each other for the owner.
  int err = tryFlock(fd, LOCK_SH);
  if (err == 0) return false;
  if (err == EWOULDBLOCK) return true;
  return Fail(SysError("lock", path, err));
}

}  // namespace kestro::platform
