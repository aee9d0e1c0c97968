// External tools: programs of the user's own that the model can call,
// each described by a manifest in a directory of the home's tools/ folder
// (tools/weather/weather.json). A call runs the manifest's command as a
// task of the environment's process manager, without a shell, and turns its
// output into the tool result: plain text, or a JSON result record that may
// attach media files. A tool can also run in the background, write files
// into an output directory of its own and leave notes for the agent in a
// notify file while it runs.
//
// Loading only reads the disk. A loaded tool keeps no state but its call
// counter (atomic), so one tool may serve several engines at once; each
// call's notes worker is owned by that call and, for a background tool, by
// its task's end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/tool.h"

namespace kestro::tools {

// A tool's manifest. Keys are matched ignoring letter case; unknown keys
// and values of the wrong type make the manifest invalid.
struct Manifest {
  std::string Name;         // defaults to the directory's name
  std::string Description;  // required
  std::string Parameters;   // JSON Schema text; empty: an object without properties
  std::vector<std::string> Command;  // program and arguments; {dir} etc. expanded
  std::string Input;        // "stdin_json" (default), "args_json" or "env"
  std::string Output;       // "text" (default) or "json"
  std::string Cwd;          // "workspace" (default) or "tool_dir"
  std::map<std::string, std::string> Env;  // extra variables; values expanded
  int64_t TimeoutSeconds = 0;  // see ExternalTool::Timeout
  bool Background = false;
  std::string Permission;   // "allow" (default) or "ask"
  bool AttachOutputs = false;
  std::vector<std::string> Platforms;  // empty: every system
};

// Decodes a manifest file strictly: only the first JSON value is read; an
// unknown key, a value of the wrong type or a number that is not an
// integer where one is needed is an error listing every such problem.
[[nodiscard]] kestro::Result<Manifest> DecodeManifest(std::string_view text);

// What the wake lines of one call may do at most: later wake lines of the
// same call are delivered as plain notes, so a chatty tool cannot start an
// endless chain of automatic model runs.
inline constexpr int kMaxWakeNotesPerCall = 3;

class ExternalTool : public Tool, public TimeoutTool {
 public:
  // Use NewExternal, which checks the manifest first.
  ExternalTool(Manifest manifest, std::string dir);

  Result Run(const Context& ctx, const Env& env, std::string_view args) const override;
  llm::ToolSpec Spec() const override;
  // Background: no limit of Invoke's (the task has its own). Foreground:
  // negative timeout_seconds, no limit; 0, the configured default;
  // positive, that many seconds.
  std::chrono::nanoseconds Timeout() const override;

  const Manifest& manifest() const { return m_; }
  const std::string& dir() const { return dir_; }

 private:
  const Manifest m_;
  const std::string dir_;
  mutable std::atomic<uint64_t> seq_{0};  // calls so far
};

// Checks a decoded manifest (the name already defaulted) and makes its tool;
// nullptr without an error when the tool is not for this system.
[[nodiscard]] kestro::Result<std::shared_ptr<ExternalTool>> NewExternal(std::string dir, Manifest manifest);

struct ExternalTools {
  std::vector<std::shared_ptr<ExternalTool>> tools;  // by name, ascending
  std::vector<std::string> warnings;                 // one per manifest not loaded
};

// Every loadable tool of a tools directory. A missing or unreadable
// directory gives nothing; a sub-directory without its manifest is passed
// over silently.
ExternalTools LoadExternal(std::string_view tools_dir);

// Registers the tools of LoadExternal(tools_dir); returns its warnings.
std::vector<std::string> RegisterExternal(Registry& registry, std::string_view tools_dir);

// --- Parts of a call, exposed for their tests ---

// The placeholders {dir}, {workspace}, {home}, {scratch} and {output_dir}
// replaced in one pass; inserted text is not scanned again.
std::string expandPlaceholders(std::string_view text, const std::map<std::string, std::string, std::less<>>& values);

// The KESTRO_ARG_ variables of input "env", by ascending key: the key with
// every character but ASCII letters, digits and '_' made '_', upper-cased;
// strings as they are, other values as compact JSON. Arguments that are
// not an object give none.
std::vector<std::string> argEnv(std::string_view args);

}  // namespace kestro::tools
