// The system prompt: the user's instruction from the agent home, the
// environment the agent works in, the project's AGENTS.md files, its saved
// memories and the index of the installed skills.
//
// Build reads the home and the workspace each time it is called and keeps
// nothing; the engine records the result in the session, so memories and
// skills added later reach the model at the next compaction or in a new
// session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "config/config.h"
#include "llm/types.h"

namespace kestro::prompt {

// The AGENTS.md files together are cut beyond this many bytes.
inline constexpr int64_t kAgentsBudget = 32 << 10;

// Memory sections larger than this many bytes of content (each section on
// its own) list the rest of their memories by summary.
inline constexpr int64_t kDefaultMemoryBudget = 6000;

struct BuildOptions {
  std::string HomeRoot;
  std::string Workspace;
  llm::Capabilities Caps;  // the media the model accepts
  std::string Model;       // "" leaves out the model line
  SystemTime Now{};        // the epoch (default) means the current time
  int64_t MemoryBudget = 0;  // below 1 means kDefaultMemoryBudget
  // The sandbox settings the commands run under; the environment section
  // names a sandbox that is not off.
  config::PermissionsConfig Permissions;
};

// The environment line on the sandbox of run_command and the other programs
// the agent starts; "" when it is off.
std::string sandboxLine(const config::PermissionsConfig& permissions, std::string_view home_root,
                        std::string_view workspace);

// The whole system prompt.
std::string Build(const BuildOptions& options);

// The AGENTS.md files from the workspace's repository root (the nearest
// folder upwards holding .git, else the workspace) down to the workspace,
// outermost first, each under a heading with its path, within `budget`
// bytes of content with a note where they were cut. A file is read under
// the path policy with the repository root as the workspace, so a link that
// leads out of the repository, or to one of the agent's credential files,
// is left out with a note. "" when there is none.
std::string agentsSection(std::string_view home_root, std::string_view workspace, int64_t budget);

// system_instruction.md of the home as written, or the built-in instruction
// when it is missing, unreadable or blank.
std::string instruction(std::string_view home_root);

// The media the model takes, as the environment section names them:
// "images, PDF, audio, video (others are refused by view_file)" for the
// enabled kinds in that order, or a text-only remark when there are none.
std::string capabilityList(const llm::Capabilities& caps);

}  // namespace kestro::prompt
