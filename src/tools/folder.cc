/*
 * Judges containment by comparing locations with their links resolved, so the spelling of a path
 * does not matter. ReadInside builds on RealInside; StaysInside also accepts directories that do
 * not exist yet.
 */
#include "tools/folder.h"

#include "platform/files.h"
#include "platform/realpath.h"
#include "tools/paths.h"

namespace kestro::tools {

namespace {

Error outside(std::string_view path, std::string_view folder) {
  return Errorf("{} leads outside {}", path, folder).WithKind(kErrOutsideFolder);
}

}  // namespace

kestro::Result<std::string> RealInside(std::string_view folder, std::string_view path) {
  // The folder is resolved too: if /a links to /b, then /a/x resolves to /b/x, which would not
  // count as inside an unresolved /a.
  auto real_folder = platform::RealPath(folder);
  if (!real_folder) return Fail(real_folder.error());
  auto real = platform::RealPath(path);
  if (!real) return Fail(real.error());
  if (!within(*real_folder, *real)) return Fail(outside(path, folder));
  return real;
}

kestro::Result<std::string> ReadInside(std::string_view folder, std::string_view path, int64_t max_bytes) {
  auto real = RealInside(folder, path);
  if (!real) return Fail(real.error());
  // Reading the resolved path, not the given one, so that a link swapped
  // after the check cannot redirect the read.
  auto content = platform::ReadFile(*real, max_bytes);
  if (!content && Is(content.error(), platform::kErrTooLarge)) {
    // Names the path as the caller gave it and keeps the kind, so callers can still test for it.
    return Fail(Errorf("read {}: larger than {} bytes", path, max_bytes).WithKind(platform::kErrTooLarge));
  }
  return content;
}

Status StaysInside(std::string_view root, std::string_view directory) {
  if (within(evalExisting(root), evalExisting(directory))) return Ok();
  return Fail(outside(directory, root));
}

}  // namespace kestro::tools
