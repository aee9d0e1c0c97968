/*
 * Opens regular files for reading and refuses everything else without blocking on it. OpenRegular
 * takes a path, looks at it first, opens it and then confirms that the descriptor is the file it
 * looked at. InputFile::Open builds on that, while OpenAt opens a name relative to a directory and
 * leaves the check to adopt. Either way the InputFile owns the descriptor and keeps the metadata
 * from opening time. The reading methods share the descriptor's file position, so each continues
 * where the last one stopped until Rewind.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/open_regular.h"
#include "platform/syserror.h"

namespace kestro::platform {

namespace {

// A path as a C string; an embedded NUL would silently name another file.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// O_NONBLOCK keeps an open from waiting for a FIFO's writer.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

Error notRegular(std::string_view op, std::string_view path) {
  return Error(fmt::format("{} {}: not a regular file", op, path)).WithKind(kErrNotRegular);
}

int openRetry(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// On success `st` describes the opened file. `refusal_op` is the verb in the "not a regular file"
// error, so ReadFile can say "read" where InputFile says "open".
Result<UniqueFd> OpenRegular(std::string_view path, std::string_view refusal_op, struct stat& st) {
  if (hasNul(path)) return Fail(SysError("open", path, EINVAL));
  std::string target(path);
  struct stat seen {};
  if (::lstat(target.c_str(), &seen) != 0) return Fail(SysError("open", path, errno));
  if (S_ISLNK(seen.st_mode)) {
    // realpath allocates its result with malloc, hence the owner that calls free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
    if (!real) return Fail(SysError("open", path, errno));
    // The resolved path has no links left in it, which is what lets the open below use O_NOFOLLOW
    // on a path that began as a link.
    target = real.get();
    if (::lstat(target.c_str(), &seen) != 0) return Fail(SysError("open", path, errno));
  }
  // Refused before the open, because merely opening a device can have effects.
  if (!S_ISREG(seen.st_mode)) return Fail(notRegular(refusal_op, path));
  // O_NOFOLLOW: a final link swapped in since the look is refused (ELOOP).
  UniqueFd fd(openRetry(target.c_str(), kOpenFlags | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ELOOP) return Fail(notRegular(refusal_op, path));
    return Fail(SysError("open", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(refusal_op, path));
  // Between the look and the open the path may have come to name another file. Device and inode
  // together identify a file, so a difference in either one shows that.
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    return Fail(Errorf("open {}: the file was replaced while it was being opened", path));
  }
  return fd;
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), info_(other.info_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    info_ = other.info_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InputFile> InputFile::adopt(int fd, std::string_view path) {
  // Takes ownership of fd before the checks, so the error returns close it.
  InputFile file(fd, std::string(path), FileInfo{});
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular("open", path));
  // O_NONBLOCK stays: reads of regular files ignore it, and clearing it
  // would cost two more system calls per file in a tree search.
  file.info_ = FileInfoOf(st);
  return file;
}

Result<InputFile> InputFile::Open(std::string_view path) {
  struct stat st {};
  auto fd = OpenRegular(path, "open", st);
  if (!fd) return Fail(fd.error());
  // release() hands the descriptor over to the InputFile, which closes it from now on.
  return InputFile(fd->release(), std::string(path), FileInfoOf(st));
}

// `name` is what gets opened, relative to dir_fd; `path` serves for errors and as the stored path.
// A symbolic link as the last component is refused here, whereas Open follows it.
Result<InputFile> InputFile::OpenAt(int dir_fd, std::string_view name, std::string_view path) {
  if (hasNul(name)) return Fail(SysError("open", path, EINVAL));
  std::string n(name);
  int fd;
  do {
    fd = ::openat(dir_fd, n.c_str(), kOpenFlags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(notRegular("open", path));
    return Fail(SysError("open", path, errno));
  }
  return adopt(fd, path);
}

Result<size_t> InputFile::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail(SysError("read", path_, EBADF));
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    // 0 means the end of the file, or that n was 0.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(SysError("read", path_, errno));
  }
}

// Repeats short reads until the buffer is full or the file ends. With n = 10, reads of 6 and 3
// followed by 0 give 9, so a total below n means the end was reached.
Result<size_t> InputFile::ReadFull(char* buf, size_t n) {
  size_t total = 0;
  while (total < n) {
    auto got = Read(buf + total, n - total);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    total += *got;
  }
  return total;
}

Result<std::string> InputFile::ReadRest(int64_t max_bytes) {
  if (fd_ < 0) return Fail(SysError("read", path_, EBADF));
  // Starts at the current position, so max_bytes limits what is left and not the whole file.
  return ReadAll(fd_, path_, max_bytes);
}

Status InputFile::Rewind() {
  if (fd_ < 0) return Fail(SysError("seek", path_, EBADF));
  // Moves the position only; info_ is not refreshed.
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail(SysError("seek", path_, errno));
  return Ok();
}

}  // namespace kestro::platform
