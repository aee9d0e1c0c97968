/*
 * Builds errors from errno values: both SysError forms format the message with ErrnoText, then
 * withKind attaches a kind to the error numbers that have one. Other numbers yield an error
 * without an added kind.
 */
#include "platform/syserror.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace kestro::platform {

namespace {

Error withKind(Error e, int err) {
  if (err == ENOENT) return e.WithKind(kErrNotExist);
  if (err == EEXIST) return e.WithKind(kErrExist);
  if (err == EACCES || err == EPERM) return e.WithKind(kErrPermission);
  return e;
}

}  // namespace

std::string ErrnoText(int err) {
  // strerrordesc_np is thread-safe and never translated.
  const char* desc = strerrordesc_np(err);
  // A number unknown to the C library has no description, so 9999 becomes "errno 9999".
  if (desc == nullptr) return fmt::format("errno {}", err);
  std::string text(desc);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return withKind(Error(fmt::format("{} {}: {}", op, path, ErrnoText(err))), err);
}

Error SysError(std::string_view op, int err) {
  return withKind(Error(fmt::format("{}: {}", op, ErrnoText(err))), err);
}

}  // namespace kestro::platform
