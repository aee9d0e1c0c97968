/*
 * Starts real child processes through a Manager and checks what their Proc handles report about
 * output, exit status, input and termination. Most tests build StartOptions with the helpers
 * below, start a task, wait for a known point in its output, act on it and then call finish before
 * reading the final ProcInfo. Output arrives asynchronously, so a test that acts on a running
 * child first synchronises through lines or eventually. Long sleeps stand for tasks that would not
 * end by themselves; a kill, a timeout or the destruction of the Manager ends them.
 */
#include "tools/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "platform/process.h"
#include "support/testutil.h"

namespace kestro::tools {
namespace {

using namespace std::chrono_literals;
using kestro::testing::TempDir;

// The process manager runs in a program that is its children's subreaper
// (see platform::BecomeChildSubreaper), as kestro does.
class ProcTest : public ::testing::Test {
 protected:
  // Runs once before the first test, because the setting belongs to the whole process. Descendants
  // orphaned when their shell ends are then handed to this test program instead of init, which the
  // test of a descendant that outlives its shell depends on.
  static void SetUpTestSuite() { ASSERT_TRUE(platform::BecomeChildSubreaper()); }
};

// Polls for a condition that follows asynchronously; false only after half
// a minute.
bool eventually(const std::function<bool()>& condition) {
  // The condition is tried before the first sleep, so one that already holds costs no delay. 3000
  // rounds of 10 ms make up the limit, plus the time the condition itself takes.
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gone, or a zombie nobody has reaped yet.
bool dead(int pid) {
  if (!platform::ProcessAlive(pid)) return true;
  std::string stat = kestro::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The stat line looks like "123 (sh) Z 1 ...". The program name between the parentheses may
  // itself contain spaces or a ')', so the search runs from the end; the state letter stands two
  // characters after the last ')'. Text without a parenthesis, as when the process vanished after
  // the check above, counts as dead.
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// A failed start is recorded as a non-fatal failure and gives a null pointer, so callers must
// assert on the result before they dereference it.
std::shared_ptr<Proc> start(Manager& m, StartOptions options) {
  auto p = m.Start(std::move(options));
  if (!p) {
    ADD_FAILURE() << "start: " << p.error().Message();
    return nullptr;
  }
  return *p;
}

// Options that run a program without a shell.
StartOptions program(std::vector<std::string> argv) {
  StartOptions options;
  options.Argv = std::move(argv);
  return options;
}

// The default timeout of zero sets no limit, so a command that waits for input stays alive until
// the test feeds or kills it.
std::shared_ptr<Proc> shell(Manager& m, std::string command, std::chrono::nanoseconds timeout = 0ns) {
  StartOptions options;
  options.Command = std::move(command);
  options.Timeout = timeout;
  return start(m, std::move(options));
}

// Waits without limit for the task's end.
void finish(Proc& p) { ASSERT_TRUE(p.Wait(Context::Background(), 0ns)); }

// Reads the task's output until it holds `n` lines.
std::vector<std::string> lines(Proc& p, size_t n) {
  // Line feeds are counted rather than pieces, so a half-written last line does not satisfy the
  // wait. Output(0) rereads from the start and leaves the position of Unread alone, which lets a
  // test use both. The result may hold more than `n` lines, and is empty if the wait runs out.
  std::vector<std::string> out;
  EXPECT_TRUE(eventually([&] {
    std::string text = p.Output(0).Bytes;
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < n) return false;
    out = Split(TrimSpace(text), "\n");
    return true;
  }));
  return out;
}

// Collects the exit reports of a manager.
struct Reports {
  // Guards `seen`, since the manager may deliver a report on a thread other than the one that
  // waits in WaitFor.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProcInfo> seen;

  std::function<void(const ProcInfo&)> Callback() {
    // The callback keeps a pointer to this object, so a Reports must outlive the manager that
    // holds the callback. The tests declare it before the Manager, which is therefore destroyed
    // first.
    return [this](const ProcInfo& info) {
      std::lock_guard lock(mu);
      seen.push_back(info);
      cv.notify_all();
    };
  }
  std::vector<ProcInfo> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so reports that came in before the call count too.
    // After 30 seconds the failure is recorded and whatever has arrived is returned, hence the
    // size checks in the callers.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return seen.size() >= n; }));
    return seen;
  }
};

TEST_F(ProcTest, ShortCommandsGiveCombinedOutputAndExitCodes) {
  struct Case {
    std::string command;
    std::string output;
    int exit_code;
  };
  // The second case shows that both streams land in one buffer in the order they were written. In
  // the signal cases $$ is the shell itself: SIGSEGV is 11 and gives 139, SIGTERM is 15 and gives
  // 143.
  const Case cases[] = {
      {"printf hi", "hi", 0},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", 0},
      {"echo bye; exit 3", "bye\n", 3},
      // A crash or a kill is never a success: 128 + the signal.
      {"kill -SEGV $$", "", 128 + SIGSEGV},
      {"kill -TERM $$", "", 128 + SIGTERM},
  };
  Manager m;
  for (const Case& c : cases) {
    auto p = shell(m, c.command);
    ASSERT_TRUE(p);
    finish(*p);
    ProcInfo info = p->Info();
    EXPECT_FALSE(info.Running) << c.command;
    EXPECT_EQ(info.ExitCode, c.exit_code) << c.command;
    EXPECT_EQ(p->Output(0).Bytes, c.output) << c.command;
    EXPECT_EQ(info.Bytes, static_cast<int64_t>(c.output.size()));
    EXPECT_EQ(info.Command, c.command);
    // A signal the command sends to itself shows up in the exit code only; the flag is kept for
    // tasks ended through Kill.
    EXPECT_FALSE(info.Killed);
    EXPECT_NE(info.Ended, SystemTime{});
  }
}

TEST_F(ProcTest, IdsStartAtOneAndAFailedStartLeavesAGap) {
  TempDir dir;
  Manager m;
  auto first = shell(m, "true");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, 1);

