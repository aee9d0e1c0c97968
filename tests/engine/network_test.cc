// The engine with its real provider client against the scripted model
// server over a loopback socket: HTTP statuses and stream failures as the
// client classifies them, and what the engine does about each (retries,
// pauses, the text-only retry, shrinking, compaction), seen in the session
// log, the live notifications and the requests the server received.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/timefmt.h"
#include "contextmgr/compact.h"
#include "engine/call.h"
#include "engine/engine.h"
#include "engine/prepare.h"
#include "support/model_server.h"
#include "support/testutil.h"

namespace kestro::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testing::ModelServer;
using testing::Step;

// The provider settings that reach the server in each wire format.
constexpr char kOpenAI[] = "openai_compatible";
constexpr char kAnthropic[] = "anthropic";
constexpr char kGemini[] = "gemini";

// An HTTP error whose body, and so the provider's message, is exactly text.
Step httpError(int status, std::string text, std::string retry_after = "") {
  Step s = Step::HttpError(status);
  s.http_error->body = std::move(text);
  // The header goes out only when a value was given, so by default the client has no server delay
  // to follow and the engine uses its own backoff.
  if (!retry_after.empty()) s.headers.push_back({"Retry-After", std::move(retry_after)});
  return s;
}

// With prompt_tokens above zero the reported usage is that count plus a fixed 5 for the answer: 50
// gives 55 in all, a sum the autocompaction test depends on. With zero the usage stays as
// Step::Text set it.
Step answer(std::string text, int64_t prompt_tokens = 0) {
  Step s = Step::Text(std::move(text));
  if (prompt_tokens > 0) s.usage = testing::ScriptedUsage{.prompt = prompt_tokens, .completion = 5};
  return s;
}

// Records every wait and returns at once; with pauses held, waits of a
// minute or more (the pauses) really wait until cancelled.
class FakeSleep {
 public:
  // The returned function captures this, so the FakeSleep must outlive each engine that was given
  // it. The engine may call it while the test reads the waits, hence the mutex.
  SleepFunc Func() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
      bool block = false;
      {
        // The lock covers only the bookkeeping. Held across the sleep below, it would block
        // Waits() for as long as a pause lasts.
        std::lock_guard lock(mu_);
        waits_.push_back(d);
        // The one-minute threshold tells the two kinds of wait apart: a retry wait of about a
        // second returns at once, the five-minute pause blocks.
        block = hold_pauses_ && d >= 1min;
      }
      if (block) return ctx.Sleep(d);
      // A cancelled context still fails here, as it would in a real sleep, so skipping the wait
      // does not hide a cancellation from the engine.
      return ctx.Err() ? Status(Fail(*ctx.Err())) : Ok();
    };
  }
  // Call this before the wait begins: the flag is read once at the start of each wait, and nothing
  // turns it off again.
  void HoldPauses() {
    std::lock_guard lock(mu_);
    hold_pauses_ = true;
  }
  // Returns a copy, in the order the waits began. The list is never cleared, so a test that opens
  // several engines must skip the waits of the earlier ones.
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  bool hold_pauses_ = false;
  std::vector<std::chrono::nanoseconds> waits_;
};

// Gives each test one home directory, one scripted server and one fake sleep, with an engine
// opened on top of them. A test first sets cfg_ and env_, which Open copies, then pushes the
// server's steps, opens, submits prompts, and reads the outcome from the log, the notifications
// and the requests. Open may be called again for the next case of a table; the server and the
// recorded waits carry over.
class NetworkTest : public ::testing::Test {
 protected:
  NetworkTest() {
    fs::create_directories(home_.path() / "work");
    // EXPECT and not ASSERT, because a fatal assertion contains a return that a constructor does
    // not allow.
    EXPECT_TRUE(server_.Start().has_value());
  }
  ~NetworkTest() override {
    // The engine closes before the server stops, so it never runs against a server that is already
    // gone.
    CloseEngine();
    server_.Stop();
  }

