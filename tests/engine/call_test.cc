/*
 * Checks how the engine carries out one model call: retries with backoff, pauses, repeated empty
 * answers, cleaned tool arguments and the fallback to a text-only request. The first tests call
 * the helper functions directly; the later ones run a whole engine through the CallTest fixture.
 * There a scripted model supplies replies or errors and a fake sleep records the waits, so long
 * delays cost no time. A test sets the configuration and usually the script, calls Open, submits
 * prompts, and then compares stored events, live notifications, recorded waits and the number of
 * sends. The last test swaps the scripted model for a real client talking to a local server.
 */
#include "engine/call.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "engine/engine.h"
#include "provider/errors.h"
#include "support/model_server.h"
#include "support/testutil.h"

namespace kestro::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using provider::ErrKind;

// An empty text gives a message with no parts at all, while a blank one such as " " still gives a
// text part; the tests on empty answers use both forms.
llm::Message textReply(std::string text, llm::FinishReason finish = llm::kFinishStop) {
  llm::Message m{.Role = llm::kRoleAssistant};
  if (!text.empty()) m.Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = std::move(text)});
  m.FinishReason = std::move(finish);
  return m;
}

// The arguments go in unchanged, so a test can pass broken JSON.
llm::Message callReply(std::string args) {
  llm::Message m{.Role = llm::kRoleAssistant};
  m.Parts.push_back(llm::Part{.Type = llm::kPartToolCall,
                              .Call = llm::ToolCall{.ID = "c1", .Name = "probe", .Args = std::move(args)}});
  m.FinishReason = llm::kFinishToolCalls;
  return m;
}

// A zero retry_after stands for no wait requested, and a status of 0 for a failure without an HTTP
// answer; the error text then leaves out the HTTP part.
Error providerError(ErrKind kind, int status, std::string message, std::chrono::nanoseconds retry_after = {}) {
  provider::ErrorInfo info;
  info.Kind = kind;
  info.Status = status;
  info.Message = std::move(message);
  info.RetryAfter = retry_after;
  return provider::ToError(std::move(info));
}

// Answers from a script of replies and provider errors; once the script is
// used up, "final answer".
class ScriptedModel final : public Model {
 public:
  using Step = Result<llm::Message>;

  // Records the prepared request. Build and Send are counted apart, so a test can tell a resent
  // request (one Build, several Sends) from one that was prepared afresh.
  Result<provider::Built> Build(const provider::Request& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    provider::Built built;
    built.URL = "scripted:";
    built.Body = "{\"n\":" + std::to_string(requests_.size()) + "}";
    built.Format = "scripted";
    return built;
  }
  std::string Format() const override { return "scripted"; }

  Result<provider::Response> Send(const Context& ctx, const provider::Built&,
                                  const provider::DeltaCallback& on_delta) override {
    // A cancelled call returns before it is counted or takes a step, so the script stays in place
    // for the next prompt.
    if (auto err = ctx.Err()) return Fail(*err);
    Step step = textReply("final answer");
    {
      std::lock_guard lock(mu_);
      sends_++;
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.erase(script_.begin());
      }
    }
    // A scripted error returns before the callback, so a failed attempt streams no text.
    if (!step) return Fail(step.error());
    // The text must be read here, before the message is moved into the response below.
    if (on_delta) on_delta(provider::Delta{provider::kDeltaText, step->Text()});
    provider::Response response;
    response.Usage = llm::Usage{.PromptTokens = 50, .CompletionTokens = 5, .TotalTokens = 55};
    response.Message = std::move(*step);
    return response;
  }

  // Appends to what is still queued. Steps left over from an earlier prompt are therefore answered
  // first, and an empty list changes nothing.
  void Script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    for (auto& s : steps) script_.push_back(std::move(s));
  }
  int Sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }
  std::vector<provider::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  int sends_ = 0;
  std::vector<Step> script_;
  std::vector<provider::Request> requests_;
};

// Records every wait. Waits of a minute or more (pauses) really wait, cut
// short by cancellation, when block_pauses is set; waits of any length do
// when block_all is set.
class FakeSleep {
 public:
  // The returned function keeps a pointer to this object, so the FakeSleep must outlive the engine
  // that uses it.
  SleepFunc Func() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
      bool block = false;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
        // The decision is made under the lock but the wait happens after it is released; otherwise
        // Waits() would hang for as long as a pause blocks.
        block = block_all_ || (block_pauses_ && d >= 1min);
      }
      if (block) return ctx.Sleep(d);
      // A wait that does not block still reports cancellation, as a real one would.
      return ctx.Err() ? Status(Fail(*ctx.Err())) : Ok();
    };
  }
  void BlockPauses() {
    std::lock_guard lock(mu_);
    block_pauses_ = true;
  }
  void BlockAll() {
    std::lock_guard lock(mu_);
    block_all_ = true;
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  bool block_pauses_ = false;
  bool block_all_ = false;
  std::vector<std::chrono::nanoseconds> waits_;
};

