/*
 * Runs whole prompts through a real Engine and checks what it stores and announces. Each fixture
 * test opens an engine on a temporary home, queues replies in the scripted model, submits a prompt
 * and waits until the engine is idle; only then are the stored events read, because a running turn
 * is still adding to them. The model, the probe's hook and the home belong to the fixture and are
 * shared with the engine. Live notifications are checked through a subscription taken before the
 * prompt.
 */
#include "engine/turn.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support/testutil.h"
#include "tools/files.h"
#include "tools/tool.h"

namespace kestro::engine {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Empty text gives a message with no parts at all, not one empty text part. The filtered-answer
// test relies on this.
llm::Message textReply(std::string text, llm::FinishReason finish = llm::kFinishStop) {
  llm::Message m{.Role = llm::kRoleAssistant};
  if (!text.empty()) m.Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = std::move(text)});
  m.FinishReason = std::move(finish);
  return m;
}

llm::ToolCall call(std::string id, std::string name, std::string args) {
  return llm::ToolCall{.ID = std::move(id), .Name = std::move(name), .Args = std::move(args)};
}

// Adds one part per call, in the given order, which is the order the tests expect the results in.
// Passing kFinishLength instead of the default imitates a reply cut off in the middle of a call.
llm::Message callsReply(std::vector<llm::ToolCall> calls, llm::FinishReason finish = llm::kFinishToolCalls) {
  llm::Message m{.Role = llm::kRoleAssistant};
  for (auto& c : calls) m.Parts.push_back(llm::Part{.Type = llm::kPartToolCall, .Call = std::move(c)});
  m.FinishReason = std::move(finish);
  return m;
}

// Answers from a script, then "final answer" with finish reason "stop".
class ScriptedModel final : public Model {
 public:
  // Keeps a copy of the request so that a test can inspect what the engine wanted to send. Send
  // ignores the built value, so its fields are only placeholders.
  Result<provider::Built> Build(const provider::Request& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    provider::Built built;
    built.URL = "scripted:";
    built.Body = "{}";
    built.Format = "scripted";
    return built;
  }
  std::string Format() const override { return "scripted"; }

  Result<provider::Response> Send(const Context& ctx, const provider::Built&,
                                  const provider::DeltaCallback& on_delta) override {
    // A cancelled context fails before the script is touched, so such a send is not counted and
    // uses up no reply.
    if (auto err = ctx.Err()) return Fail(*err);
    // This reply stays in place once the script is empty, so a test scripts only the rounds it
    // cares about and the turn can still finish.
    llm::Message reply = textReply("final answer");
    {
      // The lock covers just the counter and the script. It is released before on_delta runs, so a
      // callback may call Sends or Requests without deadlocking on this non-recursive mutex.
      std::lock_guard lock(mu_);
      sends_++;
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.erase(script_.begin());
      }
    }
    // The whole text goes out as a single delta. It has to be read here, before reply is moved
    // into the response.
    if (on_delta) on_delta(provider::Delta{provider::kDeltaText, reply.Text()});
    provider::Response response;
    response.Usage = llm::Usage{.PromptTokens = 50, .CompletionTokens = 5, .TotalTokens = 55};
    response.Message = std::move(reply);
    return response;
  }

  // Appends to what is already queued, so calling it once per reply in a loop builds up a longer
  // script.
  void Script(std::vector<llm::Message> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  int Sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }
  // Returns a copy, which the test can examine without holding the lock while the engine goes on
  // using the model.
  std::vector<provider::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  int sends_ = 0;
  std::vector<llm::Message> script_;
  std::vector<provider::Request> requests_;
};

// A tool that echoes its argument x and first runs the test's hook.
class ProbeTool final : public tools::Tool {
 public:
  using Hook = std::function<void(const Context& ctx, std::string_view args)>;
  explicit ProbeTool(Hook hook) : hook_(std::move(hook)) {}

  tools::Result Run(const Context& ctx, const tools::Env&, std::string_view args) const override {
    // The hook runs on the calling thread before the result exists, so a blocking hook holds up
    // the tool round. An empty hook is skipped because calling an empty std::function throws.
    if (hook_) hook_(ctx, args);
    tools::Result result;
    // The argument text is echoed unparsed, so {"x":"a"} comes back as probe {"x":"a"} and shows
    // exactly what reached the tool.
    result.Output = "probe " + std::string(args);
    return result;
  }
  llm::ToolSpec Spec() const override {
    return llm::ToolSpec{
        .Name = "probe", .Description = "Test probe.", .Schema = tools::schema({{"x", {"string", "x", {}}}})};
  }

 private:
  Hook hook_;
};

