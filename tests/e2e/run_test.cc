// Headless runs of the real kestro binary against the scripted model server.
#include <csignal>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "support/model_server.h"
#include "support/testutil.h"

namespace kestro {
namespace {

using testing::ModelServer;
using testing::RunKestro;
using testing::RunOptions;
using testing::RunResult;
using testing::Step;
using testing::TempDir;

// Drives the kestro binary as a child process against a local model server whose answers are
// queued with Push, and checks the exit code, both output streams and the requests the server
// received. The server must be started before UseProvider, which writes its URL into the home's
// .env. Kestro() runs a command to its end; tests that act on a live process use StartKestro with
// the same Args and Opts, and mostly wait for a request count before they send a signal. Answers
// are queued before the run that needs them, and the server's request count adds up over all runs
// of one test.
class HeadlessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test starts kestro without a
    // server to talk to.
    ASSERT_TRUE(server_.Start());
    UseProvider("openai_compatible");
    tmp_.Write("ws/a.txt", "alpha\n");
  }

  // Writes the whole file again, so a test can change the provider between runs or put back a key
  // it had left out.
  void UseProvider(const std::string& provider) {
    tmp_.Write("home/.env", "PROVIDER=" + provider + "\nBASE_URL=" + server_.URL() + "\nAPI_KEY=k\nMODEL=m\n");
  }

  // The fixture's flags go in front, so a test's own arguments keep their order and may end in
  // free prompt words: {"-q"} becomes --home H -w W -q.
  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--home", home(), "-w", workspace()});
    return args;
  }
  RunResult Kestro(std::vector<std::string> args) const { return RunKestro(Args(std::move(args)), Opts()); }
  RunOptions Opts() const {
    RunOptions o;
    o.cwd = workspace();
    return o;
  }
  std::string home() const { return tmp_.str() + "/home"; }
  std::string workspace() const { return tmp_.str() + "/ws"; }

  TempDir tmp_;
  ModelServer server_;
};

