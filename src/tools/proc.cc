#include "tools/proc.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "base/text.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "tools/tool.h"

namespace kestro::tools {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Stream = platform::ChildProcess::Stream;

// Far beyond any sensible time limit, and small enough that now + limit
// cannot overflow the clock.
constexpr std::chrono::nanoseconds kMaxLimit = std::chrono::hours(24 * 365 * 100);

// How long leftover output may take to arrive once a killed task's child
// has ended. Whatever still holds the pipe open after that is a descendant
// that escaped the kill (it lost its parent link when the child died and
// was not handed to us, see platform::BecomeChildSubreaper); the task does
// not wait for it.
constexpr auto kGrace = 1s;

// The size of the reads from a task's output pipes.
constexpr size_t kReadBytes = 64 << 10;

// How long SendInput may wait for a task to take its input.
constexpr auto kInputTimeout = 5s;

// StartOptions::Stdin is the task's whole input; the child may take its
// time to read it. The writer is woken when the task ends.
constexpr auto kStdinTimeout = std::chrono::hours(24 * 365);

std::chrono::nanoseconds clampLimit(std::chrono::nanoseconds d) { return std::min(d, kMaxLimit); }

// Rounded to whole seconds, halves away from zero, never negative.
std::chrono::seconds roundSeconds(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(d + 500ms);
}

bool hasCredentialName(std::string_view entry) {
  std::string name = ToLowerASCII(entry.substr(0, entry.find('=')));
  if (!HasPrefix(name, "kestro_")) return false;
  for (std::string_view suffix : {"key", "token", "secret", "password"}) {
    if (HasSuffix(name, suffix)) return true;
  }
  return false;
}

// Blocks until the child has ended, without reaping it (the owner reaps
// only after its output is drained, see ChildProcess).
void waitExited(platform::ChildProcess& child) {
  std::chrono::microseconds step{20};
  while (!child.Exited()) {
    std::this_thread::sleep_for(step);
    step = std::min<std::chrono::microseconds>(step * 2, 50ms);
  }
}

std::mutex& procsMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// ---- Proc ----

Proc::Proc(Key, int id, std::string command, std::string cwd, std::shared_ptr<platform::ChildProcess> child)
    : ID(id),
      Command(std::move(command)),
      Cwd(std::move(cwd)),
      Started(std::chrono::system_clock::now()),
      child_(std::move(child)) {}

Proc::~Proc() = default;

// Nobody waits for output as such (readers poll with Output and Unread), so
// a write wakes no one: on a busy task that would cost two context switches
// per piece.
size_t Proc::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  total_ += static_cast<int64_t>(bytes.size());
  retain(bytes);
  return bytes.size();
}

