// The interrupt (SIGINT) and terminate (SIGTERM, SIGHUP) signals as a queue.
// BlockStopSignals must run before the process starts any thread, so that
// every thread inherits the mask and no thread dies of a signal; a
// SignalWatcher then receives them, including any that arrived while
// blocked. Children get a clean signal mask when they start.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"

namespace kestro::platform {

enum class StopSignal { kInterrupt, kTerminate };

// Blocks the stop signals in the calling thread.
void BlockStopSignals();

class SignalWatcher {
 public:
  [[nodiscard]] static Result<std::unique_ptr<SignalWatcher>> Open();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Waits for the next stop signal; nullopt once Close was called.
  std::optional<StopSignal> Next();
  // Wakes a waiting Next for good. Safe from any thread.
  void Close();

 private:
  SignalWatcher(int signal_fd, int wake_fd) : signal_fd_(signal_fd), wake_fd_(wake_fd) {}
  const int signal_fd_;
  const int wake_fd_;
};

}  // namespace kestro::platform
