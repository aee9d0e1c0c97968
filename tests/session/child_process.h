// Child processes for the session tests: the test binary runs itself again
// with a filter that selects one of the SessionChild tests below, which act
// as the child's main. The child reports progress as lines on descriptor 3,
// a pipe the parent reads.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace kestro::session::testing {

// The variable that carries a child's argument; SessionChild tests skip
// when it is not set (in a normal run).
inline constexpr char kChildArgEnv[] = "KESTRO_SESSION_CHILD_ARG";

class ChildProcess {
 public:
  // Starts the test binary running only SessionChild.<name>, with arg in the
  // environment. Its standard output goes to /dev/null.
  ChildProcess(const std::string& name, const std::string& arg);
  ~ChildProcess();  // kills and reaps the child if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line the child reported, without its line feed; nullopt at
  // the end of its reports (it exited or was killed). Waits at most
  // timeout_seconds, then fails the test and returns nullopt.
  std::optional<std::string> ReadLine(int timeout_seconds = 60);
  // Sends SIGKILL and reaps the child.
  void Kill();
  // Waits for the child to exit and returns its status as waitpid gives it.
  int Wait();

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;
  std::string buffer_;
  bool reaped_ = false;
};

// In a child: writes one report line to descriptor 3.
void Report(const std::string& line);

}  // namespace kestro::session::testing
