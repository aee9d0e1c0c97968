// Resolving symbolic links.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestro::platform {

// The absolute path with every symbolic link, "." and ".." resolved by the
// system. Every element must exist; a missing one gives kErrNotExist.
[[nodiscard]] Result<std::string> RealPath(std::string_view path);

// The target of a symbolic link, exactly as stored (it may be relative to
// the link's directory). A path that is not a link is an error.
[[nodiscard]] Result<std::string> ReadLink(std::string_view path);

}  // namespace kestro::platform
