/*
 * Tests who may own a session directory and how others learn of the owner. Lock::Acquire takes
 * owner.lock and advertises the owner in lock.json; ReadLock judges that advertisement by its
 * heartbeat and, if it is stale, by whether a lock is still held on owner.lock or on the store's
 * log. Some tests write lock.json by hand to set the heartbeat, and others start HoldLock in a
 * child process, wait for its "locked" line and then kill it, so that ownership ends without a
 * release.
 */
#include "session/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "session/store.h"
#include "support/testutil.h"

extern char** environ;

namespace kestro::session {
namespace {

namespace fs = std::filesystem;
using kestro::session::testing::ChildProcess;
using kestro::session::testing::kChildArgEnv;
using kestro::session::testing::Report;
using kestro::testing::ReadFile;
using kestro::testing::TempDir;
using std::chrono::seconds;

SystemTime now() { return std::chrono::system_clock::now(); }

// The error text shows the start time in the local time zone, so the expected text has to be made
// with localtime_r and not in UTC.
std::string localClock(SystemTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string infoText(const LockInfo& info) {
  std::string out;
  json::Writer w(out);
  info.ToJSON(w);
  return out;
}

LockInfo parseInfo(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  auto info = LockInfo::FromJSON(*v);
  EXPECT_TRUE(info) << text;
  return info ? *info : LockInfo{};
}

// The child: takes the lock on the session directory it is given, starts a
// long-running grandchild ("<dir>|sleeper") or creates the session's store
// and appends to it ("<dir>|store") if asked, reports and waits to be killed.
TEST(SessionChild, HoldLock) {
  // The variable is set by ChildProcess. In a normal run the test must skip, since it would
  // otherwise wait in the loop at its end.
  const char* arg = std::getenv(kChildArgEnv);
  if (arg == nullptr) GTEST_SKIP() << "runs only as a child process";
  ::fcntl(3, F_SETFD, FD_CLOEXEC);  // the grandchild must not keep the report pipe open
  std::string dir = arg;
  const bool sleeper = dir.ends_with("|sleeper");
  const bool with_store = dir.ends_with("|store");
  // Cuts the request off the argument: "/tmp/x/s|store" becomes "/tmp/x/s". A plain path stays as
  // it is.
  if (sleeper || with_store) dir.resize(dir.rfind('|'));
  auto lock = Lock::Acquire(dir, kRoleService);
  if (!lock) {
    // The parent expects a line that starts with "sleeper " or "locked ", so this text ends up in
    // its failure message.
    Report("error " + lock.error().Message());
    std::_Exit(2);
  }
  std::unique_ptr<Store> store;
  if (with_store) {
    auto created = Store::Create(dir, Meta{.ID = "s"});
    Event e;
    e.Kind = kKindNote;
    // One event is enough for the parent to see, through the count of a read-only store, that it
    // reads this child's log.
    e.Text = "[info: owned]";
    if (!created || !(*created)->Append(e)) {
      Report("error store");
      std::_Exit(2);
    }
    // Moved out of the block so that the store stays open, and with it the lock on its log, until
    // the process is killed.
    store = std::move(*created);
  }
  if (sleeper) {
    pid_t pid = -1;
    // The 60 seconds limit how long the grandchild lives on if the parent test stops before
    // killing it.
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) std::_Exit(3);
    Report("sleeper " + std::to_string(pid));
  }
  // Sent last: once the parent reads this line, the lock, the store and the grandchild that were
  // asked for are in place.
  Report("locked " + std::to_string(::getpid()));
  // pause returns after a handled signal, hence the loop. The child does not leave it, so no
  // destructor releases the lock.
  for (;;) ::pause();
}

// The descriptors of this process that refer to files under dir, each with
// whether it is close-on-exec.
std::vector<std::pair<std::string, bool>> descriptorsUnder(const fs::path& dir) {
  std::vector<std::pair<std::string, bool>> out;
  // On Linux each entry here is a link from a descriptor number to its open file. Links that
  // cannot be read and targets elsewhere are passed over.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with(dir.string())) continue;
    const int fd = std::stoi(entry.path().filename().string());
    out.emplace_back(target.string(), (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return out;
}

// The session directory is a subdirectory that the fixture does not create, so a test can start
// without one.
class LockTest : public ::testing::Test {
 protected:
  std::string dir() const { return (tmp_.path() / "s").string(); }
  fs::path lockJSON() const { return tmp_.path() / "s" / "lock.json"; }
  fs::path ownerLock() const { return tmp_.path() / "s" / "owner.lock"; }
  // Writes an advertisement without taking any lock, which lets a test choose pid and heartbeat
  // freely. The stream is a temporary, so the file is flushed and closed when the statement ends.
  void writeLockJSON(const LockInfo& info) {
    fs::create_directories(dir());
    std::ofstream(lockJSON(), std::ios::trunc) << infoText(info);
  }
  TempDir tmp_;
};

TEST_F(LockTest, AcquireAdvertisesTheOwner) {
  const SystemTime before = now();
  auto lock = Lock::Acquire(dir(), kRoleHeadless);
  ASSERT_TRUE(lock) << lock.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(lockJSON().c_str(), &st), 0);
  // lock.json carries the endpoint's token, so other users must not be able to read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LockInfo info = parseInfo(ReadFile(lockJSON()));
  EXPECT_EQ(info.PID, ::getpid());
  EXPECT_EQ(info.Role, "headless");
  EXPECT_GE(info.Started, before);
  EXPECT_GE(info.Heartbeat, info.Started);
  EXPECT_TRUE(info.Addr.empty());
  // An empty address is left out of the file altogether, not written as an empty string.
  EXPECT_EQ(ReadFile(lockJSON()).find("addr"), std::string::npos);

  (*lock)->SetEndpoint("127.0.0.1:4242", "tok");
  // The file is read straight after SetEndpoint, so the call itself must write it and not leave
  // that to a later heartbeat.
  info = parseInfo(ReadFile(lockJSON()));
  EXPECT_EQ(info.Addr, "127.0.0.1:4242");
  EXPECT_EQ(info.Token, "tok");
  EXPECT_EQ((*lock)->Info().Addr, "127.0.0.1:4242");

  auto read = ReadLock(dir());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->PID, ::getpid());
  EXPECT_EQ(read->Token, "tok");
}

TEST_F(LockTest, ReleaseRemovesTheAdvertisementAndFreesTheSession) {
  auto lock = Lock::Acquire(dir(), kRoleHeadless);
  ASSERT_TRUE(lock);
  (*lock)->Release();
  EXPECT_FALSE(fs::exists(lockJSON()));
  // Release removes the advertisement but leaves owner.lock in place, free for the next owner to
  // lock.
  EXPECT_TRUE(fs::exists(ownerLock()));
  EXPECT_FALSE(ReadLock(dir()));
  (*lock)->Release();  // again: nothing
  (*lock)->SetEndpoint("a", "b");  // after release: writes nothing
  EXPECT_FALSE(fs::exists(lockJSON()));

  auto next = Lock::Acquire(dir(), kRoleService);
  ASSERT_TRUE(next) << next.error().Message();
  // The old object still knows the same paths; if its destructor cleaned up a second time, it
  // would delete the new owner's lock.json.
  lock->reset();  // destroying the released lock does not disturb the new owner
  EXPECT_TRUE(fs::exists(lockJSON()));
}

TEST_F(LockTest, SecondAcquireInTheSameProcessIsLocked) {
  auto first = Lock::Acquire(dir(), kRoleHeadless);
  ASSERT_TRUE(first);
  // Two owners in one process must exclude each other too, which POSIX record locks, being held
  // per process, would not give.
  auto second = Lock::Acquire(dir(), kRoleHeadless);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrLocked));
  // The detail has to be found through an added layer of context, as callers wrap errors on the
  // way up.
  const auto* detail = As<LockedDetail>(Wrap(second.error(), "outer"));
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Info.PID, ::getpid());
}