// Runs an engine on a temporary home with the scripted model and the fake sleep. Tests change cfg_
// and may choose blocking waits before Open, then read the results back through the helpers.
class CallTest : public ::testing::Test {
 protected:
  CallTest() { fs::create_directories(home_.path() / "work"); }
  // The engine is closed here, while the model and the sleep object it was given still exist.
  ~CallTest() override {
    if (engine_) {
      live_.Cancel();
      (void)engine_->Close();
    }
  }

  // Hands over cfg_ as it is now, so settings have to be changed before this call. A test may pass
  // its own model in place of the scripted one. The subscription is taken before Start, so that
  // notifications from the start on are seen.
  void Open(std::shared_ptr<Model> model = nullptr) {
    Options o;
    o.Home.Root = home_.str();
    o.Workspace = (home_.path() / "work").string();
    o.SessionID = "s1";
    o.Model = model ? model : model_;
    o.Cfg = cfg_;
    o.Sleep = sleep_.Func();
    auto engine = Engine::New(std::move(o));
    ASSERT_TRUE(engine.has_value()) << engine.error().Message();
    engine_ = *engine;
    live_ = engine_->SubscribeLive(1000);
    engine_->Start();
  }

  // Returns once the engine is idle again, so the events of the turn can be checked right after
  // it.
  void RunPrompt(std::string text = "hello") {
    ASSERT_TRUE(engine_->Submit(std::move(text)).has_value());
    ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());
  }

  // The details of the status events of a state, in order.
  Strings Statuses(std::string_view state) {
    Strings out;
    for (const auto& e : engine_->Store()->Events()) {
      if (e.Kind == session::kKindStatus && e.State == state) out.push_back(e.Detail);
    }
    return out;
  }

  // The notifications of a kind published so far.
  std::vector<Live> Lives(std::string_view kind) {
    while (auto live = live_.Queue->TryNext()) seen_.push_back(std::move(*live));
    // What the queue held has just been moved to seen_, so the result covers the whole test so
    // far, including what WaitLive took out. Callers interested in one prompt must remember the
    // earlier count.
    std::vector<Live> out;
    for (const auto& l : seen_) {
      if (l.Kind == kind) out.push_back(l);
    }
    return out;
  }

  // Waits for a notification of that kind and state.
  void WaitLive(std::string_view kind, std::string_view state = {}) {
    // Takes notifications off the queue, so a second call with the same arguments waits for a new
    // one. Those passed over are kept in seen_ for Lives. There is no time limit: if the
    // notification does not come, the test hangs.
    for (;;) {
      auto live = live_.Queue->Next(Context::Background());
      ASSERT_TRUE(live.has_value());
      seen_.push_back(*live);
      if (live->Kind == kind && (state.empty() || live->State == state)) return;
    }
  }

  // Holds user prompts and model replies alike, in stored order; after a successful turn back() is
  // the answer.
  std::vector<session::Event> Messages() {
    std::vector<session::Event> out;
    for (const auto& e : engine_->Store()->Events()) {
      if (e.Kind == session::kKindMessage) out.push_back(e);
    }
    return out;
  }

  testing::TempDir home_;
  config::Config cfg_ = config::Defaults();
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  FakeSleep sleep_;
  std::shared_ptr<Engine> engine_;
  LiveSubscription live_;
  // Notifications already taken off the queue, shared by Lives and WaitLive.
  std::vector<Live> seen_;
};

// --- Pieces ---

