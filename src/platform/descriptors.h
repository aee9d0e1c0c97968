// Close-on-exec for descriptors that libraries open on our behalf, and the
// standard descriptors a program may be started without.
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

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file kestro opens later takes its number (answers written into a
// session log, say). Returns whether standard output was closed. Call it
// first thing in main, before any thread starts.
bool ReserveStandardDescriptors();

}  // namespace kestro::platform
