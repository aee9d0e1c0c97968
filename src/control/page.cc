/*
 * Builds a handler that answers "/" with a short plain-text notice and any other path with 404,
 * marking both answers as not to be stored or type-guessed by the browser.
 */
#include "control/page.h"

#include <httplib.h>

namespace kestro::control {

UIHandler PlaceholderPage() {
  return [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (req.path != "/") {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_content("kestro control server\n\nThe web page is not part of this build; use the control API under /api/.\n",
                    "text/plain; charset=utf-8");
  };
}

}  // namespace kestro::control
