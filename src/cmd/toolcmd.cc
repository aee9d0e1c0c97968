/*
 * Lets a user list the agent's tools or call one of them without a model. toolsRun builds the
 * engine's default registry, a process manager and an environment whose hooks print or record what
 * would go to the agent, then invokes the tool and gives its background tasks time to end. The
 * calling thread and the tool's workers write through one shared RunOutput, which is cut off from
 * the stream before the command returns. The shutdown order matters: kill, wait, remove the exit
 * callback, then drop the stream.
 */
#include "cmd/toolcmd.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cmd/args.h"
#include "cmd/flags.h"
#include "cmd/session_pick.h"
#include "config/home.h"
#include "config/load.h"
#include "engine/engine.h"
#include "tools/external.h"
#include "tools/mcp.h"
#include "tools/proc.h"

namespace kestro::cmd {

const std::string_view kToolsUsage =
    "usage:\n"
    "  kestro tools list [--home DIR]\n"
    "        list the tools the agent would have (MCP tools with their server), and any third-party\n"
    "        tools that failed to load\n"
    "  kestro tools run NAME [--args JSON] [--workspace DIR] [--wait SECONDS] [--sandbox MODE] [--home DIR]\n"
    "        run one tool exactly as the agent would (same validation, environment variables,\n"
    "        output folder and notify file) and print what the model would receive";

namespace {

using namespace std::chrono_literals;

// Counted in bytes, not characters. The cut text has at most 89 bytes, and the ellipsis adds 3
// more, so a shortened line can reach 92 bytes.
constexpr size_t kSentenceBytes = 90;
constexpr auto kWaitPoll = 200ms;
// Exit notes arrive through a callback on another thread and may come after Running has dropped to
// 0. Without this pause the command could cut off the output before they are printed.
constexpr auto kExitNoteGrace = 500ms;
// A fixed name, so repeated test runs share one session directory.
constexpr char kTestSession[] = "tool-test";

struct ToolsHome {
  config::Home home;
  config::Env env;
  config::Config config;
};

// The home and its settings as they are, unchecked; nullopt after the
// error was written.
std::optional<ToolsHome> loadHomeForTools(std::string_view home_flag, std::ostream& err) {
  auto root = config::ResolveHome(home_flag);
  if (!root) {
    err << fmt::format("kestro: {}\n", root.error());
    return std::nullopt;
  }
  config::Home home{*root};
  config::LoadedSettings loaded = config::Load(home);
  if (!loaded.status) {
    err << fmt::format("kestro: {}\n", loaded.status.error());
    return std::nullopt;
  }
  return ToolsHome{std::move(home), std::move(loaded.env), std::move(loaded.config)};
}

// A whole number of seconds for --wait.
class SecondsFlag : public FlagValue {
 public:
  // The target is borrowed and must outlive the flag. Whatever it holds beforehand serves as the
  // default and is what String reports.
  explicit SecondsFlag(int* target) : target_(target) {}
  Status Set(std::string_view text) override {
    // from_chars does not accept a leading '+', so one is removed first. "+5" gives 5, while "5s"
    // and an empty text are refused and leave the target unchanged. "-5" is accepted, and
    // awaitBackground later treats it as zero.
    int n = 0;
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return Failf("parse error");
    *target_ = n;
    return Ok();
  }
  std::string String() const override { return std::to_string(*target_); }

 private:
  int* target_;
};

// What `tools run` prints from the tool's own workers (notes, exit
// reports, blobs) and from the calling thread, one write at a time.
// Shared with those workers, which may run until the manager is gone.
struct RunOutput {
  // Guards the pointer as well as the stream: clearing `out` under this lock waits for a write in
  // progress, and later writes find null and are dropped.
  std::mutex mu;
  std::ostream* out = nullptr;  // guarded by mu; null once the command has returned
  std::vector<std::string> blobs;  // guarded by mu

