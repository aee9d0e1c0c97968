/*
 * Checks how the engine keeps a request within its size and token limits, by dropping old
 * attachments or by compacting the session, and how it recovers when the endpoint refuses one. A
 * fixture test sets cfg_ or env_, calls Open to start a real engine on an in-process scripted
 * model, runs prompts to the end, and then reads the stored events and the requests the model
 * recorded. Settings must be in place before Open copies them, and replies must be scripted just
 * before the prompt that is to use them, because any earlier request would take them first.
 */
#include "engine/prepare.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "contextmgr/policy.h"
#include "engine/engine.h"
#include "provider/errors.h"
#include "provider/provider.h"
#include "support/testutil.h"

namespace kestro::engine {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Empty text gives a message with no parts at all, not one with an empty text part. Tests pass
// another finish reason to imitate a reply that was cut off or filtered.
llm::Message textReply(std::string text, llm::FinishReason finish = llm::kFinishStop) {
  llm::Message m{.Role = llm::kRoleAssistant};
  if (!text.empty()) m.Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = std::move(text)});
  m.FinishReason = std::move(finish);
  return m;
}

// A scripted model whose request body grows with the media sent inline, as a
// real wire format does: the base64 size of each media with bytes, plus a
// small envelope. Once the script is used up it answers "final answer".
class SizedModel final : public Model {
 public:
  static constexpr int64_t kEnvelope = 100;

  Result<provider::Built> Build(const provider::Request& request) override {
    int64_t size = kEnvelope;
    for (const auto& m : request.MessagesToSend()) {
      for (const auto& p : m.Parts) {
        // Media without a blob adds nothing, so a request stripped of its image bytes shrinks back
        // to the envelope. An image of 3000 bytes adds 4000, which makes a body of 4100.
        if (p.Media && !p.Media->Blob.empty()) size += contextmgr::WireSize(p.Media->Size);
      }
    }
    // The lock covers the records that the test reads through the accessors; the size above needs
    // none, as it comes from the argument alone.
    std::lock_guard lock(mu_);
    built_.push_back(request);
    provider::Built built;
    built.URL = "scripted:";
    built.Body = std::string(static_cast<size_t>(size), 'x');
    built.Format = "scripted";
    return built;
  }
  std::string Format() const override { return "scripted"; }

  Result<provider::Response> Send(const Context& ctx, const provider::Built& built,
                                  const provider::DeltaCallback&) override {
    // A cancelled context returns before anything is recorded, so such a call neither counts in
    // SentSizes nor uses up a scripted reply.
    if (auto err = ctx.Err()) return Fail(*err);
    provider::Response response;
    response.Message = textReply("final answer");
    std::lock_guard lock(mu_);
    // Recorded before the script is consulted, so a request that the script then rejects still
    // counts as sent.
    sent_sizes_.push_back(static_cast<int64_t>(built.Body.size()));
    if (!script_.empty()) {
      Result<llm::Message> step = std::move(script_.front());
      script_.erase(script_.begin());
      if (!step) return Fail(step.error());
      response.Message = std::move(*step);
    }
    // Every successful reply reports the same 55 tokens, summaries included, while a scripted
    // failure returns above without usage. The tests on the compaction point and on estimated
    // counters depend on both.
    response.Usage = llm::Usage{.PromptTokens = 50, .CompletionTokens = 5, .TotalTokens = 55};
    return response;
  }

  // Appends to what is left of the script, so a reply that an earlier step failed to consume would
  // shift all later ones.
  void Script(std::vector<Result<llm::Message>> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  std::vector<int64_t> SentSizes() {
    std::lock_guard lock(mu_);
    return sent_sizes_;
  }
  std::vector<provider::Request> Built() {
    std::lock_guard lock(mu_);
    return built_;
  }

 private:
  std::mutex mu_;
  std::vector<Result<llm::Message>> script_;
  std::vector<int64_t> sent_sizes_;
  std::vector<provider::Request> built_;
};

class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest() { fs::create_directories(home_.path() / "work"); }
  ~PrepareTest() override {
    // The engine is null when a test never called Open or when Engine::New failed there.
    if (engine_) {
      live_.Cancel();
      (void)engine_->Close();
    }
  }

