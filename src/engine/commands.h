// Slash commands. Every interface hands what the user types to
// Engine::HandleCommand first: a line that starts with "/" is a command the
// engine carries out and answers with a CommandResult; anything else is a
// prompt. Besides the built-in commands, a Markdown file <name>.md in the
// home's "commands" folder defines a custom command whose body (with "$ARGS"
// standing for the arguments) is queued as a prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestro::engine {

// The answer to a slash command.
struct CommandResult {
  bool Handled = false;     // the input was a slash command
  std::string Reply{};      // text to show the user
  bool Exit = false;        // the interface should leave
  bool Shutdown = false;    // the background service should stop as well
  bool NewSession = false;  // the interface should start a new session

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<CommandResult> FromJSON(const json::Value& v);
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// One row of the built-in command table, in the order the help lists it.
struct BuiltinCommand {
  std::string_view Shown;
  std::string_view Description;
};
const std::vector<BuiltinCommand>& BuiltinCommands();

// A custom command expanded for its arguments.
struct CustomCommand {
  std::string Prompt;
  std::string Description;
};

// The custom command names of a commands folder, sorted; a missing or
// unreadable folder has none.
std::vector<std::string> CustomCommandNames(const std::string& dir);
// The command `name` of the folder with `args` put in; nullopt when the name
// is not a command name, the file is unreadable or its body is empty.
std::optional<CustomCommand> FindCustomCommand(const std::string& dir, std::string_view name, std::string_view args);
// Whether a name may name a custom command.
bool ValidCommandName(std::string_view name);

}  // namespace kestro::engine