  // The lock covers a single call, so text that must stay together has to be passed as one string.
  // Flushing shows notes as they arrive.
  void Write(const std::string& text) {
    std::lock_guard lock(mu);
    if (out) *out << text << std::flush;
  }
};

// The tool environment of `tools run`: the agent's, with hooks that show
// what would reach the agent.
std::shared_ptr<tools::Env> runEnv(const ToolsHome& loaded, const std::string& workspace,
                                   std::shared_ptr<tools::Manager> procs, std::shared_ptr<RunOutput> output,
                                   std::ostream& err) {
  auto env = std::make_shared<tools::Env>();
  env->Workspace = workspace;
  env->Home = loaded.home;
  env->SessionID = kTestSession;
  env->SessionDir = loaded.home.SessionDir(kTestSession);
  env->Caps = loaded.env.Caps;
  env->Cfg = loaded.config;
  // The blob is kept in memory and its identifier is its position written as 64 hex digits: the
  // first gets 63 zeros and a 1. The same data stored twice therefore gets two identifiers.
  env->PutBlob = [output](std::string_view data) -> Result<std::string> {
    std::lock_guard lock(output->mu);
    output->blobs.emplace_back(data);
    return fmt::format("{:064x}", output->blobs.size());
  };
  // Nobody is asked here: a request is granted at once and reported on err. The stream is captured
  // by reference, so the hook must not be called after err is gone.
  env->Approve = [&err](const Context&, const tools::ApprovalRequest& request) {
    err << fmt::format("(approval for {} auto-granted in 'tools run')\n", Quote(request.Action));
    return tools::Approval{true, ""};
  };
  // This hook and the next differ only in the label, which shows whether the note would wait for
  // the next request or wake the agent.
  env->Notify = [output](const std::string& text) {
    output->Write(fmt::format("[{}] {}\n", "note, delivered with the next request", text));
  };
  env->NotifyWake = [output](const std::string& text) {
    output->Write(fmt::format("[{}] {}\n", "note that wakes the agent", text));
  };
  env->Procs = std::move(procs);
  return env;
}

// The call and what it printed; the exit code.
int invokeAndReport(tools::Registry& registry, std::shared_ptr<const tools::Env> env, const std::string& name,
                    const std::string& args, RunOutput& output) {
  // Arguments that cannot be compacted are passed on as they were given, leaving the verdict to
  // the tool call itself.
  auto compact = json::CompactText(args);
  llm::ToolCall call{.ID = "call_test", .Name = name, .Args = compact ? *compact : args};
  auto started = std::chrono::steady_clock::now();
  tools::Result result = registry.Invoke(Context::Background(), std::move(env), call);
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Result and attachment lines are collected into one string, so that a note from a worker cannot
  // land between them.
  std::string text = fmt::format("--- what the model receives ({}, {}) ---\n{}\n", result.IsError ? "ERROR" : "ok",
                                 FormatDuration(took), result.Output);
  for (const auto& m : result.Media) {
    text += fmt::format("--- attachment: {} {} ({}, {}) ---\n", m.Kind, m.Name, m.MIME, HumanBytes(m.Size));
  }
  output.Write(text);
  // Code 1 means the tool reported an error; 2 is kept for bad arguments and settings.
  return result.IsError ? 1 : 0;
}

// Gives background tasks up to `seconds` to end, then a moment for their
// exit notes.
void awaitBackground(tools::Manager& procs, int seconds, RunOutput& output) {
  // With nothing in the background the command ends without any delay.
  if (procs.Running() == 0) return;
  output.Write(fmt::format("\n(waiting up to {}s for the background task…)\n", seconds));
  // A negative wait becomes 0. The deadline has then already passed, so polling is skipped but the
  // pause for exit notes still takes place.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 0));
  while (procs.Running() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kWaitPoll);
  std::this_thread::sleep_for(kExitNoteGrace);
}

}  // namespace

std::string firstSentence(std::string_view description) {
  // The length argument is as large as possible so that shortening is left to the steps below,
  // after the sentence has been found.
  std::string text = tools::oneLine(description, INT64_MAX);
  // The full stop is kept and the rest dropped: "Reads a file. Paths may be relative." becomes
  // "Reads a file." Without a stop followed by a blank, the text stays whole.
  if (size_t stop = text.find(". "); stop != std::string::npos && stop > 0) text.resize(stop + 1);
  // Truncation respects UTF-8, since a cut at a plain byte offset could split a character.
  if (text.size() > kSentenceBytes) text = std::string(TruncateUTF8(text, kSentenceBytes - 1)) + "…";
  return text;
}

int cmdTools(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (!args.empty() && args[0] == "list") return toolsList(rest, out, err);
  if (!args.empty() && args[0] == "run") return toolsRun(rest, out, err);
  // Reached with no argument as well as with an unknown one.
  err << kToolsUsage << "\n";
  return 2;
}

int toolsList(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto fs = homeFlagSet("tools list", err);
  if (!fs.flags.Parse(args)) return 2;
  auto loaded = loadHomeForTools(fs.home, err);
  if (!loaded) return 2;

  // Tools that fail to load do not stop the listing; they are reported at the end and turn the
  // exit code into 1.
  auto [registry, failures] = engine::DefaultRegistry(loaded->home.Root, loaded->config);
  std::set<std::string, std::less<>> external;
  // The external tools are loaded a second time just for their names, which the loop below uses to
  // tell them from built-in ones.
  for (const auto& tool : tools::LoadExternal(loaded->home.ToolsDir()).tools) external.insert(tool->manifest().Name);

  std::string text;
  for (const auto& name : registry->Names()) {
    auto tool = registry->Get(name);
    std::string kind = external.contains(name) ? "external" : "built-in";
    // The cast yields null for tools that are not MCP tools. Being last, this test overrides the
    // label chosen from the name.
    if (auto* mcp = dynamic_cast<const tools::MCPTool*>(tool.get())) kind = "mcp " + mcp->server();
    text += fmt::format("{:<14} {:<9} {}\n", name, kind, firstSentence(tool->Spec().Description));
  }
  text += "(subagent is added by the engine at run time)\n";
  // The names come straight from the settings, without a check that such a tool exists.
  for (const auto& name : loaded->config.Tools.Disabled) text += fmt::format("{:<14} disabled by config.json\n", name);
  for (const auto& failure : failures) text += fmt::format("! not loaded: {}\n", failure);
  out << text;
  return failures.empty() ? 0 : 1;
}

int toolsRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string home_flag, args_flag, workspace_flag, sandbox_flag;
  int wait_seconds = 60;
  SecondsFlag wait_value(&wait_seconds);
  FlagSet fs("tools run", err);
  fs.String("home", &home_flag, "", "agent home directory");
  fs.String("args", &args_flag, "{}", "the tool's arguments as a JSON object");
  fs.String("workspace", &workspace_flag, "", "workspace directory (default: the current directory)");
  fs.Var("wait", &wait_value, "seconds to wait for a background tool to finish");
  // The mode is checked while the flags are parsed, so a bad one ends as a usage error before the
  // home is loaded. An empty sandbox_flag afterwards means the configured mode stands.
  fs.Func("sandbox", "confine what the tool runs: off | workspace-write | read-only (over permissions.sandbox)",
          [&sandbox_flag](std::string_view v) -> Status {
            if (auto ok = checkSandboxMode(v); !ok) return ok;
            sandbox_flag = std::string(v);
            return Ok();
          });
  // Flags may stand before or after the tool name, but exactly one name must remain.
  auto names = parseInterspersed(fs, args);
  if (!names || names->size() != 1) {
    err << kToolsUsage << "\n";
    return 2;
  }
  auto loaded = loadHomeForTools(home_flag, err);
  if (!loaded) return 2;
  if (!sandbox_flag.empty()) loaded->config.Permissions.Sandbox = sandbox_flag;
  auto workspace = resolveWorkspace(workspace_flag);
  if (!workspace) {
    err << fmt::format("kestro: {}\n", workspace.error());
    return 2;
  }

