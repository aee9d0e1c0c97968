// kestro --ui cli: the terminal interface attached to the process that owns
// the session.
#pragma once

#include <iosfwd>

#include "cmd/args.h"
#include "cmd/headless.h"
#include "cmd/load_home.h"

namespace kestro::cmd {

// Attaches to the session's owner, sends the run's prompt (if any) and runs
// the terminal interface until the user detaches. Exit codes: 0 detached,
// 1 the owner refused the prompt or the interface failed, 2 no terminal or
// no owner.
int runCLI(const Options& options, const LoadedHome& loaded, const RunTarget& target, std::ostream& out,
           std::ostream& err);

}  // namespace kestro::cmd