  // An engine on a fresh session whose model is the provider client for
  // provider, pointed at the server.
  void Open(const std::string& provider = kOpenAI) {
    CloseEngine();
    Options o;
    o.Home.Root = home_.str();
    o.Workspace = (home_.path() / "work").string();
    // The number grows with each Open, giving s1, s2 and so on. The home directory stays the same,
    // so a repeated name would mix one case's events with those of the next.
    o.SessionID = "s" + std::to_string(++sessions_);
    o.Cfg = cfg_;
    o.Env = env_;
    // These assignments come after the copy of env_, so a test cannot choose the provider or model
    // through env_. Other fields, such as CompactAt, pass through from it.
    o.Env.Provider = provider;
    o.Env.BaseURL = server_.URL();
    o.Env.APIKey = "test-key";
    o.Env.Model = "fake-model";
    o.Env.Caps.Vision = true;
    o.Sleep = sleep_.Func();
    auto engine = Engine::New(std::move(o));
    ASSERT_TRUE(engine.has_value()) << engine.error().Message();
    engine_ = *engine;
    // Subscribing before Start keeps the first notifications from being missed. A full queue drops
    // its oldest entry, so the capacity must exceed what a test publishes between two reads.
    live_ = engine_->SubscribeLive(4096);
    seen_.clear();
    // The server keeps the requests of all sessions. This count marks where the new session
    // begins, and it is taken after the old engine has closed and before the new one starts.
    first_request_ = server_.Requests().size();
    engine_->Start();
  }

  void CloseEngine() {
    // Without an engine there is nothing to cancel or close, which lets the first Open and the
    // destructor call this unconditionally.
    if (!engine_) return;
    live_.Cancel();
    EXPECT_TRUE(engine_->Close().has_value());
    engine_.reset();
  }

  // Returns once the engine is idle, so the log and the requests are complete when a test looks at
  // them. The wait has no deadline: a test that holds pauses has to use Submit and WaitLive
  // instead, or it would sit out the pause.
  void RunPrompt(std::string text = "hello", Strings attachments = {}) {
    ASSERT_TRUE(engine_->Submit(std::move(text), std::move(attachments)).has_value());
    ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());
  }

  // An image in the workspace whose bytes show on the wire as a long run
  // of kImageRun (its base64 form).
  std::string Image(size_t size) {
    // The two letters open a bitmap file, and size counts them too. Base64 encodes three bytes at
    // a time, so the first group is "BMQ" and each full group after it is "QQQ", which encodes to
    // UVFR. That is why kImageRun is found in the encoded data.
    std::string data = "BM";
    data.resize(size, 'Q');
    // The path is fixed, so a second call in the same test overwrites the first image.
    return home_.Write("work/shot.bmp", data).string();
  }
  static constexpr char kImageRun[] = "UVFRUVFRUVFRUVFR";  // base64 of QQQ...

  // The requests of the current engine's session.
  std::vector<testing::RecordedRequest> Requests() const {
    auto all = server_.Requests();
    // The min keeps the start iterator within the list even if it holds fewer requests than were
    // counted at Open.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first_request_, all.size())), all.end()};
  }

  // Copies the matching events in log order, so back() is the newest and the result stays valid
  // after the engine is closed. It needs an open engine.
  std::vector<session::Event> Events(std::string_view kind) const {
    std::vector<session::Event> out;
    for (const auto& e : engine_->Store()->Events()) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }

  // Returns the details and not the events, so the size of the result also counts how often a
  // state was logged: one "done" means one finished turn.
  Strings Statuses(std::string_view state) const {
    Strings out;
    for (const auto& e : Events(session::kKindStatus)) {
      if (e.State == state) out.push_back(e.Detail);
    }
    return out;
  }

  std::string LastAnswer() const {
    auto messages = Events(session::kKindMessage);
    // Only the very last message counts. After a turn that ended without an answer that is the
    // user's prompt, and an older answer is not mistaken for a new one.
    if (messages.empty() || messages.back().Message->Role != llm::kRoleAssistant) return "(no answer)";
    return messages.back().Message->Text();
  }

  // Every notification published so far, in order.
  const std::vector<Live>& Lives() {
    while (auto live = live_.Queue->TryNext()) seen_.push_back(std::move(*live));
    // The reference is to the growing list itself. A later call to Lives or WaitLive may
    // reallocate it, so iterators into it hold only until then.
    return seen_;
  }
  std::vector<Live> Lives(std::string_view kind) {
    std::vector<Live> out;
    for (const auto& l : Lives()) {
      if (l.Kind == kind) out.push_back(l);
    }
    return out;
  }
  Strings States() {
    Strings out;
    for (const auto& l : Lives(kLiveState)) out.push_back(l.State);
    return out;
  }

  // Waits for a notification of that kind (and state, when given).
  void WaitLive(std::string_view kind, std::string_view state = {}) {
    // Only notifications not yet read can end this loop; one already moved to seen_ does not
    // count. Everything read on the way is kept in seen_, so States() still shows the full
    // sequence afterwards. There is no deadline.
    for (;;) {
      auto live = live_.Queue->Next(Context::Background());
      ASSERT_TRUE(live.has_value());
      seen_.push_back(*live);
      if (live->Kind == kind && (state.empty() || live->State == state)) return;
    }
  }

  // Members are destroyed in reverse order, so the engine and its subscription go before the
  // sleep, the server and the directory that the engine uses.
  testing::TempDir home_;
  ModelServer server_;
  config::Config cfg_ = config::Defaults();
  config::Env env_;
  FakeSleep sleep_;
  std::shared_ptr<Engine> engine_;
  LiveSubscription live_;
  std::vector<Live> seen_;
  size_t first_request_ = 0;
  int sessions_ = 0;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// --- Transient trouble ---

