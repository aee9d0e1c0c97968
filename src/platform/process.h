// Child processes: starting a program or a shell line, reading its output,
// writing its input, waiting for it and stopping it together with everything
// it started. The tools' process manager builds its tasks on ChildProcess.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sandbox.h"
#include "platform/syserror.h"  // kErrNotExist

namespace kestro::platform {

// Reading was stopped (StopReading) or input was closed (CloseInput).
inline constexpr ErrorKind kErrClosed{"closed"};
// A write to a child's input did not finish within its time limit.
inline constexpr ErrorKind kErrTimedOut{"timed out"};

// What to start.
struct SpawnOptions {
  // The program and its arguments. A program name without "/" is looked up
  // on this process's PATH (LookPath); a path with "/" is used as it is, a
  // relative one taken from `dir`.
  std::vector<std::string> argv;
  // The child's working directory; empty keeps ours.
  std::string dir;
  // The child's whole environment, "NAME=value" each. A later entry replaces
  // an earlier one of the same name.
  std::vector<std::string> env;
  // Names removed from `env` (ShellCommand fills this in).
  std::vector<std::string> drop_env;
  // Standard output gets a pipe of its own (Stream::kStdout); otherwise it
  // shares one pipe with standard error.
  bool separate_stdout = false;
  // Standard input reads /dev/null instead of a pipe we can write to.
  bool null_stdin = false;
  // The child is killed when the thread that started it ends (the kernel's
  // parent-death signal follows the forking thread, not the process), and
  // so when kestro dies in any way. Spawner sets it for its own thread.
  bool die_with_parent = false;
  // Confines the child and everything it starts (see platform/sandbox.h);
  // null runs it unconfined. A policy this kernel cannot enforce is a start
  // error of kind kErrSandboxUnavailable.
  std::shared_ptr<const SandboxPolicy> sandbox;
};

// A started child process and the pipes to it. The child runs in a session
// of its own (so a terminal's Ctrl-C reaches only kestro) with every other
// descriptor closed and default signal handling.
//
// The child is not reaped until Wait: until then its process id and group id
// cannot be given to another process, so KillTree can never hit a stranger.
// The usual owner reads each stream to its end on a thread of its own, then
// calls Wait; Kill may come from any thread at any time before that.
//
// Threads: Read/CopyOutput by at most one thread per stream at a time; every
// other method from any thread. The object must outlive all calls into it:
// destroy it only after the reading threads have been joined. Destroying it
// before Wait kills the tree and reaps the child.
class ChildProcess {
 public:
  enum class Stream {
    kOutput,  // standard output and error in the order written; only
              // standard error when stdout is separate
    kStdout,  // standard output, with SpawnOptions::separate_stdout
  };

  // Starts the program. Failing to enter the working directory or to run
  // the program is an error here ("chdir /x: no such file or directory",
  // "exec /bin/nothing: no such file or directory"), never a child that
  // exits with 127.
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> Start(const SpawnOptions& options);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id, which is also its session and group id.
  int Pid() const { return pid_; }

  // Blocks until some output is available and copies it into buf; 0 at the
  // end of the stream, which comes when every writer has closed it (a
  // grandchild that inherited the pipe keeps it open). After StopReading an
  // error of kind kErrClosed.
  [[nodiscard]] Result<size_t> Read(Stream stream, std::span<char> buf);

  // Reads the stream to its end, passing each piece to sink.
  [[nodiscard]] Status CopyOutput(Stream stream, const std::function<void(std::string_view)>& sink);

  // Makes every pending and later Read return kErrClosed, so an owner can
  // give up on output that a surviving grandchild holds open.
  void StopReading();

  // Writes all of data to the child's standard input, waiting at most
  // `timeout` for the child to take it. A child that has closed its input is
  // an error ("write to stdin: broken pipe"); one that does not read is an
  // error of kind kErrTimedOut. Never blocks longer, never raises SIGPIPE
  // (the program ignores it, see IgnoreSigpipe).
  [[nodiscard]] Status WriteInput(std::string_view data, std::chrono::milliseconds timeout);

