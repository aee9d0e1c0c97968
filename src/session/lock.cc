/*
 * Takes, advertises and checks ownership of a session directory. Acquire takes the file lock,
 * checks that the log is free too, writes lock.json and only then starts the worker that rewrites
 * it. Beats, SetEndpoint and Release take turns through write_mu_; info_mu_ is held just while
 * info_ is touched, so Info does not wait for the disk. Readers go by a fresh heartbeat alone and
 * probe the two file locks when it is stale.
 */
#include "session/lock.h"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "base/record_reader.h"

namespace kestro::session {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kLockFile[] = "lock.json";
constexpr char kOwnerFile[] = "owner.lock";
constexpr char kLogFile[] = "events.jsonl";
constexpr uint32_t kDirMode = 0700;
constexpr uint32_t kFileMode = 0600;  // lock.json holds the control token
// Must stay well below kFreshFor: at 2 against 10 seconds, about four beats in a row can fail
// before readers stop relying on the heartbeat.
constexpr auto kBeatInterval = seconds(2);
constexpr auto kFreshFor = seconds(10);
constexpr int kWriteAttempts = 5;
constexpr auto kWriteRetryDelay = milliseconds(20);
constexpr int kProbeAttempts = 5;
constexpr auto kProbeRetryDelay = milliseconds(10);

SystemTime now() { return std::chrono::system_clock::now(); }

// A missing file, broken JSON and a wrong field type all give nullopt; callers cannot tell them
// apart.
std::optional<LockInfo> readInfo(std::string_view dir) {
  auto text = platform::ReadFile(JoinPath({dir, kLockFile}));
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v) return std::nullopt;
  auto info = LockInfo::FromJSON(*v);
  if (!info) return std::nullopt;
  return *info;
}

}  // namespace

void LockInfo::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("pid", PID)
      .Field("started", FormatUTC(Started))
      .Field("heartbeat", FormatUTC(Heartbeat))
      .FieldOmitEmpty("role", Role)
      .FieldOmitEmpty("addr", Addr)
      .FieldOmitEmpty("token", Token)
      .EndObject();
}

Result<LockInfo> LockInfo::FromJSON(const json::Value& v) {
  LockInfo info;
  json::RecordReader r(v);
  r.Get("pid", info.PID)
      .Get("started", info.Started)
      .Get("heartbeat", info.Heartbeat)
      .Get("role", info.Role)
      .Get("addr", info.Addr)
      .Get("token", info.Token);
  if (!r.status()) return Fail(r.status().error());
  return info;
}

Error LockedError(const LockInfo& info, SystemTime at) {
  std::string message;
  // The empty LockInfo that stands for an unreadable lock.json ends here, as does one with either
  // time unset.
  if (info.PID <= 0 || info.Started == SystemTime{} || info.Heartbeat == SystemTime{}) {
    message = "session is in use by another process (its lock.json could not be read)";
  } else {
    // "2026-12-15T03:48:27.5+01:00" -> "03:48:27"
    const std::string since = FormatLocal(info.Started).substr(11, 8);
    const auto age = at - info.Heartbeat;
    if (age < decltype(age)::zero()) {
      message = fmt::format("session is in use by pid {} since {} (heartbeat time is in the future)", info.PID, since);
    } else {
      // Rounds to the nearest second, ties to even: 2.6 s becomes 3 s, 2.5 s becomes 2 s.
      auto rounded = std::chrono::round<seconds>(age);
      message = fmt::format("session is in use by pid {} since {} (heartbeat {} ago)", info.PID, since,
                            FormatDuration(rounded));
    }
  }
  return Error(std::move(message), &kErrLocked).WithDetail(std::make_shared<LockedDetail>(info));
}

Error LockedError(std::string_view dir) { return LockedError(readInfo(dir).value_or(LockInfo{}), now()); }

// ---- Lock

Lock::Lock(std::string path, platform::FileLock owner, LockInfo info)
    : path_(std::move(path)), info_(std::move(info)), owner_(std::move(owner)) {}

Lock::~Lock() { Release(); }

