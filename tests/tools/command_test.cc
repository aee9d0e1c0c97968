/*
 * Runs the run_command and terminal tools on real shell processes and compares their answers,
 * mostly as exact text. The fixture gives each test a temporary workspace and home, plus an Env
 * whose process manager holds the started tasks. Its helpers send JSON arguments through a tool,
 * and a later terminal call reaches an earlier command by its task number, which counts from 1 in
 * a new manager. Finished background tasks are reported separately through the manager's exit
 * callback into Notes, where the tests wait for them. Because of that numbering, adding or moving
 * a command inside a test changes the ids expected after it.
 */
#include "tools/command.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "support/testutil.h"
#include "tools/proc.h"

namespace kestro::tools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestro::testing::TempDir;

// The notes a manager's exit callback produced.
class Notes {
 public:
  // The returned function keeps a bare pointer to this object, so the Notes must exist as long as
  // the manager may call it. Each note is rendered and stored under the lock before waiters are
  // woken.
  std::function<void(const ProcInfo&)> Callback() {
    return [this](const ProcInfo& info) {
      std::lock_guard lock(mu_);
      notes_.push_back(ExitNote(info));
      cv_.notify_all();
    };
  }
  // The count is cumulative and the result is a copy of all notes so far: BackgroundTasks waits
  // for 1 and later for 2, and then reads the second at index 1. A timeout records a failure but
  // still returns, possibly with fewer than n notes, so callers assert the size before indexing.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return notes_.size() >= n; }));
    return notes_;
  }

 private:
  // Guards notes_, which the exit callback and the waiting test both touch.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notes_;
};

// {"key": value, ...} with string values quoted and the others as written.
std::string args(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // A length above 1 means that a field already follows the opening brace.
    if (out.size() > 1) out += ",";
    json::AppendQuoted(out, key);
    out += ":";
    // The type is guessed from the text: {"id", "1"} becomes "id":1, while {"command", "pwd"}
    // becomes "command":"pwd". A string argument must therefore not start with a digit or a minus
    // sign, nor be the word true or false. The empty check comes before value[0] and makes an
    // empty value the string "".
    bool raw = value == "true" || value == "false" || (!value.empty() && (std::isdigit(value[0]) || value[0] == '-'));
    if (raw) {
      out += value;
    } else {
      json::AppendQuoted(out, value);
    }
  }
  return out + "}";
}

// googletest builds a new fixture for each test, so tasks, notes and directories never carry over
// from one test to the next.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = (dir_.path() / "ws").string();
    fs::create_directories(workspace_ + "/sub");
    // The scratchpad and the sessions directory are there for the working directory test, where
    // the path policy admits the first and refuses the second.
    fs::create_directories(dir_.path() / "home" / "scratchpad");
    fs::create_directories(dir_.path() / "home" / "sessions");
    env_->Workspace = workspace_;
    env_->Home.Root = (dir_.path() / "home").string();
    env_->SessionID = "sess-1";
    // Commands run without an approver by default. The Permissions test overrides this for each
    // case.
    env_->Cfg.Permissions.RunCommand = "allow";
    env_->Procs = NewManager();
    // The callback is installed before any command starts, so no early exit can go unreported.
    env_->Procs->SetOnExit(notes_.Callback());
  }

  // A new tool object for each call is enough, because the tasks live in env_->Procs and not in
  // the tool.
  Result run(const std::string& a, const Context& ctx = Context::Background()) {
    return RunCommandTool().Run(ctx, *env_, a);
  }
  Result command(const std::string& line) { return run(args({{"command", line}})); }
  Result terminal(const std::string& a) { return TerminalTool().Run(Context::Background(), *env_, a); }

  void expectResult(const Result& r, const std::string& output, bool is_error) {
    EXPECT_EQ(r.Output, output);
    EXPECT_EQ(r.IsError, is_error) << r.Output;
  }

  // Members are destroyed in reverse order, so the directory is removed only after env_ has let go
  // of its manager and notes_ is gone.
  TempDir dir_;
  Notes notes_;  // outlives the manager, which may report until it is gone
  std::string workspace_;
  std::shared_ptr<Env> env_ = std::make_shared<Env>();
};

