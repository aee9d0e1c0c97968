#include "engine/subagent.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "engine/engine.h"
#include "platform/files.h"

namespace kestro::engine {
namespace {

// Child session folders hold conversations, like every session folder.
constexpr uint32_t kChildDirMode = 0700;

constexpr char kDescription[] =
    "Delegate a self-contained task to a sub-agent that works in its own fresh context and returns only its final "
    "report. Use it for work that would flood your context: reading many files, analysing several images, PDFs or "
    "recordings, broad searches. The sub-agent shares your workspace but NOT your conversation, so describe the "
    "task completely and say exactly what the report must contain. By default it can only read (view_file, "
    "list_dir, find_files, search_text); name more tools in `tools` if it must change things.";

constexpr char kSchema[] =
    "{\"type\":\"object\",\"additionalProperties\":false,\"required\":[\"task\"],\"properties\":{\"task\":{\"type\":"
    "\"string\",\"description\":\"Complete instructions for the sub-agent.\"},\"tools\":{\"type\":\"array\","
    "\"items\":{\"type\":\"string\"},\"description\":\"Tools the sub-agent may use (default: view_file, list_dir, "
    "find_files, search_text).\"},\"max_rounds\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":200,"
    "\"description\":\"Cap on its tool-call rounds (default 40).\"}}}";

constexpr char kRole[] =
    "# Sub-agent role\nYou are a sub-agent working for another agent. You have a fresh context: you cannot see the "
    "conversation that led to this task, so rely only on the task description and the workspace.\nDo the task, then "
    "reply with ONE final report that contains everything the requesting agent needs (findings, file paths, exact "
    "values, answers). It will see nothing but that report, so make it complete and compact. Do not ask questions; "
    "make reasonable assumptions and state them.";

const std::vector<std::string> kDefaultTools = {"view_file", "list_dir", "find_files", "search_text"};

struct Args {
  std::string task;
  std::vector<std::string> tools;
  int64_t max_rounds = 0;
};

// The registry has checked the arguments against the schema already, so
// anything that does not decode is simply left at its zero value.
Args decodeArgs(std::string_view raw) {
  Args out;
  auto root = json::Parse(raw);
  if (!root || !root->IsObject()) return out;
  if (const auto* task = root->Find("task"); task && task->IsString()) out.task = task->AsString();
  if (const auto* tools = root->Find("tools"); tools && tools->IsArray()) {
    for (const auto& item : tools->Items()) {
      if (item.IsString()) out.tools.push_back(item.AsString());
    }
  }
  if (const auto* rounds = root->Find("max_rounds"); rounds && rounds->IsNumber()) {
    if (auto n = rounds->AsInt64()) out.max_rounds = *n;
  }
  return out;
}

// The last status that says how the child's prompt ended (not a progress
// report such as working, warning or paused).
const session::Event* lastStatusEvent(const std::vector<session::Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Kind != session::kKindStatus) continue;
    if (it->State == kStateWorking || it->State == "warning" || it->State == kStatePaused) continue;
    return &*it;
  }
  return nullptr;
}

// The trimmed text of the newest assistant message that has any; a last
// answer of only tool calls gives way to an earlier one. (The transcript
// renderer's final answer, which the engine cannot include.)
std::string finalReport(const std::vector<session::Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Kind != session::kKindMessage || !it->Message || it->Message->Role != llm::kRoleAssistant) continue;
    const std::string text = it->Message->Text();
    if (std::string_view trimmed = TrimSpace(text); !trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Closes the child on every way out of a call.
struct CloseOnExit {
  std::shared_ptr<Engine> engine;
  ~CloseOnExit() {
    if (engine) (void)engine->Close();
  }
};

}  // namespace

void Engine::addChildCounters(const engine::Counters& child) {
  engine::Counters copy;
  {
    std::lock_guard lock(mu_);
    counters_.Prompt += child.Prompt;
    counters_.Completion += child.Completion;
    counters_.Thought += child.Thought;
    counters_.Cached += child.Cached;
    counters_.Requests += child.Requests;
    if (child.Estimated) counters_.Estimated = true;
    copy = counters_;
    if (context_estimated_) copy.Estimated = true;
  }
  publish(Live{.Kind = kLiveUsage, .Tokens = copy});
}

llm::ToolSpec SubagentTool::Spec() const {
  return llm::ToolSpec{.Name = kSubagentToolName, .Description = kDescription, .Schema = kSchema};
}

