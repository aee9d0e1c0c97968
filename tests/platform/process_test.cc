/*
 * Runs real child processes and checks what ChildProcess reports about their output, input, exit
 * codes and signals, then tests program lookup and process queries. Most tests build SpawnOptions,
 * start a child, drain its output to the end of the stream and then wait for its code; the kill
 * tests learn descendants' pids from lines the shells print. The helpers record a failure and
 * return a fallback value, so a test must check the child pointer before using it. Signal and
 * orphan handling are settings of the whole test process, made once before the first ProcessTest.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/environment.h"
#include "support/testutil.h"

namespace kestro::platform {
namespace {

using namespace std::chrono_literals;
using kestro::testing::TempDir;
using Stream = ChildProcess::Stream;

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write to a pipe with no reader raises SIGPIPE, which would end the test program before
    // WriteInput could return its "broken pipe" error.
    IgnoreSigpipe();
    // As a subreaper this process, not init, becomes the parent of orphaned descendants; the two
    // orphan tests depend on that.
    ASSERT_TRUE(BecomeChildSubreaper());
  }
};

// Returns null after recording the failure, since the fatal ASSERT macros cannot be used in a
// function that returns a value. Callers must ASSERT_TRUE the pointer before they dereference it.
std::unique_ptr<ChildProcess> start(SpawnOptions options) {
  auto child = ChildProcess::Start(options);
  if (!child) {
    ADD_FAILURE() << "start: " << child.error().Message();
    return nullptr;
  }
  return std::move(*child);
}

// Options for argv with our own environment.
SpawnOptions program(std::vector<std::string> argv, std::string dir = "") {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.dir = std::move(dir);
  options.env = Environ();
  return options;
}

// Only env is replaced; the other fields set by ShellCommand, such as drop_env, stay in force, so
// a startup variable passed in env is still dropped.
std::unique_ptr<ChildProcess> startShell(const std::string& line, std::vector<std::string> env = Environ()) {
  SpawnOptions options = ShellCommand(line);
  options.env = std::move(env);
  return start(std::move(options));
}

// Blocks until the end of the stream, which comes when the last holder of the pipe's write end
// closes it, not when the child exits. A background process that inherited the pipe therefore
// keeps this call waiting.
std::string readAll(ChildProcess& child, Stream stream = Stream::kOutput) {
  std::string out;
  auto st = child.CopyOutput(stream, [&](std::string_view piece) { out.append(piece); });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

// Reads until n whole lines have arrived.
std::vector<std::string> readLines(ChildProcess& child, size_t n) {
  std::string text;
  char buf[256];
  // Counts newlines rather than reads, because a pipe may deliver half a line or several lines at
  // once.
  while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < n) {
    auto got = child.Read(Stream::kOutput, buf);
    // An error or the end of the stream gives fewer than n lines, so callers check the size before
    // they index.
    if (!got || *got == 0) break;
    text.append(buf, *got);
  }
  // Trimming first keeps the final newline from producing an empty last element: "12\n34\n" gives
  // "12" and "34".
  return Split(TrimSpace(text), "\n");
}

// A child killed by a signal yields 128 plus the signal number, 137 for SIGKILL, so the fallback
// of -1 cannot be mistaken for a real result.
int waitCode(ChildProcess& child) {
  auto code = child.Wait();
  EXPECT_TRUE(code) << code.error().Message();
  return code.value_or(-1);
}

// Dead means gone or a zombie nobody has reaped yet.
bool dead(int pid) {
  if (!ProcessAlive(pid)) return true;
  std::string stat = kestro::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain ")" or spaces, so the search is
  // for the last one. In "42 (sleep) Z 7" the state letter is two characters after it.
  size_t close = stat.rfind(')');
  // Without a ")" there is no state to read, as when the process vanished after the check above.
  // This test must come first, because npos + 2 wraps around to 1.
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Polls for a condition that follows asynchronously (a SIGKILL takes effect
// when its target is next scheduled); false only after half a minute.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Fields of /proc/PID/stat; -1 when the process is gone.
struct StatFields {
  int ppid = -1;
  int sid = -1;
};

StatFields statOf(int pid) {
  std::string stat = kestro::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  StatFields f;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return f;
  char state;
  int pgid;
  // Reading starts behind the command name: "42 (sleep) S 7 42 40" gives ppid 7 and sid 40. The
  // state and the process group are parsed only to step over them.
  std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &f.ppid, &pgid, &f.sid);
  return f;
}

int sessionOf(int pid) { return statOf(pid).sid; }

// By default both of the child's output descriptors feed one stream, so the numbers written
// alternately to stdout and stderr come back in the order 1, 2, 3, 4.
TEST_F(ProcessTest, ShellOutputAndExitCode) {
  struct Case {
    std::string line;
    std::string output;
    int code;
  } cases[] = {
      {"echo hi; exit 3", "hi\n", 3},
      {"printf 'no newline'", "no newline", 0},
      {"echo 1; echo 2 >&2; echo 3; echo 4 >&2", "1\n2\n3\n4\n", 0},
      {"echo before; kill -9 $$", "before\n", 128 + SIGKILL},
      {"kill -TERM $$", "", 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto child = startShell(c.line);
    ASSERT_TRUE(child);
    // Output is drained before the wait; a child that filled the pipe would block in its write and
    // never exit if the order were reversed.
    EXPECT_EQ(readAll(*child), c.output);
    EXPECT_EQ(waitCode(*child), c.code);
    EXPECT_TRUE(child->Exited());
    EXPECT_EQ(waitCode(*child), c.code);  // a second Wait answers the same
  }
}

TEST_F(ProcessTest, SeparateStdout) {
  SpawnOptions options = ShellCommand("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
  options.env = Environ();
  options.separate_stdout = true;
  auto child = start(options);
  ASSERT_TRUE(child);
  std::string out, err;
  {
    // Both streams are drained at the same time, so the child cannot stall on one pipe while we
    // read the other. The jthread joins at the end of the block, which makes out complete before
    // it is compared.
    std::jthread reader([&] { out = readAll(*child, Stream::kStdout); });
    err = readAll(*child, Stream::kOutput);
  }
  EXPECT_EQ(out, "1\n3\n");
  EXPECT_EQ(err, "2\n4\n");
  EXPECT_EQ(waitCode(*child), 0);
}

TEST_F(ProcessTest, ArgvRunsWithoutShell) {
  TempDir dir;
  // printf repeats its format for each argument, so the bars show the argument borders: "a b"
  // stays whole, and $HOME and * arrive unexpanded.
  auto child = start(program({"printf", "%s|", "a b", "$HOME", "*"}, dir.str()));
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(*child), "a b|$HOME|*|");
  EXPECT_EQ(waitCode(*child), 0);

  child = start(program({"pwd"}, dir.str()));
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(*child), dir.str() + "\n");
  EXPECT_EQ(waitCode(*child), 0);
}

// A failed chdir or exec must come back as an error of Start, not as an exit code of a child that
// seemed to run. An empty argv is reported as an exec of "".
TEST_F(ProcessTest, StartErrors) {
  TempDir dir;
  dir.Write("plain.txt", "not a program\n");
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string message;
    bool not_exist;
  } cases[] = {
      {{"true"}, "/nonexistent/kestro-dir", "chdir /nonexistent/kestro-dir: no such file or directory", true},
      {{"/nonexistent/kestro-prog"}, "", "exec /nonexistent/kestro-prog: no such file or directory", true},
      {{"kestro-no-such-program"}, "", "exec kestro-no-such-program: executable file not found in $PATH", true},
      {{"./plain.txt"}, dir.str(), "exec ./plain.txt: permission denied", false},
      {{}, "", "exec \"\": no such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Calls ChildProcess::Start directly, because the start helper would record the expected error
    // as a test failure.
    auto child = ChildProcess::Start(program(c.argv, c.dir));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Message(), c.message);
    EXPECT_EQ(Is(child.error(), kErrNotExist), c.not_exist);
  }
}

TEST_F(ProcessTest, EnvironmentIsExactlyTheGivenList) {
  SpawnOptions options = program({"env"});
  // For the repeated name A the last value wins but takes the first one's place, so A=3 is printed
  // before B. The list holds no PATH, yet env must be found, so the lookup cannot rely on the
  // child's environment.
  options.env = {"A=1", "B=two words", "C=", "A=3"};
  auto child = start(options);
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(*child), "A=3\nB=two words\nC=\n");
  EXPECT_EQ(waitCode(*child), 0);
}

TEST_F(ProcessTest, ShellDropsStartupFileVariables) {
  TempDir dir;
  std::string startup = dir.Write("startup.sh", "echo sourced\n").string();
  std::vector<std::string> env = {"PATH=" + GetEnv("PATH").value_or("/usr/bin:/bin"), "BASH_ENV=" + startup,
                                  "ENV=" + startup, "KEEP=yes"};
  // ${NAME-unset} prints "unset" only for a missing variable, not for an empty one, so this tells
  // removal from blanking. Had the startup file run, "sourced" would appear as well.
  auto child = startShell("echo \"[$KEEP][${BASH_ENV-unset}][${ENV-unset}]\"", env);
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(*child), "[yes][unset][unset]\n");
  EXPECT_EQ(waitCode(*child), 0);
}

TEST_F(ProcessTest, InteractiveInput) {
  auto child = startShell("read x; echo got $x; cat");
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WriteInput("hello\n", 10s));
  ASSERT_TRUE(child->WriteInput("rest", 10s));
  // cat ends only at the end of its input, so without this call readAll would wait forever.
  child->CloseInput();
  EXPECT_EQ(readAll(*child), "got hello\nrest");
  EXPECT_EQ(waitCode(*child), 0);
  // Our own end is closed here, hence kErrClosed; WriteAfterExitIsAnError covers the other case,
  // where the reader has gone.
  auto st = child->WriteInput("more", 1s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrClosed));
}

TEST_F(ProcessTest, NullStdin) {
  SpawnOptions options = program({"cat"});
  // The child sees the end of its input at once, and a later WriteInput fails just as it does
  // after CloseInput.
  options.null_stdin = true;
  auto child = start(options);
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(*child), "");
  EXPECT_EQ(waitCode(*child), 0);
  EXPECT_TRUE(Is(child->WriteInput("x", 1s).error(), kErrClosed));
}

TEST_F(ProcessTest, WriteToChildThatNeverReadsTimesOut) {
  auto child = start(program({"sleep", "1000"}));
  ASSERT_TRUE(child);
  std::string big(4 << 20, 'x');  // far more than a pipe holds
  auto st = child->WriteInput(big, 200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrTimedOut)) << st.error().Message();
  // Only the fixed start of the message is compared; what follows "with" is left open.
  EXPECT_TRUE(HasPrefix(st.error().Message(), "write to stdin: timed out after 200ms with ")) << st.error().Message();
  // value_or(false) turns an error into false, so the check fails both for an error and for a kill
  // that reports false.
  EXPECT_EQ(child->KillTree().value_or(false), true);
  EXPECT_EQ(waitCode(*child), 128 + SIGKILL);
}

TEST_F(ProcessTest, WriteAfterExitIsAnError) {
  auto child = start(program({"true"}));
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(*child), "");
  EXPECT_EQ(waitCode(*child), 0);
  // CloseInput was never called, so the write is really attempted and fails because the child's
  // end of the pipe is gone.
  auto st = child->WriteInput("hello\n", 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write to stdin: broken pipe");
}

TEST_F(ProcessTest, KillTreeReachesGrandchildrenInOtherSessions) {
  // Each sh prints its own pid and then execs sleep, which keeps that pid, so the printed numbers
  // name the sleepers. The final wait keeps the outer shell alive until the kill.
  auto child = startShell(
      "sh -c 'echo $$; exec sleep 1000' & "
      "setsid sh -c 'echo $$; exec sleep 1000' & "
      "wait");
  ASSERT_TRUE(child);
  std::vector<std::string> lines = readLines(*child, 2);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<int> pids;
  for (const std::string& line : lines) pids.push_back(std::stoi(line));
  // One grandchild shares the child's session, the other has its own.
  std::vector<int> sessions = {sessionOf(pids[0]), sessionOf(pids[1])};
  // The child leads its session, so its pid is also the session id to look for.
  EXPECT_EQ(std::count(sessions.begin(), sessions.end(), child->Pid()), 1);

  auto ended = child->KillTree();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_TRUE(*ended);
  for (int pid : pids) ASSERT_TRUE(eventually([&] { return dead(pid); })) << pid;
  // The end of the stream means every holder of the pipe is gone.
  EXPECT_EQ(readAll(*child), "");
  EXPECT_EQ(waitCode(*child), 128 + SIGKILL);
  // After reaping, a kill neither signals nor fails.
  EXPECT_EQ(child->KillTree().value_or(false), true);
}

TEST_F(ProcessTest, KillTreeAfterTheChildExitedStopsWhatHoldsItsOutput) {
  // The shell exits right after printing the sleeper's pid, while the sleeper still holds the
  // output pipe open.
  auto child = startShell("sleep 1000 & echo $!");
  ASSERT_TRUE(child);
  std::vector<std::string> lines = readLines(*child, 1);
  ASSERT_EQ(lines.size(), 1u);
  int sleeper = std::stoi(lines[0]);
  ASSERT_TRUE(eventually([&] { return child->Exited(); }));
  // Shows that the shell's exit did not end the sleeper, so its later death is the work of
  // KillTree.
  EXPECT_FALSE(dead(sleeper));
  EXPECT_EQ(child->KillTree().value_or(false), true);
  EXPECT_EQ(readAll(*child), "");
  EXPECT_TRUE(eventually([&] { return dead(sleeper); }));
  // The shell had ended by itself before the kill, so its own code 0 is kept.
  EXPECT_EQ(waitCode(*child), 0);
}

// A descendant that outlived the shell which started it in a session of its
// own was handed to us, not to init: the kill reaches it through the output
// pipe it holds, and once dead it is reaped, not left as our zombie.
TEST_F(ProcessTest, KillTreeReachesOrphansHandedToUs) {
  // The subshell in parentheses ends once it has put setsid in the background, which leaves the
  // sleeper without its parent.
  auto child = startShell("(setsid sh -c 'echo $$; exec sleep 1002' &); echo x");
  ASSERT_TRUE(child);
  std::vector<std::string> lines = readLines(*child, 2);
  ASSERT_EQ(lines.size(), 2u);
  // The pid and the "x" come from processes that run side by side, so either line may arrive
  // first.
  int orphan = std::stoi(lines[0] == "x" ? lines[1] : lines[0]);
  ASSERT_TRUE(eventually([&] { return child->Exited(); }));
  // The kill has to wait until the orphan has become our child, or the test would not cover the
  // case it is about.
  ASSERT_TRUE(eventually([&] { return statOf(orphan).ppid == CurrentPid(); }));

  EXPECT_EQ(child->KillTree().value_or(false), true);
  bool killed = eventually([&] { return dead(orphan); });
  if (!killed) ::kill(orphan, SIGKILL);  // the pipe would stay open for good
  ASSERT_TRUE(killed);
  EXPECT_EQ(readAll(*child), "");
  EXPECT_EQ(waitCode(*child), 0);
  // Uses ProcessAlive because dead() would also accept a zombie, and the point here is that the
  // orphan was reaped.
  EXPECT_FALSE(ProcessAlive(orphan));
}

// Orphans handed to us are reaped once they end; the children that a
// ChildProcess owns and those that other code started in our own session
// keep their exit status for whoever waits for them.
TEST_F(ProcessTest, ReapsOnlyInheritedOrphans) {
  auto leaver = startShell("sh -c 'echo $$; exec sleep 0.2' &");
  ASSERT_TRUE(leaver);
  EXPECT_EQ(waitCode(*leaver), 0);
  // Reading after the wait works because the pipe keeps the line after the shell has exited.
  std::vector<std::string> lines = readLines(*leaver, 1);
  ASSERT_EQ(lines.size(), 1u);
  int orphan = std::stoi(lines[0]);
  ASSERT_TRUE(eventually([&] { return dead(orphan); }));

  auto owned = startShell("exit 3");
  ASSERT_TRUE(owned);
  ASSERT_TRUE(eventually([&] { return owned->Exited(); }));
  pid_t ours = ::fork();
  // _exit leaves the forked copy at once, without running the test program's exit handlers or
  // flushing its buffered output a second time.
  if (ours == 0) ::_exit(7);
  ASSERT_GT(ours, 0);
  // From here on ours is a zombie that holds its exit status, just what careless reaping would
  // take away.
  ASSERT_TRUE(eventually([&] { return dead(ours); }));

  // Starting and waiting for another child looks for orphans to reap.
  auto other = startShell("true");
  ASSERT_TRUE(other);
  EXPECT_EQ(waitCode(*other), 0);
  EXPECT_FALSE(ProcessAlive(orphan));
  EXPECT_EQ(waitCode(*owned), 3);
  int status = 0;
  // Had something else reaped this child, waitpid would return -1 instead of its pid.
  ASSERT_EQ(::waitpid(ours, &status, 0), ours);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ProcessTest, StopReadingWakesABlockedReader) {
  auto child = start(program({"sleep", "1000"}));
  ASSERT_TRUE(child);
  // Starts as a success value, so the failure checked below can only have been stored by the
  // reader thread.
  Result<size_t> got = 0;
  {
    std::jthread reader([&] {
      char buf[64];
      got = child->Read(Stream::kOutput, buf);
    });
    // Nothing waits for the reader to block first, so StopReading may run before or during Read;
    // both orders must end in kErrClosed. If the reader were not woken, the join at the end of the
    // block would hang.
    child->StopReading();
  }
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrClosed));
  // Giving up reading does not end the child; that still takes KillTree.
  EXPECT_FALSE(child->Exited());
  EXPECT_EQ(child->KillTree().value_or(false), true);
  EXPECT_EQ(waitCode(*child), 128 + SIGKILL);
}

TEST_F(ProcessTest, OnlyStandardDescriptorsReachTheChild) {
  // Opened without close-on-exec on purpose: the child must close it anyway.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto other = start(program({"sleep", "1000"}));  // its pipes are open in us too
  auto child = start(program({"ls", "/proc/self/fd"}));
  ::close(leaky);
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(*child), "0\n1\n2\n3\n");  // 3 is the directory ls reads
  EXPECT_EQ(waitCode(*child), 0);
}

TEST_F(ProcessTest, ChildRunsInItsOwnSessionWithDefaultSignals) {
  auto child = start(program({"cat", "/proc/self/status"}));
  ASSERT_TRUE(child);
  std::string status = readAll(*child);
  EXPECT_EQ(waitCode(*child), 0);
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  // Ignored signals stay ignored across exec, and this process ignores SIGPIPE, so the mask is
  // zero only if the child's signal handling was reset before exec.
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;

  child = start(program({"sleep", "1000"}));
  ASSERT_TRUE(child);
  // A session id equal to the pid marks the session's leader.
  EXPECT_EQ(sessionOf(child->Pid()), child->Pid());
  EXPECT_NE(sessionOf(child->Pid()), sessionOf(CurrentPid()));
}

TEST_F(ProcessTest, DestroyingKillsAndReaps) {
  int pid;
  {
    auto child = start(program({"sleep", "1000"}));
    ASSERT_TRUE(child);
    pid = child->Pid();
  }
  // There is no polling and no dead() here: when the destructor returns, the child must be reaped
  // already, not left a zombie.
  EXPECT_FALSE(ProcessAlive(pid));
}

// A child started through a spawner outlives the thread that asked for it
// but not the spawner's own thread: the kernel kills it when that thread
// ends, as it does when kestro dies however it dies.
TEST_F(ProcessTest, SpawnedChildrenDieWithTheSpawner) {
  std::unique_ptr<ChildProcess> child;
  auto spawner = std::make_unique<Spawner>();
  std::thread asker([&] {
    auto started = spawner->Start(program({"sleep", "1000"}));
    // ASSERT_TRUE leaves only this lambda, so the test body checks child again after the join.
    ASSERT_TRUE(started) << started.error().Message();
    child = std::move(*started);
  });
  asker.join();
  ASSERT_TRUE(child);
  // Gives a kill wrongly tied to the asking thread time to take effect before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(dead(child->Pid()));  // the asking thread has ended; the child lives on
  // Ends the spawner's thread. No KillTree is called, so the SIGKILL seen by the wait comes from
  // that thread's end.
  spawner.reset();
  EXPECT_EQ(waitCode(*child), 128 + SIGKILL);
}

TEST(ShellTest, ShellCommandAndName) {
  SpawnOptions options = ShellCommand("echo 'a b' && exit 1");
  ASSERT_TRUE(LookPath("bash"));  // the build machines all have bash
  // The "--" ends bash's options, so a command line that begins with a dash is still taken as the
  // command.
  EXPECT_EQ(options.argv,
            (std::vector<std::string>{"bash", "--noprofile", "--norc", "-c", "--", "echo 'a b' && exit 1"}));
  EXPECT_EQ(options.drop_env, (std::vector<std::string>{"BASH_ENV", "ENV"}));
  EXPECT_EQ(ShellName(), "bash (chain with ';', '&&' or '||')");
}

// A name without a slash is searched for in $PATH, while one with a slash is checked as it stands.
// A directory can carry execute bits, yet it is refused with the same error as a file that lacks
// them.
TEST(LookPathTest, FindsExecutableRegularFiles) {
  TempDir dir;
  dir.Write("data.txt", "x");
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_TRUE(HasSuffix(*sh, "/sh"));
  EXPECT_EQ(LookPath("/bin/sh").value_or(""), "/bin/sh");
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"kestro-no-such-program", "exec kestro-no-such-program: executable file not found in $PATH"},
      {dir.str() + "/data.txt", "exec " + dir.str() + "/data.txt: permission denied"},
      {dir.str(), "exec " + dir.str() + ": permission denied"},
      {dir.str() + "/missing", "exec " + dir.str() + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto found = LookPath(c.name);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().Message(), c.message);
  }
}

TEST(ProcessInfoTest, EnvironAndLiveness) {
  std::vector<std::string> env = Environ();
  std::string path = "PATH=" + GetEnv("PATH").value_or("");
  EXPECT_NE(std::find(env.begin(), env.end(), path), env.end());
  EXPECT_EQ(CurrentPid(), static_cast<int>(::getpid()));
  EXPECT_TRUE(ProcessAlive(CurrentPid()));
  EXPECT_TRUE(ProcessAlive(1));  // not ours to signal, but it exists
  // To kill(), 0 means the caller's process group and -1 every process it may signal, so a bare
  // probe would succeed for both; neither names a single process.
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
}

}  // namespace
}  // namespace kestro::platform
