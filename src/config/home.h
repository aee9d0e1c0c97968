// The agent home: the directory that holds kestro's settings, memories,
// skills, commands, tool manifests, scratch area and sessions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestro::config {

// What Init made, in order, and how it ended. On failure `created` holds
// what was made before the failing step (which stays on disk).
struct InitResult {
  std::vector<std::string> created;  // directories end in "/"
  Status status;
};

// A home directory and its fixed sub-paths. The path operations only join
// strings; none of them touches the disk.
struct Home {
  std::string Root;  // absolute

  std::string ConfigFile() const;   // config.json
  std::string EnvFile() const;      // .env
  std::string SystemFile() const;   // system_instruction.md
  std::string MemoryDir() const;    // memory
  std::string SkillsDir() const;    // skills
  std::string ToolsDir() const;     // tools
  std::string CommandsDir() const;  // commands
  std::string SessionsDir() const;  // sessions
  std::string ScratchDir() const;   // scratchpad
  // sessions/<id>. The id is not checked; callers validate it first.
  std::string SessionDir(std::string_view id) const;

  // Creates whatever is missing of a complete home: the directories (mode
  // 0755) Root, memory, skills, tools, commands, sessions, scratchpad, then
  // the template files (mode 0600) .env, config.json, system_instruction.md,
  // commands/review.md. Nothing that exists is ever rewritten.
  [[nodiscard]] InitResult Init() const;
};

// The text of a new home's system_instruction.md; also the instruction used
// when that file is missing or blank.
std::string_view SystemInstructionTemplate();

// The home directory, absolute: the flag when not empty, else KESTRO_HOME
// when set and not empty, else ~/.kestro.
[[nodiscard]] Result<std::string> ResolveHome(std::string_view flag);

}  // namespace kestro::config