TEST_F(LockTest, ReadLock) {
  EXPECT_FALSE(ReadLock(dir()));  // no directory at all

  // A heartbeat one second old counts as fresh and one of 60 seconds, used further down, as stale.
  // The pid is just a number and need not belong to a running process.
  LockInfo info{.PID = 4242, .Started = now() - seconds(120), .Heartbeat = now() - seconds(1), .Role = "service"};
  writeLockJSON(info);
  auto fresh = ReadLock(dir());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->PID, 4242);
  EXPECT_FALSE(fs::exists(ownerLock()));  // a fresh heartbeat is believed without a probe

  info.Heartbeat = now() - seconds(60);
  writeLockJSON(info);
  EXPECT_FALSE(ReadLock(dir()));  // stale and nobody holds owner.lock

  info.Heartbeat = now() + seconds(3600);
  writeLockJSON(info);
  EXPECT_FALSE(ReadLock(dir()));  // a heartbeat from the future proves nothing

  std::ofstream(lockJSON(), std::ios::trunc) << "{\"pid\":";
  EXPECT_FALSE(ReadLock(dir()));
  EXPECT_FALSE(fs::exists(ownerLock()));  // reading never creates files

  // Takes the lock without the Lock class, so lock.json keeps the stale heartbeat written next and
  // just the probe can reveal the owner.
  auto owner = platform::FileLock::TryLock(ownerLock().string(), 0600);
  ASSERT_TRUE(owner);
  info.Heartbeat = now() - seconds(60);
  writeLockJSON(info);
  auto held = ReadLock(dir());  // stale, but the owner still holds the lock
  ASSERT_TRUE(held);
  EXPECT_EQ(held->PID, 4242);
}

