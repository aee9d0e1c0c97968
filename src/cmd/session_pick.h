// Where a run works: its workspace, its session and its attachment paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/args.h"
#include "config/home.h"

namespace kestro::cmd {

// The --workspace value as an absolute path; empty: the current directory.
// The directory need not exist.
[[nodiscard]] Result<std::string> resolveWorkspace(std::string_view flag);

// The paths made absolute against the current directory; the first error.
[[nodiscard]] Result<std::vector<std::string>> absAttachments(const std::vector<std::string>& paths);

struct PickedSession {
  std::string name;
  bool exists = false;
};

// The session of a run: a new generated name with --new or without
// --session; the named session (checked) with --session NAME; with a bare
// --session the most recently updated session of this workspace, else a new
// name.
[[nodiscard]] Result<PickedSession> pickSession(const Options& options, const config::Home& home,
                                                std::string_view workspace);

// Whether two paths name the same directory: equal once cleaned. Case
// counts, as it does on the file systems we run on; the file system itself
// is not consulted.
bool sameDir(std::string_view a, std::string_view b);

}  // namespace kestro::cmd
