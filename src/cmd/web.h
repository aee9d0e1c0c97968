// kestro --ui web: the session's page, served by the background service and
// opened in the user's browser.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error.h"
#include "cmd/headless.h"
#include "cmd/load_home.h"

namespace kestro::cmd {

// Finds or starts the service, sends the run's prompt (if any), prints the
// page's address and opens it. Exit codes: 0 the page is ready (also when no
// browser could be opened), 1 the service or the prompt failed.
int runWeb(const LoadedHome& loaded, const RunTarget& target, std::ostream& out, std::ostream& err);

// Opens the page in the user's browser ($BROWSER, else xdg-open) without
// waiting. The address carries the token, and any local user can read a
// command line, so the browser is given a file in the session directory
// (mode 0600) that leads on to the address.
[[nodiscard]] Status openBrowser(const std::string& url, const std::string& session_dir);

}  // namespace kestro::cmd