TEST_F(NetworkTest, TransientTroubleIsRetriedUntilAnAnswerComes) {
  Step partly = answer("partial words");
  // The failure arrives inside the stream, after answer text, so the engine has to take back words
  // that were already shown.
  partly.stream_error = testing::ScriptedError{.status = 529, .message = "overloaded", .type = "", .body = ""};
  Step cut = answer("cut short");
  cut.cut_after = 1;
  struct Case {
    std::string name;
    std::string provider;
    std::vector<Step> trouble;
    // The start of each retry's detail; the rest is the recorded wait.
    Strings want;
    bool empties = false;       // retries after empty answers: no waits
    int retry_after_at = -1;    // the retry whose wait the server's Retry-After of 7 s sets
    bool streamed_first = false;  // answer text was shown before the retry reset it
  };
  std::vector<Case> cases = {
      {"statuses",
       kOpenAI,
       {httpError(500, "internal oops"), httpError(503, "busy now"), httpError(429, "slow down", "7")},
       {"provider error (server, HTTP 500): internal oops", "provider error (server, HTTP 503): busy now",
        "provider error (rate_limit, HTTP 429): slow down"},
       false,
       2},
      {"in-stream error", kAnthropic, {partly}, {"provider error (server, HTTP 529): overloaded"}, false, -1, true},
      {"dropped connection", kGemini, {cut, httpError(502, "bad gateway")},
       {"provider error (network): ", "provider error (server, HTTP 502): bad gateway"}},
      {"stall", kOpenAI, {Step::Stall(1)}, {"provider error (stalled): no data received for 1s"}},
      {"empty answers",
       kGemini,
       {answer(""), answer(" \n ")},
       {"the model returned an empty response; retrying (1/2)", "the model returned an empty response; retrying (2/2)"},
       true},
  };
  // One second keeps the stall case short, and it is the "1s" in that case's expected detail.
  cfg_.Network.StallTimeoutSeconds = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake sleep serves all cases, so this count is used below to cut off the waits of the
    // earlier ones.
    size_t waits_before = sleep_.Waits().size();
    server_.Push(c.trouble);
    // Each case uses up exactly its trouble steps and this one. A leftover step would be served to
    // the next case.
    server_.Push(answer("recovered"));
    Open(c.provider);
    RunPrompt();

    auto requests = Requests();
    ASSERT_EQ(requests.size(), c.trouble.size() + 1);
    for (const auto& r : requests) EXPECT_EQ(r.body, requests[0].body);  // the same request each time
    auto waits = sleep_.Waits();
    waits.erase(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(waits_before));
    auto retries = Lives(kLiveRetry);
    ASSERT_EQ(retries.size(), c.want.size());
    // An empty answer is retried at once, so those retries must not have reached the sleep
    // function.
    ASSERT_EQ(waits.size(), c.empties ? 0 : c.want.size());
    for (size_t i = 0; i < retries.size(); i++) {
      EXPECT_EQ(retries[i].Text, kResetStream);
      if (c.empties) {
        EXPECT_EQ(retries[i].Detail, c.want[i]);
        continue;
      }
      // The notice shows the wait in whole milliseconds while the recorded one is in nanoseconds,
      // so it is rounded the same way before comparing. The second retry, i = 1, ends in "(attempt
      // 2/6)".
      std::string tail = "; retrying in " + FormatDuration(std::chrono::round<std::chrono::milliseconds>(waits[i])) +
                         " (attempt " + std::to_string(i + 1) + "/6)";
      // Only the start is compared because the text of a dropped connection is not fixed; the case
      // gives just "provider error (network): ".
      EXPECT_TRUE(HasPrefix(retries[i].Detail, c.want[i])) << retries[i].Detail;
      EXPECT_TRUE(HasSuffix(retries[i].Detail, tail)) << retries[i].Detail << " vs " << tail;
      // Backoff from one second, doubling, ±20 %; a longer Retry-After wins.
      std::chrono::nanoseconds base = static_cast<int>(i) == c.retry_after_at ? 7s : 1s * (1 << i);
      // The first wait must lie between 0.8 and 1.2 s and the second between 1.6 and 2.4 s. The
      // third, at i = 2, would be about 4 s, but Retry-After raises it to between 7 and 8.4 s:
      // with a server delay the wait may run over but never under.
      EXPECT_GE(waits[i], static_cast<int>(i) == c.retry_after_at ? base : base * 8 / 10);
      EXPECT_LE(waits[i], base * 12 / 10);
    }
    if (c.streamed_first) {
      const auto& lives = Lives();
      auto text = std::find_if(lives.begin(), lives.end(), [](const Live& l) { return l.Kind == kLiveText; });
      auto retry = std::find_if(lives.begin(), lives.end(), [](const Live& l) { return l.Kind == kLiveRetry; });
      // Both iterators point into the same list, so the smaller one came first. If no text was
      // shown, text is the end iterator and the check fails.
      EXPECT_LT(text, retry);
    }
    EXPECT_EQ(LastAnswer(), "recovered");
    // Retries belong to the turn that started them, so however many requests were sent, one turn
    // is finished.
    EXPECT_EQ(Statuses("done").size(), 1u);
    EXPECT_TRUE(Statuses("error").empty());
    EXPECT_EQ(Events(session::kKindUsage).size(), 1u);  // only the answer counts
  }
}


