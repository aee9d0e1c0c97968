// Close-on-exec for descriptors that libraries open on our behalf.
#pragma once

#include <functional>

namespace kestro::platform {

// A socket with close-on-exec set from the start (for a library's
// open-socket hook). Returns -1 with errno set on failure.
int OpenSocketCloseOnExec(int family, int type, int protocol);

// Runs open() and sets close-on-exec on every socket it left inheritable,
// for libraries that open sockets without a hook (a socket another thread
// opens meanwhile gets the flag too, which is harmless).
void CloseOnExecNewSockets(const std::function<void()>& open);

}  // namespace kestro::platform