TEST_F(CommandTest, Specs) {
  RunCommandTool run_command;
  llm::ToolSpec spec = run_command.Spec();
  EXPECT_EQ(spec.Name, "run_command");
  EXPECT_EQ(spec.Description,
            "Run a shell command (" + platform::ShellName() +
                ") in the workspace and return its output and exit code. If it is still running after wait_seconds "
                "it keeps running in the background and you are notified when it finishes; manage it with the "
                "terminal tool. Use background=true for servers and other long-running processes.");
  // The schema is compared as text, so the alphabetical order of the keys is part of what is
  // checked. Adjacent raw literals join into one string.
  EXPECT_EQ(
      spec.Schema,
      R"({"additionalProperties":false,"properties":{)"
      R"("background":{"description":"Start it and return immediately.","type":"boolean"},)"
      R"("command":{"description":"The command line to run.","type":"string"},)"
      R"("cwd":{"description":"Working directory; defaults to the workspace.","type":"string"},)"
      R"("timeout_seconds":{"description":"Kill the command if it runs longer than this (default: no limit).","type":"integer"},)"
      R"("wait_seconds":{"description":"How long to wait for completion before moving it to the background (default 30, max 600).","type":"integer"}},)"
      R"("required":["command"],"type":"object"})");
  EXPECT_LT(run_command.Timeout(), 0ns);

  TerminalTool terminal_tool;
  spec = terminal_tool.Spec();
  EXPECT_EQ(spec.Name, "terminal");
  EXPECT_EQ(spec.Description,
            "Manage tasks started by run_command. Actions: list (all tasks), output (new output since you last "
            "looked; all=true for everything buffered), input (send text to the task's stdin), wait (block until "
            "it finishes or seconds elapse), kill (stop it and its child processes).");
  EXPECT_EQ(
      spec.Schema,
      R"({"additionalProperties":false,"properties":{)"
      R"("action":{"description":"What to do.","enum":["list","output","input","wait","kill"],"type":"string"},)"
      R"("all":{"description":"For action=output: return everything still buffered, not just the new output.","type":"boolean"},)"
      R"("id":{"description":"Task number (not needed for list).","type":"integer"},)"
      R"("input":{"description":"Text to send for action=input.","type":"string"},)"
      R"("newline":{"description":"Append a newline to the input (default true).","type":"boolean"},)"
      R"("seconds":{"description":"Maximum seconds to wait for action=wait (default 60, max 600).","type":"integer"}},)"
      R"("required":["action"],"type":"object"})");
  EXPECT_LT(terminal_tool.Timeout(), 0ns);

  Registry registry(config::ToolsConfig{});
  RegisterCommandTools(registry);
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"run_command", "terminal"}));
}