TEST_F(NetworkTest, RetriesRunOutIntoAPauseThatResumeEnds) {
  // One retry means two requests before the pause, which use up both 502 steps; the third step is
  // left for the request after Resume.
  cfg_.Network.MaxRetries = 1;
  // Without this the pause would return at once, and the engine could leave the paused state
  // before the test looks at it.
  sleep_.HoldPauses();
  server_.Push({httpError(502, "bad\n gateway"), httpError(502, "bad gateway"), answer("back again")});
  Open();
  ASSERT_TRUE(engine_->Submit("hello").has_value());
  WaitLive(kLiveState, kStatePaused);

  auto [state, detail] = engine_->State();
  EXPECT_EQ(state, kStatePaused);
  std::regex want(
      R"(network trouble \(provider error \(server, HTTP 502\): bad gateway\)\. Paused; retrying at )"
      R"(\d\d:\d\d:\d\d \(pause 1/12\)\. Use resume to retry now\.)");
  EXPECT_TRUE(std::regex_match(detail, want)) << detail;
  EXPECT_EQ(Requests().size(), 2u);

  engine_->Resume();
  ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());
  // The log holds the same text that State() gave during the pause, and only once.
  EXPECT_EQ(Statuses(kStatePaused), Strings{detail});
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_EQ(LastAnswer(), "back again");
  EXPECT_EQ(Statuses(kStateWorking), (Strings{"", kResumedDetail}));
  EXPECT_EQ(Statuses("done").size(), 1u);
  auto waits = sleep_.Waits();
  ASSERT_EQ(waits.size(), 2u);  // one retry, then the pause of five minutes
  EXPECT_EQ(waits[1], 5min);
  EXPECT_EQ(States(), (Strings{kStateWorking, kStatePaused, kStateWorking, kStateIdle}));
}

