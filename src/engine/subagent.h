// The "subagent" tool: the model of a top-level engine hands a
// self-contained task to a child engine that works in a fresh context and
// returns only its final report, so that bulky work (many files, many
// images) never floods the parent's context.
//
// Each call builds a complete child engine on the parent's model, home,
// settings and current workspace, with a session of its own under the
// parent's session folder (subagents/sub-N), a tool set chosen by the call,
// a role text appended to its system prompt and a cap on its tool-call
// rounds. The child lives for the one call: it is started, given the task,
// waited for and closed; its session stays on disk.
//
// Threads. Run is called on a registry worker of the parent's running
// prompt; the child runs on its own worker. The tool holds its parent
// weakly (the parent's registry holds the tool) and reaches it only for
// what it needs at the start and the end of a call, so an abandoned call
// never keeps a closed parent alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "llm/types.h"
#include "tools/tool.h"

namespace kestro::engine {

class Engine;

inline constexpr char kSubagentToolName[] = "subagent";
// The folder of the child sessions inside the parent's session folder.
inline constexpr char kSubagentsDir[] = "subagents";
// The role a child records in its session lock.
inline constexpr char kSubagentRole[] = "subagent";
// Rounds a child may use when the call names no cap.
inline constexpr int64_t kSubagentDefaultRounds = 40;

class SubagentTool final : public tools::Tool, public tools::TimeoutTool {
 public:
  explicit SubagentTool(std::weak_ptr<Engine> parent) : parent_(std::move(parent)) {}

  tools::Result Run(const Context& ctx, const tools::Env& env, std::string_view args) const override;
  llm::ToolSpec Spec() const override;
  // No time limit: a child is bounded by its round cap and by the parent's
  // cancellation.
  std::chrono::nanoseconds Timeout() const override { return std::chrono::nanoseconds(-1); }

 private:
  std::weak_ptr<Engine> parent_;
  // The last child number tried; directory creation decides which is free.
  mutable std::atomic<int64_t> n_{0};
};

}  // namespace kestro::engine