TEST(OneLineErrTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::string long_text(2048, 'x');
  // Puts line breaks at 50, 150, 250 and so on, so that some fall within the part that is kept.
  for (size_t i = 50; i < long_text.size(); i += 100) long_text[i] = '\n';
  std::string want_long = oneLineErr(long_text);
  std::vector<Case> cases = {
      {"", ""},
      {"  plain  ", "plain"},
      {"a\n\n b\t\tc\r\n", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLineErr(c.in), c.want) << Quote(c.in);
  // The cut is at 200 bytes and the ellipsis comes on top of it.
  EXPECT_EQ(want_long.size(), 200 + std::string("…").size());
  EXPECT_TRUE(HasSuffix(want_long, "…"));
  EXPECT_EQ(want_long.find('\n'), std::string::npos);
  // The line break at position 50 became one space, so the positions before the cut did not shift.
  EXPECT_EQ(want_long.substr(50, 1), " ");
}

TEST(IsEmptyTest, Cases) {
  // Thoughts alone do not count as an answer, whereas a tool call does, even with empty arguments.
  llm::Message thought_only{.Role = llm::kRoleAssistant};
  thought_only.Parts.push_back(llm::Part{.Type = llm::kPartThought, .Thought = llm::Thought{.Text = "hmm"}});
  EXPECT_TRUE(isEmpty(textReply("")));
  EXPECT_TRUE(isEmpty(textReply(" \n\t ")));
  EXPECT_TRUE(isEmpty(thought_only));
  EXPECT_FALSE(isEmpty(textReply("hi")));
  EXPECT_FALSE(isEmpty(callReply("{}")));
}

TEST(SanitizeToolCallsTest, Cases) {
  struct Case {
    std::string args;
    std::string prior_error;
    std::string want_args;
    std::string want_error;
  };
  // Blank arguments become "{}" without an error. Text that is not complete JSON is replaced by
  // "{}" and kept, trimmed, as the error; an error that was already set is not overwritten.
  std::vector<Case> cases = {
      {"", "", "{}", ""},
      {"  \n", "", "{}", ""},
      {R"({"path":"a.txt"})", "", R"({"path":"a.txt"})", ""},
      {R"( {"path": "a.t)", "", "{}", R"({"path": "a.t)"},
      {"not json", "kept", "{}", "kept"},
  };
  for (const auto& c : cases) {
    provider::Response r;
    r.Message = callReply(c.args);
    // A text part in front moves the call to index 1 and shows that parts other than calls are
    // left alone.
    r.Message.Parts.insert(r.Message.Parts.begin(), llm::Part{.Type = llm::kPartText, .Text = "x"});
    r.Message.Parts[1].Call->ArgsError = c.prior_error;
    sanitizeToolCalls(r, 1 << 20);
    EXPECT_EQ(r.Message.Parts[1].Call->Args, c.want_args) << c.args;
    EXPECT_EQ(r.Message.Parts[1].Call->ArgsError, c.want_error) << c.args;
    EXPECT_EQ(r.Message.Parts[0].Text, "x");
  }

  // Arguments too large to keep are left out, with the native copy that
  // holds them too.
  provider::Response big;
  // Two MiB of letters plus the JSON around them, well over the limit of one MiB passed below. The
  // JSON is valid, so only its size can be the reason for dropping it.
  big.Message = callReply(R"({"content":")" + std::string(2 << 20, 'a') + R"("})");
  big.Message.Native = llm::Native{.Format = "openai", .Raw = "{}"};
  sanitizeToolCalls(big, 1 << 20);
  const llm::ToolCall& call = *big.Message.Parts[0].Call;
  EXPECT_EQ(call.Args, "{}");
  EXPECT_EQ(call.ArgsError, std::string(kArgsLeftOut) + "2.0 MB, more than the 1.0 MB a tool call may carry]");
  EXPECT_FALSE(big.Message.Native.has_value());
}

TEST(RetryDelayTest, BackoffCapAndJitter) {
  config::NetworkConfig net;  // 1000 ms doubling up to 30000 ms
  // Attempts count from 0: attempt 4 gives 1 s times 16, and attempt 5 would give 32 s but is
  // capped at 30 s. A jitter value of 0.5 leaves the delay unchanged.
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (size_t attempt = 0; attempt < want.size(); attempt++) {
    EXPECT_EQ(retryDelay(net, static_cast<int64_t>(attempt), 0ns, 0.5), want[attempt]) << attempt;
  }
  // The jitter value moves the delay between 80 and 120 percent: 0.0 turns 1 s into 800 ms, and
  // 0.75 turns 2 s into 110 percent, 2200 ms.
  EXPECT_EQ(retryDelay(net, 0, 0ns, 0.0), 800ms);
  EXPECT_EQ(retryDelay(net, 1, 0ns, 0.75), 2200ms);
  // Jitter is applied after the cap, so a delay capped at 30 s can still come close to 36 s.
  auto high = retryDelay(net, 5, 0ns, 0.999999);
  EXPECT_GT(high, 35s);
  EXPECT_LT(high, 36s);
  // A longer retry-after wins, jitter never takes the delay below it.
  EXPECT_EQ(retryDelay(net, 0, 90s, 0.0), 90s);
  // Upward jitter still applies to a retry-after: 110 percent of 90 s is 99 s.
  EXPECT_EQ(retryDelay(net, 0, 90s, 0.75), 99s);
  // A short retry-after does not shorten the backoff.
  EXPECT_EQ(retryDelay(net, 3, 1s, 0.5), 8s);
  for (int i = 0; i < 100; i++) {
    double u = jitterUnit();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(RetryDelayTest, SaturatesForHugeSettings) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  config::NetworkConfig net;
  // As milliseconds this fits, but converted to nanoseconds it is far beyond int64, so the result
  // has to stop at the largest value instead of wrapping to a negative one.
  net.RetryInitialMS = kMax / 2;
  net.RetryMaxMS = kMax;
  for (int64_t attempt : {int64_t{0}, int64_t{10}, int64_t{1000}, kMax}) {
    EXPECT_EQ(retryDelay(net, attempt, 0ns, 0.5).count(), kMax) << attempt;
    EXPECT_EQ(retryDelay(net, attempt, 0ns, 0.99).count(), kMax) << attempt;
    auto low = retryDelay(net, attempt, 0ns, 0.0);
    // The lowest jitter gives about 80 percent of the maximum; the bound is looser to leave room
    // for rounding. Dividing before multiplying keeps the bound itself from overflowing.
    EXPECT_GT(low.count(), kMax / 10 * 7) << attempt;
    EXPECT_LT(low.count(), kMax) << attempt;
  }
  EXPECT_EQ(retryDelay(net, 3, std::chrono::nanoseconds(kMax), 0.0).count(), kMax);
  net.RetryInitialMS = 3'000'000'000'000;  // exactly representable, then doubled past the limit
  // Ten doublings of 3e12 ms would be about 3e21 ns, past the int64 limit of about 9.2e18, while
  // the cap of 4e18 ns fits. The cap must therefore come out exactly, not the saturated maximum.
  net.RetryMaxMS = 4'000'000'000'000;
  EXPECT_EQ(retryDelay(net, 10, 0ns, 0.5), std::chrono::nanoseconds(4'000'000'000'000 * 1'000'000));
}

TEST(MaybeDegradeTest, DropsMediaAndNativeCopies) {
  contextmgr::Context view;
  view.System = "sys";
  llm::Message user{.Role = llm::kRoleUser};
  user.Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = "see"});
  user.Parts.push_back(llm::Part{
      .Type = llm::kPartMedia,
      .Media = llm::Media{.Kind = llm::kMediaImage, .MIME = "image/png", .Blob = "b1", .Size = 3, .Name = "a.png"}});
  llm::Message reply = textReply("seen");
  reply.Native = llm::Native{.Format = llm::kFormatOpenAI, .Raw = "{}"};
  view.Messages = {user, reply};
  view.Attachments = {contextmgr::Attachment{.Blob = "b1", .Name = "a.png", .Size = 3, .Kind = llm::kMediaImage}};

  auto shared = std::make_shared<const contextmgr::Context>(view);
  // Compares pointers: without degrading, the same view is handed back and nothing is copied.
  EXPECT_EQ(maybeDegrade(false, shared), shared);

  auto degraded_view = maybeDegrade(true, shared);
  const contextmgr::Context& degraded = *degraded_view;
  // The view handed in is shared with the view cache: it stays as it was.
  EXPECT_EQ(shared->Messages, view.Messages);
  EXPECT_EQ(shared->Attachments, view.Attachments);
  EXPECT_EQ(degraded.System, "sys");
  EXPECT_TRUE(degraded.Attachments.empty());
  ASSERT_EQ(degraded.Messages.size(), 2u);
  EXPECT_FALSE(degraded.Messages[1].Native.has_value());
  EXPECT_EQ(degraded.Messages[1].Text(), "seen");
  EXPECT_EQ(degraded.Messages[0].Text(), "see");
  // A media part may stay in the message, but only without its blob.
  for (const auto& part : degraded.Messages[0].Parts) {
    if (part.Type == llm::kPartMedia) {
      EXPECT_TRUE(part.Media->Blob.empty());
    }
  }
}

// --- Retries ---

TEST_F(CallTest, RetriesWithBackoffAndNotifications) {
  // The line break and spaces in the first message show that error texts are brought onto one line
  // for the notification.
  model_->Script({Fail(providerError(ErrKind::kRateLimit, 429, "slow\n  down")),
                  Fail(providerError(ErrKind::kServer, 503, "busy")), textReply("done at last")});
  Open();
  RunPrompt();

  EXPECT_EQ(model_->Sends(), 3);
  EXPECT_EQ(model_->Requests().size(), 1u);  // one prepared request, sent three times
  auto waits = sleep_.Waits();
  ASSERT_EQ(waits.size(), 2u);
  // The first wait is 1 s and the second 2 s, each give or take 20 percent of jitter; the random
  // value is not fixed here, so only the range is checked.
  EXPECT_GE(waits[0], 800ms);
  EXPECT_LE(waits[0], 1200ms);
  EXPECT_GE(waits[1], 1600ms);
  EXPECT_LE(waits[1], 2400ms);

  auto retries = Lives(kLiveRetry);
  ASSERT_EQ(retries.size(), 2u);
  // The expected texts are built from the recorded waits, rounded to milliseconds, because the
  // jitter differs from run to run.
  Strings want = {
      "provider error (rate_limit, HTTP 429): slow down; retrying in " +
          FormatDuration(std::chrono::round<std::chrono::milliseconds>(waits[0])) + " (attempt 1/6)",
      "provider error (server, HTTP 503): busy; retrying in " +
          FormatDuration(std::chrono::round<std::chrono::milliseconds>(waits[1])) + " (attempt 2/6)",
  };
  for (size_t i = 0; i < retries.size(); i++) {
    EXPECT_EQ(retries[i].Text, kResetStream);
    EXPECT_EQ(retries[i].Detail, want[i]);
  }
  EXPECT_EQ(Statuses("done").size(), 1u);
  auto messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().Message->Text(), "done at last");
}

