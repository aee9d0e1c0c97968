/*
 * Runs the tools command in-process against a throwaway home and workspace, and checks its exit
 * code, standard output and error output. A test first writes tool manifests and scripts under the
 * home, then passes argument lists through the fixture's helper, which empties both streams before
 * the call. The exit codes seen here are 0 for success, 1 for a broken or failing tool and 2 for a
 * command line that can't be used. The scripts really run under sh, so the later tests also depend
 * on processes, the file system and /proc.
 */
#include "cmd/toolcmd.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace kestro::cmd {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;

// The limit is 90 and the ellipsis takes one place: 100 letters become 89 plus the mark, while
// exactly 90 stay whole. Length is counted in bytes, so the two-byte é that would straddle byte 89
// is dropped entirely and 88 letters remain. A stop ends a sentence only when a space follows and
// text precedes it, which is why "1.5" and a leading stop don't cut.
TEST(FirstSentence, CutsAtTheFirstSentenceAndByLength) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Reads a file. Then more.", "Reads a file."},
      {"  Spread\n over\tlines.  Second.", "Spread over lines."},
      {". Leading stop stays", ". Leading stop stays"},
      {"Version 1.5 is fine", "Version 1.5 is fine"},
      {std::string(100, 'x'), std::string(89, 'x') + "…"},
      {std::string(88, 'x') + "é" + std::string(10, 'x'), std::string(88, 'x') + "…"},  // never half a character
      {std::string(90, 'x'), std::string(90, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(firstSentence(c.in), c.want) << c.in;
}

class ToolsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() + "/tools");
    fs::create_directories(ws());
  }
  std::string home() const { return tmp_.str() + "/home"; }
  std::string ws() const { return tmp_.str() + "/ws"; }
  // The manifest must sit in a folder of the tool's own name and share that name. An empty script
  // writes no run.sh, which suits manifests whose command needs none, such as "true".
  void Tool(const std::string& name, const std::string& manifest, const std::string& script = "") {
    tmp_.Write("home/tools/" + name + "/" + name + ".json", manifest);
    if (!script.empty()) tmp_.Write("home/tools/" + name + "/run.sh", script);
  }
  // Both streams are emptied first, so that an expectation sees the output of the latest call
  // only. A test that needs earlier output must copy it before calling again.
  int Tools(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return cmdTools(args, out_, err_);
  }

  TempDir tmp_;
  std::ostringstream out_, err_;
};

