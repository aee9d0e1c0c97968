#include "platform/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_setup.h"
#include "platform/process.h"
#include "platform/syserror.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace kestro::platform {

namespace {

// The program is started by a grandchild: the child makes a new session,
// forks and exits at once, so nobody has to reap the program later. Both
// report a failure as {step, errno} through a close-on-exec pipe, which the
// parent reads until the exec closes the last copy.
enum class Step : int { kSetsid = 1, kFork, kDup, kExec };

struct Failure {
  Step step;
  int err;
};

struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  int null_fd = -1;
  int out_fd = -1;
  int report_fd = -1;
};

[[noreturn]] void fail(int report_fd, Step step) {
  Failure failure{step, errno};
  [[maybe_unused]] ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void runProgram(const Plan& plan) {
  ResetSignalsForExec();

  // The descriptors we dup from are above 2: main keeps 0-2 taken.
  if (::dup2(plan.null_fd, 0) < 0 || ::dup2(plan.out_fd, 1) < 0 || ::dup2(plan.out_fd, 2) < 0) {
    fail(plan.report_fd, Step::kDup);
  }
  // Every other descriptor is closed at the exec, also those a library
  // opened without the flag; the report pipe must stay until then.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.path, plan.argv, environ);
  fail(plan.report_fd, Step::kExec);
}

[[noreturn]] void runIntermediate(const Plan& plan) {
  if (::setsid() < 0) fail(plan.report_fd, Step::kSetsid);
  pid_t pid = ::fork();
  if (pid < 0) fail(plan.report_fd, Step::kFork);
  if (pid == 0) runProgram(plan);
  ::_exit(0);
}

Error failureError(const Failure& failure, const std::string& path) {
  switch (failure.step) {
    case Step::kSetsid:
      return SysError("setsid", failure.err);
    case Step::kFork:
      return SysError("fork", failure.err);
    case Step::kDup:
      return SysError("dup2", failure.err);
    case Step::kExec:
      break;
  }
  return SysError("exec", path, failure.err);
}

}  // namespace

Status StartDetached(const std::vector<std::string>& argv, std::string_view log_path) {
  if (argv.empty()) return Failf("start: no program given");
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return Fail(found.error());
    path = std::move(*found);
  }
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return Fail(SysError("open", "/dev/null", errno));
  UniqueFd log_fd;
  if (!log_path.empty()) {
    const std::string log(log_path);
    log_fd = UniqueFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (log_fd.get() < 0) return Fail(SysError("open", log, errno));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  std::vector<std::string> args = argv;
  std::vector<char*> c_argv;
  for (std::string& arg : args) c_argv.push_back(arg.data());
  c_argv.push_back(nullptr);
  Plan plan{.path = path.c_str(),
            .argv = c_argv.data(),
            .null_fd = null_fd.get(),
            .out_fd = log_fd.get() >= 0 ? log_fd.get() : null_fd.get(),
            .report_fd = report_write.get()};

  // No handler of ours may run in the children before they reset them.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) runIntermediate(plan);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Fail(SysError("fork", fork_err));

  report_write.reset();
  int rc;
  do {
    rc = ::waitpid(pid, nullptr, 0);
  } while (rc < 0 && errno == EINTR);
  // ECHILD: an orphan reaper of ours took it first, which is just as well.
  Failure failure{};
  if (ReadChildReport(report_read.get(), &failure, sizeof failure)) return Fail(failureError(failure, path));
  return Ok();
}

}  // namespace kestro::platform
