// The run_command and terminal tools: run shell commands in the workspace
// and manage the ones that keep running as background tasks of the
// environment's process manager (tools/proc.h).
//
// Both tools are stateless and safe to run concurrently; neither is cut off
// by the registry's time limit, because each bounds its own waiting and
// honours cancellation.
#pragma once

#include <chrono>
#include <string_view>

#include "tools/tool.h"

namespace kestro::tools {

// run_command: runs a command (subject to permissions.run_command), waits
// for it for a while and moves it to the background when it runs on.
class RunCommandTool : public Tool, public TimeoutTool {
 public:
  Result Run(const Context& ctx, const Env& env, std::string_view args) const override;
  llm::ToolSpec Spec() const override;
  std::chrono::nanoseconds Timeout() const override { return std::chrono::nanoseconds(-1); }
};

// terminal: list, output, input, wait and kill for the tasks of run_command.
class TerminalTool : public Tool, public TimeoutTool {
 public:
  Result Run(const Context& ctx, const Env& env, std::string_view args) const override;
  llm::ToolSpec Spec() const override;
  std::chrono::nanoseconds Timeout() const override { return std::chrono::nanoseconds(-1); }
};

// Registers run_command and terminal.
void RegisterCommandTools(Registry& registry);

}  // namespace kestro::tools