tools::Result SubagentTool::Run(const Context& ctx, const tools::Env& env, std::string_view raw) const {
  (void)env;  // the child gets an environment of its own
  Args args = decodeArgs(raw);
  if (TrimSpace(args.task).empty()) return tools::ErrorResult("task is empty: describe what the sub-agent should do.");

  // What the call needs of the parent is taken now: the parent is not held
  // while the child works.
  Options child;
  std::vector<std::shared_ptr<tools::Tool>> allowed;
  std::string subagents_dir;
  {
    auto parent = parent_.lock();
    if (!parent) return tools::ErrorResult("could not start the sub-agent: the agent is closed.");
    const std::vector<std::string>& wanted = args.tools.empty() ? kDefaultTools : args.tools;
    std::vector<std::string> unknown;
    for (const auto& name : wanted) {
      if (name == kSubagentToolName) return tools::ErrorResult("a sub-agent cannot start further sub-agents.");
      if (parent->registry_->Has(name)) {
        allowed.push_back(parent->registry_->Get(name));
      } else {
        unknown.push_back(name);
      }
    }
    if (!unknown.empty()) {
      std::vector<std::string> available = parent->registry_->Names();
      std::erase(available, std::string(kSubagentToolName));
      return tools::ErrorResult(fmt::format("unknown or disabled tool(s) for the sub-agent: {}. Available: {}",
                                            Join(unknown, ", "), Join(available, ", ")));
    }
    child.Home = parent->home_;
    child.Env = parent->env_;
    child.Cfg = parent->cfg_;
    child.Workspace = parent->Workspace();
    child.Model = parent->model_;
    child.Approve = parent->opts_.Approve;
    child.Sleep = parent->sleep_;
    subagents_dir = JoinPath({parent->store_->Dir(), kSubagentsDir});
  }
  child.Cfg.Agent.MaxToolCallTurn = args.max_rounds > 0 ? args.max_rounds : kSubagentDefaultRounds;

  if (auto ok = platform::MakeDirs(subagents_dir, kChildDirMode); !ok) {
    return tools::ErrorResult(fmt::format("cannot create child session directory: {}", ok.error()));
  }
  std::string id;
  for (;;) {
    id = fmt::format("sub-{}", ++n_);
    auto made = platform::MakeDir(JoinPath({subagents_dir, id}), kChildDirMode);
    if (made) break;
    // A folder left by an earlier process keeps its number.
    if (!Is(made.error(), platform::kErrExist)) {
      return tools::ErrorResult(fmt::format("cannot allocate child session: {}", made.error()));
    }
  }

  // Exactly the allowed tools, the parent's own objects, with no filter.
  auto registry = std::make_shared<tools::Registry>(config::ToolsConfig{});
  for (auto& tool : allowed) registry->Register(std::move(tool));
  child.SessionID = id;
  child.Role = kSubagentRole;
  child.SessionRoot = subagents_dir;
  child.SystemSuffix = kRole;
  child.Depth = 1;
  child.Registry = std::move(registry);
  auto made = Engine::New(std::move(child));
  if (!made) return tools::ErrorResult(fmt::format("could not start the sub-agent: {}", made.error()));
  CloseOnExit closer{*made};
  Engine& sub = **made;

  sub.Start();
  if (auto parent = parent_.lock()) {
    parent->publish(Live{.Kind = kLiveToolRun, .Name = kSubagentToolName, .Detail = "started " + id});
  }
  if (auto ok = sub.Submit(args.task); !ok) {
    return tools::ErrorResult(fmt::format("could not give the task to the sub-agent: {}", ok.error()));
  }
  // Registered after the task is queued: a parent already stopped stops the
  // child at once, and no later stop can slip in before the task.
  auto watcher = ctx.OnCancel([child = *made] { child->Stop(); });
  // A stopped parent no longer waits for the child's background tasks.
  if (auto ok = sub.WaitIdle(Context::Background(), ctx); !ok) {
    return tools::ErrorResult(fmt::format("sub-agent failed: {}", ok.error()));
  }
  watcher.Reset();

  const std::vector<session::Event> events = sub.Store()->Events();
  const engine::Counters spent = sub.Counters();
  if (auto parent = parent_.lock()) parent->addChildCounters(spent);

  const session::Event* status = lastStatusEvent(events);
  const std::string report = finalReport(events);
  const std::string stats = fmt::format("[{}: {} request(s), {} prompt / {} answer tokens]", id, spent.Requests,
                                        spent.Prompt, spent.Completion);
  if (ctx.Done()) return tools::ErrorResult(fmt::format("the sub-agent was interrupted. {}", stats));
  if (status && status->State == "error") {
    return tools::ErrorResult(fmt::format("the sub-agent stopped with an error: {}\nPartial report: {}\n{}",
                                          status->Detail, report.empty() ? "(none)" : report, stats));
  }
  if (!report.empty()) return tools::Result{.Output = fmt::format("{}\n\n{}", report, stats)};
  return tools::ErrorResult(fmt::format("the sub-agent finished without writing a report. {}", stats));
}

}  // namespace kestro::engine
