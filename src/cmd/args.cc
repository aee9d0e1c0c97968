/*
 * Turns the words of a command line into an Options record or into positional words. For a run,
 * parseOptions first rewrites the words with normalizeArgs, then lets a FlagSet store each value
 * through pointers and lambdas that reach into one Options object, and checks the UI mode last.
 * Subcommands skip the rewriting: they use a HomeFlagSet, or parseInterspersed when flags may
 * follow a positional word. A FlagSet refers to its targets by address, so these must stay in
 * place while it parses.
 */
#include "cmd/args.h"

#include <charconv>
#include <climits>
#include <utility>

#include <re2/re2.h>

#include "base/text.h"

namespace kestro::cmd {

namespace {

// A line count given to --output.
const RE2& lineCountPattern() {
  // Compiled once, on first use. The anchors make the partial match cover the whole word, so "20"
  // matches while "-5", "+5" and "20x" do not.
  static const RE2 pattern(R"(^\d+$)");
  return pattern;
}

// A word that looks like a flag, so it cannot be a session name.
const RE2& flagWordPattern() {
  // A letter must follow the dashes, so "-v" and "--new" match, while "-", "--" and "-5" do not
  // and are left for the parser as a possible session name.
  static const RE2 pattern(R"(^-{1,2}[A-Za-z])");
  return pattern;
}

// Reads a decimal integer with an optional sign that fits an int.
bool parseInt(std::string_view text, int& out) {
  // from_chars reads a minus sign but no plus, so one plus is dropped first. Comparing its end
  // pointer with the end of the text refuses "12x", and a number too large for an int comes back
  // as an error in ec.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Both an empty value and "all" ask for the whole transcript, which outputN expresses as 0. That
// is also its value when the flag is absent, so outputSet tells the two apart, and a given count
// of 0 is refused.
Status setOutput(Options& o, std::string_view value) {
  o.outputSet = true;
  if (value.empty() || value == "all") return Ok();
  int n = 0;
  if (!parseInt(value, n) || n <= 0) return Failf("--output takes a positive line count or nothing, got {}", Quote(value));
  o.outputN = n;
  return Ok();
}

// Long and short names share one target, so the code that reads Options need not know which was
// used. The set keeps pointers and references into o, which must therefore outlive the parsing.
void defineRunFlags(FlagSet& fs, Options& o) {
  fs.String("home", &o.home, "", "agent home directory (default: ~/.kestro; env KESTRO_HOME)");
  fs.String("workspace", &o.workspace, "", "workspace directory (default: the current directory)");
  fs.String("w", &o.workspace, "", "shorthand for --workspace");
  // An empty name is a valid request for the most recent session, so sessionSet records that the
  // flag appeared at all.
  auto set_session = [&o](std::string_view v) {
    o.session = std::string(v);
    o.sessionSet = true;
    return Ok();
  };
  fs.Func("session",
          "session name; resumed if it exists, created otherwise. Without a value: the most recent session",
          set_session);
  fs.Func("s", "shorthand for --session", set_session);
  fs.Bool("new", &o.newSession, false, "start a new session with a generated name");
  fs.String("prompt", &o.prompt, "", "prompt to run; the agent works until done and then exits");
  fs.String("p", &o.prompt, "", "shorthand for --prompt");
  fs.String("prompt-file", &o.promptFile, "", "read the prompt from a file (- for stdin)");
  fs.Var("attach", &o.attach, "attach an image, audio, video or PDF to the prompt (repeatable)");
  fs.Var("a", &o.attach, "shorthand for --attach");
  auto set_output = [&o](std::string_view v) { return setOutput(o, v); };
  fs.Func("output",
          "after the run print the transcript of it: --output (complete) or --output N (last N lines). "
          "Default: only the final answer",
          set_output);
  fs.Func("o", "shorthand for --output", set_output);
  fs.String("ui", &o.ui, "headless", "interface: headless | cli | web");
  fs.Bool("verbose", &o.verbose, false, "stream the model's text and tool activity while it works");
  fs.Bool("v", &o.verbose, false, "shorthand for --verbose");
  fs.Bool("quiet", &o.quiet, false, "print nothing but the requested output");
  fs.Bool("q", &o.quiet, false, "shorthand for --quiet");
  fs.Bool("json", &o.jsonOut, false, "print the run's session events as JSON lines instead of text");
  fs.Func("sandbox", "confine the commands the agent runs: off | workspace-write | read-only (over permissions.sandbox)",
          [&o](std::string_view v) -> Status {
            // Checked before it is stored, so o.sandbox is either empty (flag not given) or one of
            // the three modes.
            if (auto ok = checkSandboxMode(v); !ok) return ok;
            o.sandbox = std::string(v);
            return Ok();
          });
  fs.Bool("serve", &o.serve, false, "internal: run as the background service for --session (used by --ui cli/web)");
}

}  // namespace

// Written by hand, apart from defineRunFlags, so a flag added or changed there needs the same edit
// here. --serve is left out because it is internal.
const std::string_view kUsage =
    "kestro - a configurable agent engine\n"
    "\n"
    "Usage:\n"
    "  kestro [flags]                         run (headless with --prompt, or open a UI with --ui)\n"
    "  kestro init [--home DIR]               create the home directory with template .env and config.json\n"
    "  kestro doctor [--home DIR]             check configuration and test the model endpoint\n"
    "  kestro sessions [--home DIR]           list sessions\n"
    "  kestro show SESSION [--output N]       print a session's transcript\n"
    "  kestro tools list|run NAME          list tools / run one exactly as the agent would (for tool authors)\n"
    "  kestro version\n"
    "\n"
    "Common flags:\n"
    "  --home DIR          agent home (default: ~/.kestro; env KESTRO_HOME)\n"
    "  --workspace DIR     workspace (default: current directory)  -w\n"
    "  --session [NAME]    resume or create NAME; with no name, the most recent session  -s\n"
    "  --new               start a new session with a generated name\n"
    "  --prompt TEXT       run this prompt, wait until the agent is done, then exit  -p\n"
    "  --prompt-file FILE  read the prompt from FILE ('-' = stdin)\n"
    "  --attach FILE       attach an image/audio/video/PDF (repeatable)  -a\n"
    "  --output [N]        print this run's transcript (all, or the last N lines)  -o\n"
    "  --ui MODE           headless (default) | cli | web\n"
    "  --verbose, --quiet  stream activity / print only the requested output\n"
    "  --json              print this run's session events as JSON lines\n"
    "  --sandbox MODE      confine the agent's commands: off | workspace-write | read-only\n"
    "\n"
    "Exit codes: 0 ok, 1 the turn failed, 2 usage or configuration error, 3 session in use, 130 interrupted.\n";

// The comparison is exact: "Off" and an empty value are refused. The message does not name the
// flag, so the caller has to supply that context.
Status checkSandboxMode(std::string_view mode) {
  if (mode == "off" || mode == "workspace-write" || mode == "read-only") return Ok();
  return Failf("must be off, workspace-write or read-only");
}

// The text is kept whole: "a,b" is one value, not two.
Status MultiFlag::Set(std::string_view text) {
  values.emplace_back(text);
  return Ok();
}

std::string MultiFlag::String() const { return Join(values, ","); }

// For example "-o 20 -s -v" becomes "--output=20 --session= -v", and "-o fix" becomes
// "--output=all fix", where "fix" stays a word of its own. Words that already carry "=" match none
// of the names and pass through.
std::vector<std::string> normalizeArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool has_next = i + 1 < args.size();
    if (word == "-o" || word == "-output" || word == "--output") {
      if (has_next && (RE2::PartialMatch(args[i + 1], lineCountPattern()) || args[i + 1] == "all")) {
        // The increment consumes the count, so the loop does not push it a second time as a
        // positional word.
        out.push_back("--output=" + args[++i]);
      } else {
        out.push_back("--output=all");
      }
    } else if (word == "-s" || word == "-session" || word == "--session") {
      // has_next is tested first, as there is no args[i + 1] after the last word. When a name does
      // follow, the flag is passed on alone and the next round copies the name.
      out.push_back(!has_next || RE2::PartialMatch(args[i + 1], flagWordPattern()) ? "--session=" : word);
    } else {
      out.push_back(word);
    }
  }
  return out;
}

