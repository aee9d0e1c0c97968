// The sub-agent tool with a real parent engine, a real provider client and
// the scripted model server over a loopback socket. The parent and its
// child share the model, so the script serves their requests in the order
// they are made: the parent's call of the tool, the child's requests, then
// the parent's answer after the tool.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/subagent.h"
#include "session/lock.h"
#include "session/store.h"
#include "support/model_server.h"
#include "support/testutil.h"

namespace kestro::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testing::ModelServer;
using testing::Step;

// The start of the role text, which the tests look for in the child's system prompt and expect to
// be absent from the parent's.
constexpr char kRoleStart[] = "# Sub-agent role\nYou are a sub-agent working for another agent.";

Step answer(std::string text, int64_t prompt = 0, int64_t completion = 0) {
  Step s = Step::Text(std::move(text));
  // Usage is attached only when prompt is above zero; a completion count given alone is ignored.
  if (prompt > 0) s.usage = testing::ScriptedUsage{.prompt = prompt, .completion = completion};
  return s;
}

// The parent's call of the tool, with usage so that totals add up exactly.
Step delegate(std::string args) {
  Step s = Step::ToolCall(kSubagentToolName, std::move(args), "call_sub");
  s.usage = testing::ScriptedUsage{.prompt = 40, .completion = 2};
  return s;
}

// The mask keeps the permission bits and drops the file type. If stat fails, the test fails and
// the result is 0, as the struct starts zeroed.
uint32_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The names of the tools a recorded OpenAI-format request offered.
Strings offeredTools(const testing::RecordedRequest& request) {
  Strings names;
  auto body = request.Json();
  EXPECT_TRUE(body.has_value());
  if (!body) return names;
  // A request that offers no tools yields an empty list, so a comparison with expected names fails
  // plainly.
  if (const auto* tools = body->Find("tools"); tools && tools->IsArray()) {
    for (const auto& t : tools->Items()) names.push_back(t.Find("function")->Find("name")->AsString());
  }
  return names;
}

std::string systemText(const testing::RecordedRequest& request) {
  auto body = request.Json();
  if (!body) return "";
  const auto& first = body->Find("messages")->Items().at(0);
  // Only the first message is looked at; if it has another role, the result is empty text.
  return first.Find("role")->AsString() == "system" ? first.Find("content")->AsString() : "";
}

class SubagentTest : public ::testing::Test {
 protected:
  SubagentTest() {
    fs::create_directories(home_.path() / "work");
    home_.Write("work/a.txt", "alpha\n");
    // Started here because Open needs the server's address, and so that tests can queue steps
    // before an engine exists.
    EXPECT_TRUE(server_.Start().has_value());
  }
  ~SubagentTest() override {
    // The engine goes first, so that it is not left talking to a server that has stopped.
    if (engine_) EXPECT_TRUE(engine_->Close().has_value());
    server_.Stop();
  }

  // The id names the session directory. A test that opens several engines passes a new one each
  // time, so that it counts only the results of that session.
  void Open(const std::string& id = "parent") {
    Options o;
    o.Home.Root = home_.str();
    o.Workspace = (home_.path() / "work").string();
    o.SessionID = id;
    o.Cfg = cfg_;
    o.Env.Provider = "openai_compatible";
    o.Env.BaseURL = server_.URL();
    o.Env.APIKey = "test-key";
    o.Env.Model = "fake-model";
    auto engine = Engine::New(std::move(o));
    ASSERT_TRUE(engine.has_value()) << engine.error().Message();
    engine_ = *engine;
    // Subscribed before Start, so the notice that a child has started cannot be missed.
    live_ = engine_->SubscribeLive(4096);
    engine_->Start();
  }

