// MCP servers as tools: mcp.json decoding, tool names and schemas, and the
// stdio client against the reference server @modelcontextprotocol/
// server-everything (installed from the committed lock file into the build
// folder by tests/mcp/install.sh), plus small servers of our own that
// misbehave.
#include "tools/mcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/mcp_servers.h"
#include "support/testutil.h"
#include "tool_env.h"
#include "platform/sandbox.h"
#include "tools/mcp_config.h"

namespace kestro::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ToolEnvTest;

// --- mcp.json ---

TEST(MCPConfigTest, DecodesLocalServerWithKestroKeys) {
  // Two servers are enough to cover both ends: "web" sets nearly every key a local server can
  // have, while "off" turns things off and leaves the rest at their defaults.
  auto config = DecodeMCPConfig(R"({"mcpServers": {
      "web": {"command": "npx", "args": ["-y", "srv"], "env": {"A": "1"}, "cwd": "srv",
              "tools": ["fetch"], "permission": "ask", "toolPermissions": {"fetch": "allow"},
              "startupTimeoutSeconds": 5},
      "off": {"type": "stdio", "command": "x", "disabled": true, "sandbox": false}}})");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  ASSERT_EQ(config->Servers.size(), 2u);
  // The decoded list is in name order, not file order: "web" is written first but comes out at
  // index 1, after "off". Code that indexes Servers has to count on the sorted position.
  const MCPServerConfig& web = config->Servers[1];
  EXPECT_EQ(config->Servers[0].Name, "off");
  EXPECT_TRUE(config->Servers[0].Disabled);
  EXPECT_FALSE(config->Servers[0].Sandbox);
  EXPECT_TRUE(web.Sandbox);  // a server runs in the sandbox unless it opts out
  EXPECT_EQ(web.Command, "npx");
  EXPECT_EQ(web.Args, (std::vector<std::string>{"-y", "srv"}));
  EXPECT_EQ(web.Env.at("A"), "1");
  EXPECT_EQ(web.StartupTimeoutSeconds, 5);
  // An entry in toolPermissions wins over the server-wide permission. Here "permission" is "ask",
  // so "other" asks, but "fetch" has its own "allow" and does not.
  EXPECT_FALSE(web.Asks("fetch"));
  EXPECT_TRUE(web.Asks("other"));
}

TEST(MCPConfigTest, RejectsBadFilesWithTheKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A case should hold a single mistake, or its message would depend on which check runs first.
  // The "comand" case, for example, also gives a valid "command", so that the missing-command
  // error cannot hide the unknown key.
  const Case cases[] = {
      {R"([])", "expected an object, got array"},
      {R"({"servers": {}})", "servers: unknown key"},
      {R"({"mcpServers": []})", "mcpServers: expected an object, got array"},
      {R"({"mcpServers": {"a": {"command": "x", "args": "y"}}})",
       "mcpServers.a.args: expected a list of strings, got string"},
      {R"({"mcpServers": {"a": {"command": "x", "args": [1]}}})",
       "mcpServers.a.args[0]: expected a string, got number"},
      {R"({"mcpServers": {"a": {"command": "x", "env": {"K": 1}}}})",
       "mcpServers.a.env.K: expected a string, got number"},
      {R"({"mcpServers": {"a": {"command": "x", "comand": "y"}}})", "mcpServers.a.comand: unknown key"},
      {R"({"mcpServers": {"a": {}}})", R"(mcpServers.a: give "command" (a local server) or "url" (a remote one))"},
      {R"({"mcpServers": {"a": {"command": "x", "url": "https://h"}}})",
       R"(mcpServers.a: give either "command" (a local server) or "url" (a remote one), not both)"},
      {R"({"mcpServers": {"a": {"url": "ftp://h"}}})", R"(mcpServers.a.url: "ftp://h" is not an http:// or https:// address)"},
      {R"({"mcpServers": {"a": {"command": "x", "permission": "never"}}})",
       R"(mcpServers.a.permission: must be "allow" or "ask", got "never")"},
      {R"({"mcpServers": {"a": {"command": "x", "toolPermissions": {"t": "deny"}}}})",
       R"(mcpServers.a.toolPermissions.t: must be "allow" or "ask", got "deny")"},
      {R"({"mcpServers": {"a": {"url": "https://h", "type": "sse"}}})",
       "mcpServers.a.type: the old HTTP+SSE transport is not supported; use the server's Streamable HTTP address"},
      {R"({"mcpServers": {"a": {"command": "x", "type": "http"}}})",
       R"(mcpServers.a.type: "http" does not match the server's command)"},
      {R"({"mcpServers": {"a": {"command": "x", "startupTimeoutSeconds": 1.5}}})",
       "mcpServers.a.startupTimeoutSeconds: "},
      {R"({"mcpServers": {"a": {"command": "x", "startupTimeoutSeconds": 601}}})",
       "mcpServers.a.startupTimeoutSeconds: must be between 1 and 600, got 601"},
      {R"({"mcpServers": {"a": {"command": "x", "disabled": "yes"}}})",
       "mcpServers.a.disabled: expected a boolean, got string"},
  };
  for (const Case& c : cases) {
    auto config = DecodeMCPConfig(c.text);
    // A case that decodes must stop the test here, since the next check reads error(), which
    // exists only after a failed decode.
    ASSERT_FALSE(config.has_value()) << c.text;
    // The expected text is searched for, not compared whole. The 1.5 second case uses this: it
    // gives just the key path and the colon, and leaves the wording of the reason open.
    EXPECT_NE(config.error().Message().find(c.message), std::string::npos)
        << c.text << "\n got: " << config.error().Message();
  }
}

TEST(MCPConfigTest, LoadNamesTheFileAndMissingIsEmpty) {
  kestro::testing::TempDir tmp;
  // The directory is still empty, so this load must come before the file is written below. Having
  // no mcp.json is a normal state that yields no servers and no error.
  auto none = LoadMCPConfig(tmp.str());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Servers.empty());
  tmp.Write("mcp.json", R"({"mcpServers": {"a": {"command": 3}}})");
  auto bad = LoadMCPConfig(tmp.str());
  ASSERT_FALSE(bad.has_value());
  // The loader puts the file's full path in front of the decoder's own message, so the user sees
  // both the file and the key.
  EXPECT_EQ(bad.error().Message(), tmp.str() + "/mcp.json: mcpServers.a.command: expected a string, got number");
}

