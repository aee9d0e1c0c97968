// The process manager: shell commands and external tools run as numbered
// tasks that may outlive the tool call that started them. A task's output is
// kept in a bounded buffer that later calls read from; a task can be given
// input, waited for, killed together with everything it started, and moved
// to the background, in which case its end is reported through the
// manager's exit callback.
//
// Threads. Each task has an exit worker, owned by its Manager, which in turn
// owns the task's output readers and its input writer and joins them. Exit
// reports run on one notifier thread per manager, also owned. The Manager's
// destructor kills every task and joins all of these threads, so a Manager
// must not be destroyed from one of them (that is, not from OnExit). Every
// public method of Manager and Proc may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "tools/paths.h"
#include "tools/proc_fwd.h"

namespace kestro::tools {

using SystemTime = std::chrono::system_clock::time_point;

// A snapshot of a task.
struct ProcInfo {
  int ID = 0;
  std::string Command;  // as shown: the command line, or argv joined by spaces
  std::string Cwd;
  bool Running = false;
  // 0 while running; 128+N after a death by signal N; -1 when the exit
  // status could not be obtained.
  int ExitCode = 0;
  bool Killed = false;
  bool TimedOut = false;
  SystemTime Started{};
  SystemTime Ended{};  // zero while running
  int64_t Bytes = 0;   // all output received so far, dropped bytes included
  std::string Note;    // from StartOptions::Note; empty if none
};

// What to start.
struct StartOptions {
  std::string Command;            // a shell command line, used when Argv is empty
  std::vector<std::string> Argv;  // program and arguments, run without a shell
  std::string Cwd;                // working directory; empty keeps ours
  // "NAME=value" entries added after the inherited (scrubbed) environment;
  // a later entry replaces an earlier one of the same name.
  std::vector<std::string> Env;
  // Written to standard input by a worker, which then closes it. Without it
  // standard input stays open for SendInput.
  std::optional<std::string> Stdin;
  // Receives standard output instead of the task's buffer (standard error
  // still goes there). Called on the task's reader thread.
  std::function<void(std::string_view)> Stdout;
  // Computes the task's note once the process has ended.
  std::function<std::string(const ProcInfo&)> Note;
  // When positive, the task is killed as timed out after this long.
  std::chrono::nanoseconds Timeout{0};
  // The kernel sandbox the task and everything it starts run in; null:
  // unconfined. See commandSandbox.
  std::shared_ptr<const platform::SandboxPolicy> Sandbox;
};

// A piece of a task's output.
struct OutputChunk {
  std::string Bytes;
  int64_t Next = 0;        // the offset after Bytes in the whole output
  bool Truncated = false;  // output the reader had not seen was dropped
};

// One started task. Created only by Manager::Start; shared by the manager,
// its exit worker and the tool calls that look at it.
class Proc {
 public:
  // The output kept per task: the most recent 4 MiB.
  static constexpr int64_t kKeepBytes = 4 << 20;

  const int ID;
  const std::string Command;
  const std::string Cwd;
  const SystemTime Started;

  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // Appends output (the task's reader calls it); always takes all of it.
  // Older output beyond kKeepBytes is dropped from the front, at a constant
  // cost per byte.
  size_t Write(std::string_view bytes);

  // A copy of the retained output from offset `from` (or from the oldest
  // retained byte, if later) to the end.
  OutputChunk Output(int64_t from) const;
  // The output not yet read through Unread; advances the read position.
  // While the task runs, a character cut short at the end of the output is
  // left for the next call.
  OutputChunk Unread();

  ProcInfo Info() const;

  // Blocks until the task is done (and its note set), ctx is cancelled or
  // `limit` has passed (limit <= 0: no limit); whether it is done.
  bool Wait(const Context& ctx, std::chrono::nanoseconds limit) const;

  // Marks a running task as moved to the background, so its end is
  // reported through the manager's exit callback; false when already done.
  bool Detach();

  // Stops the task's process tree, unless the task is done; does not wait
  // (Wait tells when the task has ended). Once the tree is killed and the
  // child has ended, output still held open by a descendant that escaped
  // the kill is given up after a short grace period, so the task ends.
  void Kill();

  // Writes text to the task's standard input. The write never blocks for
  // long: a task that does not read (or has closed its input) makes it an
  // error. "the task has already finished" once the task is done.
  [[nodiscard]] Status SendInput(std::string_view text);

  // Closes the task's standard input.
  void CloseStdin();

 private:
  friend class Manager;
  struct Key {};

 public:
  // For Manager::Start only (the key cannot be made elsewhere).
  Proc(Key, int id, std::string command, std::string cwd, std::shared_ptr<platform::ChildProcess> child);

 private:
  OutputChunk outputLocked(int64_t from) const;  // REQUIRES: mu_ held
  ProcInfo infoLocked() const;                   // REQUIRES: mu_ held
  std::shared_ptr<platform::ChildProcess> runningChild() const;