TEST_F(CallTest, RetryAfterOutlastsTheCap) {
  model_->Script({Fail(providerError(ErrKind::kRateLimit, 429, "quota", 90s))});
  Open();
  RunPrompt();
  auto waits = sleep_.Waits();
  ASSERT_EQ(waits.size(), 1u);
  // 90 s is above the backoff cap of 30 s. It is the lower limit, and 120 percent of it, 108 s,
  // the upper one.
  EXPECT_GE(waits[0], 90s);
  EXPECT_LE(waits[0], 108s);
  EXPECT_EQ(Statuses("done").size(), 1u);
}

TEST_F(CallTest, FailuresThatAreNotRetried) {
  struct Case {
    ErrKind kind;
    int status;
    std::string want;
  };
  std::vector<Case> cases = {
      {ErrKind::kAuth, 401, "provider error (auth, HTTP 401): bad key"},
      {ErrKind::kOther, 0, "provider error (other): bad key"},
  };
  model_->Script({Fail(providerError(cases[0].kind, cases[0].status, "bad key"))});
  Open();
  for (size_t i = 0; i < cases.size(); i++) {
    // The first error was queued before Open; later ones are added one at a time, so each prompt
    // meets exactly its own failure.
    if (i > 0) model_->Script({Fail(providerError(cases[i].kind, cases[i].status, "bad key"))});
    int before = model_->Sends();
    RunPrompt();
    EXPECT_EQ(model_->Sends(), before + 1) << cases[i].want;
    auto errors = Statuses("error");
    ASSERT_EQ(errors.size(), i + 1);
    EXPECT_EQ(errors.back(), cases[i].want);
  }
  // Neither kind of error leads to a wait or a retry notification.
  EXPECT_TRUE(sleep_.Waits().empty());
  EXPECT_TRUE(Lives(kLiveRetry).empty());
}

