/*
 * Starts shell commands through the environment's process manager and turns their state and output
 * into text for the model. A run passes the permission check, the sandbox and the choice of
 * working directory before anything starts; it is then either waited for and reported as finished,
 * or detached and reported as a background task. Later calls reach that task by its id. Most
 * answers take the task's unread output, so text shown once is not repeated by the next answer.
 */
#include "tools/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "tools/args.h"
#include "tools/proc.h"

namespace kestro::tools {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultWaitSeconds = 30;
constexpr int64_t kDefaultTerminalWaitSeconds = 60;
constexpr int64_t kMaxWaitSeconds = 600;
// Long enough for a command that fails at once to be answered with its exit code instead of as a
// running task.
constexpr auto kBackgroundPause = 300ms;
constexpr auto kKillWait = 5s;
// An upper bound: the wait after sending input ends sooner if the task does.
constexpr auto kInputSettle = 1500ms;
// Far beyond any useful time limit; keeps the arithmetic in range.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

// Arguments of run_command as decoded, before defaults and caps are applied. A wait_seconds of
// zero or less means the default wait, a timeout_seconds of zero or less means no limit.
struct RunArgs {
  std::string command;
  std::string cwd;
  int64_t wait_seconds = 0;
  bool background = false;
  int64_t timeout_seconds = 0;
};

struct TerminalArgs {
  std::string action;
  int64_t id = 0;
  std::string input;
  bool newline = true;
  int64_t seconds = 0;
  bool all = false;
};

RunArgs decodeRunArgs(std::string_view text) {
  Args a = Args::Parse(text);
  // Filled by position, so the order must match the fields of RunArgs. Swapping the two int64_t
  // values would still compile and would turn a wait into a kill limit.
  return {a.String("command"), a.String("cwd"), a.Int("wait_seconds"), a.Bool("background"),
          a.Int("timeout_seconds")};
}

TerminalArgs decodeTerminalArgs(std::string_view text) {
  Args a = Args::Parse(text);
  // Also filled by position. newline needs its explicit fallback: an absent key would otherwise
  // read as false, against what the schema tells the model.
  return {a.String("action"), a.Int("id"), a.String("input"), a.Bool("newline", true), a.Int("seconds"),
          a.Bool("all")};
}

// Seconds to wait: zero, negative or absent gives the fallback, and anything above the maximum is
// cut. With a fallback of 30, 0 gives 30, 45 stays 45 and 900 becomes 600.
int64_t effectiveWait(int64_t seconds, int64_t fallback) {
  if (seconds <= 0) return fallback;
  return std::min(seconds, kMaxWaitSeconds);
}

// The refusal demanded by permissions.run_command, if any. An unknown
// value refuses: a typo must not switch the approval off.
std::optional<Result> checkPermission(const Context& ctx, const Env& env, const std::string& command) {
  const std::string& mode = env.Cfg.Permissions.RunCommand;
  if (mode == "allow") return std::nullopt;
  if (mode == "deny") {
    return ErrorResult(
        "running commands is disabled (permissions.run_command is \"deny\"). Tell the user which command you "
        "need, or work with the file tools.");
  }
  if (mode != "ask") {
    return ErrorResult(fmt::format(
        "running commands is refused because permissions.run_command has the unknown value {} (expected \"ask\", "
        "\"allow\" or \"deny\"). Tell the user to correct it in config.json.",
        Quote(mode)));
  }
  // Without a way to ask, "ask" refuses rather than letting the command run unapproved.
  if (!env.Approve) {
    return ErrorResult(
        "running commands needs approval, but no one is available to approve it in this mode. The user can set "
        "permissions.run_command to \"allow\" in config.json.");
  }
  Approval answer = env.Approve(ctx, ApprovalRequest{"run_command", "run command", command});
  if (answer.Approved) return std::nullopt;
  return ErrorResult(fmt::format("command not run: {}.", answer.Reason.empty() ? "the user declined" : answer.Reason));
}

// Output bytes as text for the model. Valid text (the usual case) is moved,
// not copied: the output may be megabytes.
std::string asText(std::string bytes) {
  if (ValidUTF8(bytes)) return bytes;
  return decode(bytes);
}

// Puts the bracketed status on a line of its own. "ok" becomes "ok\n", while empty text stays
// empty so that the status is not preceded by a blank line.
std::string withFinalNewline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// The result of a task that has ended, with the output not yet shown. A
// failure the sandbox may have caused says so, so that the model asks the
// user rather than trying again.
Result finished(Proc& task, const CommandSandbox& sandbox) {
  ProcInfo info = task.Info();
  Result r;
  r.Output = withFinalNewline(asText(std::move(task.Unread().Bytes)));
  // The timeout is tested first, so it decides the wording should both flags be set; taskState
  // uses the same order. Either flag makes the result an error whatever the exit code is.
  if (info.TimedOut) {
    r.Output += fmt::format("[stopped: timeout reached; exit code {}]", info.ExitCode);
    r.IsError = true;
  } else if (info.Killed) {
    r.Output += fmt::format("[killed; exit code {}]", info.ExitCode);
    r.IsError = true;
  } else {
    r.Output += fmt::format("[exit code {}]", info.ExitCode);
    r.IsError = info.ExitCode != 0;
  }
  if (r.IsError) {
    if (std::string note = sandboxNote(sandbox, r.Output); !note.empty()) r.Output += "\n" + note;
  }
  return r;
}

// The result of a task that was moved to the background.
Result background(Proc& task, std::string_view lead) {
  ProcInfo info = task.Info();
  std::string output = asText(std::move(task.Unread().Bytes));
  Result r;
  if (info.Running) {
    while (!output.empty() && output.back() == '\n') output.pop_back();
    r.Output = fmt::format(
        "{} as task #{}.\nOutput so far:\n{}\nManage it with terminal(action=\"output\"|\"input\"|\"wait\"|\"kill\", "
        "id={}). You will be notified when it finishes.",
        lead, info.ID, output, info.ID);
    return r;
  }
  std::string text = fmt::format("{}\n[exit code {}]", output, info.ExitCode);
  // With no output the text is "\n[exit code 0]"; dropping the leading line feeds leaves just
  // "[exit code 0]". The lead is not used here, because it speaks of a task that is still running.
  r.Output = text.substr(std::min(text.find_first_not_of('\n'), text.size()));
  r.IsError = info.ExitCode != 0;
  return r;
}

// Formats a chunk of output followed by the task's state. The caller supplies both, so the same
// layout serves unread output and the whole buffer.
std::string statusLine(Proc& task, OutputChunk chunk, const ProcInfo& info) {
  std::string out;
  if (chunk.Truncated) out += "[older output was discarded: only the most recent 4 MB is kept]\n";
  std::string text = asText(std::move(chunk.Bytes));
  if (text.empty()) {
    out += "(no new output)\n";
  } else if (out.empty()) {
    // With no notice before it the text becomes the result by a move; appending would copy what
    // may be megabytes.
    out = withFinalNewline(std::move(text));
  } else {
    out += withFinalNewline(std::move(text));
  }
  if (info.Running) {
    out += fmt::format("[task #{} is running]", task.ID);
  } else {
    out += fmt::format("[task #{} exited with code {}]", task.ID, info.ExitCode);
  }
  return out;
}

// statusLine of the unread output.
std::string unreadStatus(Proc& task) {
  // The state is read before the output. If the task ends in between, it is reported as running,
  // with its last output included; in the reverse order it could be reported as exited while the
  // last lines were missing.
  ProcInfo info = task.Info();
  return statusLine(task, task.Unread(), info);
}

std::string taskState(const ProcInfo& info) {
  if (info.Running) return "running";
  if (info.TimedOut) return "timed out";
  if (info.Killed) return "killed";
  return fmt::format("exited {}", info.ExitCode);
}

Result listTasks(const Env& env) {
  std::vector<ProcInfo> tasks = procs(env)->List();
  if (tasks.empty()) return Result{"No tasks have been started.", false, {}};
  auto now = std::chrono::system_clock::now();
  std::string out;
  for (const ProcInfo& info : tasks) {
    // Time since the start, for ended tasks too, rounded to the nearest second. The system clock
    // can be set back, which would make the difference negative, so it is held at zero.
    auto age = std::chrono::round<std::chrono::seconds>(
        std::max(now - info.Started, std::chrono::system_clock::duration::zero()));
    // The state is padded to ten characters, which "exited 137" just fills, so that the columns
    // line up.
    out +=
        fmt::format("#{}  {:<10}  {}  {}\n", info.ID, taskState(info), FormatDuration(age), oneLine(info.Command, 100));
  }
  return Result{std::move(out), false, {}};
}

// Asks for the kill and then waits a bounded time for the end, so that success is claimed only for
// a task that has really ended. Otherwise the answer is an error that keeps the id in view for a
// later check.
Result killTask(const Context& ctx, Proc& task) {
  task.Kill();
  if (task.Wait(ctx, kKillWait))
    return Result{fmt::format("Task #{} stopped.\n{}", task.ID, unreadStatus(task)), false, {}};
  return ErrorResult(
      fmt::format("Task #{} was sent the kill signal but has not ended within {}. Check it again with "
                  "terminal(action=\"wait\", id={}).\n{}",
                  task.ID, FormatDuration(kKillWait), task.ID, unreadStatus(task)));
}

Result sendInput(const Context& ctx, Proc& task, const TerminalArgs& args) {
  // Refused even when a newline would be added. A bare line feed can be sent as input "\n" with
  // newline=false.
  if (args.input.empty()) return ErrorResult("input is empty");
  std::string text = args.input;
  if (args.newline) text += '\n';
  if (auto st = task.SendInput(text); !st) {
    return ErrorResult(fmt::format("cannot send input to task #{}: {}", task.ID, st.error().Message()));
  }
  // Gives the program a moment to react, so that its reply is usually part of this answer. The
  // outcome is not needed: unreadStatus reports whether the task still runs.
  task.Wait(ctx, kInputSettle);
  return Result{fmt::format("Input sent.\n{}", unreadStatus(task)), false, {}};
}

}  // namespace

