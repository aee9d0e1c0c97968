#include "platform/sequential_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/syserror.h"

namespace kestro::platform {

SequentialFile::SequentialFile(SequentialFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

SequentialFile& SequentialFile::operator=(SequentialFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

SequentialFile::~SequentialFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SequentialFile> SequentialFile::Open(std::string_view path) {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return Fail(SysError("open", path, EINVAL));
  int fd;
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer; it is
  // cleared again once the file is known to be regular.
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));
  SequentialFile file(fd, std::move(p), 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("read {}: not a regular file", path)).WithKind(kErrNotRegular));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file.size_ = static_cast<int64_t>(st.st_size);
  return file;
}

Result<size_t> SequentialFile::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail(SysError("read", path_, EBADF));
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(SysError("read", path_, errno));
  }
}

}  // namespace kestro::platform