// Each byte is copied once on the way in: the buffer grows until it holds
// kKeepBytes, then the oldest bytes are overwritten in place. Past a small
// size it jumps straight to the limit; its pages are only touched as output
// fills them, and no trail of freed half-size buffers is left behind.
void Proc::retain(std::string_view bytes) {
  constexpr size_t kSmall = 64 << 10;
  const auto keep = static_cast<size_t>(kKeepBytes);
  if (bytes.size() > keep) bytes.remove_prefix(bytes.size() - keep);
  if (buf_.size() < keep) {
    size_t n = std::min(keep - buf_.size(), bytes.size());
    if (buf_.size() + n > buf_.capacity()) {
      buf_.reserve(buf_.size() + n <= kSmall ? std::max(buf_.size() + n, 2 * buf_.capacity()) : keep);
    }
    buf_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  while (!bytes.empty()) {
    size_t n = std::min(keep - ring_head_, bytes.size());
    std::memcpy(buf_.data() + ring_head_, bytes.data(), n);
    ring_head_ = (ring_head_ + n) % keep;
    bytes.remove_prefix(n);
  }
}

OutputChunk Proc::outputLocked(int64_t from) const {
  const int64_t size = static_cast<int64_t>(buf_.size());
  const int64_t base = total_ - size;
  OutputChunk out;
  out.Next = total_;
  out.Truncated = from < base && base > 0;
  int64_t start = std::clamp(from, base, total_);
  auto skip = static_cast<size_t>(start - base);
  size_t len = buf_.size() - skip;
  if (len == 0) return out;
  // The tools add a status line to the copy; the room for it spares them
  // reallocating megabytes.
  out.Bytes.reserve(len + 256);
  // Before the buffer is full ring_head_ is 0 and this is a plain copy.
  size_t at = (ring_head_ + skip) % buf_.size();
  size_t first = std::min(len, buf_.size() - at);
  out.Bytes.append(buf_, at, first);
  out.Bytes.append(buf_, 0, len - first);
  return out;
}

OutputChunk Proc::Output(int64_t from) const {
  std::lock_guard lock(mu_);
  return outputLocked(from);
}

OutputChunk Proc::Unread() {
  std::lock_guard lock(mu_);
  OutputChunk out = outputLocked(read_cursor_);
  // A character split between two reads would become two replacement
  // characters: while more output may come, an incomplete one at the end
  // waits for the next read.
  if (!done_) {
    size_t whole = trimPartialRune(out.Bytes).size();
    out.Next -= static_cast<int64_t>(out.Bytes.size() - whole);
    out.Bytes.resize(whole);
  }
  read_cursor_ = std::max(read_cursor_, out.Next);
  return out;
}

ProcInfo Proc::infoLocked() const {
  ProcInfo info;
  info.ID = ID;
  info.Command = Command;
  info.Cwd = Cwd;
  info.Running = !done_;
  info.ExitCode = exit_code_;
  info.Killed = killed_;
  info.TimedOut = timed_out_;
  info.Started = Started;
  info.Ended = ended_;
  info.Bytes = total_;
  info.Note = note_;
  return info;
}

ProcInfo Proc::Info() const {
  std::lock_guard lock(mu_);
  return infoLocked();
}

bool Proc::Wait(const Context& ctx, std::chrono::nanoseconds limit) const {
  // Ending the registration waits for a running callback, which takes the
  // lock: it must end while the lock is free.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto over = [&] { return finished_ || ctx.Done(); };
  if (limit > std::chrono::nanoseconds::zero()) {
    changed_.wait_until(lock, Clock::now() + clampLimit(limit), over);
  } else {
    changed_.wait(lock, over);
  }
  bool finished = finished_;
  lock.unlock();
  return finished;
}

bool Proc::Detach() {
  std::lock_guard lock(mu_);
  if (done_) return false;
  detached_ = true;
  return true;
}

void Proc::Kill() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    killed_ = true;
    stop_ = true;
    child = child_;
  }
  changed_.notify_all();
  // The exit worker sees the end; an error here means the child itself was
  // beyond reach, and the worker keeps waiting for it.
  (void)child->KillTree(0ms);
}

std::shared_ptr<platform::ChildProcess> Proc::runningChild() const {
  std::lock_guard lock(mu_);
  if (done_) return nullptr;
  return child_;
}

Status Proc::SendInput(std::string_view text) {
  auto child = runningChild();
  if (!child) return Failf("the task has already finished");
  return child->WriteInput(text, kInputTimeout);
}

void Proc::CloseStdin() {
  if (auto child = runningChild()) child->CloseInput();
}

void Proc::readerDone() {
  {
    std::lock_guard lock(mu_);
    --readers_left_;
  }
  changed_.notify_all();
}

// A task ends when its output has been read to the end and its child has
// exited: a descendant that inherited the output pipe keeps it running. Once
// the tree has been killed (Kill or the time limit) and the child is gone,
// the output gets kGrace more, then reading is stopped.
void Proc::awaitEnd(platform::ChildProcess& child, std::chrono::nanoseconds timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::nanoseconds::zero()) deadline = Clock::now() + clampLimit(timeout);
  // The child's pipes close a moment before it becomes a zombie; the first
  // look after that is soon.
  std::chrono::microseconds poll{20};
  std::unique_lock lock(mu_);
  for (;;) {
    bool output_ended = readers_left_ == 0;
    if (output_ended) {
      lock.unlock();
      bool exited = child.Exited();
      lock.lock();
      if (exited) return;
    }
    if (stop_) break;
    if (deadline && Clock::now() >= *deadline) {
      timed_out_ = true;
      stop_ = true;
      lock.unlock();
      (void)child.KillTree(0ms);
      lock.lock();
      break;
    }
    // A child that closed its output but runs on is polled for its end.
    std::optional<Clock::time_point> until = deadline;
    if (output_ended) {
      until = std::min(until.value_or(Clock::time_point::max()), Clock::now() + poll);
      poll = std::min<std::chrono::microseconds>(poll * 2, 50ms);
    }
    if (until) {
      changed_.wait_until(lock, *until);
    } else {
      changed_.wait(lock);
    }
  }
  lock.unlock();
  waitExited(child);
  lock.lock();
  auto drained = [&] { return readers_left_ == 0; };
  if (changed_.wait_for(lock, kGrace, drained)) return;
  lock.unlock();
  child.StopReading();
  lock.lock();
  changed_.wait(lock, drained);
}

