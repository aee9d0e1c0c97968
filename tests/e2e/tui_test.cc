// The terminal interface of the real kestro binary in a real terminal
// (tmux), attached to a headless run that owns the session and talks to
// the scripted model server.
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_server.h"
#include "support/testutil.h"
#include "support/tmux.h"

namespace kestro {
namespace {

using testing::ModelServer;
using testing::RunOptions;
using testing::Step;
using testing::TempDir;

std::string rule(int width) {
  std::string out;
  for (int i = 0; i < width; i++) out += "─";
  return out;
}

class TerminalUI : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(server_.Start());
    tmp_.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=" + server_.URL() + "\nAPI_KEY=k\nMODEL=m\n");
    tmp_.Write("home/config.json", R"({"permissions":{"run_command":"allow"}})");
    tmp_.Write("ws/a.txt", "alpha\n");
  }

  std::string home() const { return tmp_.str() + "/home"; }
  std::string workspace() const { return tmp_.str() + "/ws"; }
  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--home", home(), "-w", workspace()});
    return args;
  }

  // Starts the interface in a detached tmux window of that size. When it
  // ends, the pane shows its exit code and whether the terminal's mode is
  // the one it found.
  void StartUI(int width, int height) {
    std::string line = "S=$(stty -g); '" + testing::KestroBinary() + "' --home '" + home() + "' -w '" + workspace() +
                       "' -s tui --ui cli; echo EXIT=$?; [ \"$(stty -g)\" = \"$S\" ] && echo RESTORED; sleep 600";
    auto r = tmux_.Start("ui", width, height, workspace(), line);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string Screen() const { return tmux_.Screen("ui"); }
  // Waits for the screen to show `text` (20 seconds at most).
  bool Shows(const std::string& text) const { return tmux_.Shows("ui", text); }
  bool WaitFor(const std::function<bool()>& pred) const { return testing::WaitFor(pred); }
  void Keys(std::vector<std::string> keys) const { tmux_.Keys("ui", std::move(keys)); }
  testing::RunResult Tmux(std::vector<std::string> args) const { return tmux_.Command(std::move(args)); }
  std::string Events() const { return testing::ReadFile(tmp_.path() / "home/sessions/tui/events.jsonl"); }

  TempDir tmp_;
  ModelServer server_;
  testing::Tmux tmux_{tmp_.str()};
};

TEST_F(TerminalUI, FollowsTheSessionSendsAndDetaches) {
  // The owner: a headless run whose turn leaves a background task, so it
  // stays to wait for the task and serves the interface meanwhile.
  server_.Push(Step::ToolCall("run_command", R"({"command":"sleep 600","background":true})", "c1"));
  Step started = Step::Text("Started the **task**; see `a.txt`.");
  started.usage = testing::ScriptedUsage{.prompt = 1234, .completion = 56};
  server_.Push(started);
  RunOptions in_ws;
  in_ws.cwd = workspace();
  auto owner = testing::StartKestro(Args({"-s", "tui", "-p", "start the task"}), in_ws);
  ASSERT_TRUE(WaitFor([&] { return Events().find(R"("kind":"turn","turn_no":1,"state":"end")") != std::string::npos; }));

  // The finished turn, the header and the idle footer.
  StartUI(100, 30);
  ASSERT_TRUE(Shows("Started the task; see a.txt.")) << Screen();
  std::string screen = Screen();
  EXPECT_NE(screen.find(" kestro  start the task"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ctx 1.2k"), std::string::npos) << screen;
  EXPECT_NE(screen.find(rule(100)), std::string::npos) << screen;
  EXPECT_NE(screen.find("▌ you\nstart the task\n\n▸ run_command"), std::string::npos) << screen;
  EXPECT_NE(screen.find(R"("background":true}  done)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("● waiting for background tasks"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Enter sends · Alt-Enter newline · /attach FILE"), std::string::npos) << screen;

  // A prompt: a tool block that runs until the test lets it finish, then
  // an answer that streams part of its text and hangs.
  server_.Push(Step::ToolCall("run_command", R"({"command":"while [ ! -f go ]; do sleep 0.05; done; echo went"})", "c2"));
  Step partial = Step::Text("Streaming partial words and then silence");
  partial.pieces = 4;
  partial.stall_after = 3;
  server_.Push(partial);
  Keys({"wait for go", "Enter"});
  ASSERT_TRUE(Shows("done; echo went\"}  running…")) << Screen();
  screen = Screen();
  EXPECT_NE(screen.find("running run_command…"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Enter sends a note (added to the next request) · Esc/Ctrl-C stops the agent · /help"),
            std::string::npos)
      << screen;
  testing::WriteFile(tmp_.path() / "ws/go", "");
  ASSERT_TRUE(Shows("done; echo went\"}  done\n    went")) << Screen();
  ASSERT_TRUE(Shows("▌ agent\nStreaming partial")) << Screen();
  EXPECT_NE(Screen().find("writing…"), std::string::npos) << Screen();

  // Enter while busy sends a note; Esc stops the agent.
  Keys({"a note for later", "Enter"});
  ASSERT_TRUE(WaitFor([&] { return Events().find("[info: a note for later]") != std::string::npos; }));
  Keys({"Escape"});
  ASSERT_TRUE(Shows("⚠ stopped: ")) << Screen();
  ASSERT_TRUE(Shows("● waiting for background tasks")) << Screen();

  // A server that asks for a long wait pauses the agent; /resume retries.
  Step busy_server = Step::HttpError(503, "overloaded");
  busy_server.headers = {{"Retry-After", "3600"}};
  server_.Push(busy_server);
  server_.Push(Step::Text("Back after the pause."));
  Keys({"try again", "Enter"});
  ASSERT_TRUE(Shows("⏸ paused — network trouble; /resume retries now.")) << Screen();
  Keys({"/resume", "Enter"});
  ASSERT_TRUE(Shows("Back after the pause.")) << Screen();

  // A resize redraws at the new width.
  Tmux({"resize-window", "-t", "ui", "-x", "70", "-y", "24"});
  ASSERT_TRUE(Shows(rule(70) + "\n")) << Screen();
  EXPECT_EQ(Screen().find(rule(71)), std::string::npos) << Screen();

  // The owner dies: the interface says so and stays until the user leaves.
  owner->Signal(SIGKILL);
  owner->Wait();
  ASSERT_TRUE(Shows("● engine stopped")) << Screen();
  EXPECT_NE(Screen().find("⚠ The engine stopped or the connection was lost. The session is"),
            std::string::npos)
      << Screen();
  Keys({"C-c"});
  ASSERT_TRUE(Shows("EXIT=0\nRESTORED")) << Screen();
  screen = Screen();
  EXPECT_NE(screen.find("Detached. Session tui keeps running in the background; reattach with: kestro --session tui "
                        "--ui cli\nEXIT=0\nRESTORED"),
            std::string::npos)
      << screen;
}

}  // namespace
}  // namespace kestro
