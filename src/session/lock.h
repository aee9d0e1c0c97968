// Session ownership. Only one process may own a session: the one that runs
// its engine and appends to its log. The owner holds an exclusive lock on
// owner.lock in the session directory, and its store holds one on the
// descriptor it appends to events.jsonl through (the system drops both when
// the owner dies). The second cannot be split by deleting a file: a file
// deleted and created anew is another file, but the log an owner appends to
// stays locked while it is open. The owner advertises itself in lock.json
// (pid, start time, a heartbeat refreshed every 2 seconds, its role and its
// control endpoint), which other processes read to find and attach to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "platform/file_lock.h"

namespace kestro::session {

// Roles an owner gives itself.
inline constexpr char kRoleHeadless[] = "headless";
inline constexpr char kRoleService[] = "service";

// The content of lock.json.
struct LockInfo {
  int64_t PID = 0;
  SystemTime Started{};
  SystemTime Heartbeat{};
  std::string Role{};
  std::string Addr{};   // the owner's control API address
  std::string Token{};  // the owner's control API token

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<LockInfo> FromJSON(const json::Value& v);
  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// The session is owned by another process. Errors of this kind carry a
// LockedDetail with the owner's advertisement, as far as it could be read.
inline constexpr ErrorKind kErrLocked{"session locked"};

struct LockedDetail : ErrorDetail {
  explicit LockedDetail(LockInfo info) : Info(std::move(info)) {}
  LockInfo Info;  // empty (PID 0) when lock.json could not be read
};

// "session is in use by pid <pid> since <HH:MM:SS local> (heartbeat <age> ago)".
Error LockedError(const LockInfo& info, SystemTime now);
// LockedError for the session in dir, with what its lock.json says now.
Error LockedError(std::string_view dir);

// Ownership of one session, from Acquire until Release or the process's
// death. A heartbeat worker rewrites lock.json every 2 seconds. All methods
// may be called from any thread.
class Lock {
 public:
  // Takes ownership of the session in dir (created with mode 0700 when
  // missing). Another owner, by either lock: an error of kind kErrLocked.
  [[nodiscard]] static Result<std::unique_ptr<Lock>> Acquire(std::string_view dir, std::string_view role);

  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();  // releases

  // Records the control API's address and token and rewrites lock.json at once.
  void SetEndpoint(std::string_view addr, std::string_view token);
  // Stops the heartbeat, removes lock.json and drops the lock on owner.lock
  // (the file stays). Never fails; calling it again does nothing.
  void Release();

  LockInfo Info() const;

 private:
  Lock(std::string path, platform::FileLock owner, LockInfo info);
  Status write();  // rewrites lock.json with a fresh heartbeat
  void heartbeat();

  const std::string path_;  // lock.json

  mutable std::mutex info_mu_;
  LockInfo info_;  // guarded by info_mu_

  // Serialises writes of lock.json and the release, so that no beat
  // rewrites the file after Release removed it.
  std::mutex write_mu_;
  platform::FileLock owner_;  // guarded by write_mu_

  std::once_flag release_once_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::jthread worker_;  // the heartbeat; joined by Release
};

// The advertisement of a live owner of the session in dir, or nullopt when
// the session is free. A heartbeat at most 10 seconds old counts as alive
// (one in the future does not); an older one is believed only while someone
// still holds owner.lock or the log. Reads only, never changes a file.
std::optional<LockInfo> ReadLock(std::string_view dir);

// Whether some process holds the owner's lock on the log in dir, which
// only an open read-write store does. Probes like ReadLock: a lock taken at
// the same moment may fail once and must be retried.
[[nodiscard]] Result<bool> LogLocked(std::string_view dir);

}  // namespace kestro::session