// Readers probing a stale lock.json hold owner.lock for a moment; a new
// owner arriving meanwhile still gets the free session.
TEST_F(LockTest, ProbesOfAStaleLockNeverTurnAwayANewOwner) {
  writeLockJSON(LockInfo{.PID = 4242, .Started = now() - seconds(120), .Heartbeat = now() - seconds(60)});
  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) (void)platform::FileLock::IsHeld(ownerLock().string());
  });
  // Whether a probe and an acquire meet is a matter of timing, so the attempt is repeated 100
  // times against a thread that probes without pause.
  for (int i = 0; i < 100; ++i) {
    auto lock = Lock::Acquire(dir(), kRoleHeadless);
    ASSERT_TRUE(lock) << i << ": " << lock.error().Message();
    (*lock)->Release();
  }
  // Must come before join, since the thread runs until it sees this flag.
  done = true;
  prober.join();
}

TEST_F(LockTest, LockedErrorTexts) {
  // The same instant serves for the cases and for LockedError, so the ages are exact and do not
  // depend on how long the test takes.
  const SystemTime t = now();
  const SystemTime started = t - seconds(300);
  struct Case {
    LockInfo info;
    std::string message;
  };
  // Ages are rounded to whole seconds: 3600 ms, or 3.6 s, reads "4s", and 72 s reads "1m12s". A
  // pid without times counts as unreadable, just like an empty record.
  const Case cases[] = {
      {{.PID = 42, .Started = started, .Heartbeat = t - std::chrono::milliseconds(3600)},
       "session is in use by pid 42 since " + localClock(started) + " (heartbeat 4s ago)"},
      {{.PID = 42, .Started = started, .Heartbeat = t - seconds(72)},
       "session is in use by pid 42 since " + localClock(started) + " (heartbeat 1m12s ago)"},
      {{.PID = 42, .Started = started, .Heartbeat = t + seconds(30)},
       "session is in use by pid 42 since " + localClock(started) + " (heartbeat time is in the future)"},
      {{}, "session is in use by another process (its lock.json could not be read)"},
      {{.PID = 42}, "session is in use by another process (its lock.json could not be read)"},
  };
  for (const auto& c : cases) {
    Error err = LockedError(c.info, t);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(Is(err, kErrLocked));
    ASSERT_NE(As<LockedDetail>(err), nullptr);
    EXPECT_EQ(As<LockedDetail>(err)->Info, c.info);
  }
}

TEST_F(LockTest, LockInfoJSON) {
  LockInfo info{.PID = 7,
                .Started = ParseRFC3339("2026-12-15T02:48:27.25Z").value(),
                .Heartbeat = ParseRFC3339("2026-12-15T02:48:29Z").value(),
                .Role = "service",
                .Addr = "127.0.0.1:1",
                .Token = "t"};
  EXPECT_EQ(infoText(info),
            R"({"pid":7,"started":"2026-12-15T02:48:27.25Z","heartbeat":"2026-12-15T02:48:29Z","role":"service",)"
            R"("addr":"127.0.0.1:1","token":"t"})");
  EXPECT_EQ(parseInfo(infoText(info)), info);
}

