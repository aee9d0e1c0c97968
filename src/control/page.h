// The answer of the control server's non-API paths until the web page is
// part of the build.
#pragma once

#include "control/server.h"

namespace kestro::control {

// "/" answers a short plain-text page; every other path is not found.
UIHandler PlaceholderPage();

}  // namespace kestro::control
