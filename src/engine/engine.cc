/*
 * Sets up one session and drives its lifecycle: New checks the options, takes the session lock,
 * opens the log and replays it into memory before handing out the engine. Submit and Note feed a
 * single worker thread, which nextJob supplies with either a queued prompt or an automatic run for
 * a pending wake note. State changes pass through transition, which numbers them so that
 * subscribers see them in order, and fireChanged wakes the callers blocked in WaitIdle. Start must
 * come before Submit. Close cancels the work, waits for the worker, and only then closes the store
 * and gives up the lock.
 */
#include "engine/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "contextmgr/build.h"
#include "contextmgr/repair.h"
#include "engine/subagent.h"
#include "engine/turn.h"
#include "platform/files.h"
#include "prompt/prompt.h"
#include "session/ids.h"
#include "tools/command.h"
#include "tools/external.h"
#include "tools/files.h"
#include "tools/mcp.h"
#include "tools/memory.h"
#include "tools/skills.h"

namespace kestro::engine {
namespace {

// Upper bound on one wait in WaitIdle, so the number of running tasks and the time limit are
// looked at again even when no change is signalled.
constexpr auto kIdlePoll = std::chrono::milliseconds(500);
constexpr uint32_t kSessionDirMode = 0700;
// Note tests for this prefix so that a text already in the bracketed form is not wrapped a second
// time.
constexpr char kInfoPrefix[] = "[info:";

Status sleepCtx(const Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d); }

// Joins with "; " between entries: {"a", "b"} gives "a; b", and an empty list gives an empty
// string.
std::string joinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

// With an empty home_root only the built-in tools are registered and the failure list stays empty.
// Otherwise problems from external tools and from MCP servers share one list, external ones first;
// New later tells them apart with IsMCPWarning.
std::pair<std::shared_ptr<tools::Registry>, std::vector<std::string>> DefaultRegistry(
    std::string_view home_root, const config::Config& cfg, std::string_view mcp_log_dir) {
  auto registry = std::make_shared<tools::Registry>(cfg.Tools);
  tools::RegisterFileTools(*registry);
  tools::RegisterCommandTools(*registry);
  registry->Register(std::make_shared<tools::MemoryTool>());
  registry->Register(std::make_shared<tools::SkillTool>());
  std::vector<std::string> failures;
  if (!home_root.empty()) {
    failures = tools::RegisterExternal(*registry, config::Home{std::string(home_root)}.ToolsDir());
    for (auto& warning : tools::RegisterMCP(*registry, home_root, mcp_log_dir, cfg.Permissions)) {
      failures.push_back(std::move(warning));
    }
  }
  return {registry, std::move(failures)};
}

// --- Construction ---

Engine::Engine(Key, Options options)
    : opts_(std::move(options)),
      cfg_(opts_.Cfg),
      env_(opts_.Env),
      home_(opts_.Home),
      workspace_(opts_.Workspace),
      sleep_(opts_.Sleep ? opts_.Sleep : SleepFunc(sleepCtx)) {
  // The engine's own lifetime context hangs on no caller's context; Close ends it through
  // end_life_.
  std::tie(life_, end_life_) = Context::WithCancel(Context::Background());
}

Engine::~Engine() { (void)Close(); }

// The cheap checks come first, so a bad ID, workspace or configuration fails before any folder is
// made or lock taken. Once the lock is held, every error must leave through the fail lambda.
Result<std::shared_ptr<Engine>> Engine::New(Options options) {
  if (auto ok = session::ValidateID(options.SessionID); !ok) return Fail(ok.error());
  auto abs = platform::Absolute(options.Workspace);
  if (!abs) return Fail(abs.error());
  auto info = platform::Stat(*abs);
  if (!info || !info->IsDir()) return Failf("workspace {} is not a directory", *abs);
  options.Workspace = *abs;
  if (auto problems = options.Cfg.Validate(); !problems.empty()) {
    return Failf("invalid config.json: {}", joinProblems(problems));
  }
  if (options.Role.empty()) options.Role = kDefaultRole;
  std::string dir = options.SessionRoot.empty() ? options.Home.SessionDir(options.SessionID)
                                                : JoinPath({options.SessionRoot, options.SessionID});
  // Conversations often hold secrets: session folders, and the folder of a
  // sub-agent's sessions, are the owner's alone.
  if (auto ok = platform::MakeDirs(PathDir(dir), kSessionDirMode); !ok) return Fail(ok.error());
  if (auto ok = platform::MakeDirs(dir, kSessionDirMode); !ok) return Fail(ok.error());
  // Taken before the store is opened, because openStore may create the session or open it for
  // writing.
  auto lock = session::Lock::Acquire(dir, options.Role);
  if (!lock) return Fail(lock.error());

  // The remaining steps run here and not in the constructor because they need weak references to
  // the engine, which exist only once a shared_ptr owns it. options is moved from and must not be
  // read below.
  auto engine = std::make_shared<Engine>(Key{}, std::move(options));
  engine->lock_ = std::move(*lock);
  // From here a failure closes what was opened and releases the lock.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Engine>> {
    {
      std::lock_guard lock(engine->mu_);
      // Makes the destructor's Close return at once, since this lambda does the cleanup itself,
      // and makes Note refuse late reports.
      engine->closed_ = true;
    }
    if (engine->procs_) engine->procs_->SetOnExit({});
    if (engine->store_) (void)engine->store_->Close();
    engine->lock_->Release();
    return Fail(std::move(err));
  };

