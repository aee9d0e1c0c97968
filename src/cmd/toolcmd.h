// `kestro tools`: the commands for whoever writes external tools. `list`
// shows the tools the agent would have and the manifests that failed to
// load; `run` runs one tool once, exactly as the agent would (same
// registry, argument check, environment, output folder and notify file),
// without a model, and prints what the model would receive.
//
// Both read the home's settings without checking them, so a home whose
// model settings are still incomplete can be used.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::cmd {

// The usage text of `kestro tools` (without a final newline).
extern const std::string_view kToolsUsage;

// The arguments after "tools": "list" or "run" and theirs. Returns the exit
// code: 2 for usage and settings errors; for list, 1 when an external tool
// failed to load; for run, 1 when the result is an error.
int cmdTools(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int toolsList(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int toolsRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A description's first sentence on one line: white space runs become one
// blank; cut after the first ". " that is not at the very start; beyond 90
// bytes, 89 bytes (whole characters) and "…".
std::string firstSentence(std::string_view description);

}  // namespace kestro::cmd
