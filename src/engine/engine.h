// The agent engine of one session. An Engine owns the session store and its
// lock, the model, the tool registry with its environment and the process
// manager for background tasks. Prompts wait in a bounded queue and are run
// one at a time by the engine's worker; notes can be added at any time and
// reach the model with the next user message; a wake note (a background
// task ended) starts an automatic run when the engine is idle.
//
// Threads. One worker per engine runs prompts. Interfaces call every public
// method from their own threads. mu_ guards the state, the counters, the
// queue count and the cancel handles and is never held while calling the
// model, the tools or the store, nor while publishing. The workspace lock
// is held for reading by a running prompt; lock order: workspace lock, then
// the queue lock, then mu_.
//
// Lifetime. Engines are shared: the process manager's exit reports and the
// tool environment reach the engine through weak references, so they never
// touch an engine that is gone, and Close joins the worker and stops the
// background tasks before it closes the store. Call Close before dropping
// the last reference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/env.h"
#include "config/home.h"
#include "contextmgr/build.h"
#include "engine/call.h"
#include "engine/commands.h"
#include "engine/live.h"
#include "engine/model.h"
#include "llm/types.h"
#include "session/lock.h"
#include "session/store.h"
#include "tools/paths.h"
#include "tools/proc.h"
#include "tools/tool.h"

namespace kestro::engine {

// Prompts that may wait in the queue besides the running one.
inline constexpr size_t kQueueCapacity = 64;

// One queued item.
struct Prompt {
  std::string Text{};
  std::vector<std::string> Attachments{};  // file paths
  bool Auto = false;  // an automatic run after a wake note, with no user text
};

using ApproveFunc = std::function<tools::Approval(const Context& ctx, const tools::ApprovalRequest& request)>;
// Waits for a duration or until ctx ends (then returns its error).
using SleepFunc = std::function<Status(const Context& ctx, std::chrono::nanoseconds d)>;

struct Options {
  config::Home Home{};
  config::Env Env{};
  config::Config Cfg = config::Defaults();
  std::string Workspace{};    // made absolute
  std::string SessionID{};
  std::string Role{};         // recorded in the session lock; default "engine"
  std::string SessionRoot{};  // when set, the session lives in SessionRoot/SessionID
  std::string SystemSuffix{};
  int Depth = 0;              // 0 for a top-level engine
  std::shared_ptr<engine::Model> Model{};          // absent: a provider client
  std::shared_ptr<tools::Registry> Registry{};    // absent: DefaultRegistry
  ApproveFunc Approve{};
  SleepFunc Sleep{};          // absent: a sleep cut short by cancellation
};

inline constexpr char kDefaultRole[] = "engine";

// The tool set of the engine settings: the file, search, command, memory
// and skill tools, the external tools of the home and the tools of its MCP
// servers (whose standard error goes to mcp_log_dir, else the scratch
// folder); load failures come back as texts.
std::pair<std::shared_ptr<tools::Registry>, std::vector<std::string>> DefaultRegistry(
    std::string_view home_root, const config::Config& cfg, std::string_view mcp_log_dir = {});

class Engine : public std::enable_shared_from_this<Engine> {
  struct Key {};

 public:
  // Takes the session lock, opens or creates the session, builds the model,
  // the process manager, the registry and the tool environment, and
  // restores the counters and interrupted tool calls. On failure nothing is
  // left running and the lock is released.
  [[nodiscard]] static Result<std::shared_ptr<Engine>> New(Options options);

  Engine(Key, Options options);
  ~Engine();  // closes, dropping errors
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the worker; does nothing when started already or closed.
  void Start();
  // Queues a prompt. Fails with "engine is closed", "engine not started" or
  // "too many queued prompts"; nothing is queued then.
  [[nodiscard]] Status Submit(std::string text, std::vector<std::string> attachments = {}, bool auto_run = false);
  // Adds a note for the model ("[info: ...]"); a wake note also starts an
  // automatic run when the engine is idle. A blank note is ignored.
  [[nodiscard]] Status Note(std::string_view text, bool wake = false);
  // Drops every queued prompt, then interrupts the running one.
  void Stop();
  // Ends a network pause now; a second call while one is pending is dropped.
  void Resume();
  // Waits until the engine is at rest: idle, nothing queued, no wake note
  // pending and (up to agent.max_background_wait_minutes, and while
  // for_tasks lasts) no background task running. Returns at once when the
  // engine is closed.
  [[nodiscard]] Status WaitIdle(const Context& ctx, const Context& for_tasks = Context::Background());
  // Cancels the running prompt, stops the worker, kills the background
  // tasks, sets the state "closed", closes the store and releases the lock.
  // Closing again does nothing.
  [[nodiscard]] Status Close();
  // Kills every background task at once, for a process about to exit
  // without closing the engine. Safe alongside Close.
  void KillTasks();

