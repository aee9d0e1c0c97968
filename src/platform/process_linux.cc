#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/child_setup.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/syserror.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace kestro::platform {

namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(SysError("fcntl", errno));
  return Ok();
}

Result<UniqueFd> makeEventFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(SysError("eventfd", errno));
  return UniqueFd(fd);
}

void raiseEvent(int fd) {
  uint64_t one = 1;
  // The counter is never read back, so the descriptor stays readable; a
  // failed write can only mean the counter is already huge.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The environment as the child gets it: dropped names removed, and for a
// name given twice only the later value, kept at the earlier place.
std::vector<std::string> childEnv(const SpawnOptions& options) {
  std::vector<std::string> out;
  std::unordered_map<std::string_view, size_t> at;
  for (const std::string& entry : options.env) {
    std::string_view name = envName(entry);
    if (std::find(options.drop_env.begin(), options.drop_env.end(), name) != options.drop_env.end()) continue;
    auto [it, added] = at.emplace(name, out.size());
    if (added) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  }
  return out;
}

bool hasNul(const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [](const std::string& s) { return s.find('\0') != std::string::npos; });
}

std::vector<char*> cArray(std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (std::string& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// ---- The child between fork and exec ----
//
// We fork rather than posix_spawn because a failed chdir and a failed exec
// must be told apart in the start error, and posix_spawn reports only an
// error number. Everything the child needs is prepared before the fork; the
// child itself makes only async-signal-safe calls and reports a failure as
// {step, errno} through a close-on-exec pipe, which the parent reads until
// the exec closes it.

enum class Step : int { kSetsid = 1, kDup, kChdir, kExec, kParentDeath, kSandbox };

struct ChildFailure {
  Step step;
  int err;
  SandboxLauncher::Step sandbox_step = SandboxLauncher::Step::kNone;
};

struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
  int max_fd = 1024;  // for closing descriptors where close_range is missing
  pid_t parent = 0;   // with die_with_parent: the process that forks
  bool die_with_parent = false;
  const SandboxLauncher* sandbox = nullptr;  // null: unconfined
};

[[noreturn]] void childFail(int report_fd, Step step,
                            SandboxLauncher::Step sandbox_step = SandboxLauncher::Step::kNone) {
  ChildFailure failure{step, errno, sandbox_step};
  [[maybe_unused]] ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Moves a descriptor above 2 so that the dup2 calls onto 0-2 cannot
// overwrite it; the copy is close-on-exec like the original.
int liftFd(int fd, int report_fd) {
  if (fd > 2) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) childFail(report_fd, Step::kDup);
  return lifted;
}

void closeRange(unsigned first, unsigned last, int max_fd) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void runChild(ChildPlan plan) {
  int report = plan.report_fd;
  if (report <= 2) {
    report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) ::_exit(127);
  }
  if (::setsid() < 0) childFail(report, Step::kSetsid);
  // Before the parent-death signal is armed: entering a user namespace
  // changes the credentials, which would disarm it.
  if (plan.sandbox != nullptr) {
    if (auto step = plan.sandbox->Enter(); step != SandboxLauncher::Step::kNone) {
      childFail(report, Step::kSandbox, step);
    }
  }
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(report, Step::kParentDeath);
    // The parent may have died before the signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
  }

  // All signals are blocked (the parent did so around fork); handlers and
  // ignored signals go back to default before they are unblocked.
  ResetSignalsForExec();

  int in = liftFd(plan.stdin_fd, report);
  int out = liftFd(plan.stdout_fd, report);
  int err = liftFd(plan.stderr_fd, report);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) childFail(report, Step::kDup);
  // Ours are all close-on-exec; this also catches descriptors that a library
  // opened without the flag. The report pipe stays until the exec.
  unsigned r = static_cast<unsigned>(report);
  closeRange(3, r - 1, plan.max_fd);
  closeRange(r + 1, ~0U, plan.max_fd);

  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) childFail(report, Step::kChdir);
  ::execve(plan.path, plan.argv, plan.envp);
  childFail(report, Step::kExec);
}

Error childError(const ChildFailure& failure, const std::string& path, const std::string& dir) {
  switch (failure.step) {
    case Step::kSetsid:
      return SysError("setsid", failure.err);
    case Step::kParentDeath:
      return SysError("prctl PR_SET_PDEATHSIG", failure.err);
    case Step::kDup:
      return SysError("dup2", failure.err);
    case Step::kChdir:
      return SysError("chdir", dir, failure.err);
    case Step::kSandbox:
      return SysError(SandboxLauncher::StepName(failure.sandbox_step), failure.err);
    case Step::kExec:
      break;
  }
  return SysError("exec", path, failure.err);
}

int openFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536));
}

int decodeStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // CLD_KILLED, CLD_DUMPED
}

// ---- The process table ----

struct ProcEntry {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = '?';  // 'Z' for a zombie
};

bool readProcStat(int pid, ProcEntry* entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  entry->pid = pid;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name in parentheses may itself hold ") ", so parse from the
  // last parenthesis: " state ppid pgrp session ...".
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return false;
  return std::sscanf(close + 1, " %c %d %d %d", &entry->state, &entry->ppid, &entry->pgid, &entry->sid) == 4;
}

std::vector<ProcEntry> listProcesses() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (struct dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || pid <= 0 || pid > INT_MAX) continue;
    ProcEntry entry;
    if (readProcStat(static_cast<int>(pid), &entry)) out.push_back(entry);
  }
  ::closedir(dir);
  return out;
}

// Every process below the roots by parent links, the roots excluded.
std::vector<ProcEntry> descendants(const std::vector<ProcEntry>& table, std::vector<int> roots) {
  std::unordered_map<int, std::vector<ProcEntry>> children;
  for (const ProcEntry& e : table) children[e.ppid].push_back(e);
  std::vector<ProcEntry> out;
  while (!roots.empty()) {
    int parent = roots.back();
    roots.pop_back();
    auto it = children.find(parent);
    if (it == children.end()) continue;
    for (const ProcEntry& child : it->second) {
      out.push_back(child);
      roots.push_back(child.pid);
    }
    children.erase(it);  // guards against a cycle from a torn read
  }
  return out;
}

// The inode of the pipe behind a descriptor; 0 when it is none.
uint64_t pipeInode(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
  return st.st_ino;
}

// Whether the process holds a descriptor of one of the pipes.
bool holdsPipe(int pid, const std::vector<uint64_t>& pipes) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return false;
  bool holds = false;
  while (struct dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(dir), d->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "pipe:[%llu]", &inode) == 1 &&
        std::find(pipes.begin(), pipes.end(), inode) != pipes.end()) {
      holds = true;
      break;
    }
  }
  ::closedir(dir);
  return holds;
}

// ---- Our children and the orphans handed to us ----
//
// As a child subreaper (BecomeChildSubreaper) we inherit what the trees of
// our children leave behind, and whatever of it ends must be reaped here.
// Two kinds of child are never reaped that way: those a ChildProcess owns
// (its owner reaps it, and only after its output is drained), and those in
// our own session, which only other code of this program can have started
// and may be waiting for. Every ChildProcess child makes a session of its
// own, and no descendant of it can join ours, so everything we inherit is
// outside our session.

struct OwnChildren {
  std::mutex mu;
  std::set<int> pids;  // guarded by mu: started by ChildProcess, not reaped yet
};

// Never destroyed: children may still be waited for while the program exits.
OwnChildren& ownChildren() {
  static auto* own = new OwnChildren;
  return *own;
}

// Our child processes: from the kernel's child list of each of our threads,
// or from the whole process table where those lists are missing.
std::vector<int> ourChildren() {
  std::vector<int> out;
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (struct dirent* d = ::readdir(tasks)) {
      if (d->d_name[0] == '.') continue;
      auto list = ReadFile(fmt::format("/proc/self/task/{}/children", d->d_name));
      if (!list) continue;
      listed = true;
      for (std::string_view word : Split(TrimSpace(*list), " ")) {
        int pid = 0;
        if (std::sscanf(std::string(word).c_str(), "%d", &pid) == 1 && pid > 0) out.push_back(pid);
      }
    }
    ::closedir(tasks);
  }
  if (!listed) {
    const int self = ::getpid();
    for (const ProcEntry& e : listProcesses()) {
      if (e.ppid == self) out.push_back(e.pid);
    }
  }
  return out;
}

// Reaps every inherited child that has ended.
void reapOrphans() {
  const int own_session = ::getsid(0);
  auto& own = ownChildren();
  std::lock_guard lock(own.mu);
  for (int pid : ourChildren()) {
    ProcEntry e;
    if (own.pids.contains(pid) || !readProcStat(pid, &e) || e.state != 'Z' || e.sid == own_session) continue;
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  }
}

// Whether a process a kill reached may still become our zombie: it runs,
// or it is a zombie of ours. The zombie of another parent is that parent's
// to reap.
bool mayBecomeOurs(int pid, int self) {
  ProcEntry e;
  if (!readProcStat(pid, &e)) return false;
  return e.state != 'Z' || e.ppid == self;
}

