// Opening a path for reading only when it is a regular file (for code in
// platform/).
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"

struct stat;

namespace kestro::platform {

// Opens the regular file at path for reading: close-on-exec, non-blocking
// (reads of regular files ignore that), no controlling terminal. The path
// is examined before anything is opened, and anything but a regular file
// (a FIFO, socket, device or directory) is refused unopened, because
// opening a device node can have effects of its own. The file is then
// opened where the path leads without following a final link, and it must
// be the very file examined; `st` receives its information.
//
// A refusal is an error of kind kErrNotRegular, "<refusal_op> PATH: not a
// regular file"; other failures read "open PATH: reason".
[[nodiscard]] Result<UniqueFd> OpenRegular(std::string_view path, std::string_view refusal_op, struct stat& st);

}  // namespace kestro::platform