TEST_F(ToolsCommand, UsageForAMissingOrUnknownSubcommand) {
  // "run" needs exactly one tool name, so both none and two are usage errors, just like a misspelt
  // subcommand.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"lst"}, {"run"}, {"run", "a", "b"}}) {
    EXPECT_EQ(Tools(args), 2);
    EXPECT_EQ(err_.str(), std::string(kToolsUsage) + "\n");
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(ToolsCommand, ListShowsBuiltInExternalDisabledAndBrokenTools) {
  Tool("weather", R"({"description":"Tells the weather.  Ask it anything.","command":["true"]})");
  // The unknown key "timeout" spoils this manifest. The tool must then be reported at the end of
  // the list instead of vanishing.
  Tool("broken", R"({"description":"x","command":["true"],"timeout":3})");
  tmp_.Write("home/config.json", R"({"tools":{"disabled":["memory","skill"]}})");
  // One tool that can't be loaded makes the exit code 1, although the rest of the list is still
  // printed.
  EXPECT_EQ(Tools({"list", "--home", home()}), 1);
  const std::string out = out_.str();
  EXPECT_NE(out.find("view_file      built-in  Read a file.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("weather        external  Tells the weather.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nmemory         built-in"), std::string::npos) << out;
  // Matching the end of the output fixes the order of the closing lines. It also shows that
  // external tools are mixed in with the built-in ones, as weather is listed yet write_file is the
  // last row.
  EXPECT_TRUE(out.ends_with("write_file     built-in  Create a file, or overwrite it (or append to it) with the "
                            "given content.\n"
                            "(subagent is added by the engine at run time)\n"
                            "memory         disabled by config.json\n"
                            "skill          disabled by config.json\n"
                            "! not loaded: tool broken: bad manifest: timeout: unknown key\n"))
      << out;

  // With the broken tool gone the same command returns 0; disabled tools alone are no failure.
  fs::remove_all(home() + "/tools/broken");
  EXPECT_EQ(Tools({"list", "--home", home()}), 0);
}

TEST_F(ToolsCommand, RunPrintsWhatTheModelReceives) {
  Tool("hello", R"({"description":"d","command":["sh","run.sh"],"input":"args_json",
                    "parameters":{"type":"object","properties":{"who":{"type":"string"}},"required":["who"]}})",
       "printf 'hi %s in %s\\n' \"$1\" \"$(pwd)\"\n"
       "echo 'plain note' >> \"$KESTRO_NOTIFY_FILE\"\n");
  // Options may stand on either side of the tool name. The arguments are given with extra spaces,
  // but the script must receive them as compact JSON in $1, and it must run in the workspace
  // folder.
  EXPECT_EQ(Tools({"run", "--home", home(), "hello", "--workspace", ws(), "--args", R"({ "who" : "Ann" })"}), 0);
  const std::string out = out_.str();
  // The note the script appended to KESTRO_NOTIFY_FILE comes before the result block. The size
  // part of the header is left unchecked between the two matches.
  EXPECT_TRUE(out.starts_with("[note, delivered with the next request] plain note\n"
                              "--- what the model receives (ok, "))
      << out;
  EXPECT_TRUE(out.ends_with(") ---\nhi {\"who\":\"Ann\"} in " + ws() + "\n")) << out;

  // Arguments the schema refuses come back as the model would see them.
  EXPECT_EQ(Tools({"run", "hello", "--home", home(), "--workspace", ws()}), 1);
  EXPECT_NE(out_.str().find("--- what the model receives (ERROR, "), std::string::npos);
  EXPECT_NE(out_.str().find("missing required argument \"who\""), std::string::npos) << out_.str();

  // Malformed JSON is a command line error, so it gives 2 and a message on the error stream. A
  // schema violation or an unknown tool gives 1 and is shown on standard output as a result.
  EXPECT_EQ(Tools({"run", "hello", "--home", home(), "--args", "{nope"}), 2);
  EXPECT_EQ(err_.str(), "kestro: --args is not valid JSON\n");

  EXPECT_EQ(Tools({"run", "nosuch", "--home", home()}), 1);
  EXPECT_NE(out_.str().find("unknown tool \"nosuch\""), std::string::npos) << out_.str();
}

TEST_F(ToolsCommand, RunGrantsApprovalAndAttachesMedia) {
  Tool("pic", R"({"description":"d","command":["sh","run.sh"],"permission":"ask","output":"json"})",
       "printf '\\211PNG\\r\\n\\032\\n' > \"$KESTRO_OUTPUT_DIR/x.bin\"\n"
       "echo '{\"output\":\"made\"}'\n");
  EXPECT_EQ(Tools({"run", "pic", "--home", home(), "--workspace", ws()}), 0);
  // The approval notice goes to the error stream, which keeps standard output down to what the
  // model receives.
  EXPECT_EQ(err_.str(), "(approval for \"run tool pic\" auto-granted in 'tools run')\n");
  // Only the "output" text of the JSON reply is shown, followed by the list of files found in the
  // output folder. The match stops at "pic-" because the rest of the folder name is left open.
  EXPECT_NE(out_.str().find("made\nFiles written by the tool:\n  " + home() + "/scratchpad/tool-output/tool-test/pic-"),
            std::string::npos)
      << out_.str();
}

TEST_F(ToolsCommand, BackgroundToolIsWaitedForOrKilled) {
  Tool("later", R"({"description":"d","command":["sh","run.sh"],"background":true})",
       "sleep 1; echo bye\n");
  // The script sleeps for one second, so a limit of 30 leaves ample room and the command returns
  // once the task finishes.
  EXPECT_EQ(Tools({"run", "later", "--home", home(), "--workspace", ws(), "--wait", "30"}), 0);
  const std::string out = out_.str();
  EXPECT_NE(out.find("Started tool later as background task #1."), std::string::npos) << out;
  EXPECT_NE(out.find("\n(waiting up to 30s for the background task…)\n"), std::string::npos) << out;
  // The match ends at "after" because the elapsed time differs from run to run.
  EXPECT_NE(out.find("\n[wake-up note delivered to the agent] [info: background tool later (task #1) finished (exit "
                     "code 0) after "),
            std::string::npos)
      << out;

  // With no time to wait the task is killed before the command returns.
  Tool("forever", R"({"description":"d","command":["sh","run.sh"],"background":true})",
       "echo $$ > \"$KESTRO_OUTPUT_DIR/pid\"\nexec sleep 600\n");
  // Killing the task when the waiting time is over still counts as success. The script records $$
  // and then uses exec, so the recorded pid is that of the sleep itself and not of a shell around
  // it.
  EXPECT_EQ(Tools({"run", "forever", "--home", home(), "--workspace", ws(), "--wait", "0"}), 0);
  std::string pid_file;
  // The run's folder name has an unpredictable tail, so the pid file is found by searching for its
  // name below a folder starting with "forever-".
  for (const auto& e : fs::recursive_directory_iterator(home() + "/scratchpad")) {
    if (e.path().filename() == "pid" && e.path().string().find("/forever-") != std::string::npos) {
      pid_file = e.path().string();
    }
  }
  ASSERT_FALSE(pid_file.empty());
  std::string pid = kestro::testing::ReadFile(pid_file);
  // Drops the newline that echo wrote, as it would otherwise become part of the /proc path.
  pid.erase(pid.find_last_not_of('\n') + 1);
  std::error_code ec;
  // In the stat file the state letter follows the command name in parentheses, hence the search
  // for ") Z" below. An empty string means the process no longer exists.
  std::string stat = fs::exists("/proc/" + pid, ec) ? kestro::testing::ReadFile("/proc/" + pid + "/stat") : "";
  // Gone, or at most a zombie waiting for its parent.
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

}  // namespace
}  // namespace kestro::cmd