  // The working directory does not exist, so the start fails after id 2 has been taken. The number
  // is not given out again: the next task gets 3, and looking up 2 is an error.
  StartOptions bad;
  bad.Command = "true";
  bad.Cwd = dir.str() + "/missing";
  auto failed = m.Start(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "start command: chdir " + dir.str() + "/missing: no such file or directory");

  auto third = start(m, program({"echo", "a b", "c"}));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ID, 3);
  // The displayed command joins the arguments with spaces and adds no quotes, so the boundary
  // between "a b" and "c" is visible only to the program, not in this string.
  EXPECT_EQ(third->Command, "echo a b c");
  finish(*third);
  EXPECT_EQ(third->Output(0).Bytes, "a b c\n");

  auto missing = m.Get(2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no terminal task with id 2 (use terminal with action list to see tasks)");
  EXPECT_FALSE(m.Get(99));
  // 2 to the power of 40 does not fit in 32 bits. It has to be refused as it is, not cut down to a
  // smaller number and looked up.
  EXPECT_FALSE(m.Get(int64_t{1} << 40));
  ASSERT_TRUE(m.Get(3));
  EXPECT_EQ(m.Get(3).value().get(), third.get());
}

TEST_F(ProcTest, WorkingDirectoryAndArgvWithoutShell) {
  TempDir dir;
  Manager m;
  StartOptions options = program({"pwd"});
  options.Cwd = dir.str();
  auto p = start(m, options);
  ASSERT_TRUE(p);
  finish(*p);
  EXPECT_EQ(p->Output(0).Bytes, dir.str() + "\n");
  EXPECT_EQ(p->Info().Cwd, dir.str());
}

// The retention keeps the most recent 4 MiB, whatever the sizes of the
// pieces that arrive; checked against a plain model.
TEST_F(ProcTest, RetentionKeepsTheLastFourMiBForAnyWriteSizes) {
  Manager m;
  // The sleep prints nothing, so the Write calls below are the only source of output and the byte
  // counts can be compared exactly.
  auto p = start(m, program({"sleep", "1000"}));
  ASSERT_TRUE(p);
  constexpr size_t kKeep = Proc::kKeepBytes;
  std::string model;
  int64_t total = 0;
  // A fixed seed makes each run produce the same bytes. The multiplication in `piece` relies on
  // the defined wrap-around of unsigned arithmetic.
  uint32_t seed = 7;
  auto piece = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) {
      seed = seed * 1103515245 + 12345;
      c = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return s;
  };
  // The first three writes stay under the limit. The fourth brings the total to 4194422, which is
  // 118 above 4194304, so the oldest 118 bytes must go. Later sizes come within three bytes of the
  // limit, exceed it in a single write, and include an empty write.
  const size_t sizes[] = {1, 100, 3 << 20, (1 << 20) + 17, 5, kKeep - 3, 9000, kKeep + 5, 1, 0, 2 << 20, 77};
  for (size_t n : sizes) {
    std::string s = piece(n);
    EXPECT_EQ(p->Write(s), n);
    model += s;
    total += static_cast<int64_t>(n);
    if (model.size() > kKeep) model.erase(0, model.size() - kKeep);

    OutputChunk all = p->Output(0);
    ASSERT_EQ(all.Bytes, model) << "after a write of " << n;
    EXPECT_EQ(all.Next, total);
    EXPECT_EQ(all.Truncated, total > static_cast<int64_t>(kKeep));
    // A reader that is only a little behind gets exactly what it missed.
    int64_t from = total - 10;
    // Skips the check when fewer than ten bytes have been written: after the first write `from`
    // would be 1 - 10 = -9, before the start of the output.
    if (from >= total - static_cast<int64_t>(model.size())) {
      OutputChunk tail = p->Output(from);
      EXPECT_EQ(tail.Bytes, model.substr(model.size() - 10));
      EXPECT_FALSE(tail.Truncated);
    }
  }
  EXPECT_EQ(p->Info().Bytes, total);
  // Reading at the end or beyond it gives nothing rather than an error, so a reader may poll with
  // the last Next it received.
  EXPECT_EQ(p->Output(total).Bytes, "");
  EXPECT_EQ(p->Output(total + 5).Bytes, "");
  p->Kill();
  finish(*p);
}

