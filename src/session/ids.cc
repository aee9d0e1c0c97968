/*
 * Checks session names and makes new ones from the local time plus two random bytes. A generated
 * name is 20 characters long, digits, lowercase hex letters and '-', so it passes ValidateID;
 * NewID does not look whether the name is already taken.
 */
#include "session/ids.h"

#include <openssl/rand.h>

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"

namespace kestro::session {

namespace {

constexpr size_t kMaxIDLength = 128;

// Plain ASCII ranges, because std::isalnum depends on the locale and is undefined for negative
// char values.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Status ValidateID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxIDLength && isAlnum(id[0]);
  // Starts at 1 since the first character has the stricter rule, which refuses "..".
  for (size_t i = 1; ok && i < id.size(); ++i) {
    char c = id[i];
    ok = isAlnum(c) || c == '.' || c == '_' || c == '-';
  }
  if (ok) return Ok();
  return Failf("invalid session name {}: use letters, digits, '.', '_' or '-' (max 128, must start with a letter or digit)",
               Quote(id));
}

std::string NewID() {
  // "2026-12-15T03:48:27.5+01:00" -> "20261215-034827"
  const std::string local = FormatLocal(std::chrono::system_clock::now());
  std::string stamp = local.substr(0, 4) + local.substr(5, 2) + local.substr(8, 2) + "-" + local.substr(11, 2) +
                      local.substr(14, 2) + local.substr(17, 2);
  unsigned char bytes[2];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    unsigned v = device();
    bytes[0] = static_cast<unsigned char>(v);
    bytes[1] = static_cast<unsigned char>(v >> 8);
  }
  return fmt::format("{}-{:02x}{:02x}", stamp, bytes[0], bytes[1]);
}

}  // namespace kestro::session
