#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/syserror.h"

namespace kestro::platform {

namespace {

using Clock = ConnectedSocket::Clock;

// Milliseconds for poll until the deadline, rounded up so that a wait never
// ends just before it; 0 once it has passed.
int pollTimeout(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1'000'000'000));
}

// Waits for `events` on fd until the deadline; the events that came, or 0
// on timeout or failure.
short waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return 0;
  }
}

SocketAddress addressOf(const sockaddr_storage& addr) {
  SocketAddress out;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr) out.IP = text;
    out.Port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr) out.IP = text;
    out.Port = ntohs(in6.sin6_port);
  }
  return out;
}

}  // namespace

Status WidenListenBacklog(int fd) {
  if (::listen(fd, SOMAXCONN) != 0) return Fail(SysError("listen", errno));
  return Ok();
}

uint64_t RaiseOpenFileLimit(uint64_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= wanted) return lim.rlim_cur;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, lim.rlim_max);
  if (raised.rlim_cur > lim.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  return lim.rlim_cur;
}

// ---- ConnectedSocket

ConnectedSocket::ConnectedSocket(int fd) : fd_(fd) {
  // The library accepts without close-on-exec; a process started from now
  // on must not inherit the connection.
  int flags = ::fcntl(fd_, F_GETFD);
  if (flags >= 0) ::fcntl(fd_, F_SETFD, flags | FD_CLOEXEC);
  // Writes leave at once: an answer written in pieces, or a stream's small
  // frames, must not wait for the peer's delayed acknowledgement of the
  // piece before (a browser reading a long event list waited 40 ms a piece).
  int on = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ConnectedSocket::~ConnectedSocket() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

bool ConnectedSocket::WaitReadable(Clock::time_point deadline) const {
  return waitFor(fd_, POLLIN, deadline) != 0;
}

ssize_t ConnectedSocket::Read(char* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReadable(deadline)) return -1;
  }
}

bool ConnectedSocket::Write(std::string_view data, std::chrono::nanoseconds stall) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(stall);
    if ((waitFor(fd_, POLLOUT, deadline) & POLLOUT) == 0) return false;
  }
  return true;
}

bool ConnectedSocket::PeerConnected() const {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (n == 0) return true;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  char byte;
  ssize_t got;
  do {
    got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return true;  // the peer sent something more: it is still there
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

SocketAddress ConnectedSocket::Peer() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return addressOf(addr);
}

SocketAddress ConnectedSocket::Local() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return addressOf(addr);
}

void ConnectedSocket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace kestro::platform
