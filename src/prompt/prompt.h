// The system prompt: the user's instruction from the agent home, the
// environment the agent works in, its saved memories and the index of the
// installed skills.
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
#include "llm/types.h"

namespace kestro::prompt {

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
};

// The whole system prompt.
std::string Build(const BuildOptions& options);

// system_instruction.md of the home as written, or the built-in instruction
// when it is missing, unreadable or blank.
std::string instruction(std::string_view home_root);

// The media the model takes, as the environment section names them:
// "images, PDF, audio, video (others are refused by view_file)" for the
// enabled kinds in that order, or a text-only remark when there are none.
std::string capabilityList(const llm::Capabilities& caps);

}  // namespace kestro::prompt