TEST_F(ProcTest, FiveMiBOfOutputKeepsTheLastFourMiB) {
  Manager m;
  // Numbered lines, so the kept part can be checked exactly.
  auto p = shell(m, "seq 1 1000000 | head -c 5242880");
  ASSERT_TRUE(p);
  finish(*p);
  std::string expected;
  // Built the way seq and head build it: whole lines until the size is reached, then a cut, since
  // head may stop in the middle of a line.
  for (int i = 1; expected.size() < 5242880; ++i) expected += std::to_string(i) + "\n";
  expected.resize(5242880);

  ProcInfo info = p->Info();
  EXPECT_EQ(info.Bytes, 5242880);
  OutputChunk all = p->Output(0);
  EXPECT_TRUE(all.Truncated);
  EXPECT_EQ(all.Next, 5242880);
  ASSERT_EQ(all.Bytes.size(), 4194304u);
  // A plain truth check, so a mismatch does not print two strings of 4 MiB. The first 5242880 -
  // 4194304 = 1048576 bytes are the ones dropped.
  EXPECT_TRUE(all.Bytes == expected.substr(5242880 - 4194304));

  // The read position still stands at 0 while the oldest kept byte is at 1048576, so this read
  // reports a loss. It moves the position to the end, and the next read has therefore missed
  // nothing.
  OutputChunk unread = p->Unread();
  EXPECT_TRUE(unread.Truncated);
  EXPECT_EQ(unread.Bytes.size(), 4194304u);
  OutputChunk again = p->Unread();
  EXPECT_EQ(again.Bytes, "");
  EXPECT_FALSE(again.Truncated);
  // Output(0) does not move the read position and still reports the loss.
  EXPECT_TRUE(p->Output(0).Truncated);
}

TEST_F(ProcTest, UnreadReturnsNewOutputOnce) {
  Manager m;
  // The `read x` holds the shell between the two echoes until the test sends a line. Without it
  // both words could arrive before the first Unread.
  auto p = shell(m, "echo one; read x; echo two");
  ASSERT_TRUE(p);
  lines(*p, 1);
  EXPECT_EQ(p->Unread().Bytes, "one\n");
  EXPECT_EQ(p->Unread().Bytes, "");
  ASSERT_TRUE(p->SendInput("\n"));
  finish(*p);
  EXPECT_EQ(p->Unread().Bytes, "two\n");
  EXPECT_EQ(p->Unread().Bytes, "");
  EXPECT_EQ(p->Output(0).Bytes, "one\ntwo\n");
}