// The flag set points into o, so both live in this function and o is handed out after parsing is
// over. The UI mode is checked afterwards, which covers the default as well as a given value.
Result<Options> parseOptions(std::string name, const std::vector<std::string>& args, std::ostream& err) {
  Options o;
  FlagSet fs(std::move(name), err);
  defineRunFlags(fs, o);
  auto rest = fs.Parse(normalizeArgs(args));
  if (!rest) return Fail(rest.error());
  o.rest = std::move(*rest);
  if (o.ui != "headless" && o.ui != "cli" && o.ui != "web") {
    return Failf("--ui must be headless, cli or web, got {}", Quote(o.ui));
  }
  return o;
}

// Each round parses flags up to a positional word, takes that word off and parses what is left.
// With "demo --full", the first round yields "demo" and the second reads --full and leaves
// nothing, which ends the loop.
Result<std::vector<std::string>> parseInterspersed(FlagSet& flags, const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  std::vector<std::string> words = args;
  for (;;) {
    auto rest = flags.Parse(words);
    if (!rest) return Fail(rest.error());
    if (rest->empty()) return positionals;
    positionals.push_back(std::move(rest->front()));
    words.assign(rest->begin() + 1, rest->end());
  }
}

// flags keeps the address of home, so the object must not be copied or moved once built; the
// deleted copy operations rule out both.
HomeFlagSet::HomeFlagSet(std::string name, std::ostream& err) : flags(std::move(name), err) {
  flags.String("home", &home, "", "agent home directory");
}

// Returns a temporary, which C++17 builds directly in the caller's variable. Returning a named
// local would not compile, since the type can be neither copied nor moved.
HomeFlagSet homeFlagSet(std::string name, std::ostream& err) { return HomeFlagSet(std::move(name), err); }

}  // namespace kestro::cmd