// --- Names and schemas ---

TEST(MCPNameTest, SanitisesAndCutsLongNamesStably) {
  // The full name is the server name, two underscores and the tool name. Characters such as a
  // space, a dot or a slash each become one underscore, while a hyphen stays.
  EXPECT_EQ(MCPToolName("web", "fetch"), "web__fetch");
  EXPECT_EQ(MCPToolName("my server", "get.thing/x"), "my_server__get_thing_x");
  // Replacement works on bytes, not on characters: "é" is two bytes in UTF-8 and becomes two
  // underscores, which with the two of the separator makes four.
  EXPECT_EQ(MCPToolName("a-b", "é"), "a-b____");
  // "srv", the separator and 80 letters give 3 + 2 + 80 = 85 bytes, which is over the limit and
  // forces a cut.
  std::string long_tool(80, 't');
  std::string name = MCPToolName("srv", long_tool);
  EXPECT_EQ(name.size(), kMaxToolNameLength);
  // The same input has to give the same name on each call, so the suffix cannot come from a
  // counter or a random value.
  EXPECT_EQ(name, MCPToolName("srv", long_tool));
  EXPECT_NE(name, MCPToolName("srv", long_tool + "u"));  // same cut, other suffix
  // The first 55 bytes are kept as they were: 5 for "srv__" and 50 of the 80 letters. An
  // underscore at index 55 then sets off the suffix that fills the name up to the limit.
  EXPECT_EQ(name.substr(0, 55), "srv__" + std::string(50, 't'));
  EXPECT_EQ(name[55], '_');
}

TEST(MCPSchemaTest, PassesObjectSchemasAndRefusesOthers) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // An empty schema becomes an object without properties, and an object that lacks "type" gets it
  // added. A schema of another type, JSON that is not an object, and text that does not parse are
  // refused.
  const Case cases[] = {
      {"", R"({"type":"object","properties":{}})"},
      {R"({"type":"object","properties":{"a":{"type":"number"}},"$schema":"x"})",
       R"({"type":"object","properties":{"a":{"type":"number"}},"$schema":"x"})"},
      {R"({"properties":{}})", R"({"properties":{},"type":"object"})"},
      {R"({"type":"string"})", nullptr},
      {R"([1])", nullptr},
      {R"({bad)", nullptr},
  };
  for (const Case& c : cases) {
    auto schema = mcpSchema(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(schema.has_value()) << c.in;
    } else {
      ASSERT_TRUE(schema.has_value()) << c.in << ": " << schema.error().Message();
      // The text is compared exactly, so key order counts: existing keys keep their places,
      // unknown ones such as "$schema" pass through, and an added "type" goes last.
      EXPECT_EQ(*schema, c.out);
    }
  }
}