TEST_F(CommandTest, ShortCommands) {
  struct Case {
    std::string command;
    std::string output;
    bool is_error;
  };
  // Output without a final newline gets one before the status line, and a command with no output
  // yields the status line alone. A shell killed by SIGSEGV reports 128 + 11 = 139. The byte 0xFF
  // is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The two blank commands are
  // refused before a task exists, which is why eight cases leave six tasks at the end.
  const Case cases[] = {
      {"printf hi", "hi\n[exit code 0]", false},     {"exit 3", "[exit code 3]", true},
      {"  echo lead", "lead\n[exit code 0]", false}, {"echo out; echo err >&2", "out\nerr\n[exit code 0]", false},
      {"kill -SEGV $$", "[exit code 139]", true},    {"printf '\\377ok\\n'", "\xEF\xBF\xBDok\n[exit code 0]", false},
      {" \t\n ", "command is empty", true},          {"", "command is empty", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    expectResult(command(c.command), c.output, c.is_error);
  }
  // Tasks that finish within their wait produce no note.
  EXPECT_EQ(env_->Procs->List().size(), 6u);
}

TEST_F(CommandTest, Permissions) {
  struct Case {
    std::string mode;
    std::optional<Approval> answer;  // nullopt: no approver
    std::string output;
    bool is_error;
  };
  const std::string no_approver =
      "running commands needs approval, but no one is available to approve it in this mode. The user can set "
      "permissions.run_command to \"allow\" in config.json.";
  // The deny and "Allow" rows supply an approver who would say yes, to show that approval cannot
  // override either. Modes are matched exactly, so a wrong capital or an empty value refuses the
  // command instead of falling back to a default.
  const Case cases[] = {
      {"ask", std::nullopt, no_approver, true},
      {"ask", Approval{false, ""}, "command not run: the user declined.", true},
      {"ask", Approval{false, "not now"}, "command not run: not now.", true},
      {"ask", Approval{true, ""}, "hi\n[exit code 0]", false},
      {"deny", Approval{true, ""},
       "running commands is disabled (permissions.run_command is \"deny\"). Tell the user which command you need, "
       "or work with the file tools.",
       true},
      {"allow", std::nullopt, "hi\n[exit code 0]", false},
      {"Allow", Approval{true, ""},
       "running commands is refused because permissions.run_command has the unknown value \"Allow\" (expected "
       "\"ask\", \"allow\" or \"deny\"). Tell the user to correct it in config.json.",
       true},
      {"", std::nullopt,
       "running commands is refused because permissions.run_command has the unknown value \"\" (expected \"ask\", "
       "\"allow\" or \"deny\"). Tell the user to correct it in config.json.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new manager for each case makes the task count below speak for this case alone.
    env_->Procs = NewManager();
    env_->Cfg.Permissions.RunCommand = c.mode;
    std::vector<ApprovalRequest> asked;
    // The previous case's approver refers to an asked vector that no longer exists, so it must be
    // dropped before the next command runs.
    env_->Approve = nullptr;
    if (c.answer) {
      env_->Approve = [&](const Context&, const ApprovalRequest& request) {
        asked.push_back(request);
        return *c.answer;
      };
    }
    expectResult(command("echo hi"), c.output, c.is_error);
    // The echo itself succeeds, so an error in this table means a refusal, and a refused command
    // must not have started a process.
    EXPECT_EQ(env_->Procs->List().size(), c.is_error ? 0u : 1u);
    // The approver is consulted in "ask" mode only, exactly once, and sees the command line as its
    // detail.
    if (c.mode == "ask" && c.answer) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].Tool, "run_command");
      EXPECT_EQ(asked[0].Action, "run command");
      EXPECT_EQ(asked[0].Detail, "echo hi");
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
}

TEST_F(CommandTest, WorkingDirectoryAndVariables) {
  std::string home = env_->Home.Root;
  // The relative cwd is resolved against the workspace, while the KESTRO_ variables keep pointing
  // to the workspace and home roots.
  Result r = run(
      args({{"command", "pwd; echo $KESTRO_WORKSPACE; echo $KESTRO_HOME; echo $KESTRO_SCRATCH; echo $KESTRO_SESSION"},
            {"cwd", "sub"}}));
  expectResult(r, workspace_ + "/sub\n" + workspace_ + "\n" + home + "\n" + home + "/scratchpad\nsess-1\n[exit code 0]",
               false);
  expectResult(command("pwd"), workspace_ + "\n[exit code 0]", false);

  // The working directory follows the read rules of the path policy.
  for (const std::string& cwd : std::vector<std::string>{"../outside", home + "/sessions"}) {
    SCOPED_TRACE(cwd);
    // The expected refusal is taken from the policy itself, so the test checks that the tool
    // passes the message on without fixing its wording here.
    auto refusal = env_->ResolvePath(cwd, false);
    ASSERT_FALSE(refusal);
    expectResult(run(args({{"command", "pwd"}, {"cwd", cwd}})), refusal.error().Message(), true);
  }
  expectResult(run(args({{"command", "pwd"}, {"cwd", home + "/scratchpad"}})), home + "/scratchpad\n[exit code 0]",
               false);
  // A missing directory inside the workspace passes the policy and fails only when the process
  // changes into it, so the message comes from starting the command.
  expectResult(
      run(args({{"command", "pwd"}, {"cwd", "missing"}})),
      "could not start the command: start command: chdir " + workspace_ + "/missing: no such file or directory", true);
}

TEST_F(CommandTest, ACommandThatOutlivesItsWaitIsManagedWithTerminal) {
  // The shell blocks in read until input arrives, so the command is certain to outlast its one
  // second wait.
  const std::string line = "echo started; read x; echo got $x";
  expectResult(run(args({{"command", line}, {"wait_seconds", "1"}})),
               "Still running after 1s; moved to the background as task #1.\nOutput so far:\nstarted\n"
               "Manage it with terminal(action=\"output\"|\"input\"|\"wait\"|\"kill\", id=1). You will be notified "
               "when it finishes.",
               false);

  Result list = terminal(args({{"action", "list"}}));
  EXPECT_FALSE(list.IsError);
  // The elapsed seconds vary from run to run, hence a pattern instead of exact text.
  EXPECT_TRUE(
      std::regex_match(list.Output, std::regex(R"(#1  running     \d+s  echo started; read x; echo got \$x\n)")))
      << list.Output;
  // The first answer already showed "started" and moved the read position past it, so nothing new
  // is left to show.
  expectResult(terminal(args({{"action", "output"}, {"id", "1"}})), "(no new output)\n[task #1 is running]", false);
  // A wait that runs out is not an error. It reports the task as still running.
  expectResult(terminal(args({{"action", "wait"}, {"id", "1"}, {"seconds", "1"}})),
               "(no new output)\n[task #1 is running]", false);

  // The newline is appended by default, which lets read finish. The answer already includes the
  // output that followed and the exit.
  expectResult(terminal(args({{"action", "input"}, {"id", "1"}, {"input", "yes"}})),
               "Input sent.\ngot yes\n[task #1 exited with code 0]", false);
  std::vector<std::string> notes = notes_.WaitFor(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(notes[0], std::regex(R"(\[info: background task #1 finished \(exit code 0\) after \d+s: )"
                                            R"(echo started; read x; echo got \$x\. Read its output with )"
                                            R"(terminal\(action="output", id=1\)\.\])")))
      << notes[0];

  expectResult(terminal(args({{"action", "output"}, {"id", "1"}})), "(no new output)\n[task #1 exited with code 0]",
               false);
  // With all=true the whole buffer is returned, including text that was shown before.
  expectResult(terminal(args({{"action", "output"}, {"id", "1"}, {"all", "true"}})),
               "started\ngot yes\n[task #1 exited with code 0]", false);
  // all=true left the read position alone.
  expectResult(terminal(args({{"action", "output"}, {"id", "1"}})), "(no new output)\n[task #1 exited with code 0]",
               false);
  expectResult(terminal(args({{"action", "input"}, {"id", "1"}, {"input", "more"}})),
               "cannot send input to task #1: the task has already finished", true);
  list = terminal(args({{"action", "list"}}));
  EXPECT_TRUE(
      std::regex_match(list.Output, std::regex(R"(#1  exited 0    \d+s  echo started; read x; echo got \$x\n)")))
      << list.Output;
}

TEST_F(CommandTest, BackgroundTasks) {
  // A command that ends within the pause answers at once, and is still
  // reported, because it was detached first.
  Result quick = run(args({{"command", "echo quick; exit 2"}, {"background", "true"}}));
  // Timing decides which answer comes back: the shell may or may not end within the short pause.
  // Only the early exit has a fixed text to compare, but the note awaited below is due in both
  // cases.
  if (!HasPrefix(quick.Output, "Started in the background")) expectResult(quick, "quick\n\n[exit code 2]", true);
  std::vector<std::string> notes = notes_.WaitFor(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(HasPrefix(notes[0], "[info: background task #1 finished (exit code 2) after ")) << notes[0];

  // With exec the shell is replaced by sleep, so the task is a single process that will not end by
  // itself during the test.
  expectResult(run(args({{"command", "exec sleep 1000"}, {"background", "true"}})),
               "Started in the background as task #2.\nOutput so far:\n\nManage it with "
               "terminal(action=\"output\"|\"input\"|\"wait\"|\"kill\", id=2). You will be notified when it finishes.",
               false);
  // Exit code 137 is 128 + 9, the sign of SIGKILL. The note calls the task killed rather than
  // finished.
  expectResult(terminal(args({{"action", "kill"}, {"id", "2"}})),
               "Task #2 stopped.\n(no new output)\n[task #2 exited with code 137]", false);
  notes = notes_.WaitFor(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_TRUE(HasPrefix(notes[1], "[info: background task #2 was killed after ")) << notes[1];
  Result list = terminal(args({{"action", "list"}}));
  // The state column takes twelve characters up to the age: "killed" plus six spaces here,
  // "running" plus five or "exited 0" plus four elsewhere.
  EXPECT_NE(list.Output.find("#2  killed      "), std::string::npos) << list.Output;

  // Input without a newline.
  ASSERT_FALSE(run(args({{"command", "head -c 3; echo; echo done"}, {"background", "true"}})).IsError);
  // head ends after exactly three bytes, so the command can complete although no newline was sent.
  expectResult(terminal(args({{"action", "input"}, {"id", "3"}, {"input", "abc"}, {"newline", "false"}})),
               "Input sent.\nabc\ndone\n[task #3 exited with code 0]", false);
}

TEST_F(CommandTest, TimeoutAndCancellation) {
  // The limit of 1 second falls well inside the default wait of 30, so the kill is reported in the
  // command's own answer and not in a note. The output produced before it is kept.
  expectResult(run(args({{"command", "echo begun; exec sleep 10"}, {"timeout_seconds", "1"}})),
               "begun\n[stopped: timeout reached; exit code 137]", true);
  // Zero means no limit. Taken literally it would stop the command before its sleep ended.
  expectResult(run(args({{"command", "sleep 0.1; echo ok"}, {"timeout_seconds", "0"}})), "ok\n[exit code 0]", false);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread holds its own copy of cancel and fires while the command is running. As a jthread
  // it joins at the end of the test, before the context declared above it is destroyed.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  expectResult(run(args({{"command", "exec sleep 1000"}}), ctx), "command cancelled", true);
  // The cancelled command is the third one in this test, hence task 3.
  auto task = env_->Procs->Get(3);
  ASSERT_TRUE(task);
  // A zero wait only asks whether the task has already ended, so this shows that cancelling left
  // no process running behind the answer.
  EXPECT_TRUE((*task)->Wait(Context::Background(), 0ns));
  EXPECT_TRUE((*task)->Info().Killed);
}

TEST_F(CommandTest, TerminalRefusals) {
  expectResult(terminal(args({{"action", "list"}})), "No tasks have been started.", false);
  expectResult(terminal(args({{"action", "output"}})),
               "action \"output\" needs the task id (see terminal(action=\"list\")).", true);
  // The id is checked before the action name, so an unknown action without an id gets the
  // complaint about the id. With a valid id, as further down, the action itself is refused.
  expectResult(terminal(args({{"action", "status"}})),
               "action \"status\" needs the task id (see terminal(action=\"list\")).", true);
  expectResult(terminal(args({{"action", "output"}, {"id", "99"}})),
               "no terminal task with id 99 (use terminal with action list to see tasks)", true);
  // Creates task 1, so that the next two calls get past the id check.
  ASSERT_FALSE(command("exit 0").IsError);
  expectResult(terminal(args({{"action", "status"}, {"id", "1"}})), "unknown action \"status\"", true);
  // Task 1 has already finished, yet the complaint is about the empty text, so that check comes
  // before the one on the task's state.
  expectResult(terminal(args({{"action", "input"}, {"id", "1"}, {"input", ""}})), "input is empty", true);
}

TEST_F(CommandTest, FiveMiBOfOutput) {
  // The buffer keeps 4 MiB, or 4194304 bytes. The command writes 5242880, so 1048576 bytes are
  // dropped.
  const std::string kept(4194304, 'a');
  const std::string line = "head -c 5242880 /dev/zero | tr '\\0' a";
  expectResult(command(line), kept + "\n[exit code 0]", false);
  // Unlike the command's own answer, output with all=true says that older text was discarded.
  expectResult(
      terminal(args({{"action", "output"}, {"id", "1"}, {"all", "true"}})),
      "[older output was discarded: only the most recent 4 MB is kept]\n" + kept + "\n[task #1 exited with code 0]",
      false);

  // Through the registry the answer is cut to the configured size.
  Registry registry(config::ToolsConfig{});
  RegisterCommandTools(registry);
  llm::ToolCall call;
  call.ID = "c1";
  call.Name = "run_command";
  call.Args = args({{"command", line}});
  // The direct call above returned all 4 MiB, since the size limit is applied by the registry. The
  // cut leaves a marker and keeps the tail, so the exit code stays visible.
  Result r = registry.Invoke(Context::Background(), env_, call);
  EXPECT_FALSE(r.IsError);
  EXPECT_NE(r.Output.find(" bytes omitted; narrow the request to see them] …\n"), std::string::npos);
  EXPECT_TRUE(HasSuffix(r.Output, "a\n[exit code 0]"));
  EXPECT_LT(r.Output.size(), 70000u);
}

// The session lock's descriptor never reaches a command, so a command that
// outlives kestro cannot keep the session locked.
TEST_F(CommandTest, ChildrenDoNotInheritTheSessionLock) {
  std::string lock_path = (dir_.path() / "owner.lock").string();
  // The lock is held while both commands start, since only then is there a descriptor that could
  // be passed on.
  auto lock = platform::FileLock::TryLock(lock_path, 0600);
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_FALSE(run(args({{"command", "exec sleep 1000"}, {"background", "true"}})).IsError);
  // Descriptors 0 to 2 are the standard streams and 3 is the directory ls opens to list it. An
  // inherited lock descriptor would show up as one more number.
  expectResult(command("ls /proc/self/fd"), "0\n1\n2\n3\n[exit code 0]", false);
  lock->Unlock();
  // The background sleep must still be alive at this point, because an inherited lock would
  // outlast the Unlock only in a running child.
  auto held = platform::FileLock::IsHeld(lock_path);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  // Ends the long sleep, which would otherwise go on well past the test's own work.
  env_->Procs->KillAll();
}

}  // namespace
}  // namespace kestro::tools
