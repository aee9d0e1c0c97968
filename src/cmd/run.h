// The kestro command: dispatch of the first argument to a subcommand or a
// run, and the commands that need nothing beyond the home.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/args.h"

namespace kestro::cmd {

inline constexpr std::string_view kVersion = "0.1.1";

// Runs the command given by the arguments after the program path. Answers,
// listings, help and version go to out; progress and errors to err. Returns
// the process exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// kestro init [--home DIR]: creates what is missing of the home.
int cmdInit(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A run without a subcommand, after its flags were parsed.
int cmdRun(const Options& options, std::ostream& out, std::ostream& err);

// The prompt of a run: --prompt, then the --prompt-file content after an
// empty line, else the positional words joined by blanks; trimmed.
[[nodiscard]] Result<std::string> readPrompt(const Options& options);

}  // namespace kestro::cmd