TEST_F(CallTest, GivesUpWhenRetriesRunOutWithoutPauses) {
  cfg_.Network.MaxRetries = 2;
  cfg_.Network.AutoPause = false;
  Error err = providerError(ErrKind::kNetwork, 0, "connection refused");
  // Two retries mean three sends with two waits between them, so the fourth step is never reached.
  model_->Script({Fail(err), Fail(err), Fail(err), textReply("never sent")});
  Open();
  RunPrompt();
  EXPECT_EQ(model_->Sends(), 3);
  EXPECT_EQ(sleep_.Waits().size(), 2u);
  EXPECT_EQ(Statuses("error"), Strings{"giving up after 2 retries: provider error (network): connection refused"});
  EXPECT_TRUE(Statuses(kStatePaused).empty());
}

TEST_F(CallTest, SaturatedSettingsStillRetryAndPause) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  cfg_.Network.MaxRetries = 1;
  cfg_.Network.MaxPauses = 1;
  cfg_.Network.RetryInitialMS = kMax;
  cfg_.Network.RetryMaxMS = kMax;
  cfg_.Network.PauseRetryMinutes = kMax;
  Error err = providerError(ErrKind::kServer, 500, "oops");
  // The first failure leads to the one retry and the second to the one pause. After it the script
  // is used up, and the default answer ends the turn well.
  model_->Script({Fail(err), Fail(err)});
  Open();
  RunPrompt();
  auto waits = sleep_.Waits();
  ASSERT_EQ(waits.size(), 2u);
  // The largest nanosecond count is about 292 years, and the lowest jitter leaves some 233 of
  // them, so 200 years is a bound that holds for each jitter value.
  EXPECT_GT(waits[0], std::chrono::hours(24 * 365 * 200));
  // The pause carries no jitter, so it is exactly the largest value.
  EXPECT_EQ(waits[1].count(), kMax);
  auto retries = Lives(kLiveRetry);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_TRUE(HasSuffix(retries[0].Detail, " (attempt 1/1)")) << retries[0].Detail;
  EXPECT_EQ(Statuses(kStatePaused).size(), 1u);
  EXPECT_EQ(Statuses("done").size(), 1u);
}

