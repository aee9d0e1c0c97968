// A headless run: one prompt submitted to the session's engine (hosted here
// or by the process that owns the session), waited for, its result printed.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/args.h"
#include "cmd/load_home.h"

namespace kestro::cmd {

struct RunTarget {
  std::string workspace;
  std::string session;
  bool exists = false;  // the session was there before
  std::string prompt;
  std::vector<std::string> attachments;  // absolute
};

// Runs the prompt and returns the exit code: 0 done, 1 the turn or the
// run failed, 2 the engine could not start, 3 the session is busy, 130
// interrupted.
int runHeadless(const Options& options, const LoadedHome& loaded, const RunTarget& target, std::ostream& out,
                std::ostream& err);

}  // namespace kestro::cmd