  // Closes standard input; a write in progress ends with kErrClosed.
  void CloseInput();

  // Whether the child has ended (it may not be reaped yet). Does not block.
  bool Exited();

  // Waits until the child ends, reaps it and returns its exit code: the
  // status it exited with, or 128+N after a death by signal N. Descendants a
  // kill reached that were handed to us are reaped too, waiting a moment for
  // them to end. May be called more than once, from several threads; later
  // calls return the same code.
  [[nodiscard]] Result<int> Wait();

  // Kills the child and all its descendants with SIGKILL: the child's
  // process group, descendants that moved to groups or sessions of their
  // own (found through their parent links before anything is killed), and,
  // once this process is a child subreaper, the orphans its tree left
  // behind that still hold one of the child's pipes. Then waits up to `wait`
  // for the child to end and answers whether it has. A reaped child is not
  // signalled again and answers true. An error when the child itself could
  // not be signalled.
  [[nodiscard]] Result<bool> KillTree(std::chrono::milliseconds wait = std::chrono::seconds(2));

 private:
  struct Fds;
  ChildProcess(int pid, std::unique_ptr<Fds> fds);
  bool exitedLocked();        // REQUIRES: mu_ held
  Status signalTreeLocked();  // REQUIRES: mu_ held

  const int pid_;
  const std::unique_ptr<Fds> fds_;

  std::mutex in_mu_;  // serialises writes to and closing of standard input

  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  int exit_code_ = 0;    // guarded by mu_, set once reaped_
  // Descendants KillTree signalled; guarded by mu_. Wait reaps those that
  // were handed to us.
  std::vector<int> killed_;
};

// Starts child processes on a thread of its own, so that they can die with
// kestro: their parent-death signal is tied to that thread, which lives as
// long as the Spawner, not as long as the tool call that asked. The owner
// (the process manager) keeps it for as long as its children may run, and
// kills them before destroying it: children still running then are killed
// by the kernel.
//
// Threads: Start from any thread; the destructor joins the spawning thread.
class Spawner {
 public:
  Spawner();
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // ChildProcess::Start with die_with_parent set, run on the spawning thread.
  [[nodiscard]] Result<std::unique_ptr<ChildProcess>> Start(SpawnOptions options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes this process the reaper of its orphaned descendants (a child
// subreaper): what a child's tree leaves behind (the children of a shell
// that has exited, a daemon that forked twice) is handed to this process
// instead of init, so that KillTree can still reach it. Call it once at
// program start. Inherited processes that end are reaped here, at the next
// Start or Wait of a child; never a child a ChildProcess owns, nor one in
// this process's own session (only other code of the program can have
// started that one, and it may be waiting for it).
[[nodiscard]] Status BecomeChildSubreaper();

// The argv that runs a shell command line: `bash --noprofile --norc -c --
// LINE` when bash is on PATH, else `/bin/sh -c -- LINE`. The line is one
// argument, so it needs no quoting. BASH_ENV and ENV are put in drop_env so
// the shell reads no startup file. The caller fills in dir and env.
SpawnOptions ShellCommand(std::string_view line);

// Which shell ShellCommand uses, for texts shown to the model:
// "bash (chain with ';', '&&' or '||')" or "sh (chain with ';', '&&' or '||')".
std::string ShellName();

// The path of an executable regular file: name itself when it holds a "/",
// else the first match in the directories of PATH. Not found is an error of
// kind kErrNotExist ("exec name: executable file not found in $PATH").
[[nodiscard]] Result<std::string> LookPath(std::string_view name);

// This process's environment, "NAME=value" each.
std::vector<std::string> Environ();

int CurrentPid();

// Whether a process with this id exists (one we may not signal counts).
bool ProcessAlive(int pid);

}  // namespace kestro::platform
