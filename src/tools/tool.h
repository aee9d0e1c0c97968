// The tool interface, the registry that runs single tool calls for an
// engine, and the small text helpers the tools share.
//
// Everything a tool has to say, failures included, is text for the model:
// Run and Invoke never fail any other way. A refused or failed call is a
// Result whose IsError is true and whose Output says what went wrong and
// what to do instead.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "llm/types.h"
#include "tools/paths.h"

namespace kestro::tools {

// The outcome of one call; the engine copies it into an llm::ToolResult.
struct Result {
  std::string Output;              // text shown to the model
  bool IsError = false;            // the call failed or was refused
  std::vector<llm::Media> Media;   // each already stored in the blob store
};

// A failed or refused call with this text.
Result ErrorResult(std::string output);
// For tools whose settings ask the user first: nullopt when env's approver
// lets tool `name` run with args, else the result that refuses the call
// (also when no approver is there, as in every mode but tools run).
std::optional<Result> askToRun(const Context& ctx, const Env& env, std::string_view name, std::string_view args);

// A tool the model can call. One object may serve several engines at once,
// so Run must be safe to call concurrently. Run may be abandoned by Invoke
// (time limit, cancellation) and keep running on its worker: it should
// check ctx and return early once ctx is done.
class Tool {
 public:
  virtual ~Tool() = default;
  // args is the JSON text of the arguments, already checked against the
  // schema of Spec. An exception escaping Run is reported as a crash.
  virtual Result Run(const Context& ctx, const Env& env, std::string_view args) const = 0;
  virtual llm::ToolSpec Spec() const = 0;
};

// Optionally implemented by a tool next to Tool, to choose its time limit:
// positive replaces the configured default, negative means no limit, zero
// keeps the default.
class TimeoutTool {
 public:
  virtual ~TimeoutTool() = default;
  virtual std::chrono::nanoseconds Timeout() const = 0;
};

// The names of the built-in tools; no external tool may take one.
inline constexpr std::array<std::string_view, 11> kBuiltinNames = {
    "view_file", "write_file", "edit_file", "list_dir", "find_files", "search_text",
    "run_command", "terminal", "memory", "skill", "subagent"};
bool IsBuiltinName(std::string_view name);

class WorkerPool;

// The tool set of one engine. Built once, then only read: Register is for
// construction time, everything else may be called from several threads.
//
// Each call of Invoke runs its tool on a worker thread of its own, so that a
// time limit or a cancellation can abandon a tool that does not return. An
// abandoned worker owns shared references to everything it touches (the
// tool, the environment, the arguments, its result slot), so it never
// reaches freed memory, whoever goes away first. The registry keeps the
// abandoned threads: finished ones are joined as later calls come in, and
// the destructor cancels the rest and waits a moment for them. A tool that
// does not return even then is let go (its thread detached) and finishes
// on its own, so such a tool never holds up its registry's destruction.
class Registry {
 public:
  // The tools section of the configuration: the enabled and disabled lists
  // are kept (entries trimmed); the other settings are read from Env::Cfg
  // at call time.
  explicit Registry(const config::ToolsConfig& settings);
  ~Registry();
  Registry(Registry&&) noexcept;
  Registry& operator=(Registry&&) noexcept;

  // Stores the tool under the name its Spec returns, replacing any tool of
  // that name.
  void Register(std::shared_ptr<Tool> tool);

  // Whether the name is registered and not switched off by configuration.
  bool Has(std::string_view name) const;
  // The registered tool of that name, active or not; nullptr when unknown.
  std::shared_ptr<Tool> Get(std::string_view name) const;
  // Every registered name, active or not, in ascending byte order.
  std::vector<std::string> AllNames() const;
  // The registered, active names in ascending byte order.
  std::vector<std::string> Names() const;
  // Spec() of each tool of Names(), in that order.
  std::vector<llm::ToolSpec> Specs() const;

  // Runs one call: checks the name and the arguments, runs the tool under
  // its time limit, and trims oversized output. The time limit is the
  // tool's own (TimeoutTool) or env->Cfg.Tools.DefaultTimeoutSeconds; a
  // configured default of zero or less means no default limit. The
  // environment is shared with the worker; it must not be null.
  Result Invoke(const Context& ctx, std::shared_ptr<const Env> env, const llm::ToolCall& call);

 private:
  bool active(std::string_view name) const;
  // The refusal of a call that may not run, if any.
  std::optional<Result> refuse(const llm::ToolCall& call) const;
  // Runs an accepted call on a worker of its own under its time limit.
  Result run(const Context& ctx, std::shared_ptr<Tool> tool, std::shared_ptr<const Env> env,
             const llm::ToolCall& call);

  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_;
  std::set<std::string, std::less<>> disabled_;
  std::set<std::string, std::less<>> enabled_;  // empty: every tool
  std::unique_ptr<WorkerPool> workers_;
};

Registry NewRegistry(const config::ToolsConfig& settings);

// --- Text helpers shared by the tools ---

// One argument of a built-in tool's schema.
struct Property {
  std::string Type;  // "string", "integer" or "boolean"
  std::string Description;
  std::vector<std::string> Enum;  // allowed values; empty: any
};

// The JSON Schema of an argument object: compact JSON with sorted keys,
// "additionalProperties" false, and "required" only when not empty.
std::string schema(const std::map<std::string, Property>& properties, const std::vector<std::string>& required = {});

// text when it is at most limit bytes (or limit <= 0); otherwise its first
// two thirds and its end, cut at character boundaries, around a marker that
// says how many bytes were left out.
std::string truncateMiddle(std::string_view text, int64_t limit);

// The JSON text re-encoded compactly with sorted keys; unchanged when it
// does not parse.
std::string compactJSON(std::string_view raw);

// The bytes as text, each run of invalid UTF-8 replaced by one U+FFFD.
std::string decode(std::string_view bytes);

// The text on one line: runs of white space become one space, the ends are
// trimmed, and beyond limit bytes it is cut at a character boundary and
// "…" appended.
std::string oneLine(std::string_view text, int64_t limit);

// Whether a sample of a file looks binary: any NUL byte, or invalid UTF-8
// within its first 8192 bytes (a character cut at the very end is allowed).
bool looksBinary(std::string_view sample);

// bytes without an incomplete but so far valid UTF-8 sequence at its very
// end; unchanged in every other case.
std::string_view trimPartialRune(std::string_view bytes);

}  // namespace kestro::tools
