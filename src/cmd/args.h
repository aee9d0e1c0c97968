// The run flags of the kestro command line: the Options record, the rewriting
// of optional flag values, parsing, and the --home flag set of subcommands.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/flags.h"

namespace kestro::cmd {

// A repeatable flag: every value given is appended, in order.
class MultiFlag : public FlagValue {
 public:
  Status Set(std::string_view text) override;
  std::string String() const override;  // the values joined with ","

  std::vector<std::string> values;
};

// The parsed run flags.
struct Options {
  std::string home;        // --home; empty: resolve the default home
  std::string workspace;   // --workspace / -w; empty: the current directory
  std::string session;     // --session / -s; may be empty even when given
  bool sessionSet = false;  // --session / -s appeared
  bool newSession = false;  // --new
  std::string prompt;      // --prompt / -p
  std::string promptFile;  // --prompt-file; "-" is standard input
  MultiFlag attach;        // --attach / -a, in order
  bool outputSet = false;  // --output / -o appeared
  int outputN = 0;         // line count of --output; 0: the whole transcript
  std::string ui = "headless";
  bool verbose = false;
  bool quiet = false;
  bool jsonOut = false;
  std::string sandbox;  // --sandbox; empty: permissions.sandbox decides
  bool serve = false;  // run as the background service
  std::vector<std::string> rest;  // positional words after the flags
};

// The usage text of "kestro help".
extern const std::string_view kUsage;

// Rewrites the optional values of --output and --session so the flag parser
// can read them: "-o" gets "=N" or "=all" attached, and a "-s" followed by
// nothing or by a flag becomes "--session=".
std::vector<std::string> normalizeArgs(const std::vector<std::string>& args);

// Parses the run flags. A parse error or help request (kind kErrHelp) is
// returned; the parser's own messages go to err.
[[nodiscard]] Result<Options> parseOptions(std::string name, const std::vector<std::string>& args, std::ostream& err);

// Parses flags that may stand before, between and after positional words and
// returns the positional words in order. "--" protects only the word after it.
[[nodiscard]] Result<std::vector<std::string>> parseInterspersed(FlagSet& flags, const std::vector<std::string>& args);

// Checks a --sandbox value: off, workspace-write or read-only.
[[nodiscard]] Status checkSandboxMode(std::string_view mode);

// A flag set for subcommands that defines only --home.
struct HomeFlagSet {
  HomeFlagSet(std::string name, std::ostream& err);
  HomeFlagSet(const HomeFlagSet&) = delete;
  HomeFlagSet& operator=(const HomeFlagSet&) = delete;

  std::string home;
  FlagSet flags;
};

HomeFlagSet homeFlagSet(std::string name, std::ostream& err);

}  // namespace kestro::cmd