  if (auto ok = engine->openStore(dir); !ok) return fail(ok.error());
  // Read before restore, which overwrites the recorded workspace. For a session just created it
  // equals the current one, so no change is noted.
  std::string old_workspace = engine->store_->Meta().Workspace;

  if (engine->opts_.Model) {
    engine->model_ = engine->opts_.Model;
  } else {
    auto client = provider::Client::New(engine->env_.ProviderSettings(engine->cfg_));
    if (!client) return fail(client.error());
    engine->model_ = NewClientModel(std::shared_ptr<provider::Client>(std::move(*client)));
  }

  engine->procs_ = tools::NewManager();
  // The engine owns the process manager, which holds this callback; a strong reference here would
  // form a cycle and keep both alive forever.
  std::weak_ptr<Engine> weak = engine;
  engine->procs_->SetOnExit([weak](const tools::ProcInfo& info) {
    auto self = weak.lock();
    if (!self) return;
    std::string note = info.Note.empty() ? tools::ExitNote(info) : info.Note;
    (void)self->Note(note, true);
  });

  if (engine->opts_.Registry) {
    engine->registry_ = engine->opts_.Registry;
  } else {
    auto [registry, failures] = DefaultRegistry(engine->home_.Root, engine->cfg_, JoinPath({dir, "mcp"}));
    engine->registry_ = std::move(registry);
    engine->tool_failures_ = std::move(failures);
  }
  // A supplied registry gets this tool too. Engines with a non-zero Depth do not add it, which
  // keeps sub-agents from nesting through this path.
  if (engine->opts_.Depth == 0) engine->registry_->Register(std::make_shared<SubagentTool>(engine));
  // Needs the store and the process manager, so it comes after both are set.
  engine->buildToolEnv();

  if (auto ok = engine->restore(old_workspace); !ok) return fail(ok.error());
  // Recorded after restore, so that in a new session the system prompt precedes these warnings in
  // the log.
  for (const auto& failure : engine->tool_failures_) {
    (void)engine->appendStatus("warning", tools::IsMCPWarning(failure) ? failure : "external tool not loaded: " + failure);
  }
  return engine;
}

// Tries to open first and creates a session only when the log is known to be absent. If the
// existence check itself fails, the open error is returned and nothing is created.
Status Engine::openStore(const std::string& dir) {
  // What a lost meta.json is rebuilt from where the log does not tell.
  const session::Meta known{.Workspace = workspace_, .Provider = env_.Provider, .Model = env_.Model};
  auto opened = session::Store::Open(dir, session::OpenMode::kReadWrite, known);
  if (opened) {
    store_ = std::move(*opened);
    return Ok();
  }
  auto has_log = platform::Exists(JoinPath({dir, "events.jsonl"}));
  if (!has_log || *has_log) return Fail(opened.error());  // a damaged log is never replaced
  session::Meta meta;
  meta.ID = opts_.SessionID;
  meta.Workspace = workspace_;
  meta.Provider = env_.Provider;
  meta.Model = env_.Model;
  auto created = session::Store::Create(dir, meta);
  if (!created) return Fail(created.error());
  store_ = std::move(*created);
  return Ok();
}