// The registered probe keeps a pointer to this fixture, so the engine must not outlive it. Tests
// hold the engine in a local variable, which is gone before the fixture is destroyed.
class TurnTest : public ::testing::Test {
 protected:
  TurnTest() {
    fs::create_directories(home_.path() / "work");
    home_.Write("work/notes.txt", "first line\nsecond line\n");
  }

  // Returns null after recording a failure, so callers assert on the pointer before using it.
  // EXPECT is used inside because ASSERT macros need a function that returns void.
  std::shared_ptr<Engine> Open(config::Config cfg = config::Defaults()) {
    auto registry = std::make_shared<tools::Registry>(cfg.Tools);
    tools::RegisterFileTools(*registry);
    // The lambda looks up hook_ at each call instead of copying it now, so a test may set the hook
    // after Open as long as it does so before submitting the prompt.
    registry->Register(std::make_shared<ProbeTool>([this](const Context& ctx, std::string_view args) {
      if (hook_) hook_(ctx, args);
    }));
    Options o;
    o.Home.Root = home_.str();
    o.Workspace = (home_.path() / "work").string();
    o.SessionID = "s1";
    o.Cfg = cfg;
    o.Model = model_;
    o.Registry = registry;
    auto engine = Engine::New(std::move(o));
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().Message());
    if (!engine) return nullptr;
    (*engine)->Start();
    return *engine;
  }

  // A failed ASSERT here leaves only this helper, not the calling test, which then continues with
  // its own checks.
  void RunPrompt(Engine& engine, std::string text) {
    ASSERT_TRUE(engine.Submit(std::move(text)));
    ASSERT_TRUE(engine.WaitIdle(Context::Background()));
  }

  // "kind" or "kind:state" of every event after the system prompt.
  static Strings Kinds(const Engine& engine) {
    Strings out;
    // An event of kind "status" in state "working" becomes "status:working", while one without a
    // state, such as a message, gives its bare kind.
    for (const auto& e : engine.Store()->Since(1)) out.push_back(e.State.empty() ? e.Kind : e.Kind + ":" + e.State);
    return out;
  }

  // Searches the whole log and returns copies. Index 0 of the messages is the first prompt and
  // index 1 the model's first reply, since the system prompt is not stored as a message event.
  static std::vector<session::Event> OfKind(const Engine& engine, std::string_view kind) {
    std::vector<session::Event> out;
    for (const auto& e : engine.Store()->Events()) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }

  // Needs at least one status event, because back() on an empty vector is undefined. Call it only
  // after a prompt has run.
  static session::Event LastStatus(const Engine& engine) { return OfKind(engine, session::kKindStatus).back(); }

  // Takes what is queued now without waiting, so it belongs after WaitIdle. The items are removed,
  // and a second call sees only newer ones.
  static std::vector<Live> Drain(LiveSubscription& sub) {
    std::vector<Live> out;
    while (auto live = sub.Queue->TryNext()) out.push_back(std::move(*live));
    return out;
  }

  testing::TempDir home_;
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  ProbeTool::Hook hook_;
};

TEST(BriefArgs, OneLineAndCut) {
  // Each run of whitespace becomes one space: the newline and three spaces after "a": shrink to
  // one, and so does the tab.
  EXPECT_EQ(briefArgs("{\"a\":\n   1,\t\"b\": 2}"), "{\"a\": 1, \"b\": 2}");
  std::string long_args(200, 'x');
  // Of 200 characters the first 160 are kept, and the ellipsis comes on top of that length.
  EXPECT_EQ(briefArgs(long_args), std::string(160, 'x') + "…");
  EXPECT_EQ(briefArgs(""), "");
}

TEST_F(TurnTest, PlainAnswerEventsNotificationsAndTitle) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  auto sub = engine->SubscribeLive(256);
  std::string words;
  // Two spaces follow each word. With single spaces the text is still 129 bytes long, well over
  // the 80 at which the title is cut.
  for (int i = 0; i < 20; i++) words += "word" + std::to_string(i) + "  ";
  RunPrompt(*engine, words);

  // The usage event is stored before the answer it belongs to, and turn:start comes before the
  // user's message.
  EXPECT_EQ(Kinds(*engine),
            (Strings{"status:working", "turn:start", "message", "usage", "message", "turn:end", "status:done"}));
  auto usage = OfKind(*engine, session::kKindUsage);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].TurnNo, 1);
  EXPECT_EQ(usage[0].RequestSize, 2);
  EXPECT_EQ(OfKind(*engine, session::kKindMessage)[1].Message->Text(), "final answer");

  // The title: the words on one line, cut at 80 bytes.
  std::string title = engine->Store()->Meta().Title;
  // The 80 bytes count only the kept text. The ellipsis takes three more in UTF-8, which makes 83.
  ASSERT_EQ(title.size(), 80u + std::string("…").size());
  EXPECT_EQ(title.substr(0, 10), "word0 word");
  EXPECT_TRUE(title.ends_with("…"));

  // Flags are used instead of an exact list because other notifications, including estimated
  // usage, may arrive in between.
  bool saw_text = false, saw_counted = false;
  for (const auto& live : Drain(sub)) {
    if (live.Kind == kLiveText && live.Text == "final answer") saw_text = true;
    if (live.Kind == kLiveUsage && !live.Tokens.Estimated && live.Tokens.Requests == 1) saw_counted = true;
  }
  EXPECT_TRUE(saw_text);
  EXPECT_TRUE(saw_counted);
  sub.Cancel();
  ASSERT_TRUE(engine->Close());
}

