#include "platform/sequential_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/open_regular.h"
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
  struct stat st {};
  auto fd = OpenRegular(path, "read", st);
  if (!fd) return Fail(fd.error());
  return SequentialFile(fd->release(), std::string(path), static_cast<int64_t>(st.st_size));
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