TEST_F(HeadlessRun, PlainAnswerInEveryFormat) {
  // Declared as std::string, not auto, so that joining it to a literal adds strings and not two
  // char pointers.
  for (const std::string provider : {"openai_compatible", "anthropic", "gemini"}) {
    SCOPED_TRACE(provider);
    UseProvider(provider);
    server_.Push(Step::Text("Hello from " + provider));
    RunResult r = Kestro({"-q", "-p", "hi"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Hello from " + provider + "\n");
    // With -q neither the banner nor the closing summary may appear, so standard error has to be
    // empty.
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(HeadlessRun, BannerProgressAndSummary) {
  // One tool call costs two requests: the first is answered with the call, the second carries the
  // tool's result and is answered with the text. Hence the "2 request(s)" below.
  server_.Push(Step::ToolCall("view_file", R"({"path":"a.txt"})", "c1"));
  server_.Push(Step::Text("The file says alpha."));
  RunResult r = Kestro({"--session", "s1", "read a.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "The file says alpha.\n");
  EXPECT_TRUE(r.err.starts_with("kestro 0.1.1: new session s1  (model m, workspace " + workspace() +
                                ")\n  attach another interface any time: kestro --session s1 --ui cli|web\n"))
      << r.err;
  EXPECT_NE(r.err.find("  ▸ view_file "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nkestro: done — 2 request(s), context 0 tokens, total 0 prompt / 0 answer\n") ||
              r.err.find("kestro: done — 2 request(s)") != std::string::npos)
      << r.err;
  // The tool's result went back to the model.
  auto requests = server_.Requests();
  // Fatal on purpose: requests[1] would be out of range if the tool's result had not been sent
  // back.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("alpha"), std::string::npos);

  // The same session again resumes it; the output forms.
  server_.Push(Step::Text("Second answer."));
  // Here -o has no number: the output holds the prompt as well as the answer, and the next flag is
  // not taken as its value.
  RunResult again = Kestro({"--session", "s1", "-o", "-p", "more"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.err.starts_with("kestro 0.1.1: resuming session s1  (model m"));
  EXPECT_NE(again.out.find("more"), std::string::npos) << again.out;
  EXPECT_TRUE(again.out.ends_with("Second answer.\n")) << again.out;
  EXPECT_EQ(again.out.find("The file says alpha."), std::string::npos);  // only this run's turn

  server_.Push(Step::Text("line one\nline two\nline three"));
  // With a number, -o keeps that many lines from the end: 2 of the three lines pushed.
  RunResult last = Kestro({"-s", "s1", "-q", "-o", "2", "-p", "lines"});
  EXPECT_EQ(last.out, "line two\nline three\n");

  // With -v the streamed answer, which ends without a line feed, is not
  // glued to the summary.
  server_.Push(Step::Text("answer one"));
  RunResult verbose = Kestro({"-s", "s1", "-v", "-p", "stream it"});
  EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("answer one\nkestro: done — "), std::string::npos) << verbose.err;

  server_.Push(Step::Text("as json"));
  RunResult json_run = Kestro({"-s", "s1", "-q", "--json", "-o", "-p", "events"});
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  std::vector<std::string> kinds;
  // Each line of the output must parse as JSON on its own. The trim removes the last line feed so
  // that the split leaves no empty piece to parse.
  for (const auto& line : Split(TrimSpace(json_run.out), "\n")) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    kinds.push_back(v->Find("kind")->AsString());
  }
  // Order and count are both pinned: status and turn events enclose the messages, and usage comes
  // between the two.
  EXPECT_EQ(kinds, (std::vector<std::string>{"status", "turn", "message", "usage", "message", "turn", "status"}));
}

// What the model was sent as the user's words, for each way of giving them.
TEST_F(HeadlessRun, PromptSources) {
  tmp_.Write("prompt.txt", "  from the file\n");
  RunOptions with_stdin = Opts();
  with_stdin.stdin_data = "from standard input\n";
  // Each case pairs a command line with the exact text expected in the request. In the third,
  // "first" and the file are joined by a blank line; the file's leading blanks stay and its final
  // line feed goes.
  struct Case {
    std::vector<std::string> args;
    RunOptions options;
    std::string sent;
  } cases[] = {
      {{"-p", "flag wins", "ignored", "words"}, Opts(), "flag wins"},
      {{"fix", "the", "tests"}, Opts(), "fix the tests"},
      {{"-p", "first", "--prompt-file", tmp_.str() + "/prompt.txt"}, Opts(), "first\n\n  from the file"},
      {{"--prompt-file", "-"}, with_stdin, "from standard input"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sent);
    server_.Push(Step::Text("ok"));
    auto args = c.args;
    args.insert(args.begin(), "-q");
    args = Args(args);
    // Called directly because Kestro() passes the fixture's own options, while the last case needs
    // its standard input.
    RunResult r = RunKestro(args, c.options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The server keeps the requests of the earlier cases too, so the last one belongs to this run.
    auto body = server_.Requests().back().Json();
    ASSERT_TRUE(body);
    const auto& messages = body->Find("messages")->Items();
    ASSERT_FALSE(messages.empty());
    std::string quoted;
    // The search is for the JSON form with its quotes, so the whole string must match: "flag wins
    // ignored words" would not satisfy "flag wins". Line feeds are compared in escaped form.
    json::AppendQuoted(quoted, c.sent);
    EXPECT_NE(json::Compact(messages.back()).find(quoted), std::string::npos) << json::Compact(messages.back());
  }
}

TEST_F(HeadlessRun, FailingTurnPrintsResultAndExitsOne) {
  // The refused request is not counted in the summary, which says 0, and the server's own words
  // must reach the user.
  server_.Push(Step::HttpError(401, "bad key"));
  RunResult r = Kestro({"-p", "hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("kestro: error — 0 request(s)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nkestro: the turn failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bad key"), std::string::npos) << r.err;
}

TEST_F(HeadlessRun, ConfigurationErrorsExitTwo) {
  tmp_.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=" + server_.URL() + "\nMODEL=m\n");
  RunResult no_key = Kestro({"-p", "hi"});
  EXPECT_EQ(no_key.exit_code, 2);
  EXPECT_NE(no_key.err.find("API_KEY is required"), std::string::npos);
  UseProvider("openai_compatible");
  // Session names become folders under home/sessions, and this one would climb out of it.
  RunResult bad_session = Kestro({"-s", "../x", "-p", "hi"});
  EXPECT_EQ(bad_session.exit_code, 2);
  EXPECT_TRUE(bad_session.err.starts_with("kestro: ")) << bad_session.err;
  RunResult nothing = Kestro({"-q"});
  EXPECT_EQ(nothing.exit_code, 2);
  // The server counts every request of the test, so zero shows that none of the three runs got as
  // far as the model.
  EXPECT_EQ(server_.Requests().size(), 0u);
}

// A second run on a session that a first run is working on sends its
// prompt to the first; each prints its own answer.
TEST_F(HeadlessRun, SecondRunForwardsToTheOwner) {
  Step slow = Step::Text("first answer");
  // Keeps the first turn open for 1.5 seconds, time enough for the second process to start and
  // hand over its prompt.
  slow.delay = std::chrono::milliseconds(1500);
  server_.Push(slow);
  server_.Push(Step::Text("second answer"));
  auto first = testing::StartKestro(Args({"-s", "shared", "-p", "first"}), Opts());
  // Once the first request is in, the first run owns the session. Without this wait the second run
  // could become the owner and take the first answer.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  // Invalid UTF-8 reaches the owner repaired; the run still finds its turn.
  RunResult second = Kestro({"-s", "shared", "-p", "second \xff bytes"});
  RunResult owner = first->Wait();
  EXPECT_EQ(owner.exit_code, 0) << owner.err;
  EXPECT_EQ(owner.out, "first answer\n");
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "second answer\n");
  EXPECT_NE(second.err.find("kestro 0.1.1: session shared is already running (pid "), std::string::npos)
      << second.err;
}

TEST_F(HeadlessRun, BusySessionWithoutControlServerExitsThree) {
  // A lock held by a live process that publishes no address.
  tmp_.Write("home/sessions/held/events.jsonl", "");
  const std::string lock_path = home() + "/sessions/held/owner.lock";
  // The redirect opens descriptor 9 and creates the file, flock locks it, and exec turns bash into
  // sleep, which inherits the descriptor and so keeps the lock. The 30 seconds bound its life.
  auto holder = std::make_unique<testing::Running>(
      std::vector<std::string>{"bash", "-c", "exec 9>>'" + lock_path + "'; flock -x 9; exec sleep 30"}, RunOptions{});
  // Waits at most 2 seconds (100 times 20 ms) for the file to appear.
  for (int i = 0; i < 100 && !std::filesystem::exists(lock_path); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The file exists a moment before flock has run, so its presence alone does not show that the
  // lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RunResult r = Kestro({"-s", "held", "-p", "hi"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(r.err.starts_with("kestro: session \"held\" is busy: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(".\nWait for it to finish, or use another --session name.\n")) << r.err;
}

TEST_F(HeadlessRun, InterruptStopsTheAgentAndExits130) {
  // A stalled answer keeps the turn open, so the signal arrives while the agent is working.
  server_.Push(Step::Stall(1));
  auto run = testing::StartKestro(Args({"-p", "hang"}), Opts());
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  run->Signal(SIGINT);
  RunResult r = run->Wait();
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_NE(r.err.find("\nkestro: stopping (press Ctrl-C again to exit immediately)…\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kestro: stopped — "), std::string::npos) << r.err;

  // Two signals leave at once.
  server_.Push(Step::Stall(1));
  server_.Push(Step::Stall(1));
  auto twice = testing::StartKestro(Args({"-p", "hang again"}), Opts());
  // Two, because the interrupted run above already made one request.
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(20)));
  // SIGTERM blocks nothing here: it is the terminate signal, counted alike.
  twice->Signal(SIGINT);
  twice->Signal(SIGTERM);
  RunResult gone = twice->Wait();
  // Still 130, although the second signal was SIGTERM, for which shells would report 143.
  EXPECT_EQ(gone.exit_code, 130) << gone.err;
}

// An interrupt is answered at every stage of a run: while it waits for the
// background tasks its turn left (they end with the run), and while it
// tries to reach an owner that does not answer.
TEST_F(HeadlessRun, InterruptsNeverWait) {
  tmp_.Write("home/config.json", R"({"permissions":{"run_command":"allow"}})");
  server_.Push(Step::ToolCall("run_command", R"({"command":"sleep 600","background":true})", "c1"));
  server_.Push(Step::Text("started it"));
  auto with_task = testing::StartKestro(Args({"-s", "bg", "-p", "start a long task"}), Opts());
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(20)));
  // The turn is over; the run now waits for the task.
  for (int i = 0; i < 200; ++i) {
    // Polls the session's log for up to 10 seconds. Running out of time is no failure here; the
    // checks after the signal decide.
    if (testing::ReadFile(tmp_.path() / "home/sessions/bg/events.jsonl").find("\"done\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  with_task->Signal(SIGTERM);
  RunResult stopped = with_task->Wait();
  EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
  // The answer was complete before the signal, so it is printed even though the run exits with
  // 130.
  EXPECT_EQ(stopped.out, "started it\n");

  // An owner that stopped answering: the second run waits on it until
  // interrupted, then leaves at once.
  server_.Push(Step::Stall(1));
  auto owner = testing::StartKestro(Args({"-s", "frozen", "-p", "hang"}), Opts());
  ASSERT_TRUE(server_.WaitForRequests(3, std::chrono::seconds(20)));
  // A stopped process keeps its locks and open sockets, so the session still looks owned while
  // nothing answers.
  owner->Signal(SIGSTOP);
  auto second = testing::StartKestro(Args({"-s", "frozen", "-p", "anyone there?"}), Opts());
  // The second run's prompt cannot reach the model, so there is no request to wait for; the pause
  // lets it get as far as the frozen owner.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  second->Signal(SIGINT);
  RunResult gave_up = second->Wait();
  EXPECT_EQ(gave_up.exit_code, 130) << gave_up.err;
  owner->Signal(SIGCONT);
  owner->Signal(SIGKILL);
}

// A run killed outright takes the commands it started with it.
TEST_F(HeadlessRun, CommandsDieWithAKilledRun) {
  tmp_.Write("home/config.json", R"({"permissions":{"run_command":"allow"}})");
  // $$ is the shell's own pid, and exec keeps it, so the file names the process that sleeps.
  server_.Push(Step::ToolCall("run_command", R"({"command":"echo $$ > pid.txt; exec sleep 600","background":true})",
                              "c1"));
  server_.Push(Step::Stall(1));
  auto run = testing::StartKestro(Args({"-p", "start a long task"}), Opts());
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(20)));
  const std::string pid_text(TrimSpace(testing::ReadFile(tmp_.path() / "ws/pid.txt")));
  ASSERT_FALSE(pid_text.empty());
  const int pid = std::stoi(pid_text);
  // Signal 0 sends nothing and only tests that the process exists. Were the command already dead,
  // its absence later would prove nothing.
  ASSERT_EQ(::kill(pid, 0), 0);
  // SIGKILL cannot be caught, so kestro gets no chance to clean up by itself.
  run->Signal(SIGKILL);
  (void)run->Wait();
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    // Allows up to 20 seconds (400 times 50 ms), since a dead process still counts as existing
    // until it is reaped.
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "pid " << pid << " outlived kestro";
  if (!gone) ::kill(pid, SIGKILL);
}

// Output that cannot be written is a failure, never a silent success.
TEST_F(HeadlessRun, LostOutputFails) {
  const std::string kestro = testing::KestroBinary();
  // Writing to /dev/full fails with "no space left"; ">&-" starts the program with standard output
  // closed.
  for (const std::string redirect : {"> /dev/full", ">&-"}) {
    SCOPED_TRACE(redirect);
    server_.Push(Step::Text("an answer nobody reads"));
    // The binary becomes $0 and the other arguments "$@", so the shell parses none of the paths;
    // just the redirect is part of the script. Thanks to exec the exit code is kestro's own.
    RunResult r = testing::Run({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, kestro, "--home", home(), "-w",
                                workspace(), "-q", "-p", "hi"},
                               Opts());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("kestro: writing to standard output failed"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kestro