  void Open() {
    Options o;
    o.Home.Root = home_.str();
    o.Workspace = work().string();
    o.SessionID = session_id_;
    // Chosen at each Open, so a test can swap the model between two engines of one fixture.
    o.Model = model_override_ ? model_override_ : model_;
    o.Cfg = cfg_;
    o.Env = env_;
    // Set after env_ is copied, so it holds whatever a test put into env_.
    o.Env.Caps.Vision = true;
    // Returns at once instead of waiting, so pauses in the engine cost the tests no time. A
    // cancelled context is still reported as an error, as a real sleep would do.
    o.Sleep = [](const Context& ctx, std::chrono::nanoseconds) -> Status {
      return ctx.Err() ? Status(Fail(*ctx.Err())) : Ok();
    };
    auto engine = Engine::New(std::move(o));
    ASSERT_TRUE(engine.has_value()) << engine.error().Message();
    engine_ = *engine;
    // Subscribed before Start, so that nothing the running engine publishes is missed.
    live_ = engine_->SubscribeLive(1000);
    engine_->Start();
  }

  fs::path work() const { return home_.path() / "work"; }

  // An image file of size bytes in the workspace (a bitmap, whose bytes
  // are taken as they are).
  std::string Image(const std::string& name, size_t size) {
    // The file begins with the bitmap signature and is padded to exactly size bytes with the first
    // letter of its name: a.bmp at 4000 bytes is BM and 3998 times the letter a. Names used
    // together therefore need different first letters.
    std::string data = "BM";
    data.resize(size, name[0]);  // distinct files, distinct blobs
    return home_.Write("work/" + name, data).string();
  }

  // Returns only when the engine is idle again, so the caller can read events and sizes without
  // racing the turn. A failed assertion here leaves this helper but not the test that called it.
  void RunPrompt(std::string text, Strings attachments = {}) {
    ASSERT_TRUE(engine_->Submit(std::move(text), std::move(attachments)).has_value());
    ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());
  }

  std::vector<session::Event> Events(std::string_view kind) {
    std::vector<session::Event> out;
    for (const auto& e : engine_->Store()->Events()) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }

  // Collects the details of one state over the whole session, so the list keeps growing from
  // prompt to prompt.
  Strings Statuses(std::string_view state) {
    Strings out;
    for (const auto& e : Events(session::kKindStatus)) {
      if (e.State == state) out.push_back(e.Detail);
    }
    return out;
  }

  // Empties the queue as it reads. A test can call it once to discard earlier output and again
  // later to see only what came after.
  std::vector<Live> Lives() {
    std::vector<Live> out;
    while (auto live = live_.Queue->TryNext()) out.push_back(std::move(*live));
    return out;
  }

  // Declared first and so destroyed last, after the engine and the subscription that work inside
  // this directory.
  testing::TempDir home_;
  config::Config cfg_ = config::Defaults();
  config::Env env_;
  std::shared_ptr<SizedModel> model_ = std::make_shared<SizedModel>();
  std::shared_ptr<Model> model_override_;  // used in place of model_ when set
  // Opening again with the same value continues the same stored session, which the restart test
  // needs.
  std::string session_id_ = "s1";
  std::shared_ptr<Engine> engine_;
  LiveSubscription live_;
};

// 0.01 times 1048576 is 10485.76, cut to whole bytes. One image makes a body of 5436 bytes, which
// fits; two make 10772, which does not.
constexpr double kSmallLimitMB = 0.01;  // 10485 bytes
constexpr int64_t kSmallLimit = 10485;
// Base64 turns each started group of 3 bytes into 4 characters: 4000 bytes are 1334 groups, hence
// 5336.
constexpr size_t kImageBytes = 4000;  // 5336 bytes on the wire

// The two settings changed here must come through, while the others keep their defaults: the batch
// is 4 and the limit 28 times 1048576 bytes.
TEST(SizePolicyTest, FromSettings) {
  config::Config cfg = config::Defaults();
  cfg.Context.MaxTurnToKeepAttachment = 2;
  cfg.Context.RemoveOldAttachmentOnRequestBodyLimit = false;
  contextmgr::SizePolicy p = sizePolicy(cfg);
  EXPECT_EQ(p.KeepTurns, 2);
  EXPECT_EQ(p.BatchBytes, 4194304);
  EXPECT_EQ(p.LimitBytes, 29360128);
  EXPECT_TRUE(p.Autocompact);
  EXPECT_FALSE(p.RemoveOld);
}