// --- Against real servers ---

class MCPServerTest : public ToolEnvTest {
 protected:
  // GoogleTest runs this once before the first test of the suite, so the servers are installed a
  // single time. The results go into static members because no fixture object exists yet.
  static void SetUpTestSuite() {
    auto servers = kestro::testing::InstallMCPTestServers();
    skip_ = servers.skip;
    everything_ = servers.everything;
  }

  void SetUp() override {
    // Skipping here returns from SetUp and keeps the test body from running. The check comes first
    // so that no environment is built for a test that will not run.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ToolEnvTest::SetUp();
  }

  // Takes the inside of the "mcpServers" object without its braces, so a test can join several
  // entries with commas. It has to run before the load, which reads the file from the home folder.
  void WriteConfig(const std::string& servers) {
    tmp_.Write("home/mcp.json", R"({"mcpServers": {)" + servers + "}}");
  }

  // server-everything over stdio, writing its process id to pid_file first.
  std::string Everything(const std::string& extra = "") {
    // $$ is the shell's process id, and exec replaces the shell with node under the same id, so a
    // signal sent to the number in the file reaches the server itself. The extra text lands after
    // the closing bracket of "args" and must therefore start with a comma. Doubled braces are
    // format escapes for single ones.
    return fmt::format(
        R"("everything": {{"command": "sh", "args": ["-c", "echo $$ > {}/pid; exec node {} stdio"]{}}})", root_,
        everything_, extra);
  }

  MCPTools Load() { return LoadMCP(Context::Background(), env_.Home.Root, root_ + "/logs"); }

  // The name is the full one, with the server's prefix. The result is null if no loaded tool has
  // it, for instance because its server failed to start.
  std::shared_ptr<MCPTool> Find(const MCPTools& loaded, std::string_view name) {
    for (const auto& t : loaded.tools) {
      if (t->Spec().Name == name) return t;
    }
    return nullptr;
  }

  static inline std::string skip_;
  static inline std::string everything_;
};

TEST_F(MCPServerTest, ListsAndCallsTheReferenceServer) {
  WriteConfig(Everything());
  MCPTools loaded = Load();
  // The streamed warning is evaluated only if the assertion fails, which means the list has an
  // entry, so index 0 is valid there.
  ASSERT_TRUE(loaded.warnings.empty()) << loaded.warnings[0];
  ASSERT_EQ(loaded.servers.size(), 1u);
  EXPECT_EQ(loaded.servers[0].Error, "");
  // A lower bound keeps the test independent of exactly how many tools the reference server
  // offers.
  EXPECT_GT(loaded.servers[0].Tools, 5);

  auto echo = Find(loaded, "everything__echo");
  ASSERT_NE(echo, nullptr);
  llm::ToolSpec spec = echo->Spec();
  EXPECT_NE(spec.Description.find("Echoes back the input string"), std::string::npos);
  EXPECT_NE(spec.Schema.find(R"("required":["message"])"), std::string::npos);
  Result text = echo->Run(Context::Background(), env_, R"({"message":"hi there"})");
  EXPECT_FALSE(text.IsError) << text.Output;
  EXPECT_EQ(text.Output, "Echo: hi there");

  auto image = Find(loaded, "everything__get-tiny-image");
  ASSERT_NE(image, nullptr);
  Result pic = image->Run(Context::Background(), env_, "{}");
  EXPECT_FALSE(pic.IsError) << pic.Output;
  ASSERT_EQ(pic.Media.size(), 1u) << pic.Output;
  EXPECT_EQ(pic.Media[0].MIME, "image/png");
  // The count covers both calls so far: the text reply stored nothing and the image stored one
  // blob.
  EXPECT_EQ(blobs_.size(), 1u);

  // A tool the server does not know: the server's error result.
  MCPCallOutcome answer = echo->client()->CallTool(Context::Background(), "no-such-tool", "{}");
  // Calling the client directly goes around the check in Run. An error reported by the server
  // still counts as an answer, so Result holds a value and mcpResult turns it into an error for
  // the model; Failure is for calls that got no result.
  ASSERT_TRUE(answer.Result.has_value()) << answer.Failure;
  Result error = mcpResult(env_, "everything__no-such-tool", *answer.Result);
  EXPECT_TRUE(error.IsError);
  EXPECT_NE(error.Output.find("no-such-tool not found"), std::string::npos) << error.Output;
  // A tool the server does not list is refused before it is called.
  MCPTool gone(echo->client(), MCPToolInfo{.Name = "no-such-tool"}, "everything__no-such-tool");
  // This tool is built by hand on the client echo uses. The message takes the full tool name from
  // the constructor and the server name from the client.
  EXPECT_EQ(gone.Run(Context::Background(), env_, "{}").Output,
            "tool everything__no-such-tool is no longer offered by MCP server everything.");
}