  // Exit worker side. awaitEnd returns once the output readers have ended
  // and the child has exited, applying the time limit and the rule for
  // output held open after a kill; finish records the end.
  void awaitEnd(platform::ChildProcess& child, std::chrono::nanoseconds timeout);
  void readerDone();
  ProcInfo finish(const kestro::Result<int>& exit_code, const std::function<std::string(const ProcInfo&)>& note,
                  bool* detached);
  void retain(std::string_view bytes);  // REQUIRES: mu_ held

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // reader ends, kills, the end (not output)
  // The retained output: grows up to kKeepBytes, then becomes a ring whose
  // oldest byte is at ring_head_.
  std::string buf_;                // guarded by mu_
  size_t ring_head_ = 0;           // guarded by mu_
  int64_t total_ = 0;              // guarded by mu_: bytes ever written
  int64_t read_cursor_ = 0;        // guarded by mu_
  int readers_left_ = 0;           // guarded by mu_
  bool stop_ = false;              // guarded by mu_: the tree was killed
  bool done_ = false;              // guarded by mu_
  bool finished_ = false;          // guarded by mu_: done and the note set
  int exit_code_ = 0;              // guarded by mu_
  SystemTime ended_{};             // guarded by mu_
  bool killed_ = false;            // guarded by mu_
  bool timed_out_ = false;         // guarded by mu_
  bool detached_ = false;          // guarded by mu_
  std::optional<Error> wait_err_;  // guarded by mu_: no exit status
  std::string note_;               // guarded by mu_
  // Reset once the task is done, which releases its descriptors; users copy
  // it under the lock and call into it outside.
  std::shared_ptr<platform::ChildProcess> child_;  // guarded by mu_
};

// The tasks of one engine (or one `kestro tools run`).
class Manager {
 public:
  // Finished tasks kept for Get and List.
  static constexpr size_t kMaxFinished = 128;

  Manager();
  // Kills every task, waits for their workers and delivers the exit reports
  // still queued.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Called with the snapshot of each task that ends after it was detached,
  // on the manager's notifier thread, one report at a time. Once SetOnExit
  // returns (other than from inside the callback) the previous callback is
  // not running and will not be called again.
  void SetOnExit(std::function<void(const ProcInfo&)> on_exit);

  // Starts a task. The id is taken before the process starts, so a failed
  // start leaves a gap. Errors: "start command: <reason>".
  [[nodiscard]] kestro::Result<std::shared_ptr<Proc>> Start(StartOptions options);

  // The task with this id; an error naming the id when it is unknown or
  // was pruned.
  [[nodiscard]] kestro::Result<std::shared_ptr<Proc>> Get(int64_t id) const;

  // Every kept task by ascending id: the running ones and up to
  // kMaxFinished finished ones.
  std::vector<ProcInfo> List() const;
  int Running() const;

  // Kills every kept task that is still running.
  void KillAll();

 private:
  void runTask(std::shared_ptr<Proc> proc, std::shared_ptr<platform::ChildProcess> child, StartOptions options);
  void pruneFinished();
  void report(ProcInfo info);
  void notifyLoop();
  void joinEndedWorkers();

  // Starts every task, so that tasks die with kestro; destroyed last, after
  // the tasks were killed and their workers joined.
  platform::Spawner spawner_;

  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Proc>> procs_;  // guarded by mu_
  int next_ = 1;                                // guarded by mu_
  std::map<int, std::jthread> workers_;         // guarded by mu_: exit workers
  std::vector<int> ended_workers_;              // guarded by mu_: ready to join

  // Exit reports, delivered by notifier_.
  std::function<void(const ProcInfo&)> on_exit_;  // guarded by mu_
  std::deque<ProcInfo> reports_;                  // guarded by mu_
  bool closing_ = false;                          // guarded by mu_
  std::condition_variable reports_cv_;
  std::mutex call_mu_;     // held while on_exit_ runs
  std::jthread notifier_;  // guarded by mu_; started with the first report
};

std::shared_ptr<Manager> NewManager();

// The environment's process manager, created (without an exit callback) on
// first use when its builder put none there.
std::shared_ptr<Manager> procs(const Env& env);

// The environment without the agent's credentials: entries whose name, in
// upper case, begins with "KESTRO_" and ends with "KEY", "TOKEN", "SECRET"
// or "PASSWORD" are left out.
std::vector<std::string> scrubEnv(const std::vector<std::string>& environment);

// The standard note for a background task that has ended.
std::string ExitNote(const ProcInfo& info);

// --- The kernel sandbox of what the agent runs ---

// The sandbox as the settings ask for it (permissions.sandbox,
// sandbox_network, sandbox_fallback) and as this kernel can enforce it.
struct CommandSandbox {
  std::string Mode = "off";       // "off", "workspace-write" or "read-only"
  std::string Network = "allow";  // "allow" or "deny"
  // What each child gets; null runs it unconfined (the mode is off, or the
  // fallback lets commands run without the sandbox the kernel cannot give).
  std::shared_ptr<const platform::SandboxPolicy> Policy;
  platform::SandboxMethod Method;  // how Policy is enforced, when there is one
  // Why nothing may run; empty when it may. A full sentence for the model
  // that names the setting.
  std::string Refusal;
  // What the user should know about the enforcement (UDP stays open; the
  // fallback runs commands unconfined); empty when nothing.
  std::string Warning;
};

// The sandbox for children that may write `workspace` (in workspace-write
// mode) besides the scratchpad, the temporary folders and the harmless
// devices. The home stays read-only whatever lies around it.
CommandSandbox commandSandbox(const config::PermissionsConfig& permissions, const config::Home& home,
                              std::string_view workspace);
// The same for the environment's settings, home and workspace.
CommandSandbox commandSandbox(const Env& env);

// One line on the sandbox in force, for the user and the model: "off",
// "refused", "unconfined (the fallback)", or "workspace-write (commands may
// write only ...), network denied".
std::string describeSandbox(const CommandSandbox& sandbox);

// The line added to the result of a failed command when a sandbox is in
// force and the output shows a refused write; empty otherwise.
std::string sandboxNote(const CommandSandbox& sandbox, std::string_view output);

}  // namespace kestro::tools
