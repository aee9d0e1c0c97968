#include "platform/sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/syserror.h"

namespace kestro::platform {

namespace {

// The peer port of fd when it is a TCP socket connected on 127.0.0.1:port,
// else -1.
int PeerPortOn(int fd, int port) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return -1;
  if (ntohs(local.sin_port) != port || ntohl(local.sin_addr.s_addr) != INADDR_LOOPBACK) return -1;
  sockaddr_in peer{};
  len = sizeof peer;
  // The listener has no peer.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return -1;
  return ntohs(peer.sin_port);
}

}  // namespace

Status WidenListenBacklog(int fd) {
  if (::listen(fd, SOMAXCONN) != 0) return Fail(SysError("listen", errno));
  return Ok();
}

int ShutdownLoopbackConnections(int port, const std::function<bool(int peer_port)>& keep) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int dir_fd = dirfd(dir);
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dir_fd) continue;
    // A descriptor that its owner closes between the check and the
    // shutdown, and that is reused for another socket meanwhile, would be
    // shut down wrongly; the window is a few instructions wide, and this
    // runs only while a server stops.
    int peer = PeerPortOn(fd, port);
    if (peer < 0 || (keep && keep(peer))) continue;
    if (shutdown(fd, SHUT_RDWR) == 0) count++;
  }
  closedir(dir);
  return count;
}

}  // namespace kestro::platform
