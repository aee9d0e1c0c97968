/*
 * Decides whether a request may reach the control server, by its Host, its Origin and its token,
 * and makes that token. OriginAllowed reduces an origin to its authority and leaves the verdict to
 * HostAllowed, so both headers follow one list of names and one port. The functions share no
 * state.
 */
#include "control/gate.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "base/text.h"

namespace kestro::control {

namespace {

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

bool HostAllowed(std::string_view host, int port) {
  const std::string lower = ToLowerASCII(host);
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (lower == std::string(name) + suffix) return true;
  }
  return false;
}

bool OriginAllowed(std::string_view origin, int port) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    if (!SchemeChar(origin[i], i == 0)) return false;
  }
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return HostAllowed(authority, port);
}

bool TokenMatches(std::string_view presented, std::string_view token) {
  // An empty token matches nothing, not even an empty presented value.
  if (presented.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

Result<std::string> NewToken() {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return Failf("read random source: {}", reason.data());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x3f becomes "3f".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  return token;
}

}  // namespace kestro::control