  void RunPrompt(std::string text = "please delegate") {
    ASSERT_TRUE(engine_->Submit(std::move(text)).has_value());
    ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());
  }

  fs::path SessionDir() const { return engine_->Store()->Dir(); }
  // Children are numbered from 1 within their parent's session: child 2 of the session is in
  // subagents/sub-2.
  fs::path ChildDir(int n) const { return SessionDir() / "subagents" / ("sub-" + std::to_string(n)); }

  // The results of the parent's sub-agent calls, in order.
  std::vector<llm::ToolResult> SubagentResults() const {
    std::vector<llm::ToolResult> out;
    for (const auto& e : engine_->Store()->Events()) {
      if (e.Kind != session::kKindMessage || !e.Message) continue;
      for (const auto& p : e.Message->Parts) {
        // Filtered by tool name and read from the parent's store alone, so results of tools that a
        // child ran do not appear.
        if (p.Result && p.Result->Name == kSubagentToolName) out.push_back(*p.Result);
      }
    }
    return out;
  }

  // The events of a child session, read the way an inspector would.
  std::vector<session::Event> ChildEvents(int n) const {
    // Opened for reading only, as the test just inspects what the child left behind. A failed open
    // fails the test and gives an empty list.
    auto store = session::Store::Open(ChildDir(n).string(), session::OpenMode::kReadOnly);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? (*store)->Events() : std::vector<session::Event>{};
  }

  // Gives the states without their details, in stored order, so a child's whole course reads as
  // working and then how it ended.
  Strings Statuses(const std::vector<session::Event>& events) const {
    Strings out;
    for (const auto& e : events) {
      if (e.Kind == session::kKindStatus) out.push_back(e.State);
    }
    return out;
  }

  testing::TempDir home_;
  ModelServer server_;
  config::Config cfg_ = config::Defaults();
  std::shared_ptr<Engine> engine_;
  LiveSubscription live_;
};

TEST_F(SubagentTest, ReportComesBackWithTheChildsTotals) {
  // The order of the script fixes the indexes used below: request 0 is the parent's call, 1 the
  // child's only request, 2 the parent's final answer.
  server_.Push({delegate(R"({"task":"Summarise a.txt."})"), answer("a.txt says alpha.", 120, 9),
                answer("Done.", 50, 3)});
  Open();
  // Taken before the prompt, so that the checks below compare only what this prompt added.
  auto before = engine_->Counters();
  RunPrompt();

  auto results = SubagentResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].IsError);
  EXPECT_EQ(results[0].Output, "a.txt says alpha.\n\n[sub-1: 1 request(s), 120 prompt / 9 answer tokens]");

  // The child's request: the four reading tools and the role text at the
  // end of its system prompt; the parent offers the tool, the child not.
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(offeredTools(requests[1]), (Strings{"find_files", "list_dir", "search_text", "view_file"}));
  std::string system = systemText(requests[1]);
  // The leading blank line shows that the role text is appended to an existing prompt and does not
  // replace it.
  EXPECT_NE(system.find(std::string("\n\n") + kRoleStart), std::string::npos) << system;
  EXPECT_TRUE(system.ends_with("make reasonable assumptions and state them.\n")) << system;
  Strings parent_tools = offeredTools(requests[0]);
  EXPECT_NE(std::find(parent_tools.begin(), parent_tools.end(), kSubagentToolName), parent_tools.end());
  EXPECT_EQ(systemText(requests[0]).find(kRoleStart), std::string::npos);

  // The child's session stays, private like every session, and free.
  EXPECT_EQ(modeOf(SessionDir() / "subagents"), 0700u);
  EXPECT_EQ(modeOf(ChildDir(1)), 0700u);
  // No lock information means that no process holds the session any more, so the child was closed
  // when its report was returned.
  EXPECT_FALSE(session::ReadLock(ChildDir(1).string()).has_value());
  EXPECT_EQ(Statuses(ChildEvents(1)), (Strings{"working", "done"}));

  // The parent's totals hold the child's tokens; its context size is its own.
  auto after = engine_->Counters();
  EXPECT_EQ(after.Requests - before.Requests, 3);
  // The parent's 40 and 50 plus the child's 120 make 210 prompt tokens; the answers make 14 in the
  // same way.
  EXPECT_EQ(after.Prompt - before.Prompt, 40 + 120 + 50);
  EXPECT_EQ(after.Completion - before.Completion, 2 + 9 + 3);
  EXPECT_FALSE(after.Estimated);
  // This is the prompt size of the parent's last request. The child's 120 tokens were spent in
  // another context and must not raise it.
  EXPECT_EQ(after.Context, 50);
  EXPECT_NE(engine_->HandleCommand(Context::Background(), "/status").Reply.find("3 request(s)"), std::string::npos);

  bool started = false;
  while (auto live = live_.Queue->TryNext()) {
    if (live->Kind == kLiveToolRun && live->Name == kSubagentToolName && live->Detail == "started sub-1") started = true;
  }
  EXPECT_TRUE(started);
}