TEST_F(PrepareTest, AgedAttachmentsArePruned) {
  cfg_.Context.MaxTurnToKeepAttachment = 1;
  // The default batch of 4194304 bytes is far more than one small image, so it is lowered until
  // this image is enough to start a prune.
  cfg_.Context.AttachmentPruneBatchMB = 0.001;  // 1048 bytes
  Open();
  std::string image = Image("a.bmp", 3000);
  RunPrompt("look", {image});
  EXPECT_TRUE(Events(session::kKindPrune).empty());
  RunPrompt("and now?");

  auto prunes = Events(session::kKindPrune);
  ASSERT_EQ(prunes.size(), 1u);
  EXPECT_EQ(prunes[0].Detail, "older than 1 turn(s)");
  // Exactly one blob is dropped: the image of the first turn, which is one turn old when the
  // second prompt runs.
  ASSERT_EQ(prunes[0].Blobs.size(), 1u);
  // The second turn's request went out without the image's bytes.
  EXPECT_EQ(model_->SentSizes(), (std::vector<int64_t>{SizedModel::kEnvelope + 4000, SizedModel::kEnvelope}));
}

TEST_F(PrepareTest, OversizedBodyPrunesOldAttachments) {
  cfg_.Context.RequestBodyLimitMB = kSmallLimitMB;
  Open();
  RunPrompt("first", {Image("a.bmp", kImageBytes)});
  RunPrompt("second", {Image("b.bmp", kImageBytes)});

  auto prunes = Events(session::kKindPrune);
  ASSERT_EQ(prunes.size(), 1u);
  // The reason quotes the size of the body before pruning, 10772 bytes, not the size that was sent
  // in the end.
  int64_t over = SizedModel::kEnvelope + 2 * 5336;
  EXPECT_EQ(prunes[0].Detail,
            "request " + HumanBytes(over) + " exceeds the " + HumanBytes(kSmallLimit) + " limit");
  EXPECT_TRUE(Events(session::kKindCompaction).empty());
  // Both turns sent one image each. The second body was first built with two, found too large and
  // built again, so 10772 never appears here.
  EXPECT_EQ(model_->SentSizes(), (std::vector<int64_t>{5436, 5436}));
  EXPECT_TRUE(Statuses("error").empty());
}

TEST_F(PrepareTest, OversizedBodyIsCompactedWhenPruningIsOff) {
  cfg_.Context.RequestBodyLimitMB = kSmallLimitMB;
  cfg_.Context.RemoveOldAttachmentOnRequestBodyLimit = false;
  Open();
  RunPrompt("first", {Image("a.bmp", kImageBytes)});
  // Scripted after the first prompt, which gets the default answer. The second prompt uses two
  // replies: the first becomes the summary, the second the answer to the user.
  model_->Script({textReply("the summary"), textReply("after compaction")});
  (void)Lives();
  RunPrompt("second", {Image("b.bmp", kImageBytes)});

  EXPECT_TRUE(Events(session::kKindPrune).empty());
  auto compactions = Events(session::kKindCompaction);
  ASSERT_EQ(compactions.size(), 1u);
  ASSERT_TRUE(compactions[0].Compaction);
  EXPECT_EQ(compactions[0].Compaction->Summary, "the summary");
  EXPECT_EQ(compactions[0].Compaction->Reason, "request size " + HumanBytes(10772) + " over the " +
                                                   HumanBytes(kSmallLimit) + " limit");
  EXPECT_EQ(compactions[0].TurnNo, 2);
  EXPECT_EQ(Events(session::kKindSystem).size(), 2u);  // a fresh system prompt follows
  EXPECT_TRUE(Statuses("error").empty());

  // The summary request forbids tool calls; the answer after it is the
  // turn's reply, sent from the compacted view.
  auto built = model_->Built();
  // Guards the index below: the last build is the answer's request and the one before it asked for
  // the summary.
  ASSERT_GE(built.size(), 2u);
  EXPECT_TRUE(built[built.size() - 2].ForbidToolCalls);
  EXPECT_FALSE(built.back().ForbidToolCalls);
  auto messages = Events(session::kKindMessage);
  EXPECT_EQ(messages.back().Message->Text(), "after compaction");

  // Compacting, then working again for the rest of the turn; the usage
  // published after the compaction is marked estimated.
  Strings states;
  bool estimated_after_compaction = false;
  bool compacted = false;
  for (const auto& l : Lives()) {
    if (l.Kind == kLiveState) states.push_back(l.State);
    if (l.Kind == kLiveRetry && HasPrefix(l.Detail, "context compacted: ")) compacted = true;
    if (l.Kind == kLiveUsage && !compacted && l.Tokens.Estimated) estimated_after_compaction = true;
  }
  EXPECT_TRUE(compacted);
  EXPECT_TRUE(estimated_after_compaction);
  // The expected order shows that compaction happens inside the turn: the engine goes back to
  // working afterwards and becomes idle only once.
  EXPECT_EQ(states, (Strings{kStateWorking, kStateCompacting, kStateWorking, kStateIdle}));
  EXPECT_FALSE(engine_->Counters().Estimated);  // a real usage came after it
}

