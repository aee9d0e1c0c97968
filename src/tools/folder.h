// Reading the agent's own folders (memories, skills) without being led out
// of them by symbolic links.
//
// A workspace can come from anywhere: a repository that ships
// .agent/memory/x.md as a link to the home's .env would otherwise put the
// model key into every system prompt. So a file of such a folder is read
// only when its real location, with every link resolved, lies inside the
// real location of the folder. Links that stay inside the folder are fine;
// the folder itself may be a link (the user's choice of where it lives).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestro::tools {

// A path that leads out of the folder it was read from.
inline constexpr ErrorKind kErrOutsideFolder{"outside folder"};

// The largest memory or skill file read. A larger one counts as unreadable,
// so a huge file cannot bloat every system prompt or stall its reading.
inline constexpr int64_t kMaxFolderFileBytes = int64_t{1} << 20;

// The real location of path (a path inside folder): every link resolved.
// A missing path or a dangling link is an error of kind
// platform::kErrNotExist; one that resolves outside the folder an error of
// kind kErrOutsideFolder ("PATH leads outside FOLDER").
[[nodiscard]] kestro::Result<std::string> RealInside(std::string_view folder, std::string_view path);

// The content of a regular file of the folder, read at its real location
// (RealInside), refused beyond max_bytes.
[[nodiscard]] kestro::Result<std::string> ReadInside(std::string_view folder, std::string_view path,
                                             int64_t max_bytes = kMaxFolderFileBytes);

// Ok when the directory, whether it exists yet or not, lies inside root once
// the links of their existing parts are resolved; otherwise an error of kind
// kErrOutsideFolder. Guards a folder that a workspace provides.
[[nodiscard]] Status StaysInside(std::string_view root, std::string_view directory);

}  // namespace kestro::tools
