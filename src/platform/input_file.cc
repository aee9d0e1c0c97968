#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/syserror.h"

namespace kestro::platform {

namespace {

// A path as a C string; an embedded NUL would silently name another file.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

}  // namespace

FileInfo FileInfoOf(const struct stat& st) {
  FileInfo info;
  info.mode = st.st_mode;
  info.size = st.st_size;
  info.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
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
  InputFile file(fd, std::string(path), FileInfo{});
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("open {}: not a regular file", path)).WithKind(kErrNotRegular));
  }
  // O_NONBLOCK stays: reads of regular files ignore it, and clearing it
  // would cost two more system calls per file in a tree search.
  file.info_ = FileInfoOf(st);
  return file;
}

Result<InputFile> InputFile::Open(std::string_view path) {
  if (hasNul(path)) return Fail(SysError("open", path, EINVAL));
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return adopt(fd, path);
}

Result<InputFile> InputFile::OpenAt(int dir_fd, std::string_view name, std::string_view path) {
  if (hasNul(name)) return Fail(SysError("open", path, EINVAL));
  std::string n(name);
  int fd;
  do {
    fd = ::openat(dir_fd, n.c_str(), kOpenFlags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) {
      return Fail(Error(fmt::format("open {}: not a regular file", path)).WithKind(kErrNotRegular));
    }
    return Fail(SysError("open", path, errno));
  }
  return adopt(fd, path);
}

Result<size_t> InputFile::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail(SysError("read", path_, EBADF));
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(SysError("read", path_, errno));
  }
}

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
  return ReadAll(fd_, path_, max_bytes);
}

Status InputFile::Rewind() {
  if (fd_ < 0) return Fail(SysError("seek", path_, EBADF));
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail(SysError("seek", path_, errno));
  return Ok();
}

}  // namespace kestro::platform
