/*
 * Holds one open descriptor for a regular file and reads it in two ways. Open fills in the
 * descriptor, path and size; Read advances the descriptor's own position, while ReadAt uses pread
 * and leaves that position alone. A descriptor of -1 marks an empty or moved-from object, for
 * which both reads fail with EBADF.
 */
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
    // The old descriptor must be closed before it is overwritten, or it would leak.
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

Status SequentialFile::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (fd_ < 0) return Fail(SysError("read", path_, EBADF));
  while (n > 0) {
    ssize_t got = ::pread(fd_, buf, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(SysError("read", path_, errno));
    // offset and n move by the same amount, so their sum stays the requested end: 50 bytes from
    // 100, with 30 read, still gives 130 + 20 = 150.
    if (got == 0) return Failf("read {}: file ends before byte {}", path_, offset + static_cast<int64_t>(n));
    buf += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return Ok();
}

}  // namespace kestro::platform
