#include "cmd/tui.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>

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
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  // Until the background service exists, only a process that already owns
  // the session (a headless run) can serve the interface.
  auto client = control::Client::Attach(loaded.home.SessionDir(target.session));
  if (!client || !client->State(ctx)) {
    err << fmt::format(
        "kestro: session {} has no running engine to attach to (the background service is not available in this "
        "build); start one with: kestro --session {} --prompt \"…\"\n",
        target.session, target.session);
    return 2;
  }
  if (!target.prompt.empty() || !target.attachments.empty()) {
    if (auto sent = client->Prompt(ctx, target.prompt, target.attachments); !sent) {
      err << fmt::format("kestro: could not send the prompt: {}\n", sent.error());
      return 1;
    }
  }
  cancel();
  return runTUI(*client, target.session, out, err);
}

}  // namespace kestro::cmd