TEST_F(PrepareTest, OversizedBodyWithBothSwitchesOffFails) {
  cfg_.Context.RequestBodyLimitMB = kSmallLimitMB;
  cfg_.Context.RemoveOldAttachmentOnRequestBodyLimit = false;
  cfg_.Context.AutocompactOnRequestBodyLimitExceed = false;
  Open();
  RunPrompt("first", {Image("a.bmp", kImageBytes)});
  RunPrompt("second", {Image("b.bmp", kImageBytes)});

  // The body is built and measured before sending, so the refusal costs no request; the single
  // entry is from the first turn.
  EXPECT_EQ(model_->SentSizes().size(), 1u);  // nothing sent for the second turn
  EXPECT_EQ(Statuses("error"), Strings{overLimitMessage(10772, kSmallLimit)});
  EXPECT_TRUE(Events(session::kKindPrune).empty());
  EXPECT_TRUE(Events(session::kKindCompaction).empty());
}

TEST_F(PrepareTest, CompactsAtTheCompactionPoint) {
  env_.CompactAt = 60;
  Open();
  EXPECT_EQ(engine_->CompactAtTokens(), 60);
  RunPrompt("short");  // two messages: never compacted
  EXPECT_TRUE(Events(session::kKindCompaction).empty());
  // Only the summary is scripted. The answer after it is the model's default, which is why no
  // second reply is needed.
  model_->Script({textReply("summary of it all")});
  RunPrompt(std::string(200, 'w'));  // 55 tokens so far plus about 50 more

  auto compactions = Events(session::kKindCompaction);
  ASSERT_EQ(compactions.size(), 1u);
  // The token count in the reason is an estimate, so only the text around it is compared.
  EXPECT_TRUE(HasPrefix(compactions[0].Compaction->Reason, "context at ~"));
  EXPECT_TRUE(HasSuffix(compactions[0].Compaction->Reason, " tokens (limit 60)"));
  EXPECT_EQ(compactions[0].Compaction->Summary, "summary of it all");
  EXPECT_TRUE(Statuses("error").empty());
}

// Each bad summary must end the turn with its own error and leave the session as it was: no
// compaction event and no second system prompt. The cases cover a blank text, a reply cut off by
// length, a filtered one, and one that calls a tool although its text and finish reason look
// normal.
TEST_F(PrepareTest, IncompleteSummaryRecordsNothing) {
  struct Case {
    llm::Message reply;
    std::string want;
  };
  llm::Message with_call = textReply("summary");
  with_call.Parts.push_back(
      llm::Part{.Type = llm::kPartToolCall, .Call = llm::ToolCall{.ID = "c1", .Name = "probe", .Args = "{}"}});
  std::vector<Case> cases = {
      {textReply("  \n"), kSummaryEmpty},
      {textReply("half a summ", llm::kFinishLength), kSummaryCutOff},
      {textReply("summary", llm::kFinishFiltered), kSummaryIncomplete},
      {with_call, kSummaryIncomplete},
  };
  env_.CompactAt = 60;
  Open();
  RunPrompt("short");
  for (size_t i = 0; i < cases.size(); i++) {
    // The one reply is taken by the summary request. If the engine did not try to compact, it
    // would become an ordinary answer and the error count below would be short by one.
    model_->Script({cases[i].reply});
    RunPrompt(std::string(200, 'w'));
    auto errors = Statuses("error");
    // Errors of earlier rounds stay in the store, so round i expects i + 1 of them.
    ASSERT_EQ(errors.size(), i + 1);
    EXPECT_EQ(errors.back(), cases[i].want);
  }
  EXPECT_TRUE(Events(session::kKindCompaction).empty());
  EXPECT_EQ(Events(session::kKindSystem).size(), 1u);
}

