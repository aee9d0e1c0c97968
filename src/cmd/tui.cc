#include "cmd/tui.h"

#include <ostream>

#include <fmt/format.h>

#include "cmd/service.h"
#include "control/client.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "tui/api.h"
#include "tui/model.h"

namespace kestro::cmd {

namespace {

// The interface on an attached client: what to print when it ends.
int runTUI(const control::Client& client, const std::string& session, std::ostream& out, std::ostream& err) {
  auto api = tui::ClientAPI(client);
  auto new_session = tui::Run(*api);
  if (!new_session) {
    err << fmt::format("kestro: {}\n", new_session.error());
    return 1;
  }
  if (*new_session) {
    out << "Start a new session with: kestro --new --ui cli\n";
  } else {
    out << fmt::format(
        "Detached. Session {} keeps running in the background; reattach with: kestro --session {} --ui cli\n", session,
        session);
  }
  return 0;
}

}  // namespace

int runCLI(const Options& /*options*/, const LoadedHome& loaded, const RunTarget& target, std::ostream& out,
           std::ostream& err) {
  if (!platform::InteractiveTerminal()) {
    err << "kestro: --ui cli needs an interactive terminal (stdin and stdout must be a TTY). In scripts use --prompt "
           "(headless) or --ui web.\n";
    return 2;
  }
  // Before any thread starts: the interface receives the stop signals itself
  // and restores the terminal on its way out.
  platform::BlockStopSignals();
  auto client = openInterface(loaded, target, err);
  if (!client) return 1;
  return runTUI(*client, target.session, out, err);
}

}  // namespace kestro::cmd