TEST_F(ProcTest, WaitDetachAndKill) {
  Manager m;
  auto done = shell(m, "exit 4");
  ASSERT_TRUE(done);
  finish(*done);
  EXPECT_TRUE(done->Wait(Context::Background(), 10ms));
  // Neither touches a finished task.
  done->Kill();
  EXPECT_FALSE(done->Info().Killed);
  EXPECT_EQ(done->Info().ExitCode, 4);
  EXPECT_FALSE(done->Detach());

  auto running = start(m, program({"sleep", "1000"}));
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->Wait(Context::Background(), 100ms));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels from a second thread while the main one is blocked in the Wait below. The jthread
  // joins when the test returns.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // With a limit of zero only the task's end or the cancellation can finish this wait. False means
  // the task had not ended, and the next line checks that cancelling a wait leaves the task itself
  // running.
  EXPECT_FALSE(running->Wait(ctx, 0ns));
  EXPECT_TRUE(running->Info().Running);
  EXPECT_EQ(m.Running(), 1);

  EXPECT_TRUE(running->Detach());
  running->Kill();
  finish(*running);
  ProcInfo info = running->Info();
  EXPECT_TRUE(info.Killed);
  EXPECT_FALSE(info.TimedOut);
  EXPECT_EQ(info.ExitCode, 128 + SIGKILL);
  EXPECT_EQ(m.Running(), 0);
}

TEST_F(ProcTest, TimeoutKillsTheWholeTreeIncludingAGrandchildInItsOwnSession) {
  TempDir dir;
  Manager m;
  std::string pidfile = dir.str() + "/grandchild.pid";
  // The single quotes keep the outer shell from expanding $$, so each inner sh prints its own pid,
  // and exec lets the sleep keep that pid. One child stays in the shell's session; the other gets
  // its own through setsid, where a signal to the shell's process group would miss it. The final
  // `wait` keeps the shell alive until the timeout strikes.
  auto p = shell(m,
                 "setsid sh -c 'echo $$ > " + pidfile +
                     "; exec sleep 1000' & "
                     "sh -c 'echo $$; exec sleep 1000' & wait",
                 1s);
  ASSERT_TRUE(p);
  std::vector<std::string> out = lines(*p, 1);
  ASSERT_EQ(out.size(), 1u);
  int child_of_group = std::stoi(out[0]);
  // The file is created by the redirection before the pid is written into it, so its content is
  // polled, not its existence.
  ASSERT_TRUE(eventually([&] { return !TrimSpace(kestro::testing::ReadFile(pidfile)).empty(); }));
  int own_session = std::stoi(std::string(TrimSpace(kestro::testing::ReadFile(pidfile))));

  finish(*p);
  ProcInfo info = p->Info();
  // A timeout and a Kill call are told apart by their flags although both end in SIGKILL, which is
  // 9 and gives exit code 137.
  EXPECT_TRUE(info.TimedOut);
  EXPECT_FALSE(info.Killed);
  EXPECT_EQ(info.ExitCode, 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return dead(child_of_group); }));
  EXPECT_TRUE(eventually([&] { return dead(own_session); }));
}

// A descendant that left the tree in a session of its own before the
// shell ended holds the output pipe: the task runs on (its output may still
// come). It was handed to us when the shell ended, so the kill still
// reaches it, and it is reaped rather than left behind as a zombie.
TEST_F(ProcTest, KillReachesADescendantThatOutlivedTheShell) {
  Manager m;
  auto p = shell(m, "(setsid sh -c 'echo $$; exec sleep 1002' &); echo started");
  ASSERT_TRUE(p);
  std::vector<std::string> out = lines(*p, 2);
  ASSERT_EQ(out.size(), 2u);
  // The background process and the shell write independently, so either line may come first.
  int escaped = std::stoi(out[0] == "started" ? out[1] : out[0]);
  EXPECT_FALSE(p->Wait(Context::Background(), 300ms));
  EXPECT_TRUE(p->Info().Running);

  p->Kill();
  finish(*p);
  EXPECT_TRUE(p->Info().Killed);
  EXPECT_EQ(p->Info().ExitCode, 0);  // the shell itself had exited normally
  // Asks ProcessAlive directly instead of dead(), because dead() also accepts a zombie and here
  // the process must really have been reaped.
  bool gone = eventually([&] { return !platform::ProcessAlive(escaped); });
  // Removes the sleep after a failure, so it does not linger for the rest of its 1002 seconds.
  if (!gone) kestro::testing::Run({"kill", "-9", std::to_string(escaped)});
  EXPECT_TRUE(gone);
}

