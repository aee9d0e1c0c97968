// The HTTP library's server with the control server's own handling of
// connections. Everything here happens before a request's token is checked,
// so nothing a client can do without the token may cost the owner more than
// one connection's worth of memory:
//   - at most MaxConnections connections are served at once; a connection
//     beyond that is closed as soon as it is accepted (see threads.h);
//   - the whole head of a request must arrive within one deadline and one
//     size limit, however slowly its bytes come;
//   - a connection idle between requests is closed after a while;
//   - a client that stops taking the answer is given up on after a while.
// Close uses CutIdle and CutAll to end connections without a /proc scan.
//
// Thread safety: each connection is served on its own thread; CutIdle and
// CutAll may be called from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace kestro::control {

struct ConnectionLimits {
  size_t MaxConnections = 2048;
  // For the whole head of a request, from when the server begins to wait
  // for it.
  std::chrono::nanoseconds Head = std::chrono::seconds(10);
  // For the first byte of the next request on a kept-alive connection.
  std::chrono::nanoseconds Idle = std::chrono::seconds(5);
  // For each read of a request body.
  std::chrono::nanoseconds BodyRead = std::chrono::seconds(10);
  // For a write during which the client takes nothing at all.
  std::chrono::nanoseconds WriteStall = std::chrono::seconds(30);
  // The most bytes a request head (request line and header fields) may take.
  size_t HeadBytes = 64 << 10;
};

class HttpServer final : public httplib::Server {
 public:
  explicit HttpServer(ConnectionLimits limits);

  int ListenerFd() const { return svr_sock_; }

  // Cuts every connection that waits for a request or for the rest of its
  // head, and lets the others end after the request they serve; connections
  // that arrive later are closed at once.
  void CutIdle();
  // Cuts every connection.
  void CutAll();

 private:
  class Connection;

  bool process_and_close_socket(socket_t sock) override;

  // Registers a connection; false once CutIdle was called.
  bool enter(Connection* conn);
  void leave(Connection* conn);
  // Marks the connection as waiting for a request (false once CutIdle was
  // called: it is to end) or as serving one.
  bool waiting(Connection* conn);
  void serving(Connection* conn);

  const ConnectionLimits limits_;

  std::mutex mu_;
  // Live connections, and whether each serves a request.
  std::unordered_map<Connection*, bool> connections_;  // guarded by mu_
  bool closing_ = false;                               // guarded by mu_
};

}  // namespace kestro::control