TEST_F(TurnTest, ToolRoundRunsCallsInOrderAndDeliversNotesWithTheResults) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  // A raw pointer keeps hook_, which is a fixture member, from owning the engine and holding it
  // alive past the test body.
  Engine* raw = engine.get();
  hook_ = [raw](const Context&, std::string_view) { EXPECT_TRUE(raw->Note("probe ran")); };
  // One round mixes the probe, a real file tool and a name that is not registered. The script is
  // then empty, so the second request gets "final answer".
  model_->Script({callsReply({call("c1", "probe", R"({"x":"a"})"), call("c2", "view_file", R"({"path":"notes.txt"})"),
                              call("c3", "nosuch", "{}")})});
  auto sub = engine->SubscribeLive(256);
  RunPrompt(*engine, "look");

  // The note is stored while the calls are still running, so it comes before the message that
  // holds their results.
  EXPECT_EQ(Kinds(*engine), (Strings{"status:working", "turn:start", "message", "usage", "message", "note", "message",
                                     "usage", "message", "turn:end", "status:done"}));
  auto messages = OfKind(*engine, session::kKindMessage);
  ASSERT_EQ(messages.size(), 4u);
  const auto& results = *messages[2].Message;
  EXPECT_EQ(results.Role, llm::kRoleUser);
  EXPECT_EQ(messages[2].TurnNo, 1);
  // Three results, one for each call, plus the note as a fourth part of the same message.
  ASSERT_EQ(results.Parts.size(), 4u);
  Strings ids, names;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(results.Parts[i].Type, llm::kPartToolResult);
    ids.push_back(results.Parts[i].Result->CallID);
    names.push_back(results.Parts[i].Result->Name);
  }
  EXPECT_EQ(ids, (Strings{"c1", "c2", "c3"}));
  EXPECT_EQ(names, (Strings{"probe", "view_file", "nosuch"}));
  EXPECT_EQ(results.Parts[0].Result->Output, R"(probe {"x":"a"})");
  EXPECT_FALSE(results.Parts[0].Result->IsError);
  EXPECT_NE(results.Parts[1].Result->Output.find("second line"), std::string::npos);
  EXPECT_FALSE(results.Parts[1].Result->IsError);
  // An unknown tool yields an error result under its own call ID instead of failing the turn, so
  // the model can react to it.
  EXPECT_TRUE(results.Parts[2].Result->IsError);

  // The note added while the probe ran follows the results and is consumed.
  auto note = OfKind(*engine, session::kKindNote).at(0);
  EXPECT_EQ(results.Parts[3].Type, llm::kPartInfo);
  EXPECT_EQ(results.Parts[3].Text, "[info: probe ran]");
  EXPECT_EQ(messages[2].Consumed, std::vector<int64_t>{note.Seq});
  EXPECT_TRUE(engine->Store()->PendingNotes().empty());

  // The second request carried the answer, the results and the note.
  auto requests = model_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The three messages are the prompt, the assistant's calls and the results. The note travels
  // inside the last one and adds no message of its own.
  ASSERT_EQ(requests[1].MessagesToSend().size(), 3u);
  EXPECT_EQ(requests[1].MessagesToSend()[2].Parts.back().Text, "[info: probe ran]");

  Strings tool_news;
  for (const auto& live : Drain(sub)) {
    if (live.Kind == kLiveToolRun) tool_news.push_back("run " + live.Name + " " + live.Detail);
    if (live.Kind == kLiveToolDone) tool_news.push_back("done " + live.Name + " " + live.Detail);
  }
  // Run and done alternate strictly, which shows that a call starts only after the one before it
  // has finished.
  EXPECT_EQ(tool_news, (Strings{R"(run probe {"x":"a"})", "done probe ok", R"(run view_file {"path":"notes.txt"})",
                                "done view_file ok", "run nosuch {}", "done nosuch error"}));
  sub.Cancel();
  ASSERT_TRUE(engine->Close());
}