// Wraps a provider failure in the general error type, the form in which the engine receives it
// from Send.
Error rejection(provider::ErrKind kind, int status) {
  provider::ErrorInfo info;
  info.Kind = kind;
  info.Status = status;
  info.Message = "rejected";
  return provider::ToError(std::move(info));
}

// Here the endpoint, not the engine's own check, finds the request too big. The session holds no
// attachments, so a size rejection cannot be met by dropping some and leads to compaction too,
// with a warning that the configured limit may be too high.
TEST_F(PrepareTest, RejectedRequestsAreCompactedAndSentAgain) {
  struct Case {
    provider::ErrKind kind;
    int status;
    std::string reason;
    Strings warnings;
  };
  std::vector<Case> cases = {
      {provider::ErrKind::kContextLimit, 400, kContextLimitReason, {}},
      {provider::ErrKind::kTooLarge, 413,
       "the endpoint rejected the request as too large and no attachments remain to drop",
       {"the endpoint rejected a " + HumanBytes(SizedModel::kEnvelope) +
        " request as too large; shrinking it (request_body_limit_mb may be set too high)"}},
  };
  Open();
  RunPrompt("short");
  // Grows along with the session: the first case adds nothing, the second adds its one warning,
  // and the full list is compared each time.
  Strings warnings;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.reason);
    // One prompt uses three replies: the rejection of the first request, the summary, and the
    // answer to the request sent again.
    model_->Script({Fail(rejection(c.kind, c.status)), textReply("the summary"), textReply("answer")});
    RunPrompt("again");
    auto compactions = Events(session::kKindCompaction);
    ASSERT_EQ(compactions.size(), i + 1);
    EXPECT_EQ(compactions[i].Compaction->Reason, c.reason);
    warnings.insert(warnings.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(Statuses("warning"), warnings);
    EXPECT_TRUE(Statuses("error").empty());
    EXPECT_EQ(Events(session::kKindMessage).back().Message->Text(), "answer");
  }
}

TEST_F(PrepareTest, AfterRestartUsageBeforeACompactionNoLongerCounts) {
  Open();
  RunPrompt("short");
  // The last failure matters: the compaction is recorded, but no answer follows it, so no real
  // usage exists for the compacted context. The summary's own 55 tokens do not count as such.
  model_->Script({Fail(rejection(provider::ErrKind::kContextLimit, 400)), textReply("the summary"),
                  Fail(rejection(provider::ErrKind::kAuth, 401))});
  RunPrompt("again");
  ASSERT_EQ(Events(session::kKindCompaction).size(), 1u);
  ASSERT_EQ(Statuses("error").size(), 1u);
  EXPECT_TRUE(engine_->Counters().Estimated);

  // The first engine is closed and released before Open starts a second one on the same session.
  live_.Cancel();
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  Open();
  EXPECT_TRUE(engine_->Counters().Estimated);  // until the next real usage
  // The script is used up, so this prompt gets the default answer, whose usage replaces the
  // estimate.
  RunPrompt("third");
  EXPECT_FALSE(engine_->Counters().Estimated);
}

// A model that builds every request twice, with the adapter it keeps for
// the whole session (whose cache of encoded messages grows round by round)
// and with a new one, and answers from a script.
class TwinBuildModel final : public Model {
 public:
  // The kept adapter is made by adapter(), which reads format_, so format_ must stay declared
  // before kept_: members are initialized in the order of their declaration.
  explicit TwinBuildModel(std::string format) : format_(std::move(format)), kept_(adapter()) {}

  Result<provider::Built> Build(const provider::Request& request) override {
    auto kept = kept_->Build(request);
    auto fresh = adapter()->Build(request);
    if (!kept) return kept;
    if (!fresh) return fresh;
    // Failed builds return above and are not counted. Numbers start at 1, so an entry in
    // mismatches_ names the build in the order the engine made them.
    std::lock_guard lock(mu_);
    builds_++;
    if (kept->Body != fresh->Body) mismatches_.push_back(builds_);
    return kept;
  }
  std::string Format() const override { return format_; }

  // Ignores the request and the context and never fails; the comparison has already been made in
  // Build.
  Result<provider::Response> Send(const Context&, const provider::Built&, const provider::DeltaCallback&) override {
    std::lock_guard lock(mu_);
    provider::Response response;
    response.Message = textReply("final answer");
    if (!script_.empty()) {
      response.Message = std::move(script_.front());
      script_.erase(script_.begin());
    }
    response.Usage = llm::Usage{.PromptTokens = 50, .CompletionTokens = 5, .TotalTokens = 55};
    return response;
  }

