/*
 * Keeps one write-only descriptor with its path, so that failures come back as errors naming the
 * file. Create and OpenExisting hand out an open object and the other calls work on its
 * descriptor, where -1 means closed or moved from. Open, write, sync, truncate and lock calls
 * interrupted by a signal are repeated. Nothing here seeks: O_APPEND places each write at the
 * current end, also after Truncate has shortened the file.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/syserror.h"

namespace kestro::platform {

namespace {

Result<int> openRetry(std::string_view path, int flags, mode_t mode) {
  const std::string p(path);
  // A NUL inside the path would end the C string early and open a shorter name: "log\0x" would
  // open "log".
  if (p.find('\0') != std::string::npos) return Fail(SysError("open", path, EINVAL));
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return fd;
}

}  // namespace

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AppendFile> AppendFile::Create(std::string_view path, uint32_t mode) {
  auto fd = openRetry(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  if (!fd) return Fail(fd.error());
  return AppendFile(*fd, std::string(path));
}

Result<AppendFile> AppendFile::OpenExisting(std::string_view path) {
  // O_NONBLOCK: a FIFO in the file's place is refused, not waited on (the
  // flag changes nothing for a regular file).
  auto fd = openRetry(path, O_WRONLY | O_APPEND | O_NONBLOCK, 0);
  if (!fd) return Fail(fd.error());
  // The object owns the descriptor from here, so the error returns below close it.
  AppendFile file(*fd, std::string(path));
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("open {}: not a regular file", path);
  return file;
}

Status AppendFile::Append(std::string_view data) {
  if (fd_ < 0) return Fail(SysError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path_, errno));
    }
    // A zero return makes no progress and would repeat forever, so it ends as EIO.
    if (n == 0) return Fail(SysError("write", path_, EIO));
    // After a short write only the rest is sent: 4 of 10 bytes taken leaves 6 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status AppendFile::Sync() {
  if (fd_ < 0) return Fail(SysError("sync", path_, EBADF));
  // fdatasync also writes the size, which is all the metadata an append changes.
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return Fail(SysError("sync", path_, errno));
  }
  return Ok();
}

// A size beyond the current end lengthens the file with zero bytes, as ftruncate sets the length
// either way.
Status AppendFile::Truncate(int64_t size) {
  if (fd_ < 0) return Fail(SysError("truncate", path_, EBADF));
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Fail(SysError("truncate", path_, errno));
  }
  return Ok();
}

Result<int64_t> AppendFile::Size() const {
  if (fd_ < 0) return Fail(SysError("stat", path_, EBADF));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(SysError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Status AppendFile::TryLock() {
  if (fd_ < 0) return Fail(SysError("lock", path_, EBADF));
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(SysError("lock", path_, errno).WithKind(kErrLockBusy));
    return Fail(SysError("lock", path_, errno));
  }
  return Ok();
}

Status AppendFile::Close() {
  if (fd_ < 0) return Ok();
  // Cleared before the close, so neither a second Close nor the destructor can close a number that
  // has since been reused.
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", path_, errno));
  return Ok();
}

}  // namespace kestro::platform