// A Retry-After far beyond a pause (here one that overflows any clock)
// becomes a pause the user can see and end, not a sleep of years.
TEST_F(NetworkTest, ServerDelayLongerThanAPauseBecomesAPause) {
  sleep_.HoldPauses();
  server_.Push({httpError(429, "come back later", "99999999999999999999"), answer("back again")});
  Open();
  ASSERT_TRUE(engine_->Submit("hello").has_value());
  WaitLive(kLiveState, kStatePaused);
  EXPECT_TRUE(contains(engine_->State().second, "HTTP 429")) << engine_->State().second;
  // The engine pauses straight after the first rejection, although it has retries left.
  EXPECT_EQ(Requests().size(), 1u);
  engine_->Resume();
  ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());
  EXPECT_EQ(LastAnswer(), "back again");
  EXPECT_EQ(sleep_.Waits(), (std::vector<std::chrono::nanoseconds>{5min}));  // the pause, no retry wait
}

// Five requests over three prompts: the first is answered with signed reasoning, the second is
// rejected and then answered in its reduced form, and the third is rejected both times. The pushed
// steps follow that order.
TEST_F(NetworkTest, InvalidRequestIsSentOnceMoreWithoutMediaOrNativeReplays) {
  const std::string rejected = "request rejected as invalid (messages.1: unsupported block); retrying with a "
                               "text-only portable request";
  Step thinking = answer("a picture of Qs");
  thinking.reasoning = "looking closely";
  thinking.signature = "sig-native-123";
  // The line break in the first rejection appears as a single space in the expected warning, which
  // keeps the logged detail on one line.
  server_.Push({thinking, httpError(400, "messages.1:\n unsupported block"), answer("plain answer"),
                httpError(400, "still bad"), httpError(400, "still bad")});
  Open(kAnthropic);
  RunPrompt("what is this?", {Image(30000)});
  RunPrompt("and now?");

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The second prompt's first attempt still carries the image and the signature from the first
  // turn. Without this check, their absence from the next request would prove nothing.
  EXPECT_TRUE(contains(requests[1].body, kImageRun));
  EXPECT_TRUE(contains(requests[1].body, "sig-native-123"));
  // The text-only request still carries the conversation's words.
  EXPECT_FALSE(contains(requests[2].body, kImageRun));
  EXPECT_FALSE(contains(requests[2].body, "sig-native-123"));
  EXPECT_TRUE(contains(requests[2].body, "a picture of Qs"));
  EXPECT_TRUE(contains(requests[2].body, "and now?"));
  EXPECT_EQ(Statuses("warning"), (Strings{rejected, kDegradedUsedDetail}));
  EXPECT_EQ(LastAnswer(), "plain answer");
  EXPECT_TRUE(Events(session::kKindPrune).empty());  // the session keeps its media

  // Rejected again after degrading: the provider's error ends the turn.
  RunPrompt("third");
  EXPECT_EQ(Requests().size(), 5u);
  EXPECT_FALSE(contains(Requests()[4].body, kImageRun));
  EXPECT_EQ(Statuses("error"), Strings{"provider error (bad_request, HTTP 400): still bad"});
  // Neither the reduced resend nor the final error waits: an invalid request is not treated as
  // passing trouble.
  EXPECT_TRUE(sleep_.Waits().empty());
}

// --- Requests that are too big ---