void Engine::buildToolEnv() {
  auto env = std::make_shared<tools::Env>();
  env->Workspace = workspace_;
  env->Home = home_;
  env->SessionID = opts_.SessionID;
  env->SessionDir = store_->Dir();
  env->Caps = env_.Caps;
  env->Cfg = cfg_;
  // The closure holds its own reference to the store, so storing a blob does not depend on the
  // engine still being alive.
  std::shared_ptr<session::Store> store = store_;
  env->PutBlob = [store](std::string_view data) { return store->PutBlob(data); };
  if (opts_.Approve) env->Approve = opts_.Approve;
  std::weak_ptr<Engine> weak = weak_from_this();
  env->Notify = [weak](const std::string& text) {
    if (auto self = weak.lock()) (void)self->Note(text, false);
  };
  env->NotifyWake = [weak](const std::string& text) {
    if (auto self = weak.lock()) (void)self->Note(text, true);
  };
  env->Procs = procs_;
  // The environment is filled in completely before it is published under mu_, so toolEnv never
  // returns a half-built one.
  std::lock_guard lock(mu_);
  tool_env_ = std::move(env);
}

// Rebuilds the in-memory counters from the log, then appends what the log lacks: a system prompt,
// a note on a moved workspace, and results for tool calls that never got one.
Status Engine::restore(const std::string& old_workspace) {
  bool has_system = false;
  const auto events = store_->SharedKinds(
      {session::kKindSystem, session::kKindUsage, session::kKindPrune, session::kKindCompaction});
  // Order matters here. For usage, usage, compaction the counters hold both usages, last_usage_ is
  // empty and context_estimated_ is true; a later usage that is not itself an estimate fills
  // last_usage_ and clears the flag again.
  for (const session::EventPtr& e : events) {
    const session::Event& event = *e;
    if (event.Kind == session::kKindSystem) has_system = true;
    if (event.Kind == session::kKindUsage && event.Usage) {
      std::lock_guard lock(mu_);
      counters_.Add(*event.Usage);
      last_usage_ = *event.Usage;
      if (!event.Usage->Estimated) context_estimated_ = false;
    }
    // A usage record no longer describes the conversation once it was
    // pruned or compacted after it.
    if (event.Kind == session::kKindPrune || event.Kind == session::kKindCompaction) {
      std::lock_guard lock(mu_);
      last_usage_.reset();
      if (event.Kind == session::kKindCompaction) context_estimated_ = true;
    }
  }
  // A resumed session keeps its recorded prompt, even if the settings would now produce a
  // different one.
  if (!has_system) {
    session::Event e;
    e.Kind = session::kKindSystem;
    e.Text = buildSystemPrompt();
    if (auto ok = append(std::move(e)); !ok) return Fail(ok.error());
  }
  // The note is appended before the metadata is updated. If the run ends between the two, the next
  // start sees the old path again and repeats the note instead of losing the change.
  if (!old_workspace.empty() && old_workspace != workspace_) {
    session::Event e;
    e.Kind = session::kKindNote;
    e.Text = fmt::format(
        "[info: the workspace changed from {} to {}. Relative paths now resolve in the new workspace.]",
        old_workspace, workspace_);
    if (auto ok = append(std::move(e)); !ok) return Fail(ok.error());
    std::string ws = workspace_;
    if (auto ok = store_->UpdateMeta([&](session::Meta& m) { m.Workspace = ws; }); !ok) return ok;
  }
  // A call left without a result by an interrupted run is answered now, before any new message
  // follows it. The last usage count predates these results, so it is dropped.
  auto view = contextmgr::BuildRaw(store_->ContextEvents());
  auto dangling = contextmgr::DanglingCalls(view.Messages);
  if (!dangling.empty()) {
    if (auto ok = append(messageEvent(contextmgr::InterruptedResults(dangling), view.Turn)); !ok) {
      return Fail(ok.error());
    }
    std::lock_guard lock(mu_);
    last_usage_.reset();
  }
  return Ok();
}