  // Carries out a slash command; never fails (problems become the reply).
  // Input that is not a command comes back with Handled false.
  CommandResult HandleCommand(const Context& ctx, std::string_view input);
  // The user's compaction. Refused while a prompt runs. It takes no
  // context: it runs on the engine's own, so a caller that stops waiting
  // does not cancel it; closing the engine does.
  [[nodiscard]] Status Compact();
  // Moves the engine to another workspace (the model is told with a note;
  // the system prompt is untouched). Refused while a prompt runs.
  [[nodiscard]] Status SetWorkspace(std::string_view path);

  std::string helpText() const;
  std::string statusText() const;
  std::string tasksText() const;
  std::vector<std::string> customCommandNames() const;
  std::optional<CustomCommand> customCommand(std::string_view name, std::string_view args) const;

  // The system prompt of this engine.
  std::string buildSystemPrompt() const;

  std::pair<engine::State, std::string> State() const;
  engine::Counters Counters() const;
  std::string Workspace() const;
  const std::string& SessionID() const { return opts_.SessionID; }
  const std::string& Model() const { return env_.Model; }
  int64_t CompactAtTokens() const;
  int RunningTasks() const;
  std::string HomeScratch() const { return home_.ScratchDir(); }
  const config::Home& Home() const { return home_; }
  const config::Env& Env() const { return env_; }
  const std::string& Role() const { return opts_.Role; }
  session::Store* Store() const { return store_.get(); }
  session::Lock* Lock() const { return lock_.get(); }
  LiveSubscription SubscribeLive(size_t capacity) { return live_.Subscribe(capacity); }
  // Sends a notification to every subscriber, as the engine's own work does
  // (used by the interfaces' tests and benchmarks).
  void PublishLive(Live live) { live_.Publish(std::move(live)); }

 private:
  // The sub-agent tool reads the settings, tools and model a child engine
  // inherits, and adds the child's totals to this engine's.
  friend class SubagentTool;
  // Adds a finished child's tokens and requests to the counters (the
  // context size stays this engine's own) and publishes them.
  void addChildCounters(const engine::Counters& child);

  // Construction steps after the lock is taken.
  Status openStore(const std::string& dir);
  Status restore(const std::string& old_workspace);
  void buildToolEnv();

  void workerLoop(Context stop);
  // Takes the next thing to do, or nullopt when the worker is stopped. A
  // taken prompt is given its context and cancel handle under mu_, so that
  // Stop either drops it or cancels it.
  struct Job {
    Prompt prompt;
    Context ctx;
    CancelFunc cancel;
    bool queued = false;  // taken from the queue (counted in queued_), not started by a wake note
  };
  std::optional<Job> nextJob(const Context& stop);
  bool wakeNotePending() const;

