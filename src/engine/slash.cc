// The engine's side of slash commands: carrying them out and the texts
// they answer with.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/path.h"
#include "base/text.h"
#include "engine/engine.h"
#include "platform/files.h"

namespace kestro::engine {

namespace {

// Splits "/name rest" into the lower-cased name and the trimmed rest.
std::pair<std::string, std::string> splitCommand(std::string_view line) {
  // The caller has already made sure of a leading slash and at least one more character. "/Note
  // Buy milk" comes back as "note" and "Buy milk".
  line.remove_prefix(1);
  size_t space = line.find(' ');
  std::string_view name = line.substr(0, space);
  // The case without a space needs its own branch: npos + 1 wraps to 0, so substr would hand back
  // the whole line as the arguments.
  std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  return {ToLowerASCII(name), std::string(TrimSpace(rest))};
}

CommandResult reply(std::string text) { return CommandResult{.Handled = true, .Reply = std::move(text)}; }

}  // namespace

// Built-in names are compared first, so a custom command with one of those names is not reached
// from here. Failures are put into the reply text, and the command still counts as handled.
CommandResult Engine::HandleCommand(const Context& /*ctx*/, std::string_view input) {
  std::string_view line = TrimSpace(input);
  // Ordinary text, blank input and a lone "/" get a default result. The size test comes first so
  // that line[0] is not read from an empty view.
  if (line.size() < 2 || line[0] != '/') return CommandResult{};
  auto [name, args] = splitCommand(line);

  if (name == "help" || name == "?") return reply(helpText());
  if (name == "new") return CommandResult{.Handled = true, .Exit = true, .NewSession = true};
  // /quit and /exit both leave the front end; only the Shutdown flag here also ends the agent.
  if (name == "quit") return CommandResult{.Handled = true, .Reply = "Stopping the agent.", .Exit = true, .Shutdown = true};
  if (name == "exit") return CommandResult{.Handled = true, .Reply = "Leaving; the agent keeps running in the background.", .Exit = true};
  if (name == "tasks") return reply(tasksText());
  if (name == "status") return reply(statusText());
  if (name == "tools") return reply("Tools: " + Join(registry_->Names(), ", "));
  if (name == "note") {
    if (args.empty()) return reply("Usage: /note <text>");
    if (auto ok = Note(args, false); !ok) return reply(fmt::format("Could not save the note: {}", ok.error()));
    return reply("Noted. It will be attached to the end of the agent's next request.");
  }
  if (name == "stop") {
    Stop();
    return reply("Stopping the agent's current work.");
  }
  if (name == "resume") {
    Resume();
    return reply("Retrying now.");
  }
  if (name == "compact") {
    auto [state, detail] = State();
    // The state may change between this test and Compact, so the error from Compact is still
    // reported below.
    if (state == kStateWorking || state == kStateCompacting) {
      return reply("The agent is working; use /stop first, or wait for it to finish.");
    }
    if (auto ok = Compact(); !ok) return reply(fmt::format("Compaction failed: {}", ok.error()));
    return reply("Conversation compacted.");
  }
  if (name == "workspace") {
    if (args.empty()) return reply("Workspace: " + Workspace());
    if (auto ok = SetWorkspace(args); !ok) return reply(fmt::format("Cannot change the workspace: {}", ok.error()));
    // Workspace() is read again because the stored path is the resolved one, which can differ from
    // a relative argument.
    return reply("Workspace is now " + Workspace());
  }

  auto custom = customCommand(name, args);
  if (!custom) return reply(fmt::format("Unknown command /{}. Type /help for the list.", name));
  // Submit hands the command's prompt to the engine; the reply only says that it was accepted, not
  // how it ended.
  if (auto ok = Submit(custom->Prompt); !ok) return reply(fmt::format("Could not start /{}: {}", name, ok.error()));
  std::string text = "Running /" + name;
  if (!custom->Description.empty()) text += " (" + custom->Description + ")";
  return reply(std::move(text));
}

std::string Engine::helpText() const {
  std::string out = "Commands:\n";
  for (const auto& command : BuiltinCommands()) {
    // Names are padded to 18 columns so the descriptions line up; a longer name is not cut but
    // pushes its description to the right.
    out += fmt::format("  /{:<18} {}\n", command.Shown, command.Description);
  }
  auto names = customCommandNames();
  if (!names.empty()) {
    out += "Custom commands (from the home's commands folder):\n";
    for (const auto& name : names) {
      // The lookup with empty arguments serves only to get the description. If the command is gone
      // since the names were listed, its line is kept with no description.
      auto custom = customCommand(name, "");
      out += fmt::format("  /{:<18} {}\n", name, custom ? custom->Description : "");
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Engine::statusText() const {
  auto [state, detail] = State();
  // The type needs its namespace here, because inside the class plain Counters means the method.
  engine::Counters c = Counters();
  std::string out = "State: " + state;
  if (!detail.empty()) out += " (" + detail + ")";
  out += fmt::format("\nSession: {}   Workspace: {}", SessionID(), Workspace());
  out += fmt::format("\nContext: {} tokens{}", c.Context, c.Estimated ? " (estimated)" : "");
  // A threshold of zero or less leaves this part out.
  if (int64_t at = CompactAtTokens(); at > 0) out += fmt::format(" (compacts at {})", at);
  out += fmt::format("\nTotals: {} request(s), {} prompt / {} answer / {} thought tokens, {} cached", c.Requests,
                     c.Prompt, c.Completion, c.Thought, c.Cached);
  if (int running = RunningTasks(); running > 0) out += fmt::format("\nBackground tasks running: {}", running);
  return out;
}

std::string Engine::tasksText() const {
  // With no process manager the list is simply empty.
  auto tasks = procs_ ? procs_->List() : std::vector<tools::ProcInfo>{};
  if (tasks.empty()) return "No background tasks.";
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> lines;
  for (const auto& task : tasks) {
    std::string status = task.Running ? "running" : fmt::format("exited {}", task.ExitCode);
    // Ages are rounded to the nearest second, so 2.6 s shows as 3 s. They share one "now", so the
    // lines can be compared with each other.
    auto age = std::chrono::round<std::chrono::seconds>(now - task.Started);
    lines.push_back(fmt::format("#{} {:<10} {}  {}", task.ID, status, FormatDuration(age), task.Command));
  }
  return Join(lines, "\n");
}

std::vector<std::string> Engine::customCommandNames() const { return CustomCommandNames(home_.CommandsDir()); }

std::optional<CustomCommand> Engine::customCommand(std::string_view name, std::string_view args) const {
  return FindCustomCommand(home_.CommandsDir(), name, args);
}

// Checks the target fully before changing anything, then switches memory, then the stored
// metadata, and last leaves a note for the model.
Status Engine::SetWorkspace(std::string_view path) {
  // runPrompt holds this mutex shared for a whole prompt. Trying instead of waiting gives the user
  // an answer at once rather than blocking until the prompt ends.
  std::unique_lock busy(workspace_mu_, std::try_to_lock);
  if (!busy.owns_lock()) return Failf("the agent is working; stop it or wait before changing the workspace");
  const std::string old_workspace = Workspace();
  // A relative path starts from the current workspace, not the process's own directory: "sub" in
  // /work/a means /work/a/sub.
  std::string target = IsAbsolutePath(path) ? std::string(path) : JoinPath({old_workspace, path});
  auto absolute = platform::Absolute(target);
  if (!absolute) return Fail(absolute.error());
  auto info = platform::Stat(*absolute);
  if (!info || !info->IsDir()) return Failf("{} is not a directory", *absolute);
  // Choosing the present workspace again succeeds without a metadata write or a note.
  if (*absolute == old_workspace) return Ok();

  std::shared_ptr<const tools::Env> old_env;
  {
    std::lock_guard lock(mu_);
    old_env = tool_env_;
    // The environment is copied and replaced, not edited, so a tool still holding the old pointer
    // sees no change. It is swapped together with workspace_ under mu_, so a reader holding that
    // lock finds the two in agreement.
    auto env = std::make_shared<tools::Env>(*tool_env_);
    env->Workspace = *absolute;
    workspace_ = *absolute;
    tool_env_ = std::move(env);
  }
  auto stored = store_->UpdateMeta([&](session::Meta& meta) { meta.Workspace = *absolute; });
  // If the metadata cannot be saved, both values go back, so memory and the session agree.
  // workspace_mu_ is still held, so no prompt has run in the new workspace meanwhile.
  if (!stored) {
    std::lock_guard lock(mu_);
    workspace_ = old_workspace;
    tool_env_ = old_env;
    return stored;
  }
  return Note(fmt::format("[info: the workspace changed from {} to {}. Relative paths now resolve in the new "
                          "workspace.]",
                          old_workspace, *absolute));
}

}  // namespace kestro::engine