std::string Engine::buildSystemPrompt() const {
  prompt::BuildOptions o;
  o.HomeRoot = home_.Root;
  // Workspace() locks mu_, so this method must not be called with mu_ held.
  o.Workspace = Workspace();
  o.Caps = env_.Caps;
  o.Model = env_.Model;
  o.Permissions = cfg_.Permissions;
  std::string text = prompt::Build(o);
  std::string_view suffix = TrimSpace(opts_.SystemSuffix);
  if (suffix.empty()) return text;
  return text + "\n\n" + std::string(suffix) + "\n";
}

// --- Queue and worker ---

void Engine::Start() {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  // The worker has its own stop context; nextJob derives each prompt's context from it, so
  // stopping the worker also cancels the running prompt.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  worker_stop_ = cancel;
  worker_ = std::jthread([this, ctx = ctx] { workerLoop(ctx); });
}

Status Engine::Submit(std::string text, std::vector<std::string> attachments, bool auto_run) {
  if (auto fits = checkPromptSize(text, attachments); !fits) return fits;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Failf("engine is closed");
    if (!started_) return Failf("engine not started");
    // Counted before the prompt becomes visible to the worker. The other way round, WaitIdle could
    // see a count of zero while a prompt is waiting, or the worker could finish it before it was
    // counted.
    queued_++;
  }
  bool full = false;
  {
    // mu_ has been released by now, because the lock order puts signal_mu_ before mu_.
    std::lock_guard lock(signal_mu_);
    // The running prompt has already left the queue, so 64 more can wait behind it and the next
    // one is refused.
    if (queue_.size() >= kQueueCapacity) {
      full = true;
    } else {
      queue_.push_back(Prompt{std::move(text), std::move(attachments), auto_run});
      signal_cv_.notify_all();
    }
  }
  if (full) {
    std::lock_guard lock(mu_);
    queued_--;
    return Failf("too many queued prompts");
  }
  fireChanged();
  return Ok();
}

Status Engine::Note(std::string_view text, bool wake) {
  std::string note(TrimSpace(text));
  if (note.empty()) return Ok();
  {
    // Late reports (an abandoned tool call, a task's end) never reach a
    // closed session.
    std::lock_guard lock(mu_);
    if (closed_) return Failf("engine is closed");
  }
  // "build done" becomes "[info: build done]".
  if (!HasPrefix(note, kInfoPrefix)) note = "[info: " + note + "]";
  session::Event e;
  e.Kind = session::kKindNote;
  e.Text = std::move(note);
  // The mark is stored with the event, so wakeNotePending can find it in the store; wake_ is only
  // a hint to go and look.
  if (wake) e.State = "wake";
  if (auto ok = append(std::move(e)); !ok) return Fail(ok.error());
  // Signalled after the append. Otherwise the worker could clear wake_, find no note in the store
  // and go back to sleep.
  if (wake) {
    std::lock_guard lock(signal_mu_);
    wake_ = true;
    signal_cv_.notify_all();
  }
  fireChanged();
  return Ok();
}

void Engine::Stop() {
  std::optional<CancelFunc> cancel;
  {
    // The queue is emptied first, under both locks: the worker takes a
    // prompt and installs its cancel handle under the same two, so every
    // prompt is either dropped here or cancelled below, never started after
    // the stop.
    std::lock_guard signal(signal_mu_);
    std::lock_guard lock(mu_);
    // Only waiting prompts are subtracted; the worker counts down the running one itself. With one
    // running and three waiting, queued_ goes from 4 to 1, then to 0 when the run ends.
    queued_ -= static_cast<int64_t>(queue_.size());
    queue_.clear();
    cancel = cancel_turn_;
  }
  // Called with both locks released, so that callbacks attached to the context are free to take
  // them.
  if (cancel) (*cancel)();
  fireChanged();
}

void Engine::Resume() {
  std::lock_guard lock(signal_mu_);
  if (resume_now_) return;
  resume_now_ = true;
  signal_cv_.notify_all();
}

void Engine::workerLoop(Context stop) {
  // Cancelling the context does not by itself notify signal_cv_. Taking the mutex first closes the
  // gap between nextJob's check of its condition and its sleep, where the signal would be lost.
  auto wake_up = stop.OnCancel([this] {
    std::lock_guard lock(signal_mu_);
    signal_cv_.notify_all();
  });
  while (auto job = nextJob(stop)) {
    runPrompt(*job);
    // Runs started by a wake note were never added to queued_. The count drops only after the run,
    // so WaitIdle does not mistake a prompt in progress for rest.
    if (job->queued) {
      std::lock_guard lock(mu_);
      queued_--;
    }
    settle();
    fireChanged();
  }
}

