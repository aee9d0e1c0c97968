// Steps shared by the code that forks and execs children (process_linux.cc,
// detached_linux.cc): what a child does before exec, and how the parent
// reads the child's failure report.
#pragma once

#include <cstddef>

namespace kestro::platform {

// Every handled or ignored signal back to its default, and none blocked.
// Async-signal-safe: for the child between fork and exec.
void ResetSignalsForExec() noexcept;

// Reads a fixed-size report from a close-on-exec pipe until it is whole or
// the pipe closes (the exec succeeded); true when a whole report came.
bool ReadChildReport(int fd, void* report, size_t size);

}  // namespace kestro::platform
