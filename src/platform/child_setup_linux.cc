/*
 * Restores default signal state in a forked child and collects the child's failure report in the
 * parent.
 */
#include "platform/child_setup.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kestro::platform {

void ResetSignalsForExec() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Unblocked last, so a signal that was pending meets the default action, not an inherited
  // handler.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool ReadChildReport(int fd, void* report, size_t size) {
  size_t got = 0;
  auto* bytes = static_cast<char*>(report);
  while (got < size) {
    ssize_t n = ::read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors both stop here; a partial report counts as none.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == size;
}

}  // namespace kestro::platform
