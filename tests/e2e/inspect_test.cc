// The inspection commands of the real kestro binary: doctor against the
// scripted model server, and sessions and show over sessions that real runs
// wrote, one of them still running in another process.
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_server.h"
#include "support/testutil.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ModelServer;
using testing::RunKestro;
using testing::RunOptions;
using testing::RunResult;
using testing::Step;
using testing::TempDir;

// Gives each test its own scripted model server, home and workspace, with the server's address
// written into the home's .env. Answers are queued with Push before the command that will ask for
// them, and are used up in that order. Kestro() runs a command to its end, so the session that has
// to stay alive is started with StartKestro instead and held open by an answer that never comes.
// The other commands then look at that session from processes of their own.
class Inspect : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first, since the address of the running server goes into .env below.
    ASSERT_TRUE(server_.Start());
    tmp_.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=" + server_.URL() +
                                "\nAPI_KEY=sk-e2e-secret-key\nMODEL=m\n");
    fs::create_directories(workspace());
  }

  RunResult Kestro(std::vector<std::string> args) const {
    // Goes after the caller's arguments, so --home can follow a subcommand and even a session
    // name, as in "show live-one --debug --home ...".
    args.insert(args.end(), {"--home", home()});
    RunOptions o;
    o.cwd = workspace();
    return RunKestro(args, o);
  }
  std::string home() const { return tmp_.str() + "/home"; }
  std::string workspace() const { return tmp_.str() + "/ws"; }

  TempDir tmp_;
  ModelServer server_;
};

TEST_F(Inspect, DoctorChecksTheConnection) {
  Step ok = Step::Text("ok");
  // These counts come back in doctor's output as "12 prompt / 1 answer tokens".
  ok.usage = testing::ScriptedUsage{.prompt = 12, .completion = 1};
  server_.Push(ok);
  RunResult r = Kestro({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The key is shown shortened: "sk-e2e-secret-key" becomes its first four and last two
  // characters, "sk-e…ey".
  EXPECT_TRUE(r.out.starts_with("Home:        " + home() + "\nProvider:    openai_compatible\nEndpoint:    " +
                                server_.URL("/v1/chat/completions") + "\nModel:       m\nAPI key:     sk-e…ey\n"))
      << r.out;
  EXPECT_NE(r.out.find(", 12 prompt / 1 answer tokens\nModel said:  \"ok\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sk-e2e-secret-key"), std::string::npos);

  server_.Push(Step::HttpError(401, "invalid api key"));
  RunResult denied = Kestro({"doctor"});
  // The settings are fine and only the connection failed, hence 1 and not 2.
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_NE(denied.out.find("Connection:  FAILED (auth) after "), std::string::npos) << denied.out;
  EXPECT_TRUE(denied.out.ends_with("  Hint: the API key was rejected. Check API_KEY, and provider.auth_style in "
                                   "config.json if your gateway expects a different header.\n"))
      << denied.out;
}

// Every file of a session folder but the owner's heartbeat, with its bytes
// and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename() != "lock.json") {
      // The time reveals a file that was rewritten with the same bytes.
      files[entry.path().string()] = {testing::ReadFile(entry.path()), fs::last_write_time(entry.path())};
    }
  }
  return files;
}

TEST_F(Inspect, SessionsAndShowOfARunningSession) {
  server_.Push(Step::Text("Earlier answer."));
  RunResult earlier = Kestro({"--session", "done-one", "-p", "first question"});
  ASSERT_EQ(earlier.exit_code, 0) << earlier.err;

  server_.Push(Step::Stall());  // the model never answers the live run
  RunOptions o;
  o.cwd = workspace();
  auto live = testing::StartKestro({"--home", home(), "--session", "live-one", "-p", "wait for it"}, o);
  // The finished run made request 1, so the second is the live one's. From then on that run is
  // waiting for its answer and its folder holds still for the snapshot.
  ASSERT_TRUE(server_.WaitForRequests(2, 60s));
  const fs::path live_dir = fs::path(home()) / "sessions" / "live-one";
  auto before = snapshot(live_dir);

  RunResult listed = Kestro({"sessions"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // The live run was updated last; only it is marked.
  EXPECT_TRUE(listed.out.starts_with("live-one ")) << listed.out;
  // Reaches from the live row into the start of the next one, so it also checks that done-one
  // follows directly.
  EXPECT_NE(listed.out.find("  wait for it [running, pid " + std::to_string(live->pid()) + "]\n    " + workspace() +
                            "\ndone-one "),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("  first question\n    " + workspace() + "\n"), std::string::npos) << listed.out;
  // Starts looking at done-one, past the mark on the live row.
  EXPECT_EQ(listed.out.find("[running", listed.out.find("done-one")), std::string::npos) << listed.out;

  RunResult shown = Kestro({"show", "live-one", "--debug"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("▌you\nwait for it\n"), std::string::npos) << shown.out;
  EXPECT_TRUE(shown.out.ends_with("\n[context: 1 message(s), 0 inline attachment(s), turn 1]\n")) << shown.out;
  // Neither sessions nor show may write to a session that another process owns.
  EXPECT_EQ(snapshot(live_dir), before);

  live->Signal(SIGINT);
  RunResult stopped = live->Wait();
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
  // Asks for one line of output and gets the last one, the reason the run stopped.
  RunResult after = Kestro({"show", "-o", "1", "live-one"});
  EXPECT_EQ(after.out, "── stopped: interrupted by the user ──\n");
  EXPECT_EQ(Kestro({"sessions"}).out.find("[running"), std::string::npos);

  RunResult finished = Kestro({"show", "done-one"});
  // Without --debug the transcript has no closing context line.
  EXPECT_EQ(finished.out, "▌you\nfirst question\n▌agent\nEarlier answer.\n");
  RunResult missing = Kestro({"show", "no-such"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "kestro show: session not found: no-such\n");
}

}  // namespace
}  // namespace kestro
