/*
 * Wraps the system's realpath and readlink, turning a failed call into an error built from errno
 * and the path.
 */
#include "platform/realpath.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/syserror.h"

namespace kestro::platform {

Result<std::string> RealPath(std::string_view path) {
  std::string p(path);
  // Given a null buffer, realpath allocates the result with malloc, so free has to release it.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return Fail(SysError("realpath", path, errno));
  return std::string(resolved.get());
}

Result<std::string> ReadLink(std::string_view path) {
  std::string p(path);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(SysError("readlink", path, errno));
    // A full buffer may mean the target was cut; try again with more room.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // With PATH_MAX at 4096 the limit is 65536; sizes double from 256, so 131072 is the last one
    // tried.
    if (buf.size() > 16 * PATH_MAX) return Fail(SysError("readlink", path, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kestro::platform