// A character split between two reads of the output is delivered whole by
// the later one.
TEST_F(ProcTest, UnreadKeepsACharacterSplitBetweenReadsWhole) {
  Manager m;
  // Octal 303 and 251 are 0xC3 and 0xA9, the two bytes of "é" in UTF-8. The `read x` between them
  // makes sure the first Unread finds only half of the character.
  auto p = shell(m, "printf 'caf\\303'; read x; printf '\\251!\\n'");
  ASSERT_TRUE(p);
  // Output(0) shows the raw four bytes, including the lone 0xC3. Unread holds that byte back and
  // gives Next as 3, so the following read starts with it.
  ASSERT_TRUE(eventually([&] { return p->Output(0).Bytes.size() == 4; }));
  OutputChunk first = p->Unread();
  EXPECT_EQ(first.Bytes, "caf");
  EXPECT_EQ(first.Next, 3);
  ASSERT_TRUE(p->SendInput("\n"));
  finish(*p);
  EXPECT_EQ(p->Unread().Bytes, "\xC3\xA9!\n");
  EXPECT_EQ(p->Unread().Bytes, "");
}

TEST_F(ProcTest, InputToAnInteractiveChild) {
  Manager m;
  auto p = shell(m, "while read line; do echo \"got:$line\"; done; echo end");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SendInput("hello\n"));
  EXPECT_EQ(lines(*p, 1), std::vector<std::string>{"got:hello"});
  ASSERT_TRUE(p->SendInput("again\n"));
  lines(*p, 2);
  // The end of input makes `read` fail, which ends the loop and lets the shell print its last line
  // and exit.
  p->CloseStdin();
  finish(*p);
  EXPECT_EQ(p->Output(0).Bytes, "got:hello\ngot:again\nend\n");
  EXPECT_EQ(p->Info().ExitCode, 0);

  auto sent = p->SendInput("late\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "the task has already finished");
}

// Input that cannot be delivered is an error, never a hang or a SIGPIPE.
TEST_F(ProcTest, InputThatCannotBeDeliveredFailsWithoutBlocking) {
  Manager m;
  // The shell closes its own stdin before it prints "ready". Waiting for that line ensures the
  // pipe has no reader left when the input is sent.
  auto closed = shell(m, "exec 0<&-; echo ready; exec sleep 1000");
  ASSERT_TRUE(closed);
  lines(*closed, 1);
  auto sent = closed->SendInput("x\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "write to stdin: broken pipe");

  auto deaf = start(m, program({"sleep", "1000"}));
  ASSERT_TRUE(deaf);
  // The sleep never reads, and 4 MiB is more than the pipe takes, so the write fills it and has to
  // give up with a timeout error.
  auto flood = deaf->SendInput(std::string(4 << 20, 'x'));
  ASSERT_FALSE(flood);
  EXPECT_TRUE(Is(flood.error(), platform::kErrTimedOut)) << flood.error().Message();
  m.KillAll();
  finish(*closed);
  finish(*deaf);
}

TEST_F(ProcTest, StdinBytesStdoutSinkAndNote) {
  Manager m;
  std::mutex mu;
  std::string sunk;
  StartOptions options;
  options.Argv = {"sh", "-c", "cat; echo err >&2; exit 2"};
  options.Stdin = "from stdin";
  // Bytes given to this callback are not kept in the task's output, which later holds just the
  // stderr line. The callback refers to local variables, so the task must be finished before they
  // go away.
  options.Stdout = [&](std::string_view b) {
    std::lock_guard lock(mu);
    sunk.append(b);
  };
  options.Note = [](const ProcInfo& info) { return fmt::format("note of #{} with {}", info.ID, info.ExitCode); };
  auto p = start(m, std::move(options));
  ASSERT_TRUE(p);
  finish(*p);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sunk, "from stdin");
  }
  EXPECT_EQ(p->Output(0).Bytes, "err\n");
  EXPECT_EQ(p->Info().Note, "note of #1 with 2");
}

// A task given input it never reads still ends when it exits.
TEST_F(ProcTest, UnreadStdinDoesNotKeepTheTaskAlive) {
  Manager m;
  StartOptions options = program({"true"});
  // One MiB does not fit in a pipe of the default size, so most of the input is still unsent when
  // the program exits.
  options.Stdin = std::string(1 << 20, 'x');
  auto p = start(m, options);
  ASSERT_TRUE(p);
  finish(*p);
  EXPECT_EQ(p->Info().ExitCode, 0);
}