// The shell's name is part of the description so that the model writes in that shell's syntax. The
// 30 and 600 in the schema text repeat kDefaultWaitSeconds and kMaxWaitSeconds and must change
// with them.
llm::ToolSpec RunCommandTool::Spec() const {
  std::string description =
      "Run a shell command (" + platform::ShellName() +
      ") in the workspace and return its output and exit code. "
      "If it is still running after wait_seconds it keeps running in the background and you are notified when it "
      "finishes; manage it with the terminal tool. Use background=true for servers and other long-running processes.";
  return {
      "run_command", std::move(description),
      schema(
          {
              {"command", {"string", "The command line to run.", {}}},
              {"cwd", {"string", "Working directory; defaults to the workspace.", {}}},
              {"wait_seconds",
               {"integer",
                "How long to wait for completion before moving it to the background (default 30, max 600).",
                {}}},
              {"background", {"boolean", "Start it and return immediately.", {}}},
              {"timeout_seconds", {"integer", "Kill the command if it runs longer than this (default: no limit).", {}}},
          },
          {"command"})};
}

Result RunCommandTool::Run(const Context& ctx, const Env& env, std::string_view text) const {
  RunArgs args = decodeRunArgs(text);
  // Checked before the permission, so that the user is not asked to approve a blank command.
  if (TrimSpace(args.command).empty()) return ErrorResult("command is empty");
  if (auto refusal = checkPermission(ctx, env, args.command)) return std::move(*refusal);
  CommandSandbox sandbox = commandSandbox(env);
  if (!sandbox.Refusal.empty()) return ErrorResult(sandbox.Refusal);

  std::string cwd = env.Workspace;
  if (!args.cwd.empty()) {
    // A directory chosen by the model goes through ResolvePath, and a refusal there ends the call
    // before anything has started.
    auto resolved = env.ResolvePath(args.cwd, false);
    if (!resolved) return ErrorResult(resolved.error().Message());
    cwd = std::move(*resolved);
  }

  StartOptions options;
  options.Command = args.command;
  options.Cwd = std::move(cwd);
  options.Sandbox = sandbox.Policy;
  if (args.timeout_seconds > 0) {
    // The cap of 3,153,600,000 seconds is about 3.15e18 nanoseconds, which still fits a signed
    // 64-bit count (about 9.22e18).
    options.Timeout = std::chrono::seconds(std::min(args.timeout_seconds, kMaxTimeoutSeconds));
  }
  // External tools receive these same four variables, so a script can rely on them either way.
  options.Env = {
      "KESTRO_WORKSPACE=" + env.Workspace,
      "KESTRO_HOME=" + env.Home.Root,
      "KESTRO_SCRATCH=" + env.Home.ScratchDir(),
      "KESTRO_SESSION=" + env.SessionID,
  };
  auto started = procs(env)->Start(std::move(options));
  if (!started) return ErrorResult(fmt::format("could not start the command: {}", started.error().Message()));
  Proc& task = **started;

  if (args.background) {
    task.Detach();
    (void)ctx.Sleep(kBackgroundPause);
    return background(task, "Started in the background");
  }
  int64_t wait = effectiveWait(args.wait_seconds, kDefaultWaitSeconds);
  if (task.Wait(ctx, std::chrono::seconds(wait))) return finished(task, sandbox);
  // A failed wait means that the time ran out or that the call was cancelled. Only the first moves
  // the command to the background; a cancelled command is killed, so it does not run on
  // unattended.
  if (ctx.Done()) {
    task.Kill();
    return ErrorResult("command cancelled");
  }
  // Detach succeeds only while the task still runs, so a command that ended just now is answered
  // in full below instead of being announced as a background task.
  if (task.Detach()) {
    return background(task, fmt::format("Still running after {}s; moved to the background", wait));
  }
  // It ended between the wait and the detach; its end is being recorded,
  // which takes a moment at most.
  task.Wait(ctx, 0ns);
  return finished(task, sandbox);
}

