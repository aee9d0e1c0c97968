// MCP servers through the real kestro binary: tools list, tools run and
// doctor with the reference server @modelcontextprotocol/server-everything
// and a broken server, and a headless run whose model calls an MCP tool.
#include <signal.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/model_server.h"
#include "support/mcp_servers.h"
#include "support/testutil.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::ModelServer;
using testing::RunKestro;
using testing::RunOptions;
using testing::RunResult;
using testing::Step;
using testing::TempDir;

// Sets up a home whose mcp.json names one working server and one that exits at once with code 4,
// so the commands have to report the failure and still offer the other server's tools. The servers
// are installed once for the whole suite, and if that gives a reason to skip, each test is skipped
// with it. Effects are checked where they end up: in the command's output, in the requests the
// model server received and in the session's files.
class MCPE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto servers = kestro::testing::InstallMCPTestServers();
    skip_ = servers.skip;
    everything_ = servers.everything;
  }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so no server is started, no file is written and the test body
    // does not run.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(server_.Start());
    tmp_.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=" + server_.URL() + "\nAPI_KEY=k\nMODEL=m\n");
    tmp_.Write("ws/a.txt", "alpha\n");
    // Doubled braces are literal ones for fmt; the two {} take the temporary directory and the
    // server's script. The shell writes its own pid and then exec turns it into node under the
    // same pid, so the file names the server itself. Without exec it would name the shell.
    tmp_.Write("home/mcp.json", fmt::format(R"({{"mcpServers": {{
        "everything": {{"command": "sh", "args": ["-c", "echo $$ > {}/pid; exec node {} stdio"]}},
        "broken": {{"command": "sh", "args": ["-c", "echo cannot start >&2; exit 4"]}}}}}})",
                                            tmp_.str(), everything_));
  }

  RunResult Kestro(std::vector<std::string> args) const {
    args.insert(args.end(), {"--home", home()});
    RunOptions o;
    o.cwd = tmp_.str() + "/ws";
    return RunKestro(args, o);
  }
  std::string home() const { return tmp_.str() + "/home"; }

  // Static because SetUpTestSuite fills them before any test object exists.
  static inline std::string skip_;
  static inline std::string everything_;
  TempDir tmp_;
  ModelServer server_;
};

TEST_F(MCPE2E, ToolsListRunAndDoctor) {
  RunResult list = Kestro({"tools", "list"});
  // One server that fails to load is enough for code 1, even though the tools of the other are
  // listed.
  EXPECT_EQ(list.exit_code, 1);  // the broken server
  // A tool's full name is the server's name in mcp.json, two underscores and the tool's own name.
  EXPECT_NE(list.out.find("everything__echo mcp everything Echoes back the input string\n"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("! not loaded: mcp server broken: initialize: the server exited (code 4)"),
            std::string::npos)
      << list.out;

  RunResult run = Kestro({"tools", "run", "everything__get-sum", "--args", R"({"a":2,"b":40})"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("42"), std::string::npos) << run.out;
  // "two" is not a number, so the call is turned down with a message on stdout.
  RunResult refused = Kestro({"tools", "run", "everything__get-sum", "--args", R"({"a":"two","b":40})"});
  EXPECT_NE(refused.out.find("invalid arguments for everything__get-sum"), std::string::npos) << refused.out;

  // doctor also asks the model, so an answer has to be waiting.
  server_.Push(Step::Text("ok"));
  RunResult doctor = Kestro({"doctor"});
  EXPECT_NE(doctor.out.find("MCP servers:\n  broken       ! initialize: the server exited (code 4) (error output: "),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("\n  everything   "), std::string::npos) << doctor.out;
  // The broken server is reported under "MCP servers" and must not show up a second time as an
  // external tool.
  EXPECT_EQ(doctor.out.find("external tool not loaded: mcp"), std::string::npos) << doctor.out;
}

TEST_F(MCPE2E, TheAgentCallsAnMCPToolAndTheServerStopsWithTheRun) {
  // The first answer asks for the tool and the second ends the turn, which makes exactly two
  // requests.
  server_.Push(Step::ToolCall("everything__echo", R"({"message":"from the model"})", "c1"));
  server_.Push(Step::Text("Done."));
  RunResult r = Kestro({"-w", tmp_.str() + "/ws", "--session", "s1", "-q", "-p", "echo it"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(R"("name":"everything__echo")"), std::string::npos);
  // The server adds "Echo: " itself, so finding it shows that the result came from the tool and is
  // not just the model's arguments sent back.
  EXPECT_NE(requests[1].body.find("Echo: from the model"), std::string::npos) << requests[1].body;

  std::string events = testing::ReadFile(home() + "/sessions/s1/events.jsonl");
  EXPECT_NE(events.find("mcp server broken: initialize: the server exited (code 4)"), std::string::npos) << events;
  // What a server writes to stderr is kept in a log of its own in the session folder.
  EXPECT_NE(testing::ReadFile(home() + "/sessions/s1/mcp/mcp-broken.log").find("cannot start"), std::string::npos);
  // The server went with kestro.
  int pid = std::stoi(testing::ReadFile(tmp_.str() + "/pid"));
  // Signal 0 is not delivered; kill only reports whether the process exists. An exited process
  // that has not been reaped still exists, and nothing waits here, so the server must be fully
  // gone by the time kestro returns.
  EXPECT_NE(::kill(pid, 0), 0);
}

// The official client conformance suite: every scenario a client of tools
// takes part in passes (tests/mcp/run-conformance.sh lists them all).
TEST_F(MCPE2E, ClientConformanceSuite) {
  // The script is given the folder that holds the binary, not the binary itself.
  fs::path build = fs::path(testing::KestroBinary()).parent_path();
  RunResult r = testing::Run({"bash", (testing::SourceDir() / "tests/mcp/run-conformance.sh").string(), build.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* scenario : {"initialize", "tools_call", "sse-retry"}) {
    // The name is padded to 45 columns: "initialize" is followed by 35 spaces, then " passed". The
    // script's summary has to keep that width.
    EXPECT_NE(r.out.find(fmt::format("{:<45} passed\n", scenario)), std::string::npos) << scenario << "\n" << r.out;
  }
}

}  // namespace
}  // namespace kestro
