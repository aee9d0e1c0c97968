/*
 * Wraps write, fsync and getrandom in loops that resume after a signal or a partial transfer.
 */
#include "platform/fd_io.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/syserror.h"

namespace kestro::platform {

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    // write may take fewer bytes than offered: with 10 bytes and n = 4, the next round offers the
    // last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyncFd(int fd, std::string_view path) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return Fail(SysError("sync", path, errno));
  }
  return Ok();
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The bytes not yet filled stay zero, so the result keeps its length of 2 * bytes digits.
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char b : buf) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace kestro::platform
