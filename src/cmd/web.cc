/*
 * Shows a session's page in the user's browser. runWeb gets a client from openInterface, prints
 * the page's address and passes it to openBrowser, which writes a small redirect page into the
 * session directory and starts the browser detached on that file. The address is out before the
 * browser is tried, so a browser that can't be started costs only a note on err.
 */
#include "cmd/web.h"

#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/service.h"
#include "platform/detached.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace kestro::cmd {

namespace {

// Works one character at a time, so the "&" of an entity it has just written is never escaped
// again. The double quote matters because openBrowser puts the result inside double-quoted
// attributes.
std::string escapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The browser command: the first entry of $BROWSER (a list separated by
// ":", each entry a program and its arguments, "%s" standing for the
// address), else xdg-open. No shell is involved.
std::vector<std::string> browserCommand(const std::string& target) {
  std::vector<std::string> argv;
  if (auto browser = platform::GetEnv("BROWSER")) {
    // An entry without words, as from an empty $BROWSER or a leading ":", is passed over; the
    // first entry with a word wins.
    for (std::string_view entry : Split(*browser, ":")) {
      for (std::string_view word : Split(TrimSpace(entry), " ")) {
        if (!word.empty()) argv.emplace_back(word);
      }
      if (!argv.empty()) break;
    }
  }
  if (argv.empty()) argv.emplace_back("xdg-open");
  bool placed = false;
  // "viewer --tab %s" becomes viewer, --tab and the target; plain "viewer" has no %s, so the
  // target is appended as the last argument.
  for (std::string& arg : argv) {
    if (size_t at = arg.find("%s"); at != std::string::npos) {
      arg.replace(at, 2, target);
      placed = true;
    }
  }
  if (!placed) argv.push_back(target);
  return argv;
}

}  // namespace

Status openBrowser(const std::string& url, const std::string& session_dir) {
  const std::string page = session_dir + "/open-web.html";
  const std::string href = escapeHTML(url);
  const std::string html = fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url={0}\">\n<title>kestro</title>\n"
      "<a href=\"{0}\">Open the kestro session</a>\n",
      href);
  // The page has to be in place before the browser starts, since the browser gets nothing but its
  // path.
  if (auto written = platform::AtomicWriteFile(page, html, 0600); !written) return written;
  return platform::StartDetached(browserCommand(page));
}

int runWeb(const LoadedHome& loaded, const RunTarget& target, std::ostream& out, std::ostream& err) {
  auto client = openInterface(loaded, target, err);
  if (!client) return 1;
  const std::string url = client->WebURL();
  out << fmt::format("Session {} is running (pid {}).\nOpen: {}\n", target.session, client->PID(), url)
      << fmt::format("Leave it running in the background; stop it with: kestro --session {} --ui cli  then /quit\n",
                     target.session)
      << std::flush;
  if (auto opened = openBrowser(url, loaded.home.SessionDir(target.session)); !opened) {
    err << fmt::format("(could not open a browser automatically: {})\n", opened.error());
  }
  return 0;
}

}  // namespace kestro::cmd