TEST_F(SubagentTest, RefusedCallsStartNoChild) {
  struct Case {
    std::string name;
    Strings disabled;
    std::string args;
    std::string want;
  };
  // In the second case the ban on nesting wins over the unknown name. In the last two, the message
  // lists only the offending names, in order, and Available leaves out whatever is disabled.
  // Disabling memory causes no complaint, since it is not one of the four default tools.
  std::vector<Case> cases = {
      {"nested", {}, R"({"task":"x","tools":["view_file","subagent"]})",
       "a sub-agent cannot start further sub-agents."},
      {"nested after an unknown name", {}, R"({"task":"x","tools":["nope","subagent"]})",
       "a sub-agent cannot start further sub-agents."},
      {"blank task", {}, R"({"task":"  \n"})", "task is empty: describe what the sub-agent should do."},
      {"disabled tool named",
       {"write_file"},
       R"({"task":"x","tools":["view_file","write_file","frob"]})",
       "unknown or disabled tool(s) for the sub-agent: write_file, frob. Available: edit_file, find_files, list_dir, "
       "memory, run_command, search_text, skill, terminal, view_file"},
      {"default tool disabled",
       {"search_text", "memory"},
       R"({"task":"x"})",
       "unknown or disabled tool(s) for the sub-agent: search_text. Available: edit_file, find_files, list_dir, "
       "run_command, skill, terminal, view_file, write_file"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    cfg_.Tools.Disabled = c.disabled;
    // Two steps suffice because no child may ask the model anything. A child started by mistake
    // would take the answer meant for the parent.
    server_.Push({delegate(c.args), answer("ok")});
    Open("refused" + std::to_string(i));
    RunPrompt();
    auto results = SubagentResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].IsError);
    EXPECT_EQ(results[0].Output, c.want);
    // The arguments are checked before anything is created, so not even the parent directory of
    // child sessions exists.
    EXPECT_FALSE(fs::exists(SessionDir() / "subagents"));
    EXPECT_TRUE(engine_->Close().has_value());
    // Releases the closed engine, so that the fixture's destructor does not close it a second
    // time.
    engine_.reset();
  }
  // Two requests for each case, the call and the answer after it, which makes 10 for the five
  // cases.
  EXPECT_EQ(server_.Requests().size(), 2 * cases.size());
}

TEST_F(SubagentTest, NumbersContinuePastChildrenOfEarlierRuns) {
  // Stands in for children of earlier runs. Empty directories are enough: the numbers come from
  // the names in use, so the next child is sub-3.
  fs::create_directories(home_.path() / "sessions" / "parent" / "subagents" / "sub-1");
  fs::create_directories(home_.path() / "sessions" / "parent" / "subagents" / "sub-2");
  server_.Push({delegate(R"({"task":"one"})"), answer("first"), delegate(R"({"task":"two"})"), answer("second"),
                answer("Both done.")});
  Open();
  RunPrompt();
  auto results = SubagentResults();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].Output.starts_with("first\n\n[sub-3: 1 request(s), ")) << results[0].Output;
  EXPECT_TRUE(results[1].Output.starts_with("second\n\n[sub-4: ")) << results[1].Output;
  // The existing directory is still empty, so the new children wrote nothing into it.
  EXPECT_TRUE(fs::is_empty(ChildDir(1)));
  EXPECT_EQ(Statuses(ChildEvents(4)), (Strings{"working", "done"}));
}

TEST_F(SubagentTest, RoundCapStopsTheChildWithItsPartialReport) {
  Step look = Step::ToolCall("list_dir", R"({"path":"."})", "c1");
  // This text is the only thing the child says, as its second step is a bare tool call, so it
  // becomes the partial report.
  look.text = "Looking around.";
  Step again = Step::ToolCall("view_file", R"({"path":"a.txt"})", "c2");
  // With max_rounds at 2, the child may use the two tool steps and no more. If the cap did not
  // hold, its third request would take the parent's answer.
  server_.Push({delegate(R"({"task":"explore","max_rounds":2})"), look, again, answer("Noted.")});
  Open();
  RunPrompt();

  auto results = SubagentResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].IsError);
  EXPECT_TRUE(results[0].Output.starts_with(
      "the sub-agent stopped with an error: stopped after 2 tool-call rounds (agent.max_tool_call_turn). Send "
      "another prompt to continue\nPartial report: Looking around.\n[sub-1: 2 request(s), "))
      << results[0].Output;
  EXPECT_EQ(server_.Requests().size(), 4u);  // two child calls, then the parent's answer
  EXPECT_EQ(Statuses(ChildEvents(1)), (Strings{"working", "error"}));
}

