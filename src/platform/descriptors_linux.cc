/*
 * Sets close-on-exec on sockets and fills in missing standard descriptors. Where a library gives
 * no hook, sockets are found by comparing two listings of /proc/self/fd, one taken before the
 * callback and one after.
 */
#include "platform/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

namespace kestro::platform {

namespace {

// Descriptors of sockets that lack close-on-exec.
std::set<int> inheritableSockets() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int dir_fd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // atoi turns "." and ".." into 0, so this test drops them along with the standard descriptors;
    // dir_fd is the listing's own.
    if (fd <= 2 || fd == dir_fd) continue;
    struct stat st;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

}  // namespace

int OpenSocketCloseOnExec(int family, int type, int protocol) { return socket(family, type | SOCK_CLOEXEC, protocol); }

void CloseOnExecNewSockets(const std::function<void()>& open) {
  auto before = inheritableSockets();
  open();
  for (int fd : inheritableSockets()) {
    if (!before.contains(fd)) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

bool ReserveStandardDescriptors() {
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Noted before the open, so the caller learns of it even when /dev/null cannot be opened.
    if (fd == 1) stdout_closed = true;
    // The lowest free number is fd itself, as every lower one is open.
    int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) close(null_fd);
  }
  return stdout_closed;
}

}  // namespace kestro::platform