// Reaps orphans until none of the processes a kill reached is left, for a
// short while at most: a killed process ends promptly unless it is stuck in
// the kernel, and then a later pass reaps it.
void reapKilled(const std::vector<int>& killed) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPatience = std::chrono::seconds(2);
  const auto deadline = Clock::now() + kPatience;
  const int self = ::getpid();
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    reapOrphans();
    bool left = std::any_of(killed.begin(), killed.end(), [&](int pid) { return mayBecomeOurs(pid, self); });
    if (!left || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

// Reaps a child that a ChildProcess owns and has seen end, and forgets it.
Result<siginfo_t> reapOwn(int pid) {
  auto& own = ownChildren();
  std::lock_guard lock(own.mu);
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  own.pids.erase(pid);
  if (rc != 0) return Fail(SysError("wait", err));
  return info;
}

}  // namespace

Status BecomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return Fail(SysError("prctl PR_SET_CHILD_SUBREAPER", errno));
  return Ok();
}

// ---- ChildProcess ----

struct ChildProcess::Fds {
  UniqueFd in;          // write end of standard input, guarded by in_mu_
  UniqueFd in_closed;   // eventfd raised by CloseInput
  UniqueFd out;         // read end of the combined stream
  UniqueFd out_stdout;  // read end of standard output when separate
  UniqueFd read_stop;   // eventfd raised by StopReading
  // The inodes of the pipes the child got: whatever holds one of them came
  // from its tree.
  std::vector<uint64_t> pipes;
};

ChildProcess::ChildProcess(int pid, std::unique_ptr<Fds> fds) : pid_(pid), fds_(std::move(fds)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return Fail(SysError("exec", "\"\"", ENOENT));
  reapOrphans();
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = childEnv(options);
  if (hasNul(argv) || hasNul(env) || options.dir.find('\0') != std::string::npos) {
    return Fail(SysError("exec", argv[0], EINVAL));
  }
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return Fail(found.error());
    // A relative PATH entry means our directory, not the child's.
    auto absolute = Absolute(*found);
    if (!absolute) return Fail(absolute.error());
    path = *absolute;
  }

  auto fds = std::make_unique<Fds>();
  UniqueFd child_in, child_out, child_stdout;
  if (options.null_stdin) {
    child_in = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (child_in.get() < 0) return Fail(SysError("open", "/dev/null", errno));
  } else {
    auto in = makePipe();
    if (!in) return Fail(in.error());
    if (auto st = setNonBlocking(in->write.get()); !st) return Fail(st.error());
    child_in = std::move(in->read);
    fds->in = std::move(in->write);
  }
  auto out = makePipe();
  if (!out) return Fail(out.error());
  child_out = std::move(out->write);
  fds->out = std::move(out->read);
  if (options.separate_stdout) {
    auto so = makePipe();
    if (!so) return Fail(so.error());
    child_stdout = std::move(so->write);
    fds->out_stdout = std::move(so->read);
  }
  for (UniqueFd* fd : {&fds->out, &fds->out_stdout}) {
    if (fd->get() < 0) continue;
    if (auto st = setNonBlocking(fd->get()); !st) return Fail(st.error());
  }
  auto in_closed = makeEventFd();
  if (!in_closed) return Fail(in_closed.error());
  fds->in_closed = std::move(*in_closed);
  auto read_stop = makeEventFd();
  if (!read_stop) return Fail(read_stop.error());
  fds->read_stop = std::move(*read_stop);
  for (const UniqueFd* fd : {&fds->in, &fds->out, &fds->out_stdout}) {
    if (uint64_t inode = pipeInode(fd->get()); inode != 0) fds->pipes.push_back(inode);
  }
  std::unique_ptr<SandboxLauncher> sandbox;
  if (options.sandbox) {
    auto prepared = SandboxLauncher::Prepare(*options.sandbox);
    if (!prepared) return Fail(prepared.error());
    sandbox = std::move(*prepared);
  }
  auto report = makePipe();
  if (!report) return Fail(report.error());

  std::vector<char*> c_argv = cArray(argv);
  std::vector<char*> c_envp = cArray(env);
  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = c_argv.data();
  plan.envp = c_envp.data();
  plan.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  plan.stdin_fd = child_in.get();
  plan.stdout_fd = options.separate_stdout ? child_stdout.get() : child_out.get();
  plan.stderr_fd = child_out.get();
  plan.report_fd = report->write.get();
  plan.max_fd = openFileLimit();
  plan.parent = ::getpid();
  plan.die_with_parent = options.die_with_parent;
  plan.sandbox = sandbox.get();

  // With every signal blocked across fork, none of our handlers can run in
  // the child before it has reset them. The child is registered as ours
  // before anyone can take it for an orphan.
  sigset_t all, saved;
  sigfillset(&all);
  pid_t pid;
  int fork_err;
  {
    auto& own = ownChildren();
    std::lock_guard lock(own.mu);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid = ::fork();
    if (pid == 0) runChild(plan);
    fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid > 0) own.pids.insert(pid);
  }
  if (pid < 0) return Fail(SysError("fork", fork_err));

  child_in.reset();
  child_out.reset();
  child_stdout.reset();
  report->write.reset();
  sandbox.reset();  // the child holds its own copy of the ruleset
  ChildFailure failure{};
  if (ReadChildReport(report->read.get(), &failure, sizeof failure)) {
    (void)reapOwn(pid);
    return Fail(childError(failure, path, options.dir));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(fds)));
}