ProcInfo Proc::finish(const kestro::Result<int>& exit_code, const std::function<std::string(const ProcInfo&)>& note,
                      bool* detached) {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    ended_ = std::chrono::system_clock::now();
    if (exit_code) {
      exit_code_ = *exit_code;
    } else {
      // No status means no evidence of success.
      exit_code_ = -1;
      wait_err_ = exit_code.error();
    }
    *detached = detached_;
    child_.reset();
  }
  changed_.notify_all();
  if (note) {
    std::string text = note(Info());
    std::lock_guard lock(mu_);
    note_ = std::move(text);
  }
  ProcInfo info;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    info = infoLocked();
  }
  changed_.notify_all();
  return info;
}

// ---- Manager ----

Manager::Manager() {
  // A task that closes its input must make SendInput fail, not end kestro.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, platform::IgnoreSigpipe);
}

Manager::~Manager() {
  KillAll();
  std::map<int, std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers = std::move(workers_);
    ended_workers_.clear();
  }
  workers.clear();  // joins; every end report is queued now
  std::jthread notifier;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    notifier = std::move(notifier_);
  }
  reports_cv_.notify_all();
}

void Manager::SetOnExit(std::function<void(const ProcInfo&)> on_exit) {
  std::thread::id notifier_id;
  {
    std::lock_guard lock(mu_);
    notifier_id = notifier_.get_id();
  }
  std::unique_lock call(call_mu_, std::defer_lock);
  if (std::this_thread::get_id() != notifier_id) call.lock();
  std::lock_guard lock(mu_);
  on_exit_ = std::move(on_exit);
}

kestro::Result<std::shared_ptr<Proc>> Manager::Start(StartOptions options) {
  joinEndedWorkers();
  platform::SpawnOptions spawn;
  std::string shown;
  if (!options.Argv.empty()) {
    spawn.argv = options.Argv;
    shown = Join(options.Argv, " ");
  } else {
    spawn = platform::ShellCommand(options.Command);
    shown = options.Command;
  }
  spawn.dir = options.Cwd;
  spawn.env = scrubEnv(platform::Environ());
  spawn.env.insert(spawn.env.end(), options.Env.begin(), options.Env.end());
  spawn.separate_stdout = static_cast<bool>(options.Stdout);
  spawn.sandbox = options.Sandbox;

  int id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
  }
  auto started = spawner_.Start(std::move(spawn));
  if (!started) return Fail(Wrap(started.error(), "start command"));
  std::shared_ptr<platform::ChildProcess> child = std::move(*started);
  auto proc = std::make_shared<Proc>(Proc::Key{}, id, std::move(shown), options.Cwd, child);
  proc->readers_left_ = options.Stdout ? 2 : 1;  // not shared yet
  std::lock_guard lock(mu_);
  procs_[id] = proc;
  workers_.emplace(id, std::jthread([this, proc, child, options = std::move(options)]() mutable {
                     runTask(std::move(proc), std::move(child), std::move(options));
                   }));
  return proc;
}

// The exit worker of one task. It owns the task's readers and its input
// writer, and the manager outlives it (the destructor joins it).
void Manager::runTask(std::shared_ptr<Proc> proc, std::shared_ptr<platform::ChildProcess> child, StartOptions options) {
  {
    auto copy = [&](Stream stream, const std::function<void(std::string_view)>& sink) {
      // As much as a pipe holds at once: fewer, larger pieces. A read error
      // ends the stream like its end does.
      std::vector<char> buf(kReadBytes);
      for (;;) {
        auto n = child->Read(stream, buf);
        if (!n || *n == 0) break;
        sink(std::string_view(buf.data(), *n));
      }
      proc->readerDone();
    };
    std::jthread output([&] { copy(Stream::kOutput, [&](std::string_view b) { proc->Write(b); }); });
    std::jthread stdout_reader;
    if (options.Stdout) stdout_reader = std::jthread([&] { copy(Stream::kStdout, options.Stdout); });
    std::jthread input;
    if (options.Stdin) {
      input = std::jthread([&] {
        (void)child->WriteInput(*options.Stdin, kStdinTimeout);
        child->CloseInput();
      });
    }
    proc->awaitEnd(*child, options.Timeout);
    child->CloseInput();  // wakes an input writer the child never read from
  }
  kestro::Result<int> code = child->Wait();
  child.reset();
  bool detached = false;
  ProcInfo info = proc->finish(code, options.Note, &detached);
  if (detached) report(std::move(info));
  pruneFinished();
  std::lock_guard lock(mu_);
  ended_workers_.push_back(proc->ID);
}

