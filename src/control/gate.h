// The control server's access checks, kept apart from the HTTP plumbing:
// a request must name this machine's loopback address and the server's port
// in its Host header (which stops a page on another site from reaching the
// server through a DNS name that resolves to 127.0.0.1), come from no
// foreign page (Origin), and present the server's token.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestro::control {

// Host is "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>", in
// any case.
bool HostAllowed(std::string_view host, int port);

// An Origin header value whose host part passes HostAllowed; "null" and
// anything that is not an absolute URL with a host fail.
bool OriginAllowed(std::string_view origin, int port);

// Whether presented equals token, taking the same time whatever the bytes
// (only a length mismatch returns early).
bool TokenMatches(std::string_view presented, std::string_view token);

// 24 bytes from the cryptographic random source as 48 lower-case hex digits.
[[nodiscard]] Result<std::string> NewToken();

}  // namespace kestro::control
