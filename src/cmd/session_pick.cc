/*
 * Settles where a run works: flags become absolute paths and a session name, and `exists` says
 * whether that session already has a record.
 */
#include "cmd/session_pick.h"

#include "base/path.h"
#include "platform/files.h"
#include "session/ids.h"
#include "session/store.h"

namespace kestro::cmd {

Result<std::string> resolveWorkspace(std::string_view flag) {
  if (flag.empty()) return platform::CurrentDir();
  return platform::Absolute(flag);
}

Result<std::vector<std::string>> absAttachments(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    auto absolute = platform::Absolute(path);
    if (!absolute) return Fail(absolute.error());
    out.push_back(std::move(*absolute));
  }
  return out;
}

Result<PickedSession> pickSession(const Options& options, const config::Home& home, std::string_view workspace) {
  // Tested first, so --new wins even when --session NAME is also given.
  if (options.newSession || !options.sessionSet) return PickedSession{session::NewID(), false};
  if (!options.session.empty()) {
    if (auto ok = session::ValidateID(options.session); !ok) return Fail(ok.error());
    // A directory alone does not count, since ensureService creates it, with the log, before there
    // are any events. A failed lookup is taken as not existing.
    auto exists = platform::Exists(JoinPath({home.SessionDir(options.session), "events.jsonl"}));
    return PickedSession{options.session, exists && *exists};
  }
  auto sessions = session::List(home.SessionsDir());
  if (!sessions) return Fail(sessions.error());
  // The first match wins, so the choice follows the order in which List returns the sessions.
  for (const auto& meta : *sessions) {
    if (sameDir(meta.Workspace, workspace)) return PickedSession{meta.ID, true};
  }
  return PickedSession{session::NewID(), false};
}

bool sameDir(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

}  // namespace kestro::cmd
