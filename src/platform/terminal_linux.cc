/*
 * Switches a terminal to raw mode and merges its input, signals and cross-thread wake-ups into one
 * poll. Open saves the terminal mode and signal mask in State, blocks the signals and creates a
 * signalfd and an eventfd; Wait polls both beside the input. The destructor restores the mode
 * first, then drains pending signals, then restores the mask, and the two descriptors close with
 * State.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/syserror.h"
#include "platform/unique_fd.h"

namespace kestro::platform {

namespace {

sigset_t terminalSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool InteractiveTerminal() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

struct Terminal::State {
  int in_fd = -1;
  int out_fd = -1;
  termios saved{};
  bool raw = false;
  sigset_t saved_mask{};
  UniqueFd signal_fd;
  UniqueFd wake_fd;
};

Terminal::Terminal(std::unique_ptr<State> state) : s_(std::move(state)) {}

Result<std::unique_ptr<Terminal>> Terminal::Open(int in_fd, int out_fd) {
  auto s = std::make_unique<State>();
  s->in_fd = in_fd;
  s->out_fd = out_fd;
  if (::tcgetattr(in_fd, &s->saved) != 0) return Fail(SysError("tcgetattr", errno));
  sigset_t set = terminalSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &s->saved_mask);
  // Wait and the destructor read this descriptor until nothing is left, so it must be non-blocking
  // or the last read would hang.
  s->signal_fd = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (s->signal_fd.get() < 0) {
    // No Terminal exists yet, so its destructor will not run: each failure from here on must put
    // the mask back by hand. errno is saved before further calls can change it.
    int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &s->saved_mask, nullptr);
    return Fail(SysError("signalfd", saved));
  }
  s->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (s->wake_fd.get() < 0) {
    int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &s->saved_mask, nullptr);
    return Fail(SysError("eventfd", saved));
  }
  termios raw = s->saved;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without output processing a "\n" no longer returns to column 0, so text needs "\r\n" or cursor
  // moves.
  raw.c_oflag &= ~OPOST;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in_fd, TCSAFLUSH, &raw) != 0) {
    int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &s->saved_mask, nullptr);
    return Fail(SysError("tcsetattr", saved));
  }
  s->raw = true;
  return std::unique_ptr<Terminal>(new Terminal(std::move(s)));
}

Terminal::~Terminal() {
  Restore();
  // Signals that arrived meanwhile stay pending in the signalfd's queue only
  // while it is blocked; drain them so that unblocking does not deliver a
  // stale SIGINT with its default effect.
  signalfd_siginfo info{};
  while (::read(s_->signal_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  ::pthread_sigmask(SIG_SETMASK, &s_->saved_mask, nullptr);
}

void Terminal::Restore() {
  if (!s_->raw) return;
  ::tcsetattr(s_->in_fd, TCSAFLUSH, &s_->saved);
  s_->raw = false;
}

Result<TerminalSize> Terminal::Size() const {
  winsize ws{};
  if (::ioctl(s_->out_fd, TIOCGWINSZ, &ws) != 0) return Fail(SysError("ioctl TIOCGWINSZ", errno));
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Result<TerminalWake> Terminal::Wait(std::chrono::milliseconds timeout) {
  TerminalWake wake;
  pollfd fds[3] = {{s_->in_fd, POLLIN, 0}, {s_->signal_fd.get(), POLLIN, 0}, {s_->wake_fd.get(), POLLIN, 0}};
  int n = ::poll(fds, 3, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  if (n < 0) {
    // An interrupted poll is reported as an empty wake, so callers must accept a result with
    // nothing set.
    if (errno == EINTR) return wake;
    return Fail(SysError("poll", errno));
  }
  // A hang-up or error also leads to the read, whose 0 or failure then sets stop. One read takes
  // at most 4096 bytes; the rest of a longer paste keeps the descriptor readable for the next
  // Wait.
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[4096];
    ssize_t got = ::read(s_->in_fd, buf, sizeof buf);
    if (got > 0) {
      wake.input.assign(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      wake.stop = true;  // the terminal is gone
    }
  }
  if (fds[1].revents & POLLIN) {
    signalfd_siginfo info{};
    while (::read(s_->signal_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGWINCH) {
        wake.resized = true;
      } else {
        wake.stop = true;
      }
    }
  }
  if (fds[2].revents & POLLIN) {
    // The read resets the counter to 0, so several Wake calls before this point count as one.
    uint64_t count = 0;
    (void)!::read(s_->wake_fd.get(), &count, sizeof count);
    wake.woken = true;
  }
  return wake;
}

void Terminal::Wake() {
  uint64_t one = 1;
  (void)!::write(s_->wake_fd.get(), &one, sizeof one);
}

Status Terminal::Write(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(s_->out_fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Reached when out_fd is non-blocking and full. The poll just paces the retries: after at
      // most 100 ms the write is tried again, whatever poll returned.
      if (errno == EAGAIN) {
        pollfd fd{s_->out_fd, POLLOUT, 0};
        ::poll(&fd, 1, 100);
        continue;
      }
      return Fail(SysError("write", errno));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace kestro::platform
