// The controlling terminal of a full-screen interface: raw mode, its size,
// and one wait over keyboard input, window-size changes, stop signals and
// wake-ups from other threads.
//
// Open blocks SIGWINCH, SIGINT, SIGTERM and SIGHUP in the calling thread and
// receives them through a signalfd, so it must run before the interface
// starts any thread (threads inherit the mask). A stop signal (SIGTERM,
// SIGHUP, or SIGINT sent by another process: in raw mode Ctrl-C is a key)
// is reported, never fatal, so the terminal is restored on the way out.
// The destructor restores the terminal's mode and the signal mask.
//
// Thread contract: Wake may be called from any thread; everything else
// belongs to the thread that runs the interface's loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestro::platform {

// Whether standard input and standard output are both terminals.
bool InteractiveTerminal();

struct TerminalSize {
  int cols = 0;
  int rows = 0;
};

// What one wait found; several things may arrive together.
struct TerminalWake {
  std::string input;      // bytes typed (or pasted) since the last wait
  bool resized = false;   // the window size changed
  bool stop = false;      // a stop signal arrived, or the input ended
  bool woken = false;     // another thread called Wake
};

class Terminal {
 public:
  // Puts the terminal of in_fd into raw mode (no echo, no line editing, no
  // signals from keys, no output translation) and starts receiving the
  // signals above.
  [[nodiscard]] static Result<std::unique_ptr<Terminal>> Open(int in_fd, int out_fd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  [[nodiscard]] Result<TerminalSize> Size() const;
  // Waits until something arrives or the timeout passes (a negative timeout
  // waits without limit).
  [[nodiscard]] Result<TerminalWake> Wait(std::chrono::milliseconds timeout);
  // Interrupts a Wait, now or the next one. Safe from any thread.
  void Wake();
  // Writes all of s, retrying short writes.
  [[nodiscard]] Status Write(std::string_view s);
  // Puts the terminal back into the mode it had before Open; safe to call
  // more than once.
  void Restore();

 private:
  struct State;
  explicit Terminal(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kestro::platform