TEST_F(TurnTest, ToolCallLimitEndsTheTurn) {
  auto cfg = config::Defaults();
  cfg.Agent.MaxToolCallTurn = 1;
  auto engine = Open(cfg);
  ASSERT_TRUE(engine);
  model_->Script({callsReply({call("c1", "probe", R"({"x":"a"})")})});
  RunPrompt(*engine, "go");

  // The results are stored and the turn is closed with turn:end although the status is an error. A
  // second send would have returned "final answer", so one send proves the limit acted first.
  EXPECT_EQ(Kinds(*engine), (Strings{"status:working", "turn:start", "message", "usage", "message", "message",
                                     "turn:end", "status:error"}));
  EXPECT_EQ(model_->Sends(), 1);
  EXPECT_EQ(OfKind(*engine, session::kKindTurn).back().Detail, "tool-call limit");
  EXPECT_EQ(LastStatus(*engine).Detail,
            "stopped after 1 tool-call rounds (agent.max_tool_call_turn). Send another prompt to continue");
  ASSERT_TRUE(engine->Close());
}

TEST_F(TurnTest, CutOffAnswersAreContinuedUpToTheLimit) {
  struct Case {
    int cut_offs;
    std::string status;
    std::string detail;
    int sends;
  };
  // With three cut-offs, sends 1 to 3 are each continued and send 4 gets the final answer. With
  // four, send 4 is cut off too, no continuation is left, and the turn fails after the same number
  // of sends.
  const std::vector<Case> cases = {
      {3, "done", "", 4},
      {4, "error",
       "the model keeps hitting its output limit; raise agent.max_output_tokens or ask for a shorter answer", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut_offs);
    // A new model per case restarts the send counter and the script. It must be set before Open,
    // which hands model_ to the engine.
    model_ = std::make_shared<ScriptedModel>();
    // Both cases use session s1 in the same home, so the stored sessions are removed to keep the
    // first case's events out of the second.
    fs::remove_all(home_.path() / "sessions");
    auto engine = Open();
    ASSERT_TRUE(engine);
    for (int i = 0; i < c.cut_offs; i++) model_->Script({textReply("part " + std::to_string(i), llm::kFinishLength)});
    RunPrompt(*engine, "write a lot");

    EXPECT_EQ(model_->Sends(), c.sends);
    EXPECT_EQ(LastStatus(*engine).State, c.status);
    EXPECT_EQ(LastStatus(*engine).Detail, c.detail);
    int continuations = 0;
    for (const auto& m : OfKind(*engine, session::kKindMessage)) {
      // The prompt also is a user message with one part; the checks on part type and text below
      // tell it from a continuation.
      if (m.Message->Role != llm::kRoleUser || m.Message->Parts.size() != 1) continue;
      const auto& part = m.Message->Parts[0];
      if (part.Type == llm::kPartInfo &&
          part.Text ==
              "[info: your previous response was cut off by the output token limit. Continue exactly where it "
              "stopped.]") {
        continuations++;
        EXPECT_EQ(m.TurnNo, 1);
      }
    }
    EXPECT_EQ(continuations, 3);
    // In the failing case no turn:end is written, so the last turn event is still the start.
    EXPECT_EQ(OfKind(*engine, session::kKindTurn).back().State, c.status == "done" ? "end" : "start");
    ASSERT_TRUE(engine->Close());
  }
}

TEST_F(TurnTest, FilteredAnswerFailsTheTurn) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  model_->Script({textReply("", llm::kFinishFiltered)});
  RunPrompt(*engine, "something");
  // The empty reply is still stored as a message, but the turn gets no turn:end before the error
  // status.
  EXPECT_EQ(Kinds(*engine), (Strings{"status:working", "turn:start", "message", "usage", "message", "status:error"}));
  EXPECT_EQ(LastStatus(*engine).Detail, "the provider's safety filter blocked the response");
  ASSERT_TRUE(engine->Close());
}