TEST_F(MCPServerTest, CancelsALongCallAndRestartsAServerThatDied) {
  WriteConfig(Everything());
  MCPTools loaded = Load();
  auto slow = Find(loaded, "everything__trigger-long-running-operation");
  auto echo = Find(loaded, "everything__echo");
  ASSERT_NE(slow, nullptr);
  ASSERT_NE(echo, nullptr);

  // The call's time limit ends it; the server is told and keeps serving.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
  // The operation would take 60 seconds, far beyond the 500 ms limit, so it is the deadline that
  // ends the call and not the server finishing.
  Result timed_out = slow->Run(ctx, env_, R"({"duration":60,"steps":60})");
  cancel();
  EXPECT_TRUE(timed_out.IsError);
  EXPECT_NE(timed_out.Output.find("timed out; MCP server everything was told to cancel it"), std::string::npos)
      << timed_out.Output;
  EXPECT_EQ(echo->Run(Context::Background(), env_, R"({"message":"still here"})").Output, "Echo: still here");

  // The server dies in the middle of a call.
  std::string pid = kestro::testing::ReadFile(root_ + "/pid");
  // Declared before the thread that writes to it. If an assertion below returns early, the jthread
  // is destroyed first and joins, so the thread never writes to a dead variable.
  Result died;
  std::jthread caller([&] { died = slow->Run(Context::Background(), env_, R"({"duration":60,"steps":60})"); });
  // Gives the request time to reach the server. Killed sooner, the server might die before the
  // call is under way, and the failure would not be one "during the call".
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  // The result may be read only after the join, because the other thread writes it.
  caller.join();
  EXPECT_TRUE(died.IsError);
  // 137 is 128 + 9, the usual shell-style code for a process ended by signal 9, SIGKILL.
  EXPECT_NE(died.Output.find("MCP server everything failed during the call: the server exited (code 137). It will be "
                             "started again on the next call."),
            std::string::npos)
      << died.Output;

  // The next call starts it again.
  Result again = echo->Run(Context::Background(), env_, R"({"message":"back"})");
  EXPECT_FALSE(again.IsError) << again.Output;
  EXPECT_EQ(again.Output, "Echo: back");
  // The restarted shell overwrites the pid file, so a different content shows that a new process
  // answered.
  EXPECT_NE(kestro::testing::ReadFile(root_ + "/pid"), pid);
}

TEST_F(MCPServerTest, ServerSettingsLimitToolsAndAskForApproval) {
  WriteConfig(Everything(R"(, "tools": ["echo", "get-sum"], "toolPermissions": {"echo": "ask"})") +
              R"(, "off": {"command": "/nonexistent", "disabled": true})");
  // The command of "off" does not exist, so a start attempt would add a warning. The empty warning
  // list shows that a disabled server is not started, though it still appears in the server list.
  MCPTools loaded = Load();
  ASSERT_TRUE(loaded.warnings.empty()) << loaded.warnings[0];
  ASSERT_EQ(loaded.tools.size(), 2u);
  EXPECT_EQ(loaded.tools[0]->Spec().Name, "everything__echo");
  EXPECT_EQ(loaded.tools[1]->Spec().Name, "everything__get-sum");
  ASSERT_EQ(loaded.servers.size(), 2u);
  EXPECT_TRUE(loaded.servers[1].Disabled);

  // No Approve callback is set yet, so a tool that asks is refused without being called. This step
  // has to stay ahead of the assignment below.
  Result refused = loaded.tools[0]->Run(Context::Background(), env_, R"({"message":"x"})");
  EXPECT_EQ(refused.Output, "tool everything__echo needs approval, but no one is available to approve it in this mode.");
  std::vector<ApprovalRequest> asked;
  // Records each request before approving it, so the checks below can tell which tools asked and
  // how often.
  env_.Approve = [&](const Context&, const ApprovalRequest& r) {
    asked.push_back(r);
    return Approval{.Approved = true};
  };
  EXPECT_EQ(loaded.tools[0]->Run(Context::Background(), env_, R"({"message":"x"})").Output, "Echo: x");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Tool, "everything__echo");
  EXPECT_EQ(loaded.tools[1]->Run(Context::Background(), env_, R"({"a":2,"b":3})").Output.find("5") != std::string::npos,
            true);
  EXPECT_EQ(asked.size(), 1u);  // get-sum runs without asking
}