// A list in the call replaces the default reading tools and does not add to them, so the child is
// offered write_file and nothing else.
TEST_F(SubagentTest, ToolsNamedInTheCallAreTheChildsOnly) {
  server_.Push({delegate(R"({"task":"write it","tools":["write_file"]})"),
                Step::ToolCall("write_file", R"({"path":"b.txt","content":"beta"})", "w1"), answer("Wrote b.txt."),
                answer("Fine.")});
  Open();
  RunPrompt();
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(offeredTools(requests[1]), Strings{"write_file"});
  // The child works in the parent's workspace: its relative path ends up beside the parent's
  // files.
  EXPECT_EQ(testing::ReadFile(home_.path() / "work" / "b.txt"), "beta");
  auto results = SubagentResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].Output.starts_with("Wrote b.txt.\n\n[sub-1: 2 request(s)")) << results[0].Output;
}

// Run as the registry would call it, with the parent's prompt context
// cancelled while the child waits for the model.
TEST_F(SubagentTest, StoppingTheCallerStopsTheChild) {
  // The server takes the request but does not answer, so the child can end only by being
  // cancelled.
  server_.Push(Step::Stall());
  Open();
  // The tool is called directly on a started parent that has no prompt running, so the context
  // passed to Run is the only way to stop the child.
  SubagentTool tool(engine_);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  tools::Result result;
  // The thread gets its own copy of ctx, while result is shared and may be read only after the
  // join.
  std::thread call([&, ctx = ctx] { result = tool.Run(ctx, tools::Env{}, R"({"task":"wait for ever"})"); });
  // Waits until the child's request has arrived, so the cancel meets a child that is waiting for
  // the model and not one still starting.
  ASSERT_TRUE(server_.WaitForRequests(1, 60s));
  cancel();
  call.join();
  EXPECT_TRUE(result.IsError);
  // A request that never got its reply is not counted, hence the zeros.
  EXPECT_EQ(result.Output, "the sub-agent was interrupted. [sub-1: 0 request(s), 0 prompt / 0 answer tokens]");
  EXPECT_EQ(Statuses(ChildEvents(1)), (Strings{"working", "stopped"}));
  EXPECT_FALSE(session::ReadLock(ChildDir(1).string()).has_value());
}

// Through the parent engine: its Stop reaches the child, whose session
// ends stopped and is released once the abandoned call returns.
TEST_F(SubagentTest, ParentStopReachesTheChild) {
  server_.Push({delegate(R"({"task":"wait for ever"})"), Step::Stall()});
  Open();
  ASSERT_TRUE(engine_->Submit("delegate").has_value());
  // The first request is the parent's call and the second is the child's, so at two the child is
  // known to be waiting.
  ASSERT_TRUE(server_.WaitForRequests(2, 60s));
  engine_->Stop();
  ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());
  // The registry answers for the abandoned call at once.
  auto results = SubagentResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Output, "tool subagent was cancelled");
  // The child closes on the call's worker; wait for its lock to go.
  for (int i = 0; i < 600 && session::ReadLock(ChildDir(1).string()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(session::ReadLock(ChildDir(1).string()).has_value());
  EXPECT_EQ(Statuses(ChildEvents(1)), (Strings{"working", "stopped"}));
}

TEST_F(SubagentTest, ChildrenOfferNoSubagentTool) {
  // A child engine is built at depth 1: its registry stays as given.
  auto registry = std::make_shared<tools::Registry>(config::ToolsConfig{});
  Options o;
  o.Home.Root = home_.str();
  o.Workspace = (home_.path() / "work").string();
  o.SessionID = "child";
  o.Env.Provider = "openai_compatible";
  o.Env.BaseURL = server_.URL();
  o.Env.Model = "fake-model";
  // With a depth above zero the engine does not add the sub-agent tool, which is what keeps
  // children from starting children of their own.
  o.Depth = 1;
  // The test keeps its own pointer to the registry, so it can look at it after the engine has been
  // built.
  o.Registry = registry;
  auto child = Engine::New(std::move(o));
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  EXPECT_FALSE(registry->Has(kSubagentToolName));
  EXPECT_TRUE((*child)->Close().has_value());
}

}  // namespace
}  // namespace kestro::engine