  auto [registry, failures] = engine::DefaultRegistry(loaded->home.Root, loaded->config);
  // Only a warning, because the tool asked for may be one that did load.
  for (const auto& failure : failures) err << fmt::format("warning: not loaded: {}\n", failure);

  // Shared ownership is needed because the callbacks keep a copy and may run on worker threads
  // after this function has moved on.
  auto output = std::make_shared<RunOutput>();
  output->out = &out;
  auto procs = tools::NewManager();
  // Installed before the tool is invoked; a task that ended quickly could otherwise finish
  // unreported. A process without a note of its own gets the text from ExitNote.
  procs->SetOnExit([output](const tools::ProcInfo& info) {
    output->Write(fmt::format("\n[wake-up note delivered to the agent] {}\n",
                              info.Note.empty() ? tools::ExitNote(info) : info.Note));
  });
  // Stays 2 when the JSON is invalid. That case does not return early, so it passes through the
  // same cleanup as a completed call.
  int code = 2;
  if (!json::Valid(args_flag)) {
    err << "kestro: --args is not valid JSON\n";
  } else {
    auto env = runEnv(*loaded, *workspace, procs, output, err);
    code = invokeAndReport(*registry, std::move(env), names->front(), args_flag, *output);
    awaitBackground(*procs, wait_seconds, *output);
  }
  // Nothing the tool started outlives the command, and nothing it left
  // running writes to `out` after this.
  procs->KillAll();
  // Waits at most 50 times 100 ms, that is 5 seconds, for the killed processes to be gone. The
  // callback is still installed meanwhile, so their exits can be reported.
  for (int i = 0; i < 50 && procs->Running() > 0; ++i) std::this_thread::sleep_for(100ms);
  procs->SetOnExit({});
  {
    // The stream belongs to the caller and may go away after the return. A callback already under
    // way still holds its copy of output, so removing the callback is not enough and the pointer
    // is cleared too.
    std::lock_guard lock(output->mu);
    output->out = nullptr;
  }
  return code;
}

}  // namespace kestro::cmd