std::optional<Engine::Job> Engine::nextJob(const Context& stop) {
  for (;;) {
    std::unique_lock signal(signal_mu_);
    signal_cv_.wait(signal, [&] { return stop.Done() || !queue_.empty() || wake_; });
    if (stop.Done()) return std::nullopt;
    Prompt prompt;
    // Queued prompts go before wake notes. wake_ stays set meanwhile and is examined once the
    // queue is empty; if a prompt has delivered the note by then, no automatic run follows.
    const bool queued = !queue_.empty();
    if (queued) {
      prompt = std::move(queue_.front());
      queue_.pop_front();
    } else {
      // Cleared before the store is read, so a wake note arriving during the read sets it again
      // and is not missed.
      wake_ = false;
      // Released for the store read, so Submit and Note are not held up by it.
      signal.unlock();
      bool pending = wakeNotePending();
      if (!pending) {
        settle();
        fireChanged();
        continue;
      }
      prompt.Auto = true;
      // Held again so that the cancel handle is installed under both locks, as Stop relies on.
      signal.lock();
    }
    std::lock_guard lock(mu_);
    auto [ctx, cancel] = Context::WithCancel(stop);
    cancel_turn_ = cancel;
    return Job{std::move(prompt), ctx, cancel, queued};
  }
}

bool Engine::wakeNotePending() const {
  auto notes = store_->PendingNotes();
  return std::any_of(notes.begin(), notes.end(), [](const session::Event& e) { return e.State == "wake"; });
}

Status Engine::appendStatus(std::string_view state, std::string_view detail) {
  if (auto ok = append(statusEvent(state, detail)); !ok) return Fail(ok.error());
  return Ok();
}

Result<session::Event> Engine::append(session::Event event) { return store_->Append(std::move(event)); }

// --- Waiting and closing ---

Status Engine::WaitIdle(const Context& ctx, const Context& for_tasks) {
  auto wake = [this] {
    std::lock_guard lock(mu_);
    changed_cv_.notify_all();
  };
  auto wake_up = ctx.OnCancel(wake);
  auto stop_waiting_for_tasks = for_tasks.OnCancel(wake);
  std::optional<std::chrono::steady_clock::time_point> at_rest_since;
  for (;;) {
    // Brings the resting state up to date on each pass, since a background task may have ended
    // since the last one.
    settle();
    bool at_rest = false;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ok();
      // The state alone is not enough: a prompt just queued, or taken but not yet begun, still
      // finds the engine idle, and queued_ covers that gap.
      at_rest = (state_ == kStateIdle || state_ == kStateWaitingBg) && queued_ == 0;
      // Read under the same lock as the state. A change after this point makes the generation
      // differ, so the wait below returns at once.
      gen = changed_gen_;
    }
    if (at_rest && !wakeNotePending()) {
      int running = RunningTasks();
      int64_t minutes = cfg_.Agent.MaxBackgroundWaitMinutes;
      // A limit of zero or less means background tasks are not waited for at all. The end of
      // for_tasks gives success here, while the end of ctx is an error.
      if (running == 0 || minutes <= 0 || for_tasks.Done()) return Ok();
      // Measured from the start, so a huge setting cannot overflow a deadline.
      const std::chrono::nanoseconds limit = SaturatingMinutes(minutes);
      auto now = std::chrono::steady_clock::now();
      if (!at_rest_since) at_rest_since = now;
      if (now - *at_rest_since >= limit) {
        return Failf("gave up waiting for {} background task(s) after {}", running, FormatDuration(limit));
      }
    }
    std::unique_lock lock(mu_);
    changed_cv_.wait_for(lock, kIdlePoll,
                         [&] { return changed_gen_ != gen || ctx.Done() || for_tasks.Done() || closed_; });
    if (ctx.Done()) return Fail(*ctx.Err());
  }
}

