/*
 * Runs the test binary again as a child and reads the lines it writes into a pipe. The constructor
 * makes the pipe and spawns the child with the write end as descriptor 3, where the child's Report
 * writes. In the parent, ReadLine gathers bytes in buffer_ and cuts them into lines. Kill and Wait
 * share reaped_, so that the destructor does not signal a pid that has already been waited for.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kestro::session::testing {

namespace {

constexpr int kReportFd = 3;

// readlink writes no terminating NUL, so the string is built from the returned length. A failure
// gives an empty path.
std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& name, const std::string& arg) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  report_fd_ = fds[0];

  std::vector<std::string> env_strings;
  // An inherited value is dropped first, so the child's environment holds the variable once, with
  // the new argument.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kChildArgEnv, std::strlen(kChildArgEnv)) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back(std::string(kChildArgEnv) + "=" + arg);
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must not grow from here on: a reallocation would
  // leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string exe = selfPath();
  std::string filter = "--gtest_filter=SessionChild." + name;
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto a new number clears close-on-exec for the copy only.
  posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns the error number itself and leaves errno out of it.
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) Kill();
  if (report_fd_ >= 0) ::close(report_fd_);
}

std::optional<std::string> ChildProcess::ReadLine(int timeout_seconds) {
  for (;;) {
    // Buffered lines come first, even after the pipe has closed: one read of "a\nb\n" serves two
    // calls.
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (report_fd_ < 0) return std::nullopt;
    struct pollfd p {report_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_seconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "child " << pid_ << " reported nothing for " << timeout_seconds << "s";
      return std::nullopt;
    }
    char chunk[4096];
    ssize_t n = ::read(report_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that no write end is open any more, which is why the constructor closes
    // the parent's copy.
    if (n <= 0) {
      ::close(report_fd_);
      report_fd_ = -1;
      continue;  // a last unterminated line is dropped: it was cut by the kill
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  Wait();
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

void Report(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped.
    ssize_t n = ::write(kReportFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kestro::session::testing