void Manager::joinEndedWorkers() {
  std::vector<std::jthread> ended;
  std::lock_guard lock(mu_);
  for (int id : ended_workers_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    ended.push_back(std::move(it->second));
    workers_.erase(it);
  }
  ended_workers_.clear();
  // `ended` is declared before the lock: they are joined after it is free.
}

void Manager::pruneFinished() {
  std::vector<std::shared_ptr<Proc>> dropped;  // destroyed after the lock
  std::lock_guard lock(mu_);
  std::vector<int> finished;
  for (const auto& [id, proc] : procs_) {
    if (!proc->Info().Running) finished.push_back(id);
  }
  if (finished.size() <= kMaxFinished) return;
  size_t excess = finished.size() - kMaxFinished;
  for (size_t i = 0; i < excess; ++i) {  // ids ascend in the map
    auto it = procs_.find(finished[i]);
    dropped.push_back(std::move(it->second));
    procs_.erase(it);
  }
}

void Manager::report(ProcInfo info) {
  {
    std::lock_guard lock(mu_);
    if (!on_exit_) return;
    reports_.push_back(std::move(info));
    if (!notifier_.joinable()) notifier_ = std::jthread([this] { notifyLoop(); });
  }
  reports_cv_.notify_all();
}

void Manager::notifyLoop() {
  for (;;) {
    ProcInfo info;
    {
      std::unique_lock lock(mu_);
      reports_cv_.wait(lock, [&] { return !reports_.empty() || closing_; });
      if (reports_.empty()) return;
      info = std::move(reports_.front());
      reports_.pop_front();
    }
    std::lock_guard call(call_mu_);
    std::function<void(const ProcInfo&)> on_exit;
    {
      std::lock_guard lock(mu_);
      on_exit = on_exit_;
    }
    if (on_exit) on_exit(info);
  }
}

kestro::Result<std::shared_ptr<Proc>> Manager::Get(int64_t id) const {
  std::lock_guard lock(mu_);
  if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max()) {
    auto it = procs_.find(static_cast<int>(id));
    if (it != procs_.end()) return it->second;
  }
  return Failf("no terminal task with id {} (use terminal with action list to see tasks)", id);
}

std::vector<ProcInfo> Manager::List() const {
  std::vector<ProcInfo> out;
  std::lock_guard lock(mu_);
  out.reserve(procs_.size());
  for (const auto& [id, proc] : procs_) out.push_back(proc->Info());
  return out;
}

int Manager::Running() const {
  auto list = List();
  return static_cast<int>(std::count_if(list.begin(), list.end(), [](const ProcInfo& p) { return p.Running; }));
}

void Manager::KillAll() {
  std::vector<std::shared_ptr<Proc>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, proc] : procs_) all.push_back(proc);
  }
  for (const auto& proc : all) proc->Kill();
}

std::shared_ptr<Manager> NewManager() { return std::make_shared<Manager>(); }

std::shared_ptr<Manager> procs(const Env& env) {
  std::lock_guard lock(procsMutex());
  if (!env.Procs) env.Procs = NewManager();
  return env.Procs;
}

std::vector<std::string> scrubEnv(const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  out.reserve(environment.size());
  for (const std::string& entry : environment) {
    if (!hasCredentialName(entry)) out.push_back(entry);
  }
  return out;
}

std::string ExitNote(const ProcInfo& info) {
  std::string outcome;
  if (info.TimedOut) {
    outcome = "was stopped because it hit its timeout";
  } else if (info.Killed) {
    outcome = "was killed";
  } else {
    outcome = fmt::format("finished (exit code {})", info.ExitCode);
  }
  return fmt::format(
      "[info: background task #{} {} after {}: {}. Read its output with terminal(action=\"output\", id={}).]", info.ID,
      outcome, FormatDuration(roundSeconds(info.Ended - info.Started)), oneLine(info.Command, 120), info.ID);
}

}  // namespace kestro::tools