TEST_F(ProcTest, EnvironmentIsScrubbedAndExtendedAndDescriptorsStayHome) {
  ::setenv("KESTRO_API_KEY", "secret1", 1);
  ::setenv("kestro_access_token", "secret2", 1);
  ::setenv("Kestro_Db_Password", "secret3", 1);
  ::setenv("KESTRO_HOME", "/some/home", 1);
  ::setenv("OTHER_API_KEY", "kept", 1);
  // Opened without close-on-exec on purpose: the child must not get it.
  int leaky = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are taken by the standard streams. A leaked one would therefore add an
  // entry to the list that ls prints below.
  ASSERT_GE(leaky, 3);

  Manager m;
  StartOptions options = program({"env"});
  // The same name appears twice to show that the later value wins. KESTRO_SESSION shows that
  // variables given explicitly reach the child.
  options.Env = {"EXTRA=1", "EXTRA=2", "KESTRO_SESSION=s"};
  auto p = start(m, options);
  auto fds = start(m, program({"ls", "/proc/self/fd"}));
  ::close(leaky);
  ASSERT_TRUE(p && fds);
  finish(*p);
  finish(*fds);
  std::vector<std::string> env = Split(TrimSpace(p->Output(0).Bytes), "\n");
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  auto named = [&](const std::string& name) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return HasPrefix(e, name + "="); });
  };
  EXPECT_FALSE(named("KESTRO_API_KEY"));
  EXPECT_FALSE(named("kestro_access_token"));
  EXPECT_FALSE(named("Kestro_Db_Password"));
  EXPECT_TRUE(has("KESTRO_HOME=/some/home"));
  EXPECT_TRUE(has("OTHER_API_KEY=kept"));
  EXPECT_TRUE(has("EXTRA=2"));
  EXPECT_FALSE(has("EXTRA=1"));
  EXPECT_TRUE(has("KESTRO_SESSION=s"));
  EXPECT_EQ(fds->Output(0).Bytes, "0\n1\n2\n3\n");  // 3 is the directory ls reads

  // The environment belongs to the whole test program, so the variables are removed again before
  // other tests start children.
  for (const char* name :
       {"KESTRO_API_KEY", "kestro_access_token", "Kestro_Db_Password", "KESTRO_HOME", "OTHER_API_KEY"}) {
    ::unsetenv(name);
  }
}

TEST_F(ProcTest, ScrubEnvDropsOnlyKestroCredentials) {
  std::vector<std::string> in = {
      "KESTRO_API_KEY=a", "kestro_access_token=b", "KESTRO_X_SECRET=c", "KESTRO_PASSWORD=d", "KESTRO_HOME=/h",
      "OTHER_API_KEY=e",  "KESTRO_KEYRING=f",      "PATH=/bin",         "KESTRO_MONKEY=g",   "NOEQUALS"};
  // The order of the input is kept. KESTRO_MONKEY goes because its name ends in KEY, while
  // KESTRO_KEYRING only contains it and stays; an entry without "=" passes through.
  std::vector<std::string> want = {"KESTRO_HOME=/h", "OTHER_API_KEY=e", "KESTRO_KEYRING=f", "PATH=/bin", "NOEQUALS"};
  EXPECT_EQ(scrubEnv(in), want);
}

TEST_F(ProcTest, ExitNotes) {
  ProcInfo info;
  info.ID = 7;
  info.Command = "make\n  test";
  info.Started = SystemTime{} + 100s;
  // Durations are rounded to whole seconds: 65.4 s reads 1m5s here, and the 1.5 s set further down
  // reads 2s. The line break and indentation in the command collapse to one space.
  info.Ended = info.Started + 65s + 400ms;
  info.ExitCode = 2;
  EXPECT_EQ(ExitNote(info),
            "[info: background task #7 finished (exit code 2) after 1m5s: make test. Read its output with "
            "terminal(action=\"output\", id=7).]");
  info.Killed = true;
  info.Ended = info.Started + 1500ms;
  EXPECT_EQ(ExitNote(info),
            "[info: background task #7 was killed after 2s: make test. Read its output with "
            "terminal(action=\"output\", id=7).]");
  // Killed is still set from the step before, so this also shows that the timeout wording takes
  // precedence. The 130 characters are cut to 120 and an ellipsis.
  info.TimedOut = true;
  info.Command = std::string(130, 'x');
  EXPECT_EQ(ExitNote(info), "[info: background task #7 was stopped because it hit its timeout after 2s: " +
                                std::string(120, 'x') + "…. Read its output with terminal(action=\"output\", id=7).]");
}