TEST_F(NetworkTest, RejectedAsTooBigShrinksOrCompactsAndGoesOn) {
  struct Case {
    std::string name;
    Step rejection;
    bool image;
    Strings want_warnings;  // "{size}" stands for the rejected body's size
    std::string want_prune;
    std::string want_compaction;
  };
  const std::string too_large =
      "the endpoint rejected a {size} request as too large; shrinking it (request_body_limit_mb may be set too high)";
  std::vector<Case> cases = {
      {"413 with an image", httpError(413, "Request Entity Too Large"), true, {too_large},
       "the endpoint rejected the request as too large", ""},
      {"413 without attachments", httpError(413, "payload too big"), false, {too_large}, "",
       "the endpoint rejected the request as too large and no attachments remain to drop"},
      {"context window", httpError(400, "This model's maximum context length is 8192 tokens"), false, {}, "",
       kContextLimitReason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A compaction costs a request of its own, so those cases take three (rejected, summary,
    // answer) and the one that drops the image takes two.
    const bool compacts = !c.want_compaction.empty();
    server_.Push(c.rejection);
    if (compacts) server_.Push(answer("the summary"));
    server_.Push(answer("answer"));
    Open();
    RunPrompt("look at this", c.image ? Strings{Image(60000)} : Strings{});

    auto requests = Requests();
    ASSERT_EQ(requests.size(), compacts ? 3u : 2u);
    Strings warnings;
    for (std::string w : c.want_warnings) {
      // The loop copies each warning because replace changes it in place; 6 is the length of
      // "{size}". The size comes from the body the server received, so the warning must report
      // what was really sent.
      warnings.push_back(w.replace(w.find("{size}"), 6, HumanBytes(static_cast<int64_t>(requests[0].body.size()))));
    }
    EXPECT_EQ(Statuses("warning"), warnings);
    auto prunes = Events(session::kKindPrune);
    auto compactions = Events(session::kKindCompaction);
    if (c.want_prune.empty()) {
      EXPECT_TRUE(prunes.empty());
    } else {
      ASSERT_EQ(prunes.size(), 1u);
      EXPECT_EQ(prunes[0].Detail, c.want_prune);
      EXPECT_EQ(prunes[0].Blobs.size(), 1u);
      EXPECT_TRUE(contains(requests[0].body, kImageRun));
      EXPECT_FALSE(contains(requests[1].body, kImageRun));
      // The 60000 image bytes take 80000 characters in base64, so dropping the image must shrink
      // the body by more than 60000 even with new text added.
      EXPECT_LT(requests[1].body.size(), requests[0].body.size() - 60000);
    }
    if (!compacts) {
      EXPECT_TRUE(compactions.empty());
    } else {
      ASSERT_EQ(compactions.size(), 1u);
      EXPECT_EQ(compactions[0].Compaction->Reason, c.want_compaction);
      EXPECT_EQ(compactions[0].Compaction->Summary, "the summary");
      // A session starts with one system event and a compaction adds a second.
      EXPECT_EQ(Events(session::kKindSystem).size(), 2u);
      EXPECT_TRUE(contains(requests[1].body, "Output only the summary text."));
      EXPECT_TRUE(contains(requests[2].body, "the summary"));
      EXPECT_FALSE(contains(requests[2].body, "Output only the summary text."));
      EXPECT_EQ(States(), (Strings{kStateWorking, kStateCompacting, kStateWorking, kStateIdle}));
      auto retries = Lives(kLiveRetry);
      ASSERT_EQ(retries.size(), 1u);
      // Listeners learn of the compaction through a retry notification, since the rejected request
      // is built and sent again.
      EXPECT_EQ(retries[0].Detail, "context compacted: " + c.want_compaction);
    }
    EXPECT_EQ(LastAnswer(), "answer");
    EXPECT_EQ(Statuses("done").size(), 1u);
  }
}

// The first turn reports 55 tokens, under the limit of 60, and only the long second prompt crosses
// it, so the compaction runs before that prompt is sent. A summary that is cut off or empty ends
// the turn with an error and leaves the log uncompacted.
TEST_F(NetworkTest, AutocompactionAtTheCompactionPoint) {
  struct Case {
    std::string name;
    Step summary;
    std::string want_error;  // "" = compacted, and the turn goes on
  };
  Step cut_off = answer("half a summ");
  // The text is not empty, so only the finish reason shows that the summary is incomplete.
  cut_off.finish = "length";
  std::vector<Case> cases = {
      {"summary", answer("summary of it all"), ""},
      {"cut off", cut_off, kSummaryCutOff},
      {"empty", answer(""), kSummaryEmpty},
  };
  env_.CompactAt = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Push({answer("first answer", 50), c.summary});
    if (c.want_error.empty()) server_.Push(answer("second answer"));
    Open();
    EXPECT_EQ(engine_->CompactAtTokens(), 60);
    RunPrompt("short");  // two messages are never compacted
    ASSERT_EQ(Requests().size(), 1u);
    RunPrompt(std::string(200, 'w'));  // 55 tokens so far plus about 50 more

    auto requests = Requests();
    auto compactions = Events(session::kKindCompaction);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(contains(requests[1].body, "Output only the summary text."));
    EXPECT_TRUE(contains(requests[1].body, "first answer"));
    if (!c.want_error.empty()) {
      EXPECT_EQ(requests.size(), 2u);
      EXPECT_EQ(Statuses("error"), Strings{c.want_error});
      EXPECT_TRUE(compactions.empty());
      EXPECT_EQ(Events(session::kKindSystem).size(), 1u);
      continue;
    }
    ASSERT_EQ(requests.size(), 3u);
    ASSERT_EQ(compactions.size(), 1u);
    std::regex reason(R"(context at ~(\d+) tokens \(limit 60\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(compactions[0].Compaction->Reason, m, reason)) << compactions[0].Compaction->Reason;
    // The count is an estimate, so the test pins only that it reached the limit.
    EXPECT_GE(std::stoi(m[1].str()), 60);
    EXPECT_EQ(compactions[0].Compaction->Summary, "summary of it all");
    // The next request starts from the summary, not from the old answers.
    EXPECT_TRUE(contains(requests[2].body, "summary of it all"));
    EXPECT_FALSE(contains(requests[2].body, "first answer"));
    // The prompt that set off the compaction is not summarized away; it goes out word for word
    // after the summary.
    EXPECT_TRUE(contains(requests[2].body, std::string(200, 'w')));
    EXPECT_EQ(LastAnswer(), "second answer");
    EXPECT_TRUE(Statuses("error").empty());
  }
}

TEST_F(NetworkTest, OversizedBodyWithBothSwitchesOffNeverReachesTheServer) {
  // The limit is cut to whole bytes: 0.001 times 1048576 is 1048.576, hence the 1048 passed to
  // overLimitMessage below.
  cfg_.Context.RequestBodyLimitMB = 0.001;  // 1048 bytes, less than the system prompt
  cfg_.Context.RemoveOldAttachmentOnRequestBodyLimit = false;
  cfg_.Context.AutocompactOnRequestBodyLimitExceed = false;
  server_.Push(answer("never sent"));
  Open();
  RunPrompt();

  EXPECT_TRUE(Requests().empty());
  auto errors = Statuses("error");
  ASSERT_EQ(errors.size(), 1u);
  // The real body size is not known here, so the message is built with size 0 and only the part
  // after the size is compared.
  std::string tail = overLimitMessage(0, 1048);
  tail = tail.substr(tail.find(", over the "));
  EXPECT_TRUE(HasPrefix(errors[0], "the next request is ")) << errors[0];
  EXPECT_TRUE(HasSuffix(errors[0], tail)) << errors[0];
  EXPECT_TRUE(Events(session::kKindPrune).empty());
  EXPECT_TRUE(Events(session::kKindCompaction).empty());
  EXPECT_TRUE(Events(session::kKindUsage).empty());
}

// Input too large for any request: a prompt is refused before anything is
// written, a tool call's huge arguments become an error result, and a
// compaction shortens texts until its own request fits the limit.
TEST_F(NetworkTest, OversizedInputNeverGoesOutOverTheLimit) {
  cfg_.Context.RequestBodyLimitMB = 0.0625;  // 64 KiB
  Open();
  // The log length is taken before both refused prompts, so the later comparison shows that
  // neither left an event behind.
  const int64_t before = engine_->Store()->Len();
  // 70000 bytes are 68 KB when divided by 1024, against a limit of 65536 bytes or 64 KB.
  auto refused = engine_->Submit(std::string(70000, 'p'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "the prompt is 68 KB with its attachments, more than the 64 KB a request may carry "
            "(context.request_body_limit_mb); it was not sent");
  auto with_image = engine_->Submit("look", {Image(50000)});  // about 67 KB once encoded
  ASSERT_FALSE(with_image.has_value());
  EXPECT_EQ(engine_->Store()->Len(), before);
  EXPECT_TRUE(Requests().empty());

  // Arguments of 40 KB are more than half the limit: not run, not kept.
  server_.Push(Step::ToolCall("write_file", R"({"path":"big.txt","content":")" + std::string(40000, 'c') + R"("})",
                              "c1"));
  server_.Push(answer("understood"));
  RunPrompt("write it");
  auto messages = Events(session::kKindMessage);
  ASSERT_GE(messages.size(), 3u);
  // The log ends with the tool result and then the model's closing answer, so the result is the
  // second message from the end.
  const llm::Part& result = messages[messages.size() - 2].Message->Parts[0];
  ASSERT_TRUE(result.Result);
  EXPECT_TRUE(result.Result->IsError);
  // The 40000 characters and the JSON around them come to 39 KB, and 32 KB is half of the 64 KB
  // limit.
  EXPECT_EQ(result.Result->Output,
            "write_file was not run: its arguments were 39 KB, more than the 32 KB a tool call may carry, which "
            "would not fit in the next requests. Send large content in several smaller steps.");
  EXPECT_FALSE(fs::exists(home_.path() / "work/big.txt"));
  EXPECT_TRUE(Events(session::kKindCompaction).empty());

  // An answer of 200 KB: the next prompt needs a compaction, whose request
  // keeps the answer's start and end and fits.
  server_.Push(answer("start " + std::string(200000, 'a') + " end"));
  RunPrompt("tell me everything");
  // The order matters: the compaction's request comes first and takes the summary, then the prompt
  // itself gets "fine".
  server_.Push({answer("the summary"), answer("fine")});
  RunPrompt("more");
  auto requests = Requests();
  ASSERT_GE(requests.size(), 2u);
  // The last request answers "more", so the one before it is the compaction's.
  const std::string& summary_request = requests[requests.size() - 2].body;
  EXPECT_TRUE(contains(summary_request, "Output only the summary text."));
  EXPECT_LE(summary_request.size(), 65536u);
  EXPECT_TRUE(contains(summary_request, "start aaa"));
  EXPECT_TRUE(contains(summary_request, "aaa end"));
  EXPECT_TRUE(contains(summary_request, "left out so that the request fits its limit"));
  EXPECT_EQ(LastAnswer(), "fine");
  for (const auto& r : requests) EXPECT_LE(r.body.size(), 65536u);
}

// --- Stopping ---

TEST_F(NetworkTest, StopWhileAnAnswerStreamsEndsTheTurnWithoutIt) {
  // Ten pieces sent 200 ms apart take about two seconds, which leaves time to stop the turn while
  // the answer is still arriving.
  Step slow = answer("one two three four five six seven eight nine ten");
  slow.pieces = 10;
  slow.delay = 200ms;
  server_.Push(slow);
  Open(kGemini);
  ASSERT_TRUE(engine_->Submit("count slowly").has_value());
  // Waiting for the first text makes sure that Stop meets a running stream and not a request that
  // has yet to be sent.
  WaitLive(kLiveText);
  engine_->Stop();
  ASSERT_TRUE(engine_->WaitIdle(Context::Background()).has_value());

  EXPECT_EQ(Statuses("stopped"), Strings{"interrupted by the user"});
  // The words already streamed are not kept as an answer, so the user's prompt remains the last
  // message.
  EXPECT_EQ(LastAnswer(), "(no answer)");
  EXPECT_TRUE(Events(session::kKindUsage).empty());
  EXPECT_EQ(Requests().size(), 1u);
  // The broken-off stream must not be taken for a dropped connection, which would be retried.
  EXPECT_TRUE(Lives(kLiveRetry).empty());
}

}  // namespace
}  // namespace kestro::engine
