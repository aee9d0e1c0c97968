/*
 * Picks what a kestro command line does: the first argument selects a subcommand, help or the
 * version, and anything else is parsed as a run. A run reads its prompt, refuses to start headless
 * with no input, loads the home, applies the sandbox override and resolves workspace, session and
 * attachments, in that order. It then hands over to the terminal, web or headless interface, whose
 * result becomes the exit code. Mistakes found before that hand-over end the run with code 2.
 */
#include "cmd/run.h"

#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/cmds.h"
#include "cmd/headless.h"
#include "cmd/load_home.h"
#include "cmd/service.h"
#include "cmd/session_pick.h"
#include "cmd/toolcmd.h"
#include "cmd/tui.h"
#include "cmd/web.h"
#include "config/home.h"
#include "platform/files.h"

namespace kestro::cmd {

namespace {

// A prompt file larger than this is certainly a mistake.
constexpr int64_t kMaxPromptFileBytes = 64 << 20;

// The workspace, session and absolute attachments of a run.
Result<RunTarget> runTarget(const Options& options, const config::Home& home, std::string prompt) {
  // The workspace is resolved before the session, because a bare --session is matched against the
  // workspace path.
  RunTarget target;
  target.prompt = std::move(prompt);
  auto workspace = resolveWorkspace(options.workspace);
  if (!workspace) return Fail(workspace.error());
  target.workspace = std::move(*workspace);
  auto picked = pickSession(options, home, target.workspace);
  if (!picked) return Fail(picked.error());
  target.session = picked->name;
  target.exists = picked->exists;
  // The paths may be sent to another process that owns the session, so they must not depend on
  // this process's current directory.
  auto attachments = absAttachments(options.attach.values);
  if (!attachments) return Fail(attachments.error());
  target.attachments = std::move(*attachments);
  return target;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string first = args.empty() ? "" : args[0];
  // With no arguments both iterators are end(), giving an empty vector; begin() + 1 would be out
  // of range there.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (first == "-h" || first == "help" || first == "-help" || first == "--help") {
    out << kUsage;
    return 0;
  }
  if (first == "version" || first == "--version") {
    out << fmt::format("kestro {}\n", kVersion);
    return 0;
  }
  if (first == "init") return cmdInit(rest, out, err);
  if (first == "doctor") return cmdDoctor(rest, out, err);
  if (first == "sessions") return cmdSessions(rest, out, err);
  if (first == "show") return cmdShow(rest, out, err);
  if (first == "tools") return cmdTools(rest, out, err);

  // The whole of args is parsed here, not rest: when no subcommand matched, the first argument is
  // itself a flag or the first word of the prompt.
  auto options = parseOptions("kestro", args, err);
  if (!options) {
    // Help requested among the run's flags is an answer, not an error, so it goes to out with code
    // 0.
    if (Is(options.error(), kErrHelp)) {
      out << kUsage;
      return 0;
    }
    err << fmt::format("kestro: {}\n(run 'kestro help' for usage)\n", options.error());
    return 2;
  }
  return cmdRun(*options, out, err);
}

int cmdInit(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto fs = homeFlagSet("init", err);
  if (!fs.flags.Parse(args)) return 2;
  auto root = config::ResolveHome(fs.home);
  if (!root) {
    err << fmt::format("kestro init: {}\n", root.error());
    return 2;
  }
  config::Home home{*root};
  config::InitResult result = home.Init();
  if (!result.status) {
    err << fmt::format("kestro init: {}\n", result.status.error());
    return 1;
  }
  // Running init again on a complete home is a success, not an error.
  if (result.created.empty()) {
    out << fmt::format("{} is already set up; nothing to create.\n", home.Root);
    return 0;
  }
  std::string text = fmt::format("Agent home: {}\n", home.Root);
  for (const std::string& path : result.created) text += fmt::format("  created {}\n", path);
  text += fmt::format("\nNext: edit {} (PROVIDER, BASE_URL, API_KEY, MODEL), then run 'kestro doctor'.\n",
                      home.EnvFile());
  out << text;
  return 0;
}

int cmdRun(const Options& options, std::ostream& out, std::ostream& err) {
  // The service gets its prompts from clients, so this branch comes before readPrompt and leaves
  // stdin and the prompt file unread.
  if (options.serve) return runService(options, err);
  auto prompt = readPrompt(options);
  if (!prompt) {
    err << fmt::format("kestro: {}\n", prompt.error());
    return 2;
  }
  // Attachments alone are enough for a headless run. The other interfaces may open with no input
  // at all.
  if (options.ui == "headless" && prompt->empty() && options.attach.values.empty()) {
    err << "kestro: nothing to do: give --prompt, --prompt-file or a positional prompt, or open an interface "
           "with --ui cli|web.\n(run 'kestro help' for usage)\n";
    return 2;
  }
  auto loaded = loadHome(options.home, err);
  if (!loaded) return 2;
  // An empty value means no override. This has to happen before the hand-over, since the
  // interfaces take the mode from loaded->config.
  if (!options.sandbox.empty()) loaded->config.Permissions.Sandbox = options.sandbox;
  auto target = runTarget(options, loaded->home, std::move(*prompt));
  if (!target) {
    err << fmt::format("kestro: {}\n", target.error());
    return 2;
  }
  if (options.ui == "cli") return runCLI(options, *loaded, *target, out, err);
  if (options.ui == "web") return runWeb(*loaded, *target, out, err);
  return runHeadless(options, *loaded, *target, out, err);
}

Result<std::string> readPrompt(const Options& options) {
  // A prompt "Check this" with a file holding "a.c" gives "Check this", an empty line, then "a.c".
  // The positional words are used only if both sources left the text empty. Trimming comes last,
  // so input made of blanks alone reaches cmdRun as an empty prompt.
  std::string text = options.prompt;
  if (!options.promptFile.empty()) {
    auto content = options.promptFile == "-" ? platform::ReadStdin(kMaxPromptFileBytes)
                                             : platform::ReadFile(options.promptFile, kMaxPromptFileBytes);
    if (!content) return Fail(Wrap(content.error(), "cannot read the prompt file"));
    if (!text.empty()) text += "\n\n";
    text += *content;
  }
  if (text.empty() && !options.rest.empty()) text = Join(options.rest, " ");
  return std::string(TrimSpace(text));
}

}  // namespace kestro::cmd