TEST_F(TurnTest, CutOffArgumentsGetAHint) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  auto broken = call("c1", "probe", "{}");
  // Args itself stays valid JSON; ArgsError carries the broken text, and setting it is what makes
  // this call fail.
  broken.ArgsError = R"({"x":"ab)";
  model_->Script({callsReply({broken}, llm::kFinishLength)});
  RunPrompt(*engine, "go");
  // Index 2 is the results message, after the prompt and the calls. Its single part shows that a
  // cut-off reply with calls gets the hint inside the result and no separate continuation note.
  auto results = OfKind(*engine, session::kKindMessage).at(2);
  ASSERT_EQ(results.Message->Parts.size(), 1u);
  const auto& result = *results.Message->Parts[0].Result;
  EXPECT_TRUE(result.IsError);
  EXPECT_TRUE(result.Output.starts_with("invalid arguments for probe")) << result.Output;
  EXPECT_TRUE(result.Output.ends_with(
      "\n(Your response was cut off by the output token limit, so this call's arguments are incomplete. Retry "
      "with less content, for example write a large file in several parts.)"))
      << result.Output;
  EXPECT_EQ(LastStatus(*engine).State, "done");
  ASSERT_TRUE(engine->Close());
}

TEST_F(TurnTest, StopDuringAToolRoundAnswersTheCallsNotRun) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  // The hook borrows these locals by reference, and WaitIdle below ensures the round is over
  // before they go away.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  // The first call waits until the user's stop cancels it.
  hook_ = [&](const Context& ctx, std::string_view) {
    {
      // The lock ends with this block, before the long sleep. Held any longer, it would keep the
      // test thread from waking up to call Stop.
      std::lock_guard lock(mu);
      started = true;
      cv.notify_all();
    }
    (void)ctx.Sleep(std::chrono::minutes(5));
  };
  model_->Script({callsReply({call("c1", "probe", R"({"x":"1"})"), call("c2", "probe", R"({"x":"2"})"),
                              call("c3", "view_file", R"({"path":"notes.txt"})")})});
  auto sub = engine->SubscribeLive(256);
  ASSERT_TRUE(engine->Submit("go"));
  {
    std::unique_lock lock(mu);
    // The predicate covers a hook that signals before the wait begins. Waiting for it makes sure
    // the stop arrives while the first call is running.
    cv.wait(lock, [&] { return started; });
  }
  engine->Stop();
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));

  // The results message is stored even after a stop, so each call in the history has an answer.
  EXPECT_EQ(Kinds(*engine), (Strings{"status:working", "turn:start", "message", "usage", "message", "message",
                                     "status:stopped"}));
  EXPECT_EQ(LastStatus(*engine).Detail, "interrupted by the user");
  auto results = OfKind(*engine, session::kKindMessage).back();
  ASSERT_EQ(results.Message->Parts.size(), 3u);
  // Starts at 1 because part 0 belongs to the call that did start; its output is not checked here.
  for (int i = 1; i < 3; i++) {
    const auto& r = *results.Message->Parts[i].Result;
    EXPECT_EQ(r.Output, "not run: the user interrupted the agent before this call started");
    EXPECT_TRUE(r.IsError);
  }
  EXPECT_EQ(results.Message->Parts[2].Result->CallID, "c3");
  int runs = 0;
  for (const auto& live : Drain(sub)) runs += live.Kind == kLiveToolRun ? 1 : 0;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(model_->Sends(), 1);
  sub.Cancel();
  ASSERT_TRUE(engine->Close());
}

TEST_F(TurnTest, NotesPendingAtARequestAreDeliveredOnceAndConsumed) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  RunPrompt(*engine, "first");
  ASSERT_TRUE(engine->Note("the build finished"));
  // A note added while the engine is idle just waits. The count of four messages below confirms
  // that it started no turn of its own.
  ASSERT_EQ(engine->Store()->PendingNotes().size(), 1u);
  RunPrompt(*engine, "second");

  auto note = OfKind(*engine, session::kKindNote).at(0);
  auto messages = OfKind(*engine, session::kKindMessage);
  ASSERT_EQ(messages.size(), 4u);
  // Index 2 is the second prompt, after the first prompt and its answer. The note is attached to
  // it as a second part.
  const auto& user = messages[2];
  EXPECT_EQ(user.TurnNo, 2);
  ASSERT_EQ(user.Message->Parts.size(), 2u);
  EXPECT_EQ(user.Message->Parts[1].Text, "[info: the build finished]");
  EXPECT_EQ(user.Consumed, std::vector<int64_t>{note.Seq});
  EXPECT_TRUE(engine->Store()->PendingNotes().empty());

  // A third prompt does not repeat the delivered note.
  RunPrompt(*engine, "third");
  auto last = OfKind(*engine, session::kKindMessage).at(4);
  EXPECT_EQ(last.Message->Parts.size(), 1u);
  EXPECT_TRUE(last.Consumed.empty());
  ASSERT_TRUE(engine->Close());
}

}  // namespace
}  // namespace kestro::engine