ChildProcess::~ChildProcess() {
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    (void)KillTree();
    (void)Wait();
  }
}

Result<size_t> ChildProcess::Read(Stream stream, std::span<char> buf) {
  int fd = stream == Stream::kStdout ? fds_->out_stdout.get() : fds_->out.get();
  if (fd < 0) return Failf("read output: standard output is not separate");
  if (buf.empty()) return Fail(SysError("read output", EINVAL));
  for (;;) {
    std::array<pollfd, 2> polls{pollfd{fds_->read_stop.get(), POLLIN, 0}, pollfd{fd, POLLIN, 0}};
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read output", errno));
    }
    if (polls[0].revents != 0) return Fail(Error("read output: reading stopped", &kErrClosed));
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(SysError("read output", errno));
  }
}

Status ChildProcess::CopyOutput(Stream stream, const std::function<void(std::string_view)>& sink) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto n = Read(stream, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    sink(std::string_view(buf.data(), *n));
  }
}

void ChildProcess::StopReading() { raiseEvent(fds_->read_stop.get()); }

Status ChildProcess::WriteInput(std::string_view data, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(in_mu_);
  int fd = fds_->in.get();
  if (fd < 0) return Fail(Error("write to stdin: input is closed", &kErrClosed));
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(SysError("write to stdin", errno));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Fail(Error(fmt::format("write to stdin: timed out after {} with {} of {} bytes written",
                                    FormatDuration(timeout), done, data.size()),
                        &kErrTimedOut));
    }
    std::array<pollfd, 2> polls{pollfd{fds_->in_closed.get(), POLLIN, 0}, pollfd{fd, POLLOUT, 0}};
    int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    if (::poll(polls.data(), polls.size(), wait_ms) < 0 && errno != EINTR) {
      return Fail(SysError("write to stdin", errno));
    }
    if (polls[0].revents != 0) return Fail(Error("write to stdin: input is closed", &kErrClosed));
    // POLLERR (the child closed its end) shows as EPIPE on the next write.
  }
  return Ok();
}

void ChildProcess::CloseInput() {
  raiseEvent(fds_->in_closed.get());
  std::lock_guard lock(in_mu_);
  fds_->in.reset();
}

bool ChildProcess::exitedLocked() {
  if (reaped_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // someone reaped it behind our back
  }
  return info.si_pid != 0;
}

bool ChildProcess::Exited() {
  std::lock_guard lock(mu_);
  return exitedLocked();
}

Result<int> ChildProcess::Wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return exit_code_;
  }
  // Wait without reaping, outside the lock so KillTree can still run.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  int code;
  std::vector<int> killed;
  {
    std::lock_guard lock(mu_);
    if (reaped_) return exit_code_;
    if (rc != 0) return Fail(SysError("wait", err));
    auto done = reapOwn(pid_);
    if (!done) return Fail(done.error());
    exit_code_ = code = decodeStatus(*done);
    reaped_ = true;
    killed.swap(killed_);
  }
  // Orphans handed to us that have ended are reaped, those a kill reached
  // after a moment's wait for their end.
  reapKilled(killed);
  return code;
}