Status Engine::Close() {
  std::optional<CancelFunc> cancel_turn;
  std::optional<CancelFunc> worker_stop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    // Set in the same locked step as the check, so only one caller carries out the shutdown, and
    // Start, Submit and Note refuse from here on.
    closed_ = true;
    cancel_turn = cancel_turn_;
    worker_stop = worker_stop_;
  }
  end_life_();
  if (cancel_turn) (*cancel_turn)();
  if (worker_stop) (*worker_stop)();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();  // closed from inside a prompt: the loop ends on its own
    } else {
      worker_.join();
      // A user's compaction holds the workspace lock; wait for it to end
      // before the store goes away.
      std::unique_lock quiet(workspace_mu_);
    }
  }
  {
    std::lock_guard lock(signal_mu_);
    queue_.clear();
  }
  if (procs_) {
    // Detached before the kill, so tasks ended by the shutdown are not reported as notes.
    procs_->SetOnExit({});
    procs_->KillAll();
  }
  setState(kStateClosed, "");
  fireChanged();
  // The store is closed before the lock is released, so the next holder does not open a log this
  // engine still has open.
  Status result = store_ ? store_->Close() : Ok();
  if (lock_) lock_->Release();
  return result;
}

void Engine::KillTasks() {
  if (procs_) procs_->KillAll();
}

// --- State ---

void Engine::setState(std::string_view state, std::string_view detail) {
  if (transition(state, detail, false)) fireChanged();
}

// The state and its ticket are taken together under mu_, and publishing happens afterwards in
// ticket order. Each early return must come before the ticket is drawn: a ticket that is never
// published would block all later ones.
bool Engine::transition(std::string_view state, std::string_view detail, bool only_at_rest) {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (only_at_rest && state_ != kStateIdle && state_ != kStateWaitingBg) return false;
    if (state_ == kStateClosed) return false;  // closing is final
    if (state_ == state && detail_ == detail) return false;
    state_ = std::string(state);
    detail_ = std::string(detail);
    ticket = state_tickets_++;
  }
  // Subscribers must see the states in the order they were taken, but the
  // engine mutex is not held while publishing: each change waits for the
  // ones drawn before it. The bus never blocks, so the wait is short.
  std::unique_lock order(publish_mu_);
  // The change holding ticket 5 waits until five earlier ones, 0 to 4, have been published.
  publish_cv_.wait(order, [&] { return states_published_ == ticket; });
  publish(Live{.Kind = kLiveState, .State = std::string(state), .Detail = std::string(detail)});
  states_published_++;
  publish_cv_.notify_all();
  return true;
}

void Engine::settle() {
  // The check and the change are one step: WaitIdle settles from its own
  // thread and must never turn a prompt that just started back to idle.
  int running = RunningTasks();
  // The count is part of the detail, so going from 3 tasks to 2 is a change and is published,
  // while an unchanged count is dropped by transition.
  bool changed = running == 0 ? transition(kStateIdle, "", true)
                              : transition(kStateWaitingBg, fmt::format("{} background task(s) running", running), true);
  if (changed) fireChanged();
}

void Engine::fireChanged() {
  // Takes mu_, which is not recursive, so callers must have released it.
  std::lock_guard lock(mu_);
  changed_gen_++;
  changed_cv_.notify_all();
}

std::pair<State, std::string> Engine::State() const {
  std::lock_guard lock(mu_);
  return {state_, detail_};
}

Counters Engine::Counters() const {
  std::lock_guard lock(mu_);
  // The type needs its namespace here because inside the class the plain name means this method.
  engine::Counters copy = counters_;
  if (context_estimated_) copy.Estimated = true;
  return copy;
}

std::string Engine::Workspace() const {
  std::lock_guard lock(mu_);
  return workspace_;
}

// An explicit threshold wins; otherwise it is 80 percent of the context limit, so 200000 gives
// 160000. Multiplying first keeps the integer division from losing digits early. Zero means
// neither value is set.
int64_t Engine::CompactAtTokens() const {
  if (env_.CompactAt >= 1) return env_.CompactAt;
  if (env_.ContextLimit >= 1) return env_.ContextLimit * 8 / 10;
  return 0;
}

// procs_ is still null when construction fails early, and that counts as no tasks.
int Engine::RunningTasks() const { return procs_ ? procs_->Running() : 0; }

// The caller's shared pointer keeps its environment alive even if the engine swaps in another one
// meanwhile.
std::shared_ptr<const tools::Env> Engine::toolEnv() const {
  std::lock_guard lock(mu_);
  return tool_env_;
}

}  // namespace kestro::engine
