/*
 * Drives tmux by running one short client command per call through Run. Every command names the
 * same socket and /dev/null as its configuration, so the calls reach one private server and the
 * user's settings play no part. Screen captures text, and Shows polls it through WaitFor.
 */
#include "support/tmux.h"

#include <chrono>
#include <thread>

namespace kestro::testing {

RunResult Tmux::Command(std::vector<std::string> args) const {
  args.insert(args.begin(), {"tmux", "-f", "/dev/null", "-S", socket_});
  return Run(args);
}

RunResult Tmux::Start(const std::string& name, int width, int height, const std::string& cwd,
                      const std::string& line) const {
  return Command({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "-s", name, "-c",
                  cwd, line});
}

std::string Tmux::Screen(const std::string& name) const {
  std::string raw = Command({"capture-pane", "-p", "-J", "-t", name}).out;
  std::string out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nl = raw.find('\n', start);
    if (nl == std::string::npos) nl = raw.size();
    std::string row = raw.substr(start, nl - start);
    // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole row is
    // erased.
    row.erase(row.find_last_not_of(' ') + 1);
    out += row + "\n";
    start = nl + 1;
  }
  return out;
}

bool Tmux::Shows(const std::string& name, const std::string& text) const {
  return WaitFor([&] { return Screen(name).find(text) != std::string::npos; });
}

void Tmux::Keys(const std::string& name, std::vector<std::string> keys) const {
  keys.insert(keys.begin(), {"send-keys", "-t", name});
  Command(keys);
}

bool WaitFor(const std::function<bool()>& pred, int tries) {
  for (int i = 0; i < tries; i++) {
    if (pred()) return true;
    // The default 400 tries give 400 × 50 ms = 20 seconds, plus the time pred takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kestro::testing
