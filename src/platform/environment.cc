/*
 * Reads environment variables as owned copies and makes the process ignore SIGPIPE.
 */
#include "platform/environment.h"

#include <csignal>
#include <cstdlib>

namespace kestro::platform {

std::optional<std::string> GetEnv(std::string_view name) {
  // A string_view need not end in NUL, which getenv requires.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace kestro::platform
