// Sockets for a server that a library accepts connections for and that
// reads and writes them itself, with deadlines (the control server).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestro::platform {

// Lets the listening socket fd queue as many connections as the system
// allows (a library listened with a small backlog; a burst of clients
// beyond it would wait for their connection attempts to be repeated).
[[nodiscard]] Status WidenListenBacklog(int fd);

// Raises this process's soft limit on open descriptors to `wanted` when it
// is lower and the hard limit allows, and returns the soft limit in force
// afterwards.
uint64_t RaiseOpenFileLimit(uint64_t wanted);

// An address as text and a port.
struct SocketAddress {
  std::string IP;
  int Port = 0;
};

// One connected TCP socket. It owns the descriptor, which it makes
// close-on-exec at once, and closes it when destroyed. Reads and writes
// never block past their limits, whatever the peer does.
//
// Thread safety: one thread reads and writes; Shutdown may be called from
// any thread meanwhile (it is how a server cuts a connection).
class ConnectedSocket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectedSocket(int fd);
  ~ConnectedSocket();
  ConnectedSocket(const ConnectedSocket&) = delete;
  ConnectedSocket& operator=(const ConnectedSocket&) = delete;

  int fd() const { return fd_; }

  // Waits until something can be read (data, or the peer's end) or the
  // deadline passes; false on timeout or failure.
  bool WaitReadable(Clock::time_point deadline) const;
  // Reads up to n bytes, waiting for some until the deadline. Returns the
  // bytes read, 0 at the peer's end, or -1 on timeout or failure.
  ssize_t Read(char* buf, size_t n, Clock::time_point deadline);
  // Writes all of data. Each wait for room may last up to `stall`: a peer
  // that takes nothing for that long is given up on. False when the data
  // could not all be written.
  bool Write(std::string_view data, std::chrono::nanoseconds stall);
  // Whether the peer is still there: it has neither closed its end nor
  // reset the connection. Never waits and consumes nothing.
  bool PeerConnected() const;

  // Both ends of the connection, as the system reports them.
  SocketAddress Peer() const;
  SocketAddress Local() const;

  // Shuts the connection down both ways: a thread waiting on it wakes, and
  // the peer sees the end. The descriptor stays open until destruction.
  void Shutdown();

 private:
  const int fd_;
};

}  // namespace kestro::platform