TEST_F(LockTest, AnotherProcessHoldsTheLockUntilItIsKilled) {
  fs::create_directories(dir());
  ChildProcess owner("HoldLock", dir() + "|sleeper");
  auto sleeper_line = owner.ReadLine();
  ASSERT_TRUE(sleeper_line && sleeper_line->starts_with("sleeper ")) << sleeper_line.value_or("<none>");
  // Skips the 8 characters of "sleeper " to reach the number.
  const pid_t sleeper = std::stoi(sleeper_line->substr(8));
  auto locked = owner.ReadLine();
  ASSERT_TRUE(locked && *locked == "locked " + std::to_string(owner.pid())) << locked.value_or("<none>");

  auto second = Lock::Acquire(dir(), kRoleHeadless);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrLocked));
  EXPECT_TRUE(second.error().Message().starts_with("session is in use by pid " + std::to_string(owner.pid()) +
                                                   " since "))
      << second.error().Message();
  ASSERT_NE(As<LockedDetail>(second.error()), nullptr);
  // The child locks as a service while this process asks as headless, so the role must come from
  // the owner's advertisement.
  EXPECT_EQ(As<LockedDetail>(second.error())->Info.Role, "service");
  auto read = ReadLock(dir());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->PID, owner.pid());

  // Kill also reaps the child, so its descriptors are closed and its locks gone before the next
  // Acquire.
  owner.Kill();
  // The grandchild outlives its parent but inherited no descriptor of the lock.
  ASSERT_EQ(::kill(sleeper, 0), 0);
  auto third = Lock::Acquire(dir(), kRoleHeadless);
  EXPECT_TRUE(third) << third.error().Message();
  ::kill(sleeper, SIGKILL);
}

// Deleting owner.lock under a live owner does not let a second owner in:
// the owner's store still holds its log.
TEST_F(LockTest, DeletedOwnerLockDoesNotSplitOwnership) {
  fs::create_directories(dir());
  ChildProcess owner("HoldLock", dir() + "|store");
  auto locked = owner.ReadLine();
  ASSERT_TRUE(locked && *locked == "locked " + std::to_string(owner.pid())) << locked.value_or("<none>");
  // Removing the name leaves the child's lock on the deleted file. A new owner.lock would be a
  // different file that anyone can lock, so the refusal has to come from the lock on the log.
  fs::remove(ownerLock());

  auto second = Lock::Acquire(dir(), kRoleHeadless);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrLocked));
  EXPECT_TRUE(second.error().Message().starts_with("session is in use by pid " + std::to_string(owner.pid())))
      << second.error().Message();
  // The refused attempt must not have written its own pid over the owner's.
  EXPECT_EQ(parseInfo(ReadFile(lockJSON())).PID, owner.pid());  // the owner's advertisement stays
  auto store = Store::Open(dir());
  ASSERT_FALSE(store);
  EXPECT_TRUE(Is(store.error(), kErrLocked)) << store.error().Message();
  // Reading needs no ownership: the log opens read-only under a live owner and shows the one note
  // the child appended.
  auto reader = Store::Open(dir(), OpenMode::kReadOnly);
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_EQ((*reader)->Len(), 1);

  owner.Kill();
  auto third = Lock::Acquire(dir(), kRoleHeadless);
  ASSERT_TRUE(third) << third.error().Message();
  auto reopened = Store::Open(dir());
  EXPECT_TRUE(reopened) << reopened.error().Message();
}

// With owner.lock gone and the heartbeat stale, readers still tell a live
// owner by the lock on its log.
TEST_F(LockTest, ReadLockSeesAnOwnerByItsLog) {
  // The store is created without a Lock, so the log is the only thing held and no owner.lock
  // exists.
  auto store = Store::Create(dir(), Meta{.ID = "s"});
  ASSERT_TRUE(store) << store.error().Message();
  writeLockJSON(LockInfo{.PID = 4242, .Started = now() - seconds(120), .Heartbeat = now() - seconds(60)});
  ASSERT_FALSE(fs::exists(ownerLock()));
  auto held = ReadLock(dir());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->PID, 4242);
  EXPECT_TRUE((*store)->Append(Event{.Kind = kKindNote}));  // the probe left the owner's lock alone
  // Closing the store frees the log. The same stale lock.json that was believed a moment ago is
  // now rejected.
  store->reset();
  EXPECT_FALSE(ReadLock(dir()));
}

TEST_F(LockTest, OwnerDescriptorIsCloseOnExec) {
  auto lock = Lock::Acquire(dir(), kRoleHeadless);
  ASSERT_TRUE(lock);
  auto fds = descriptorsUnder(dir());
  // owner.lock is the one file kept open; lock.json is not held between writes. Close-on-exec
  // matters because a started program that inherited the descriptor could keep the session locked
  // after its owner has gone.
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_TRUE(fds[0].first.ends_with("owner.lock"));
  EXPECT_TRUE(fds[0].second);
  (*lock)->Release();
  EXPECT_TRUE(descriptorsUnder(dir()).empty());
}

}  // namespace
}  // namespace kestro::session