TEST_F(MCPServerTest, LocalServersRunInTheSandboxUnlessTheyOptOut) {
  if (platform::ProbeSandbox().landlock_abi < platform::kLandlockAbiForFiles) {
    GTEST_SKIP() << "this kernel's Landlock cannot confine writes";
  }
  // The policy is the same in both passes; only the server's own "sandbox" key changes. The pid
  // file serves as the probe, since the shell writes it outside the folders a read-only sandbox
  // leaves writable.
  config::PermissionsConfig read_only;
  read_only.Sandbox = "read-only";
  struct Case {
    std::string extra;
    bool pid_written;
  };
  for (const Case& c : {Case{"", false}, Case{R"(, "sandbox": false)", true}}) {
    SCOPED_TRACE(c.extra);
    // Removes the file of an earlier pass, which would otherwise pass for one written in this
    // pass. Nothing happens if it does not exist.
    fs::remove(root_ + "/pid");
    WriteConfig(Everything(c.extra));
    // Calls the loader directly because the Load helper passes no permissions.
    MCPTools loaded = LoadMCP(Context::Background(), env_.Home.Root, root_ + "/logs", read_only);
    ASSERT_TRUE(loaded.warnings.empty()) << loaded.warnings[0];
    auto echo = Find(loaded, "everything__echo");
    ASSERT_NE(echo, nullptr);
    // The server must work in both passes. The shell command separates its steps with a semicolon,
    // so node starts even if writing the pid file was denied.
    EXPECT_EQ(echo->Run(Context::Background(), env_, R"({"message":"hi"})").Output, "Echo: hi");
    // The server's shell wrote its pid outside the scratchpad first.
    EXPECT_EQ(fs::exists(root_ + "/pid"), c.pid_written);
  }
}