llm::ToolSpec TerminalTool::Spec() const {
  // The 60 and 600 in the schema text repeat kDefaultTerminalWaitSeconds and kMaxWaitSeconds.
  return {
      "terminal",
      "Manage tasks started by run_command. Actions: list (all tasks), output (new output since you last "
      "looked; all=true for everything buffered), input (send text to the task's stdin), wait (block until it "
      "finishes or seconds elapse), kill (stop it and its child processes).",
      schema(
          {
              {"action", {"string", "What to do.", {"list", "output", "input", "wait", "kill"}}},
              {"id", {"integer", "Task number (not needed for list).", {}}},
              {"input", {"string", "Text to send for action=input.", {}}},
              {"newline", {"boolean", "Append a newline to the input (default true).", {}}},
              {"seconds", {"integer", "Maximum seconds to wait for action=wait (default 60, max 600).", {}}},
              {"all", {"boolean", "For action=output: return everything still buffered, not just the new output.", {}}},
          },
          {"action"})};
}

Result TerminalTool::Run(const Context& ctx, const Env& env, std::string_view text) const {
  TerminalArgs args = decodeTerminalArgs(text);
  if (args.action == "list") return listTasks(env);
  // An absent or unreadable id decodes as 0, so 0 stands for "not given". list is handled before
  // this because it needs no id.
  if (args.id == 0) {
    return ErrorResult(fmt::format("action {} needs the task id (see terminal(action=\"list\")).", Quote(args.action)));
  }
  auto found = procs(env)->Get(args.id);
  if (!found) return ErrorResult(found.error().Message());
  Proc& task = **found;

  if (args.action == "kill") return killTask(ctx, task);
  if (args.action == "wait") {
    // Running out of time is not an error here: the status line tells the model whether the task
    // has ended.
    task.Wait(ctx, std::chrono::seconds(effectiveWait(args.seconds, kDefaultTerminalWaitSeconds)));
    return Result{unreadStatus(task), false, {}};
  }
  if (args.action == "output") {
    if (!args.all) return Result{unreadStatus(task), false, {}};
    // As in unreadStatus, the state is taken before the output.
    ProcInfo info = task.Info();
    return Result{statusLine(task, task.Output(0), info), false, {}};
  }
  if (args.action == "input") return sendInput(ctx, task, args);
  return ErrorResult(fmt::format("unknown action {}", Quote(args.action)));
}

// The two belong together: run_command's answers send the model to terminal for tasks left in the
// background.
void RegisterCommandTools(Registry& registry) {
  registry.Register(std::make_shared<RunCommandTool>());
  registry.Register(std::make_shared<TerminalTool>());
}

}  // namespace kestro::tools