  void Script(std::vector<llm::Message> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  // A call of a tool no one offers, with a native copy in the format.
  llm::Message CallReply(int n) const {
    // The number makes the call's id and text unique within a session. The argument is spelled
    // 2.50 because parsing and writing it again could turn it into 2.5, and such a difference
    // should show in the bodies.
    const std::string id = "c" + std::to_string(n);
    llm::Message m = textReply("let me check " + std::to_string(n), llm::kFinishToolCalls);
    m.Parts.push_back(llm::Part{.Type = llm::kPartToolCall,
                                .Call = llm::ToolCall{.ID = id, .Name = "probe", .Args = R"({"depth":2.50})"}});
    std::string text = "\"let me check " + std::to_string(n) + "\"";
    // The native copy has the shape of the chosen format. In the first, the arguments are a JSON
    // string with escaped quotes; in the other two they are a plain object. Any format other than
    // the first two takes the last shape.
    std::string raw =
        format_ == "openai"
            ? R"({"content":)" + text + R"(,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"depth\":2.50}","name":"probe"},"id":")" + id + R"(","type":"function"}]})"
        : format_ == "anthropic"
            ? R"([{"text":)" + text + R"(,"type":"text"},{"id":")" + id + R"(","input":{"depth":2.50},"name":"probe","type":"tool_use"}])"
            : R"([{"text":)" + text + R"(},{"functionCall":{"args":{"depth":2.50},"id":")" + id + R"(","name":"probe"}}])";
    m.Native = llm::Native{.Format = format_, .Raw = std::move(raw)};
    return m;
  }
  int Builds() {
    std::lock_guard lock(mu_);
    return builds_;
  }
  std::vector<int> Mismatches() {
    std::lock_guard lock(mu_);
    return mismatches_;
  }

 private:
  // Makes a new adapter with the same settings each time, so the two bodies can differ only
  // through what the kept one remembers. Adapters are used for building only, as Send answers from
  // the script.
  std::unique_ptr<provider::Adapter> adapter() const {
    provider::Settings settings;
    settings.PromptCache = true;
    auto made = provider::NewAdapter(format_, settings, "http://127.0.0.1:1/v1");
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  const std::string format_;
  const std::unique_ptr<provider::Adapter> kept_;
  std::mutex mu_;
  int builds_ = 0;               // guarded by mu_
  std::vector<int> mismatches_;  // guarded by mu_: the builds whose bodies differed
  std::vector<llm::Message> script_;  // guarded by mu_
};

// A session of tool rounds with an image that ages out (a prune) and a
// compaction: at every round the body built with the messages encoded in
// earlier rounds is the body built from scratch.
TEST_F(PrepareTest, CachedBodiesMatchBodiesBuiltFromScratch) {
  cfg_.Context.MaxTurnToKeepAttachment = 1;
  cfg_.Context.AttachmentPruneBatchMB = 0.001;  // 1048 bytes
  for (const std::string format : {"openai", "anthropic", "gemini"}) {
    SCOPED_TRACE(format);
    // The fixture closes only the last engine, so each pass closes the one before it.
    if (engine_) {
      live_.Cancel();
      ASSERT_TRUE(engine_->Close().has_value());
      engine_.reset();
    }
    // A session per format keeps the event counts below at one, although all passes share the same
    // home directory.
    session_id_ = format;
    auto model = std::make_shared<TwinBuildModel>(format);
    model_override_ = model;
    Open();
    model->Script({model->CallReply(1), textReply("an image")});
    RunPrompt("look", {Image("a.bmp", 3000)});
    model->Script({model->CallReply(2), model->CallReply(3), textReply("done")});
    RunPrompt("and now?");
    ASSERT_EQ(Events(session::kKindPrune).size(), 1u);
    model->Script({textReply("the summary")});
    // Compacts on request, without a prompt, and takes the scripted summary as its single reply.
    ASSERT_TRUE(engine_->Compact().has_value());
    ASSERT_EQ(Events(session::kKindCompaction).size(), 1u);
    model->Script({model->CallReply(4), textReply("after")});
    RunPrompt("go on");

    // Two builds for the first prompt, three for the second, one for the summary and two for the
    // last prompt.
    EXPECT_EQ(model->Builds(), 8);
    EXPECT_EQ(model->Mismatches(), std::vector<int>{});
  }
}

}  // namespace
}  // namespace kestro::engine