TEST_F(MCPServerTest, GarbageOnStandardOutputIsLoggedAndSkipped) {
  // The server prints two lines before the protocol starts, one plain text and one that begins
  // like JSON but does not parse. The client has to read past both to find the answer to its
  // handshake.
  WriteConfig(fmt::format(
      R"("noisy": {{"command": "sh", "args": ["-c", "echo 'Server starting...'; echo '{{not json'; exec node {} stdio"]}})",
      everything_));
  MCPTools loaded = Load();
  ASSERT_TRUE(loaded.warnings.empty()) << loaded.warnings[0];
  auto echo = Find(loaded, "noisy__echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->Run(Context::Background(), env_, R"({"message":"ok"})").Output, "Echo: ok");
  std::string log = kestro::testing::ReadFile(root_ + "/logs/mcp-noisy.log");
  EXPECT_NE(log.find("ignored a line on standard output that is not a JSON-RPC message: Server starting..."),
            std::string::npos)
      << log;
}

TEST_F(MCPServerTest, BrokenServersAreWarningsAndTheRestLoads) {
  // Three ways to fail: "mute" starts but never answers and runs into its 1 second limit, "gone"
  // cannot be started at all, and "quits" exits with code 3 before it answers.
  WriteConfig(Everything() + R"(,
      "mute": {"command": "sh", "args": ["-c", "echo started >&2; exec sleep 60"], "startupTimeoutSeconds": 1},
      "gone": {"command": "/nonexistent/server"},
      "quits": {"command": "sh", "args": ["-c", "echo no config >&2; exit 3"]})");
  MCPTools loaded = Load();
  ASSERT_EQ(loaded.warnings.size(), 3u);
  // Warnings come in name order, so "gone" is first although "mute" is written before it.
  // Searching backwards from position 0 tests for a prefix; the rest is the reason for the failed
  // start, which is left open.
  EXPECT_EQ(loaded.warnings[0].rfind("mcp server gone: start command: ", 0), 0u) << loaded.warnings[0];
  EXPECT_EQ(loaded.warnings[1],
            fmt::format("mcp server mute: initialize: no answer within 1s (error output: {}/logs/mcp-mute.log)", root_));
  EXPECT_EQ(loaded.warnings[2],
            fmt::format("mcp server quits: initialize: the server exited (code 3) (error output: {}/logs/mcp-quits.log)",
                        root_));
  // What a server writes to standard error ends up in the log that its warning points to, so the
  // server's own explanation can be found there.
  EXPECT_NE(kestro::testing::ReadFile(root_ + "/logs/mcp-quits.log").find("no config"), std::string::npos);
  EXPECT_NE(Find(loaded, "everything__echo"), nullptr);
}

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  // The address keeps port 0 from its zero initialisation, which makes bind pick a free port;
  // getsockname then reads back which one. The socket is closed again so that the server can bind
  // the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port.
bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A real connection is made and closed at once without sending anything. While nothing listens
  // on the port, connect fails and the answer is false.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST_F(MCPServerTest, StreamableHTTP) {
  // server-everything listens on every interface; the client is pointed at
  // the loopback address only.
  int port = freePort();
  kestro::testing::RunOptions options;
  options.env["PORT"] = std::to_string(port);
  kestro::testing::Running server({"node", everything_, "streamableHttp"}, options);
  // Node needs a while to start listening. The loop tries up to 200 times with 50 ms between,
  // about 10 seconds, and ends at the first success; the assertion after it reports a server that
  // never came up.
  for (int i = 0; i < 200 && !accepting(port); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(accepting(port));

  // A "url" in place of a "command" selects the HTTP transport. The entry is called "web", so the
  // same tools now carry the prefix "web__".
  WriteConfig(fmt::format(R"("web": {{"url": "http://127.0.0.1:{}/mcp", "headers": {{"X-Test": "1"}}}})", port));
  MCPTools loaded = Load();
  ASSERT_TRUE(loaded.warnings.empty()) << loaded.warnings[0];
  auto echo = Find(loaded, "web__echo");
  ASSERT_NE(echo, nullptr);
  Result text = echo->Run(Context::Background(), env_, R"({"message":"over http"})");
  EXPECT_EQ(text.Output, "Echo: over http");

  Result pic = Find(loaded, "web__get-tiny-image")->Run(Context::Background(), env_, "{}");
  ASSERT_EQ(pic.Media.size(), 1u) << pic.Output;

  MCPCallOutcome answer = echo->client()->CallTool(Context::Background(), "no-such-tool", "{}");
  // As over stdio, the server's error arrives as a result and not as a failure of the call.
  ASSERT_TRUE(answer.Result.has_value()) << answer.Failure;
  Result error = mcpResult(env_, "web__no-such-tool", *answer.Result);
  EXPECT_TRUE(error.IsError);
  EXPECT_NE(error.Output.find("no-such-tool not found"), std::string::npos) << error.Output;
  // A tool the server does not list is refused before it is called.
  MCPTool gone(echo->client(), MCPToolInfo{.Name = "no-such-tool"}, "web__no-such-tool");
  EXPECT_EQ(gone.Run(Context::Background(), env_, "{}").Output,
            "tool web__no-such-tool is no longer offered by MCP server web.");

  auto slow = Find(loaded, "web__trigger-long-running-operation");
  ASSERT_NE(slow, nullptr);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
  Result timed_out = slow->Run(ctx, env_, R"({"duration":60,"steps":60})");
  cancel();
  EXPECT_TRUE(timed_out.IsError);
  EXPECT_NE(timed_out.Output.find("timed out; MCP server web was told to cancel it"), std::string::npos)
      << timed_out.Output;
  // An answer here shows that the timed-out call did not leave the HTTP client unusable.
  EXPECT_EQ(echo->Run(Context::Background(), env_, R"({"message":"again"})").Output, "Echo: again");
  loaded = MCPTools{};  // the client closes its streams before the server goes
  echo.reset();
  slow.reset();
  // The test started this process itself and the client knows only its address, so it is the test
  // that tells it to stop.
  server.Signal(SIGTERM);
}

}  // namespace
}  // namespace kestro::tools
