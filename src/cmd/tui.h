// kestro --ui cli: the terminal interface attached to the process that owns
// the session.
#pragma once

#include <iosfwd>

#include "cmd/args.h"
#include "cmd/headless.h"
#include "cmd/load_home.h"

namespace kestro::cmd {

// Attaches to the session's owner (starting the background service when
// there is none), sends the run's prompt (if any) and runs the terminal
// interface until the user detaches. Exit codes: 0 detached, 1 no service,
// the prompt refused or the interface failed, 2 no terminal.
int runCLI(const Options& options, const LoadedHome& loaded, const RunTarget& target, std::ostream& out,
           std::ostream& err);

}  // namespace kestro::cmd