  // One prompt on the worker (turn.cc); outcomes are recorded, never
  // returned.
  void runPrompt(const Job& job);
  // Records the user's message and runs the rounds; turn-end event at the end.
  Status runTurn(const Context& ctx, const Prompt& prompt);
  // The rounds of a turn: model calls, each followed by the run of the tools
  // it asked for, until an answer asks for none. Fails at the tool-call
  // limit, on a filtered answer and at the fourth cut-off answer.
  Status modelRounds(const Context& ctx, int64_t turn);
  // The results of one round's calls, one part per call, in order; calls
  // after a stop are answered without running. cut_off: the answer that
  // made the calls ended at the output limit.
  std::vector<llm::Part> runTools(const Context& ctx, const std::vector<llm::ToolCall>& calls, bool cut_off);
  // One model call whose usage is recorded (call.cc): retried, paused,
  // degraded or asked again as its failures require; the reply's tool calls
  // are sanitised.
  Result<provider::Response> callModel(const Context& ctx, int64_t turn);
  // The request for the next call, text-only when degraded (prepare.cc):
  // aged attachments are pruned, a body over the byte limit loses old
  // attachments or is compacted, and a conversation at the compaction point
  // is compacted; each of these records its event and starts over.
  Result<Prepared> prepare(const Context& ctx, bool degraded);
  // Refuses a prompt that, with its attachments, could not fit in a
  // request on its own: sent, it would only be compacted away.
  Status checkPromptSize(std::string_view text, const std::vector<std::string>& attachments) const;
  provider::Request request(std::string system, std::vector<llm::Message> messages, bool forbid) const;
  // The context size of the next request: the provider's count of the last
  // response plus an estimate of what came since, or an estimate of it all.
  int64_t predictedTokens(const contextmgr::Context& view) const;
  // Records a "prune" event for the blobs; none, nothing.
  Status prune(const std::vector<std::string>& blobs, std::string_view reason);
  // Asks the model for a summary of the conversation and records it with a
  // fresh system prompt. Leaves the state "compacting"; a failed compaction
  // records nothing.
  Status compact(const Context& ctx, std::string_view reason);
  // compact inside a turn, which then goes on "working".
  Status autoCompact(const Context& ctx, std::string_view reason);
  // Sends the summary request, shrunk in memory to fit the byte limit;
  // req and body_size tell what was sent.
  Result<provider::Response> summarize(const Context& ctx, const contextmgr::Context& first, provider::Request& req,
                                       int64_t& body_size);
  // Sends with retries and, when they run out, pauses. on_delta may be empty.
  Result<provider::Response> sendWithRetry(const Context& ctx, const provider::Built& built,
                                           const provider::DeltaCallback& on_delta);
  // The n-th pause after the retries ended with last; ends early on Resume.
  // Fails only when ctx ends.
  Status pause(const Context& ctx, const Error& last, int64_t n);
  // Recovery after the endpoint refused a request as too large, or the
  // provider found it beyond the context window; failing returns the error
  // the call ends with.
  Status shrinkAfterTooLarge(const Context& ctx, const Prepared& prepared, const Error& rejected);
  Status compactAfterContextLimit(const Context& ctx, const Error& rejected);
  void recordUsage(provider::Response& response, int64_t body_size, int64_t turn, const provider::Request& request);
  // The pending notes as "info" parts, and their sequence numbers.
  std::pair<std::vector<llm::Part>, std::vector<int64_t>> takeNotes() const;
  void autoTitle(std::string_view text);

  Status appendStatus(std::string_view state, std::string_view detail = {});
  Result<session::Event> append(session::Event event);

  void setState(std::string_view state, std::string_view detail);
  // Takes the state (only from idle or waiting_bg when only_at_rest) and
  // publishes it; false when nothing changed. Takes mu_, then publishes
  // after releasing it, in the order the states were taken.
  bool transition(std::string_view state, std::string_view detail, bool only_at_rest);
  void settle();
  void fireChanged();
  void publish(Live live) { live_.Publish(std::move(live)); }
  std::shared_ptr<const tools::Env> toolEnv() const;

  Options opts_;
  config::Config cfg_;
  config::Env env_;
  config::Home home_;
  std::string workspace_;  // guarded by mu_ (replacement)
  std::shared_ptr<session::Store> store_;
  contextmgr::ViewCache view_cache_;  // the model's view of store_, updated each round
  mutable contextmgr::TokenTally tally_;  // token estimates of that view, updated each round
  std::unique_ptr<session::Lock> lock_;
  std::shared_ptr<engine::Model> model_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<const tools::Env> tool_env_;  // guarded by mu_ (replacement)
  std::shared_ptr<tools::Manager> procs_;
  LiveBus live_;
  SleepFunc sleep_;

  mutable std::mutex mu_;
  mutable std::shared_mutex workspace_mu_;
  engine::State state_ = kStateIdle;        // guarded by mu_
  std::string detail_;                      // guarded by mu_
  engine::Counters counters_;               // guarded by mu_
  std::optional<llm::Usage> last_usage_;    // guarded by mu_
  bool context_estimated_ = false;          // guarded by mu_: compacted since the last real usage
  std::optional<CancelFunc> cancel_turn_;   // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  bool started_ = false;                    // guarded by mu_
  uint64_t changed_gen_ = 0;                // guarded by mu_; bumped by fireChanged
  std::condition_variable changed_cv_;      // waits on mu_
  int64_t queued_ = 0;                      // guarded by mu_: accepted, not yet finished
  std::optional<CancelFunc> worker_stop_;   // guarded by mu_
  uint64_t state_tickets_ = 0;              // guarded by mu_: state changes taken so far
  Context life_;                            // ends when the engine closes
  CancelFunc end_life_;

  // The queue and the worker's signals, guarded by signal_mu_.
  mutable std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  std::deque<Prompt> queue_;
  bool wake_ = false;
  bool resume_now_ = false;  // Resume posted; taken by the next pause

  // State notifications leave in the order their tickets were drawn.
  std::mutex publish_mu_;
  std::condition_variable publish_cv_;
  uint64_t states_published_ = 0;  // guarded by publish_mu_

  std::jthread worker_;  // started by Start, joined by Close
  std::vector<std::string> tool_failures_;  // external tools that did not load
};

}  // namespace kestro::engine
