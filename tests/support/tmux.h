// A private tmux server for tests that drive kestro in a real terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace kestro::testing {

class Tmux {
 public:
  // The server's socket lives in dir; the server is killed on destruction.
  explicit Tmux(std::string dir) : socket_(std::move(dir) + "/tmux.sock") {}
  ~Tmux() { KillServer(); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static bool Available() { return Run({"tmux", "-V"}).exit_code == 0; }

  RunResult Command(std::vector<std::string> args) const;
  // Runs a shell line in a detached window `name` of that size.
  RunResult Start(const std::string& name, int width, int height, const std::string& cwd,
                  const std::string& line) const;
  // The window's rows without trailing blanks, wrapped rows joined.
  std::string Screen(const std::string& name) const;
  // Waits up to 20 seconds for the window to show text.
  bool Shows(const std::string& name, const std::string& text) const;
  void Keys(const std::string& name, std::vector<std::string> keys) const;
  // Ends the server and with it every window: the programs in them get a
  // hang-up, as when the user closes the terminal.
  void KillServer() const { Command({"kill-server"}); }

 private:
  std::string socket_;
};

// Polls pred every 50 ms for up to `tries` times.
bool WaitFor(const std::function<bool()>& pred, int tries = 400);

}  // namespace kestro::testing