TEST_F(CallTest, StopDuringRetryWaitEndsTheCall) {
  // Without blocking, the fake wait would return at once and the retry could succeed before Stop
  // is called.
  sleep_.BlockAll();
  model_->Script({Fail(providerError(ErrKind::kServer, 502, "bad gateway"))});
  Open();
  ASSERT_TRUE(engine_->Submit("hello").has_value());
  WaitLive(kLiveRetry);
  engine_->Stop();
  ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());
  EXPECT_EQ(model_->Sends(), 1);
  EXPECT_EQ(Statuses("stopped").size(), 1u);
}

// --- Pauses ---

TEST_F(CallTest, PausesWhenRetriesRunOutThenTriesAgain) {
  // With no retries, each failure leads straight to a pause: three failures use up both pauses,
  // and the third ends the turn.
  cfg_.Network.MaxRetries = 0;
  cfg_.Network.MaxPauses = 2;
  cfg_.Network.PauseRetryMinutes = 7;
  Error err = providerError(ErrKind::kNetwork, 0, "reset by peer");
  model_->Script({Fail(err), Fail(err), Fail(err)});
  Open();
  RunPrompt();

  EXPECT_EQ(model_->Sends(), 3);
  EXPECT_EQ(sleep_.Waits(), (std::vector<std::chrono::nanoseconds>{7min, 7min}));
  EXPECT_TRUE(Lives(kLiveRetry).empty());
  auto paused = Statuses(kStatePaused);
  ASSERT_EQ(paused.size(), 2u);
  // The clock time depends on when the test runs, so only its form is matched; the captured digit
  // is the number of the pause.
  std::regex want(
      R"(network trouble \(provider error \(network\): reset by peer\)\. Paused; retrying at \d\d:\d\d:\d\d )"
      R"(\(pause (\d)/2\)\. Use resume to retry now\.)");
  for (size_t i = 0; i < paused.size(); i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(paused[i], m, want)) << paused[i];
    EXPECT_EQ(m[1].str(), std::to_string(i + 1));
  }
  // The empty detail marks the start of the turn. A pause that simply ran out is recorded with the
  // same detail as one ended by Resume.
  EXPECT_EQ(Statuses(kStateWorking), (Strings{"", kResumedDetail, kResumedDetail}));
  EXPECT_EQ(Statuses("error"), Strings{"giving up after 0 retries: provider error (network): reset by peer"});

  // The live states follow the same course as the stored ones, and end with idle although the turn
  // failed.
  Strings states;
  for (const auto& l : Lives(kLiveState)) states.push_back(l.State);
  EXPECT_EQ(states, (Strings{kStateWorking, kStatePaused, kStateWorking, kStatePaused, kStateWorking, kStateIdle}));
}

TEST_F(CallTest, ResumeEndsAPauseEarly) {
  cfg_.Network.MaxRetries = 1;
  sleep_.BlockPauses();
  Error err = providerError(ErrKind::kStalled, 0, "no data received for 2m0s");
  // One cycle is a send and one retry. Two failed cycles, each followed by a pause, and the final
  // success make five sends.
  model_->Script({Fail(err), Fail(err), Fail(err), Fail(err), textReply("back again")});
  Open();
  ASSERT_TRUE(engine_->Submit("hello").has_value());
  WaitLive(kLiveState, kStatePaused);
  // The pause blocks until Resume, so the state can be read here without a race.
  EXPECT_EQ(engine_->State().first, kStatePaused);
  EXPECT_TRUE(HasPrefix(engine_->State().second, "network trouble (provider error (stalled): no data"));
  engine_->Resume();
  WaitLive(kLiveState, kStatePaused);  // the second cycle failed too
  engine_->Resume();
  ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());

  EXPECT_EQ(model_->Sends(), 5);
  EXPECT_EQ(Statuses(kStatePaused).size(), 2u);
  EXPECT_EQ(Statuses(kStateWorking), (Strings{"", kResumedDetail, kResumedDetail}));
  EXPECT_EQ(Statuses("done").size(), 1u);
  // A new cycle starts with attempt 1 again.
  Strings attempts;
  // Cuts the text at its last opening parenthesis, which leaves only the attempt counter.
  for (const auto& l : Lives(kLiveRetry)) attempts.push_back(l.Detail.substr(l.Detail.rfind('(')));
  EXPECT_EQ(attempts, (Strings{"(attempt 1/1)", "(attempt 1/1)"}));
}

