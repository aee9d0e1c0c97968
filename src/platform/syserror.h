// Turning failed system calls into kestro errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestro::platform {

// The path does not exist (ENOENT).
inline constexpr ErrorKind kErrNotExist{"not exist"};
// The path already exists (EEXIST), e.g. from an exclusive create.
inline constexpr ErrorKind kErrExist{"exist"};
// The system refused for lack of permission (EACCES, EPERM).
inline constexpr ErrorKind kErrPermission{"permission denied"};

// "op path: reason" for the error number `err`, the reason being the
// system's lower-case description ("open /x: no such file or directory").
// ENOENT, EEXIST, EACCES and EPERM carry the kinds above.
Error SysError(std::string_view op, std::string_view path, int err);

// "op: reason" for calls that have no path.
Error SysError(std::string_view op, int err);

// The lower-case description of an error number ("permission denied").
std::string ErrnoText(int err);

}  // namespace kestro::platform