TEST_F(ProcTest, OnlyDetachedTasksAreReportedWhenTheyEnd) {
  Reports reports;
  Manager m;
  m.SetOnExit(reports.Callback());
  auto quiet = shell(m, "exit 0");
  ASSERT_TRUE(quiet);
  finish(*quiet);
  // The `read x` keeps the task alive until Detach has been called, since detaching a finished
  // task returns false. The quiet task ended earlier, so a report for it would probably be seen
  // beside this one.
  auto background = shell(m, "read x; exit 5");
  ASSERT_TRUE(background);
  EXPECT_TRUE(background->Detach());
  ASSERT_TRUE(background->SendInput("go\n"));
  std::vector<ProcInfo> seen = reports.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ID, background->ID);
  EXPECT_EQ(seen[0].ExitCode, 5);
  EXPECT_FALSE(seen[0].Running);
  // The first 49 characters end just before the duration, which differs from run to run.
  EXPECT_EQ(ExitNote(seen[0]).substr(0, 49), "[info: background task #2 finished (exit code 5) ");

  // After SetOnExit returns, the old callback is never called again.
  m.SetOnExit(nullptr);
  auto later = shell(m, "exit 1");
  ASSERT_TRUE(later);
  later->Detach();
  finish(*later);
}

TEST_F(ProcTest, ListKeepsRunningTasksAndThe128NewestFinished) {
  Manager m;
  auto a = start(m, program({"sleep", "1000"}));
  auto b = start(m, program({"sleep", "1000"}));
  ASSERT_TRUE(a && b);
  // Holding the pointers keeps the handles usable after the manager has dropped the oldest tasks
  // from its list.
  std::vector<std::shared_ptr<Proc>> finished;
  for (int i = 0; i < 130; ++i) {
    finished.push_back(start(m, program({"true"})));
    ASSERT_TRUE(finished.back());
  }
  for (const auto& p : finished) finish(*p);
  ASSERT_TRUE(eventually([&] { return m.List().size() == 130; })) << m.List().size();
  std::vector<ProcInfo> list = m.List();
  EXPECT_EQ(list[0].ID, 1);
  EXPECT_EQ(list[1].ID, 2);
  EXPECT_TRUE(list[0].Running && list[1].Running);
  for (size_t i = 2; i < list.size(); ++i) {
    // The sleeps have ids 1 and 2, the short tasks 3 to 132. The newest 128 of those are 5 to 132,
    // so index 2 holds id 5.
    EXPECT_EQ(list[i].ID, static_cast<int>(i) + 3);
    EXPECT_FALSE(list[i].Running);
  }
  EXPECT_EQ(m.Running(), 2);
  EXPECT_FALSE(m.Get(3));
  EXPECT_TRUE(m.Get(5));
}

TEST_F(ProcTest, DestroyingTheManagerKillsItsTasksAndReportsTheDetached) {
  Reports reports;
  int pid;
  {
    // The inner block ends the manager's life while `reports` lives on to receive the final
    // report.
    Manager m;
    m.SetOnExit(reports.Callback());
    auto p = shell(m, "echo $$; exec sleep 1000");
    ASSERT_TRUE(p);
    // The shell prints its pid and is then replaced by the sleep, which keeps that pid, so
    // checking this one number is enough.
    pid = std::stoi(lines(*p, 1)[0]);
    p->Detach();
  }
  EXPECT_TRUE(eventually([&] { return dead(pid); }));
  std::vector<ProcInfo> seen = reports.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].Killed);
}

TEST_F(ProcTest, ProcsCreatesOneManagerPerEnvironmentOnFirstUse) {
  Env env;
  auto first = procs(env);
  ASSERT_TRUE(first);
  EXPECT_EQ(procs(env), first);

  // A manager already present in the environment is returned as it is, not replaced by a new one.
  Env built;
  built.Procs = NewManager();
  EXPECT_EQ(procs(built), built.Procs);
  EXPECT_NE(procs(built), first);
}

}  // namespace
}  // namespace kestro::tools