TEST_F(CallTest, ResumePostedEarlyEndsTheNextPauseAtOnce) {
  cfg_.Network.MaxRetries = 0;
  sleep_.BlockPauses();
  model_->Script({Fail(providerError(ErrKind::kNetwork, 0, "down")), textReply("ok")});
  Open();
  // Posted while nothing is paused, the request is kept for later. The pause would otherwise
  // block, since long waits really wait in this test.
  engine_->Resume();
  engine_->Resume();  // only one waits
  RunPrompt();
  EXPECT_EQ(Statuses("done").size(), 1u);
  EXPECT_EQ(Statuses(kStatePaused).size(), 1u);
}

TEST_F(CallTest, StopDuringPauseEndsTheCall) {
  cfg_.Network.MaxRetries = 0;
  sleep_.BlockPauses();
  model_->Script({Fail(providerError(ErrKind::kNetwork, 0, "down"))});
  Open();
  ASSERT_TRUE(engine_->Submit("hello").has_value());
  WaitLive(kLiveState, kStatePaused);
  engine_->Stop();
  ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());
  EXPECT_EQ(model_->Sends(), 1);
  EXPECT_EQ(Statuses("stopped").size(), 1u);
  // The end of the pause is recorded as a return to work even though Stop ended it; the stopped
  // status comes in addition.
  EXPECT_EQ(Statuses(kStateWorking), (Strings{"", kResumedDetail}));
}

// --- Answers ---

TEST_F(CallTest, EmptyAnswersAreAskedAgain) {
  struct Case {
    int empties;
    Strings want_retries;
    std::string want_error;  // "" = the turn succeeds
  };
  // Two repeats are allowed: two empty answers still leave a third try that succeeds, while a
  // third empty answer ends the turn with an error.
  std::vector<Case> cases = {
      {2,
       {"the model returned an empty response; retrying (1/2)", "the model returned an empty response; retrying (2/2)"},
       ""},
      {3,
       {"the model returned an empty response; retrying (1/2)", "the model returned an empty response; retrying (2/2)"},
       "the model returned an empty response 3 times in a row"},
  };
  Open();
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    std::vector<ScriptedModel::Step> steps;
    llm::Message thought_only{.Role = llm::kRoleAssistant};
    thought_only.Parts.push_back(llm::Part{.Type = llm::kPartThought, .Thought = llm::Thought{.Text = "hmm"}});
    // The first empty answer holds only a thought and the others only blanks, so both forms are
    // covered.
    for (int k = 0; k < c.empties; k++) steps.push_back(k == 0 ? thought_only : textReply("  "));
    steps.push_back(textReply("finally"));
    model_->Script(std::move(steps));
    size_t requests_before = model_->Requests().size();
    // Notifications and requests add up over the cases, so each case compares only what came after
    // these counts.
    size_t retries_before = Lives(kLiveRetry).size();
    RunPrompt();
    auto retries = Lives(kLiveRetry);
    Strings details;
    for (size_t k = retries_before; k < retries.size(); k++) {
      details.push_back(retries[k].Detail);
      EXPECT_EQ(retries[k].Text, kResetStream);
    }
    EXPECT_EQ(details, c.want_retries) << i;
    // Every new try is prepared afresh.
    EXPECT_EQ(model_->Requests().size() - requests_before, std::min<size_t>(c.empties + 1, 3)) << i;
    if (c.want_error.empty()) {
      EXPECT_EQ(Messages().back().Message->Text(), "finally");
    } else {
      EXPECT_EQ(Statuses("error").back(), c.want_error);
      model_->Script({});  // the unused answer is still queued: drop it with a prompt
      RunPrompt();
    }
  }
  // Empty answers are asked again at once, without the backoff used for provider errors.
  EXPECT_TRUE(sleep_.Waits().empty());
}