namespace kestro::tools {

namespace {

// Devices any program may write without changing anything.
constexpr std::array<std::string_view, 6> kHarmlessDevices = {"/dev/null", "/dev/zero", "/dev/full",
                                                               "/dev/tty",  "/dev/ptmx", "/dev/pts"};

std::string tempDir() {
  auto dir = platform::GetEnv("TMPDIR");
  return dir && !dir->empty() ? *dir : std::string("/tmp");
}

platform::SandboxPolicy policyFor(const config::PermissionsConfig& permissions, const config::Home& home,
                                  std::string_view workspace) {
  platform::SandboxPolicy policy;
  policy.writable.push_back(home.ScratchDir());
  if (permissions.Sandbox == "workspace-write") {
    if (!workspace.empty()) policy.writable.emplace_back(workspace);
    for (std::string dir : {tempDir(), std::string("/tmp"), std::string("/var/tmp"), std::string("/dev/shm")}) {
      if (std::find(policy.writable.begin(), policy.writable.end(), dir) == policy.writable.end()) {
        policy.writable.push_back(std::move(dir));
      }
    }
  }
  for (std::string_view device : kHarmlessDevices) policy.writable.emplace_back(device);
  // The home's .env, sessions and settings must never change under a
  // command, nor the manifests of the programs kestro starts; the whole
  // home is kept read-only but for the scratchpad.
  if (!home.Root.empty()) policy.sealed.push_back(home.Root);
  policy.deny_network = permissions.SandboxNetwork == "deny";
  return policy;
}

}  // namespace

CommandSandbox commandSandbox(const config::PermissionsConfig& permissions, const config::Home& home,
                              std::string_view workspace) {
  CommandSandbox out;
  out.Mode = permissions.Sandbox;
  out.Network = permissions.SandboxNetwork;
  if (out.Mode == "off") return out;
  if (out.Mode != "workspace-write" && out.Mode != "read-only") {
    out.Refusal = fmt::format(
        "commands are refused because permissions.sandbox has the unknown value {} (expected \"off\", "
        "\"workspace-write\" or \"read-only\"). Tell the user to correct it in config.json.",
        Quote(out.Mode));
    return out;
  }
  auto policy = std::make_shared<platform::SandboxPolicy>(policyFor(permissions, home, workspace));
  auto method = platform::PlanSandbox(*policy, platform::ProbeSandbox());
  if (!method) {
    std::string reason = method.error().Message();
    if (permissions.SandboxFallback == "unconfined") {
      out.Warning = fmt::format(
          "the {} sandbox cannot be enforced ({}); permissions.sandbox_fallback is \"unconfined\", so commands "
          "run without it",
          out.Mode, reason);
      return out;
    }
    // A folder that lies inside a writable one can only be the home.
    std::string home_line = reason.find(" lies inside ") != std::string::npos
                                ? fmt::format(" (the agent home {} must stay read-only)", home.Root)
                                : "";
    out.Refusal = fmt::format(
        "commands are refused: permissions.sandbox is {}, but {}{}. Tell the user: they can set permissions.sandbox "
        "to \"off\" (or pass --sandbox off), or set permissions.sandbox_fallback to \"unconfined\" in "
        "config.json to run commands without the sandbox.",
        Quote(out.Mode), reason, home_line);
    return out;
  }
  out.Method = *method;
  out.Policy = std::move(policy);
  if (method->landlock_tcp) {
    out.Warning =
        "the network is cut through Landlock's TCP rules, as this system allows no user namespaces: UDP stays open";
  }
  return out;
}

CommandSandbox commandSandbox(const Env& env) { return commandSandbox(env.Cfg.Permissions, env.Home, env.Workspace); }

std::string describeSandbox(const CommandSandbox& sandbox) {
  if (!sandbox.Policy) {
    if (sandbox.Mode == "off") return "off";
    return sandbox.Refusal.empty() ? "unconfined (the fallback)" : "refused";
  }
  std::string text = sandbox.Mode == "read-only"
                         ? "read-only (commands may write only the scratchpad)"
                         : "workspace-write (commands may write only the workspace, the scratchpad and the "
                           "temporary folder)";
  if (sandbox.Policy->deny_network) {
    text += sandbox.Method.landlock_tcp ? ", network denied (TCP only; UDP stays open)" : ", network denied";
  }
  return text;
}

std::string sandboxNote(const CommandSandbox& sandbox, std::string_view output) {
  if (!sandbox.Policy) return "";
  bool refused = output.find("Permission denied") != std::string_view::npos ||
                 output.find("Read-only file system") != std::string_view::npos ||
                 output.find("Operation not permitted") != std::string_view::npos;
  if (!refused && sandbox.Policy->deny_network) {
    refused = output.find("Network is unreachable") != std::string_view::npos;
  }
  if (!refused) return "";
  return fmt::format(
      "[the sandbox ({}) may have refused this: it does not let commands change files outside the places it "
      "allows{}; ask the user instead of retrying]",
      describeSandbox(sandbox), sandbox.Policy->deny_network ? " or use the network" : "");
}

}  // namespace kestro::tools