// Once the child's leader is killed its children are handed to us (or to
// init without BecomeChildSubreaper) and the parent links into the tree are
// gone, so the tree is collected first. Stopping each process as it is found
// keeps the tree from growing while we look; the walk repeats until it
// finds nothing new. A descendant's own group is signalled too: it may hold
// processes that have lost their parent link. The tree includes the
// orphans we were handed that hold one of the child's pipes: they were left
// behind by its descendants (a shell that has already exited, a daemon that
// forked twice).
Status ChildProcess::signalTreeLocked() {
  constexpr int kMaxRounds = 16;
  const int self = ::getpid();
  const int own_session = ::getsid(0);
  std::map<int, int> found;  // pid -> process group
  auto stop = [&](const ProcEntry& e) {
    if (!found.emplace(e.pid, e.pgid).second) return false;
    ::kill(e.pid, SIGSTOP);
    if (e.pgid != pid_) ::killpg(e.pgid, SIGSTOP);
    return true;
  };
  ::killpg(pid_, SIGSTOP);
  for (int round = 0; round < kMaxRounds; ++round) {
    std::vector<ProcEntry> table = listProcesses();
    std::vector<int> roots{pid_};
    bool grew = false;
    for (const ProcEntry& e : table) {
      if (e.ppid != self || e.pid == pid_ || e.sid == own_session) continue;
      if (found.contains(e.pid) || holdsPipe(e.pid, fds_->pipes)) {
        roots.push_back(e.pid);
        grew |= stop(e);
      }
    }
    for (const ProcEntry& e : descendants(table, std::move(roots))) grew |= stop(e);
    if (!grew) break;
  }
  ::killpg(pid_, SIGKILL);
  int err = ::kill(pid_, SIGKILL) == 0 ? 0 : errno;
  for (const auto& [pid, pgid] : found) {
    ::kill(pid, SIGKILL);
    if (pgid != pid_) ::killpg(pgid, SIGKILL);
    killed_.push_back(pid);
  }
  if (err != 0 && err != ESRCH) return Fail(SysError(fmt::format("kill {}", pid_), err));
  return Ok();
}

Result<bool> ChildProcess::KillTree(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  {
    std::lock_guard lock(mu_);
    if (reaped_) return true;
    if (auto st = signalTreeLocked(); !st) return Fail(st.error());
  }
  const auto deadline = Clock::now() + wait;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (exitedLocked()) return true;
    }
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

// ---- Shell, paths, environment ----

SpawnOptions ShellCommand(std::string_view line) {
  SpawnOptions options;
  if (LookPath("bash")) {
    options.argv = {"bash", "--noprofile", "--norc", "-c", "--", std::string(line)};
  } else {
    options.argv = {"/bin/sh", "-c", "--", std::string(line)};
  }
  options.drop_env = {"BASH_ENV", "ENV"};
  return options;
}

std::string ShellName() {
  if (LookPath("bash")) return "bash (chain with ';', '&&' or '||')";
  return "sh (chain with ';', '&&' or '||')";
}

Result<std::string> LookPath(std::string_view name) {
  std::string wanted(name);
  int err = ENOENT;
  if (wanted.empty()) return Fail(SysError("exec", "\"\"", ENOENT));
  if (wanted.find('/') != std::string::npos) {
    if (isExecutableFile(wanted, &err)) return wanted;
    return Fail(SysError("exec", wanted, err));
  }
  std::string path = GetEnv("PATH").value_or(std::string(kDefaultPath));
  for (std::string_view dir : Split(path, ":")) {
    // An empty entry means the current directory.
    std::string candidate = dir.empty() ? "./" + wanted : fmt::format("{}/{}", dir, wanted);
    if (isExecutableFile(candidate, &err)) return candidate;
  }
  return Fail(Error(fmt::format("exec {}: executable file not found in $PATH", wanted), &kErrNotExist));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

int CurrentPid() { return static_cast<int>(::getpid()); }

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// ---- Spawner

struct Spawner::Impl {
  struct Request {
    SpawnOptions options;
    std::promise<Result<std::unique_ptr<ChildProcess>>> started;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request*> requests;  // guarded by mu
  bool stopping = false;          // guarded by mu
  std::thread thread;             // joined by ~Spawner

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !requests.empty(); });
      if (requests.empty()) return;  // stopping, nothing left to start
      Request* request = requests.front();
      requests.pop_front();
      lock.unlock();
      request->options.die_with_parent = true;
      request->started.set_value(ChildProcess::Start(request->options));
      lock.lock();
    }
  }
};

Spawner::Spawner() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Spawner::~Spawner() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

Result<std::unique_ptr<ChildProcess>> Spawner::Start(SpawnOptions options) {
  Impl::Request request{.options = std::move(options), .started = {}};
  auto started = request.started.get_future();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return Failf("start process: the spawner is closed");
    impl_->requests.push_back(&request);
  }
  impl_->cv.notify_all();
  return started.get();
}

}  // namespace kestro::platform
