// External tools through the real kestro binary: the tool-author commands,
// and a headless run whose model calls a tool of the home.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_server.h"
#include "support/testutil.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ModelServer;
using testing::RunKestro;
using testing::RunOptions;
using testing::RunResult;
using testing::Step;
using testing::TempDir;

// Whether the process still runs (zombies count as gone).
bool alive(const std::string& pid) {
  // The error_code form of exists returns false on failure instead of throwing.
  std::error_code ec;
  if (!fs::exists("/proc/" + pid, ec)) return false;
  std::string stat = testing::ReadFile("/proc/" + pid + "/stat");
  // The command name sits in parentheses and may itself hold spaces or a ')', so the search starts
  // from the end. In "12 (sh) S 1" the last ')' is at 6 and the state letter at 8. If the process
  // vanished before the read, the text has no ')' and it counts as gone.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Gives each test its own home, with a working "count" tool, and its own workspace. The tests add
// further manifests to that home before they run the binary.
class ToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("ws/a.txt", "alpha\n");
    // A tool that counts the words of its "text" argument.
    tmp_.Write("home/tools/count/count.json",
               R"({"description":"Counts words. Give it text.","command":["python3","count.py"],
                   "output":"json",
                   "parameters":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}})");
    tmp_.Write("home/tools/count/count.py",
               "import json, os, sys\n"
               "args = json.load(sys.stdin)\n"
               "with open(os.environ['KESTRO_NOTIFY_FILE'], 'a') as f:\n"
               "    f.write(json.dumps({'text': 'counting', 'wake': False}) + '\\n')\n"
               "print(json.dumps({'output': '%d words' % len(args['text'].split())}))\n");
  }
  std::string home() const { return tmp_.str() + "/home"; }
  std::string ws() const { return tmp_.str() + "/ws"; }
  RunOptions Opts() const {
    RunOptions o;
    o.cwd = ws();
    return o;
  }

  TempDir tmp_;
};

TEST_F(ToolsE2E, ListAndRun) {
  RunResult list = RunKestro({"tools", "list", "--home", home()}, Opts());
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("count          external  Counts words.\n"), std::string::npos) << list.out;

  RunResult run = RunKestro({"tools", "run", "count", "--home", home(), "--args", R"({"text":"one two three"})"},
                            Opts());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The script's notification is printed before its result. Only the start and end of the output
  // are compared, so the details after "ok, " stay free.
  EXPECT_TRUE(run.out.starts_with("[note, delivered with the next request] counting\n"
                                  "--- what the model receives (ok, "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with(") ---\n3 words\n")) << run.out;
  EXPECT_EQ(run.err, "");

  // A broken manifest: listed with code 1, only a warning for run.
  tmp_.Write("home/tools/bad/bad.json", R"({"name":"terminal","description":"x","command":["true"]})");
  list = RunKestro({"tools", "list", "--home", home()}, Opts());
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_TRUE(list.out.ends_with("! not loaded: tool bad: name \"terminal\" is reserved for a built-in tool\n"))
      << list.out;
  // The same broken manifest does not stop another tool from running. An empty text splits into no
  // words, hence "0 words".
  run = RunKestro({"tools", "run", "count", "--home", home(), "--args", R"({"text":""})"}, Opts());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "warning: not loaded: tool bad: name \"terminal\" is reserved for a built-in tool\n");
  EXPECT_TRUE(run.out.ends_with(") ---\n0 words\n")) << run.out;

  RunResult usage = RunKestro({"tools"}, Opts());
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_TRUE(usage.err.starts_with("usage:\n  kestro tools list [--home DIR]\n")) << usage.err;
}

TEST_F(ToolsE2E, RunLeavesNoProcessBehind) {
  // exec makes sleep take over the shell's process, so the pid written by $$ is the one that
  // sleeps for 600 seconds.
  tmp_.Write("home/tools/daemon/daemon.json",
             R"({"description":"d","command":["sh","-c","echo $$ > \"$KESTRO_OUTPUT_DIR/pid\"; exec sleep 600"],
                 "background":true})");
  RunResult run = RunKestro({"tools", "run", "daemon", "--home", home(), "--wait", "0"}, Opts());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Started tool daemon as background task #1."), std::string::npos) << run.out;
  std::string pid;
  // The output directory is somewhere below the scratchpad, so the file is searched for by name.
  for (const auto& e : fs::recursive_directory_iterator(home() + "/scratchpad")) {
    if (e.path().filename() == "pid") pid = testing::ReadFile(e.path());
  }
  // The newline from echo must go, or the /proc path would not exist and alive() would report
  // false for a running process. An empty pid would also look dead, so it is ruled out first.
  pid.erase(pid.find_last_not_of('\n') + 1);
  ASSERT_FALSE(pid.empty());
  // Allows up to 50 polls of 100 ms, about 5 seconds, far less than the sleep would last by
  // itself.
  for (int i = 0; i < 50 && alive(pid); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(alive(pid)) << "pid " << pid;
}

TEST_F(ToolsE2E, TheAgentCallsAToolOfTheHome) {
  ModelServer server;
  ASSERT_TRUE(server.Start());
  // The server has to be started first, because its URL goes into the home's settings.
  tmp_.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=" + server.URL() + "\nAPI_KEY=k\nMODEL=m\n");
  tmp_.Write("home/tools/broken/broken.json", R"({"description":"b","command":["true"],"input":"pipe"})");
  // One prompt takes two requests: the first is answered with the tool call, the second, which
  // carries the tool's result, with the closing text.
  server.Push(Step::ToolCall("count", R"({"text":"a b c d"})", "c1"));
  server.Push(Step::Text("Four words."));
  RunResult r = RunKestro({"--home", home(), "-w", ws(), "--session", "s1", "-q", "-p", "count them"}, Opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Four words.\n");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(R"("name":"count")"), std::string::npos);
  EXPECT_NE(requests[1].body.find("4 words"), std::string::npos) << requests[1].body;
  EXPECT_NE(requests[1].body.find("counting"), std::string::npos) << requests[1].body;
  // The manifest that did not load is on the session's record.
  std::string events = testing::ReadFile(home() + "/sessions/s1/events.jsonl");
  // The log holds JSON, so quotes inside the message appear as \" and the raw strings spell out
  // the backslashes.
  EXPECT_NE(events.find(R"(external tool not loaded: tool broken: input must be \"stdin_json\", \"args_json\" or )"
                        R"(\"env\", got \"pipe\")"),
            std::string::npos)
      << events;
}

}  // namespace
}  // namespace kestro
