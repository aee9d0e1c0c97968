/*
 * Supplies the data behind slash commands: the table of built-in ones, the prompts made from
 * Markdown files in a folder, and the JSON form of a command's result. Custom commands are read
 * from disk on every call, so an edited file counts from its next use. ValidCommandName decides
 * for both the listing and the lookup, so the two accept the same names.
 */
#include "engine/commands.h"

#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "platform/files.h"
#include "tools/skills.h"

namespace kestro::engine {

// The flags are written only when true. The key names must match those FromJSON reads.
void CommandResult::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("handled", Handled).FieldOmitEmpty("reply", Reply);
  if (Exit) w.Field("exit", true);
  if (Shutdown) w.Field("shutdown", true);
  if (NewSession) w.Field("new_session", true);
  w.EndObject();
}

Result<CommandResult> CommandResult::FromJSON(const json::Value& v) {
  std::vector<std::string> problems;
  json::StrictObject o(v, "", problems);
  CommandResult r;
  o.Get("handled", r.Handled);
  o.Get("reply", r.Reply);
  o.Get("exit", r.Exit);
  o.Get("shutdown", r.Shutdown);
  o.Get("new_session", r.NewSession);
  // Problems from all the fields are gathered first and reported together in one error.
  if (!problems.empty()) return Failf("command result: {}", Join(problems, "; "));
  return r;
}

const std::vector<BuiltinCommand>& BuiltinCommands() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<BuiltinCommand> table = {
      {"help", "show this list"},
      {"stop", "interrupt the agent's current work (the engine keeps running)"},
      {"note <text>", "send a note to the agent; it is attached to the end of the next request"},
      {"compact", "summarise the conversation now to free context"},
      {"status", "show state, tokens and background tasks"},
      {"tasks", "list background tasks"},
      {"tools", "list the tools the agent can use"},
      {"workspace <path>", "move the agent to another workspace (it is told, the system prompt is untouched)"},
      {"resume", "retry now while paused for network trouble"},
      {"exit", "leave this interface; the agent keeps working in the background"},
      {"quit", "stop the agent process and leave"},
      {"new", "start a new session"},
  };
  return table;
}

bool ValidCommandName(std::string_view name) {
  // The empty test comes first because name[0] needs a character. "fix-2" passes, "2fix" and "Fix"
  // do not; dots and slashes fail too, so a name cannot lead out of the folder it is joined to.
  if (name.empty() || name.size() > 32 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::vector<std::string> CustomCommandNames(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = platform::ReadDir(dir);
  if (!entries) return names;
  for (const auto& entry : *entries) {
    if (entry.is_dir || !HasSuffix(entry.name, ".md")) continue;
    // "deploy.md" becomes "deploy"; a file called just ".md" leaves an empty name, which the check
    // below drops.
    std::string name = entry.name.substr(0, entry.name.size() - 3);
    if (ValidCommandName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<CustomCommand> FindCustomCommand(const std::string& dir, std::string_view name, std::string_view args) {
  if (!ValidCommandName(name)) return std::nullopt;
  auto text = platform::ReadFile(JoinPath({dir, std::string(name) + ".md"}));
  if (!text) return std::nullopt;
  tools::Frontmatter parsed = tools::ParseFrontmatter(*text);
  std::string body(TrimSpace(parsed.Body));
  if (body.empty()) return std::nullopt;
  CustomCommand command;
  if (body.find("$ARGS") != std::string::npos) {
    // With empty arguments the placeholder simply disappears.
    command.Prompt = ReplaceAll(body, "$ARGS", args);
  } else {
    command.Prompt = std::move(body);
    // Without a placeholder the arguments follow after a blank line, so they still reach the
    // prompt.
    if (!args.empty()) command.Prompt += "\n\n" + std::string(args);
  }
  if (auto it = parsed.Meta.find("description"); it != parsed.Meta.end()) command.Description = it->second;
  return command;
}

}  // namespace kestro::engine