Result<std::unique_ptr<Lock>> Lock::Acquire(std::string_view dir, std::string_view role) {
  if (auto st = platform::MakeDirs(dir, kDirMode); !st) return Fail(st.error());
  const std::string owner_path = JoinPath({dir, kOwnerFile});
  auto owner = platform::FileLock::TryLock(owner_path, kFileMode);
  // A reader probing a stale lock.json holds the lock for a moment too: a
  // busy lock is only an owner when it stays busy.
  for (int attempt = 1; !owner && Is(owner.error(), platform::kErrLockBusy) && attempt < kProbeAttempts; ++attempt) {
    std::this_thread::sleep_for(kProbeRetryDelay);
    owner = platform::FileLock::TryLock(owner_path, kFileMode);
  }
  if (!owner) {
    // Only a lock still busy after five tries, about 40 ms of waiting, means another owner; other
    // failures keep their own kind.
    if (!Is(owner.error(), platform::kErrLockBusy)) return Fail(owner.error());
    return Fail(LockedError(dir));
  }
  // owner.lock may have been deleted under a live owner, whose store still
  // holds the log: that owner keeps the session, and its lock.json stays.
  // (A log that cannot be probed is left to the store to open or refuse.)
  if (auto log_held = LogLocked(dir); log_held && *log_held) return Fail(LockedError(dir));
  LockInfo info;
  info.PID = platform::CurrentPid();
  info.Started = info.Heartbeat = now();
  info.Role = std::string(role);
  std::unique_ptr<Lock> lock(new Lock(JoinPath({dir, kLockFile}), std::move(*owner), std::move(info)));
  // The first write runs before the worker exists, so its failure reaches the caller instead of
  // waiting for a beat.
  if (auto st = lock->write(); !st) {
    lock->Release();  // also drops owner.lock; there is no lock.json to leave behind
    return Fail(st.error());
  }
  // The raw pointer stays good: moving the unique_ptr does not move the Lock, and the destructor
  // joins the worker through Release.
  lock->worker_ = std::jthread([raw = lock.get()] { raw->heartbeat(); });
  return lock;
}

void Lock::heartbeat() {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, kBeatInterval, [this] { return stopping_.load(); })) {
    // Release needs stop_mu_ to set stopping_, so it must not wait out a slow write. A stop set
    // meanwhile is not lost: wait_for tests the predicate before it sleeps.
    lock.unlock();
    (void)write();  // failures wait for the next beat
    lock.lock();
  }
}

Status Lock::write() {
  std::lock_guard write_lock(write_mu_);
  // Tested under write_mu_: Release sets the flag before taking that mutex, so a write either ends
  // before the file is removed or stops here.
  if (stopping_) return Ok();
  std::string text;
  {
    std::lock_guard info_lock(info_mu_);
    info_.Heartbeat = now();
    json::Writer w(text);
    info_.ToJSON(w);
  }
  Status st;
  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    st = platform::AtomicWriteFile(path_, text, kFileMode);
    // No sleep after the last try: five attempts wait at most 4 x 20 = 80 ms, all with write_mu_
    // held.
    if (st || attempt == kWriteAttempts) break;
    std::this_thread::sleep_for(kWriteRetryDelay);
  }
  return st;
}

void Lock::SetEndpoint(std::string_view addr, std::string_view token) {
  {
    // Both values change under one lock, so no beat can publish a new address with an old token.
    // If the write below fails, the next beat carries them.
    std::lock_guard info_lock(info_mu_);
    info_.Addr = std::string(addr);
    info_.Token = std::string(token);
  }
  (void)write();
}

void Lock::Release() {
  std::call_once(release_once_, [this] {
    {
      // stopping_ is atomic, yet set under stop_mu_: otherwise the change could fall between the
      // worker's test and its sleep, and the join would last until the next beat.
      std::lock_guard lock(stop_mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    // Joined before write_mu_ is taken, since a beat in progress needs that mutex to finish. There
    // is no worker when Acquire's first write failed.
    if (worker_.joinable()) worker_.join();
    std::lock_guard write_lock(write_mu_);
    (void)platform::RemoveFile(path_);
    // Unlocked last: a new owner could otherwise write its lock.json and have it removed here.
    owner_.Unlock();
  });
}

LockInfo Lock::Info() const {
  std::lock_guard lock(info_mu_);
  return info_;
}

// ---- ReadLock

std::optional<LockInfo> ReadLock(std::string_view dir) {
  auto info = readInfo(dir);
  if (!info) return std::nullopt;
  const auto age = now() - info->Heartbeat;
  // Both ends count as fresh: exactly 10 s passes, while 11 s or -1 s goes on to the probes.
  if (age >= decltype(age)::zero() && age <= kFreshFor) return info;
  // The heartbeat is stale (or from a clock that cannot be trusted): only
  // the locks tell whether the owner still lives.
  auto held = platform::FileLock::IsHeld(JoinPath({dir, kOwnerFile}));
  // A probe that fails counts as held, so doubt never reports the session as free.
  if (!held || *held) return info;
  auto log_held = LogLocked(dir);
  if (!log_held || *log_held) return info;
  return std::nullopt;
}

Result<bool> LogLocked(std::string_view dir) { return platform::FileLock::IsHeld(JoinPath({dir, kLogFile})); }

}  // namespace kestro::session