TEST_F(CallTest, FilteredEmptyAnswerIsAccepted) {
  // No content, but the finish reason explains why, so asking again is skipped and the turn ends
  // with the filter's error.
  model_->Script({textReply("", llm::kFinishFiltered)});
  Open();
  RunPrompt();
  EXPECT_EQ(model_->Sends(), 1);
  EXPECT_TRUE(Lives(kLiveRetry).empty());
  EXPECT_EQ(Statuses("error"), Strings{"the provider's safety filter blocked the response"});
}

TEST_F(CallTest, CutOffToolArgumentsAreStoredSanitised) {
  // The JSON lacks its closing quote and brace. The turn goes on after the call, and the used-up
  // script supplies the final answer.
  model_->Script({callReply(R"({"x": "half)")});
  Open();
  RunPrompt();
  bool found = false;
  for (const auto& e : Messages()) {
    for (const auto& call : e.Message->ToolCalls()) {
      found = true;
      EXPECT_EQ(call.Args, "{}");
      EXPECT_EQ(call.ArgsError, R"({"x": "half)");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(Statuses("done").size(), 1u);
}

TEST_F(CallTest, BadRequestIsTriedOnceAsTextOnly) {
  llm::Message native = textReply("first answer");
  native.Native = llm::Native{.Format = "scripted", .Raw = R"({"raw":true})"};
  Error bad = providerError(ErrKind::kBadRequest, 400, "unsupported\npart");
  const std::string warning =
      "request rejected as invalid (unsupported part); retrying with a text-only portable request";
  // Prompt "one" takes the first step, "two" the rejection and the degraded answer, and "three"
  // the last two rejections.
  model_->Script({native, Fail(bad), textReply("degraded answer"), Fail(bad), Fail(bad)});
  Open();
  RunPrompt("one");
  RunPrompt("two");

  auto requests = model_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_GE(requests[1].MessagesToSend().size(), 2u);
  // Index 1 is the answer to "one". The normal request still carries its native copy, and the
  // degraded one below must not.
  EXPECT_TRUE(requests[1].MessagesToSend()[1].Native.has_value());
  for (const auto& m : requests[2].MessagesToSend()) EXPECT_FALSE(m.Native.has_value());
  // Degrading changes the contents of messages, not their number.
  EXPECT_EQ(requests[2].MessagesToSend().size(), requests[1].MessagesToSend().size());
  EXPECT_EQ(Statuses("warning"), (Strings{warning, kDegradedUsedDetail}));
  EXPECT_EQ(Messages().back().Message->Text(), "degraded answer");

  // Rejected again after degrading: the provider error ends the turn.
  RunPrompt("three");
  // Five requests for three prompts: one, two and two, so a degraded request is not degraded or
  // retried again.
  EXPECT_EQ(model_->Requests().size(), 5u);
  // The note that the degraded request was used appears only after it succeeded, so the third
  // prompt adds just the first warning.
  EXPECT_EQ(Statuses("warning"), (Strings{warning, kDegradedUsedDetail, warning}));
  EXPECT_EQ(Statuses("error"), Strings{"provider error (bad_request, HTTP 400): unsupported\npart"});
}

// --- Over a socket ---

TEST_F(CallTest, ClientModelHonoursRetryAfterFromTheServer) {
  testing::ModelServer server;
  ASSERT_TRUE(server.Start().has_value());
  testing::Step limited = testing::Step::HttpError(429, "too many requests");
  // The header value is in seconds. The fake sleep only records the wait, so the test does not
  // spend it.
  limited.headers.push_back({"Retry-After", "7"});
  server.Push({limited, testing::Step::Text("hello from the server")});

  provider::Settings settings;
  settings.Provider = "openai_compatible";
  settings.BaseURL = server.URL("/v1");
  settings.APIKey = "k";
  settings.Model = "fake-model";
  auto client = provider::Client::New(settings);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // Replaces the scripted model, so the HTTP status and the header pass through the real client
  // before they reach the retry logic.
  Open(NewClientModel(std::shared_ptr<provider::Client>(std::move(*client))));
  RunPrompt();

  EXPECT_EQ(server.Requests().size(), 2u);
  auto waits = sleep_.Waits();
  ASSERT_EQ(waits.size(), 1u);
  // The 7 s outweigh the first backoff of about 1 s; with the most jitter they become 8.4 s.
  EXPECT_GE(waits[0], 7s);
  EXPECT_LE(waits[0], 8400ms);
  auto retries = Lives(kLiveRetry);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_TRUE(HasPrefix(retries[0].Detail, "provider error (rate_limit, HTTP 429)")) << retries[0].Detail;
  EXPECT_EQ(Messages().back().Message->Text(), "hello from the server");
  EXPECT_EQ(Statuses("done").size(), 1u);
}

}  // namespace
}  // namespace kestro::engine
