// Reaching the connections that a library accepted for us, when the library
// offers no handle on them (the control server's forced close).
#pragma once

#include <functional>

#include "base/error.h"

namespace kestro::platform {

// Lets the listening socket fd queue as many connections as the system
// allows (a library listened with a small backlog; a burst of clients
// beyond it would wait for their connection attempts to be repeated).
[[nodiscard]] Status WidenListenBacklog(int fd);

// Shuts down, both ways, every connected TCP socket of this process whose
// local end is 127.0.0.1:port, except those for which keep(peer port) is
// true. The descriptors stay open: their owners see the end of the stream
// and close them as usual. Returns how many were shut down.
int ShutdownLoopbackConnections(int port, const std::function<bool(int peer_port)>& keep);

}  // namespace kestro::platform
