// The web page that the control server serves under every path that is not
// an API route: three embedded files (index.html, app.js, app.css) that
// drive the engine through the control API. The page holds no state of its
// own beyond the browser tab; everything lives in the engine.
//
// The handler is stateless and may be called from any number of request
// threads at once.
#pragma once

#include <string_view>

#include "control/server.h"

namespace kestro::webui {

// The policy every answer carries: the page loads only its own script and
// style sheet, talks only to its own server, shows images only from itself
// or from object URLs, and may not be framed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// "/" and "/index.html" serve the page, "/app.js" and "/app.css" its script
// and style sheet, to GET and HEAD; any other path is "not found" (404), and
// another method on a page path is refused with 405.
control::UIHandler Handler();

}  // namespace kestro::webui
