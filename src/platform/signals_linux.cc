/*
 * Turns SIGINT, SIGTERM and SIGHUP into values returned by a blocking call. The signals have to be
 * blocked first with BlockStopSignals, since Open creates the signalfd that reads them but does
 * not change the mask. Next then polls that descriptor together with an eventfd, to which Close
 * writes.
 */
#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/syserror.h"

namespace kestro::platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Open() {
  sigset_t set = stopSignals();
  int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) return Fail(SysError("signalfd", errno));
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    // close may change errno, so the eventfd error is kept first.
    int saved = errno;
    ::close(signal_fd);
    return Fail(SysError("eventfd", saved));
  }
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(signal_fd, wake_fd));
}

SignalWatcher::~SignalWatcher() {
  ::close(signal_fd_);
  ::close(wake_fd_);
}

std::optional<StopSignal> SignalWatcher::Next() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Checked before the signal, so Close wins when both are ready. The eventfd is not read here,
    // so it stays readable and later calls return nullopt too.
    if (fds[1].revents != 0) return std::nullopt;
    signalfd_siginfo info{};
    ssize_t n = ::read(signal_fd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return std::nullopt;
    }
    return info.ssi_signo == SIGINT ? StopSignal::kInterrupt : StopSignal::kTerminate;
  }
}

void SignalWatcher::Close() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace kestro::platform
