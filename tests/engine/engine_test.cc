/*
 * Drives a real engine through its public calls against a temporary home, with a scripted model
 * standing in for the provider, and checks the event log, the counters, the replies and the live
 * stream that result. An engine test usually opens an engine, starts it, submits prompts and waits
 * for idle before reading the log, because a worker handles prompts after Submit has returned.
 * Tests that need a prompt in progress hold the model and wait until its Send has been entered.
 * Reopening with the same options continues the same session. Separate tests cover the live bus,
 * its JSON form and the counters without an engine.
 */
#include "engine/engine.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "session/lock.h"
#include "support/testutil.h"

namespace kestro::engine {
namespace {

namespace fs = std::filesystem;

// A model whose answers are written by the test. While held, Send waits
// until released or cancelled, so a test can keep a prompt running.
class ScriptedModel final : public Model {
 public:
  // Stores a copy of the request for Requests() to hand out later. The number in the body includes
  // the request just stored, so the first one is built with n equal to 1.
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

  // Runs on the engine's side while the test thread steers it through Hold, Release and Script. It
  // counts the call, waits out a hold, then answers with the oldest scripted reply or, when none
  // is queued, with "answer N", where N is the number of sends so far.
  Result<provider::Response> Send(const Context& ctx, const provider::Built&,
                                  const provider::DeltaCallback& on_delta) override {
    llm::Message reply;
    // Registered before the lock is taken, so that it is dropped after the
    // lock is released: dropping waits for a running callback, which needs
    // the lock.
    auto wake = ctx.OnCancel([this] {
      // Taking the lock here matters: without it a cancellation could land between the waiter's
      // check of its condition and its going to sleep, the notification would reach nobody, and
      // the wait would go on.
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      // Counted on entry, before the hold is waited out, so WaitSends(n) returns once the nth
      // request is under way rather than when it has been answered.
      sends_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
      // Cancellation is checked after the wait and wins over a release, so a send that was both
      // cancelled and released still fails. It also leaves the script untouched, since no reply
      // has been taken yet.
      if (ctx.Done()) return Fail(*ctx.Err());
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.erase(script_.begin());
      } else {
        reply.Role = llm::kRoleAssistant;
        reply.Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = "answer " + std::to_string(sends_)});
        reply.FinishReason = llm::kFinishStop;
      }
    }
    // The whole answer goes out as one delta, which is why a run shows a single "text" entry in
    // the live stream. The lock has been released by now, so the callback may use this model
    // without deadlocking. The text has to be read before the reply is moved into the response
    // below.
    if (on_delta) on_delta(provider::Delta{provider::kDeltaText, reply.Text()});
    provider::Response response;
    // Fixed numbers that tests rely on: one request leaves the counters at a context of 100 and a
    // completion of 7, and the stored answer carries a total of 107.
    response.Usage = llm::Usage{.PromptTokens = 100, .CompletionTokens = 7, .TotalTokens = 107};
    reply.Usage = response.Usage;
    response.Message = std::move(reply);
    return response;
  }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Queues a reply to be used in place of the default answer. Replies are used up in the order
  // they were added, one per send that isn't cancelled.
  void Script(llm::Message reply) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(reply));
  }
  // Blocks until at least n sends have begun since the model was created. The count isn't reset
  // between prompts or engines, so a test that has already run two prompts must wait for 3 to
  // catch its next one.
  void WaitSends(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sends_ >= n; });
  }
  int Sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }
  // Returns a copy made under the lock, so the test can inspect it while the engine goes on
  // sending.
  std::vector<provider::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Guards the fields below, which the test thread and the thread calling Send both touch.
  std::mutex mu_;
  // Shared by two kinds of waiter, Send waiting for a release and WaitSends waiting for the count.
  // That is why notifications go to all: waking just one could pick the waiter whose condition
  // hasn't changed.
  std::condition_variable cv_;
  bool held_ = false;
  int sends_ = 0;
  std::vector<llm::Message> script_;
  std::vector<provider::Request> requests_;
};

class EngineTest : public ::testing::Test {
 protected:
  // Both workspaces must exist before an engine is opened, since construction fails for a
  // workspace that is not a directory.
  EngineTest() {
    fs::create_directories(home_.path() / "work");
    fs::create_directories(home_.path() / "other");
  }

  // Repeated calls give the same home, session ID and model. Two engines built from them therefore
  // compete for one session, and one opened after the other has closed continues its log.
  Options MakeOptions(std::string workspace = "work") {
    Options o;
    o.Home.Root = home_.str();
    o.Workspace = (home_.path() / workspace).string();
    o.SessionID = "s1";
    o.Model = model_;
    return o;
  }

  // Returns null when construction fails. The failure is recorded with EXPECT because the fatal
  // ASSERT macros need a function returning void, so callers have to check the pointer themselves
  // before using it.
  std::shared_ptr<Engine> Open(std::string workspace = "work") {
    auto engine = Engine::New(MakeOptions(std::move(workspace)));
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().Message());
    return engine ? *engine : nullptr;
  }

  // "kind" or "kind:state" of every event from seq `from` on.
  static std::vector<std::string> Kinds(const Engine& engine, int64_t from = 0) {
    std::vector<std::string> out;
    for (const auto& e : engine.Store()->Since(from)) {
      out.push_back(e.State.empty() ? e.Kind : e.Kind + ":" + e.State);
    }
    return out;
  }

  static std::vector<session::Event> OfKind(const Engine& engine, std::string_view kind) {
    std::vector<session::Event> out;
    for (const auto& e : engine.Store()->Events()) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }

  testing::TempDir home_;
  // Belongs to the fixture rather than to an engine, so its send count and recorded requests carry
  // on when a test closes one engine and opens another.
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
};

using Strings = std::vector<std::string>;

TEST_F(EngineTest, OnePromptFromQueueToDone) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->State().first, kStateIdle);
  EXPECT_EQ(engine->Workspace(), (home_.path() / "work").string());
  // Opening a new session already writes the system prompt, before Start. It has sequence number
  // 0, so the check after the run begins at 1 to skip it.
  ASSERT_EQ(Kinds(*engine), Strings{"system"});

  engine->Start();
  ASSERT_TRUE(engine->Submit("hello   there"));
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));

  // The user's message is logged before the model is asked, and the usage before the answer it
  // belongs to. The closing status comes after the turn's end.
  EXPECT_EQ(Kinds(*engine, 1), (Strings{"status:working", "turn:start", "message", "usage", "message", "turn:end",
                                        "status:done"}));
  auto messages = OfKind(*engine, session::kKindMessage);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Message->Role, llm::kRoleUser);
  EXPECT_EQ(messages[0].Message->Text(), "hello   there");
  EXPECT_EQ(messages[0].TurnNo, 1);
  EXPECT_EQ(messages[1].Message->Role, llm::kRoleAssistant);
  EXPECT_EQ(messages[1].Message->Text(), "answer 1");
  ASSERT_TRUE(messages[1].Message->Usage);
  EXPECT_EQ(messages[1].Message->Usage->TotalTokens, 107);
  // The title is taken from the first prompt with runs of spaces collapsed, while the stored
  // message keeps its three spaces. A later prompt doesn't change it, as checked below.
  EXPECT_EQ(engine->Store()->Meta().Title, "hello there");

  auto counters = engine->Counters();
  EXPECT_EQ(counters.Requests, 1);
  EXPECT_EQ(counters.Context, 100);
  EXPECT_EQ(counters.Completion, 7);
  EXPECT_EQ(engine->State().first, kStateIdle);

  // The model saw the system prompt and the user's message.
  auto requests = model_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].System.empty());
  ASSERT_EQ(requests[0].MessagesToSend().size(), 1u);
  EXPECT_FALSE(requests[0].Tools.empty());

  // A second prompt is the next turn.
  ASSERT_TRUE(engine->Submit("again"));
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));
  EXPECT_EQ(OfKind(*engine, session::kKindMessage).back().TurnNo, 2);
  EXPECT_EQ(engine->Store()->Meta().Title, "hello there");
  ASSERT_TRUE(engine->Close());
}

// Covers the session lock over its whole life: a second engine is refused while the first is open,
// and the same session opens again once the first has closed.
TEST_F(EngineTest, SessionLockIsHeldUntilClose) {
  auto first = Open();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Lock()->Info().Role, "engine");
  // The session folder is the owner's alone, whatever the umask allows.
  EXPECT_EQ(fs::status(first->Store()->Dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Fails although the first engine hasn't been started, so the lock is taken during construction
  // and not by Start.
  auto second = Engine::New(MakeOptions());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), session::kErrLocked)) << second.error().Message();

  first->Start();
  ASSERT_TRUE(first->Submit("remember me"));
  ASSERT_TRUE(first->WaitIdle(Context::Background()));
  ASSERT_TRUE(first->Close());
  EXPECT_EQ(first->State().first, kStateClosed);
  EXPECT_TRUE(first->Close());  // closing again does nothing

  auto reopened = Open();
  ASSERT_TRUE(reopened);
  // The counters come back from the log, and no second system prompt is written.
  EXPECT_EQ(reopened->Counters().Requests, 1);
  EXPECT_EQ(OfKind(*reopened, session::kKindSystem).size(), 1u);
  // The prompt and its answer from the first engine; reopening adds no message of its own.
  EXPECT_EQ(OfKind(*reopened, session::kKindMessage).size(), 2u);
  ASSERT_TRUE(reopened->Close());
}

// Submit needs an engine that is started and not yet closed, and the two failures have different
// messages. Note is less strict: it works before Start, as the notes test shows, but it too fails
// after Close.
TEST_F(EngineTest, SubmitOutsideTheLifecycleFails) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  auto early = engine->Submit("too early");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "engine not started");
  engine->Start();
  ASSERT_TRUE(engine->Close());
  auto late = engine->Submit("too late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "engine is closed");
  auto late_note = engine->Note("too late", true);
  ASSERT_FALSE(late_note);
  EXPECT_EQ(late_note.error().Message(), "engine is closed");
}

TEST_F(EngineTest, ConstructionErrors) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;
  };
  // An empty `want` means that failure alone is checked; the other cases also pin the start of the
  // message.
  std::vector<Case> cases = {
      {"bad id", [](Options& o) { o.SessionID = "../x"; }, ""},
      {"missing workspace", [&](Options& o) { o.Workspace = (home_.path() / "nope").string(); },
       "workspace " + (home_.path() / "nope").string() + " is not a directory"},
      {"bad config", [](Options& o) { o.Cfg.Agent.MaxToolCallTurn = -1; }, "invalid config.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = MakeOptions();
    c.change(o);
    auto engine = Engine::New(o);
    ASSERT_FALSE(engine);
    // Compares only as many characters as `want` has. For "bad id" that is zero characters, so
    // whatever message comes back passes.
    EXPECT_EQ(engine.error().Message().substr(0, c.want.size()), c.want);
  }
  // None of them left the session locked.
  auto engine = Open();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->Close());
}

// A log that can't be parsed makes construction fail, with the file left byte for byte as it was
// and no lock remaining in the session folder.
TEST_F(EngineTest, DamagedLogIsNeverReplaced) {
  auto dir = home_.path() / "sessions" / "s1";
  fs::create_directories(dir);
  auto log = home_.Write("sessions/s1/events.jsonl", "not json\n{}\n");
  auto engine = Engine::New(MakeOptions());
  ASSERT_FALSE(engine);
  EXPECT_EQ(testing::ReadFile(log), "not json\n{}\n");
  EXPECT_FALSE(session::ReadLock(dir.string()));
}

TEST_F(EngineTest, QueueFullAndStopDropsQueuedPrompts) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  engine->Start();
  model_->Hold();
  ASSERT_TRUE(engine->Submit("running"));
  // Waits until the first prompt has reached the model and so no longer takes up a place in the
  // queue. Without this the loop below could find one place fewer than kQueueCapacity and fail now
  // and then.
  model_->WaitSends(1);
  for (size_t i = 0; i < kQueueCapacity; i++) {
    ASSERT_TRUE(engine->Submit("waiting " + std::to_string(i))) << i;
  }
  auto full = engine->Submit("one too many");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "too many queued prompts");

  // Stop has to come before Release. The other way round, the running prompt could finish normally
  // and the worker could start on the queued ones before the stop arrived, giving more than one
  // send.
  engine->Stop();
  model_->Release();
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));
  EXPECT_EQ(model_->Sends(), 1);
  auto statuses = OfKind(*engine, session::kKindStatus);
  // One "working" and one "stopped": the dropped prompts leave no status of their own. They leave
  // no message either, so the one message counted below is the prompt that was running.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].State, "stopped");
  EXPECT_EQ(statuses[1].Detail, "interrupted by the user");
  EXPECT_EQ(OfKind(*engine, session::kKindMessage).size(), 1u);

  // The worker keeps running after a stop.
  ASSERT_TRUE(engine->Submit("after the stop"));
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));
  EXPECT_EQ(OfKind(*engine, session::kKindStatus).back().State, "done");
  ASSERT_TRUE(engine->Close());
}

TEST_F(EngineTest, NotesAreStoredAndDeliveredWithTheNextPrompt) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->Note("look at x"));
  // Text that already has the marker is trimmed but not wrapped a second time, whereas plain text
  // gets the "[info: ...]" form.
  ASSERT_TRUE(engine->Note("  [info: already marked]  "));
  // A note of nothing but white space counts as success and writes no event, hence two notes below
  // and not three.
  ASSERT_TRUE(engine->Note(" \n "));
  auto notes = OfKind(*engine, session::kKindNote);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Text, "[info: look at x]");
  EXPECT_EQ(notes[1].Text, "[info: already marked]");
  EXPECT_EQ(notes[0].State, "");

  engine->Start();
  ASSERT_TRUE(engine->Submit("go"));
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));
  auto user = OfKind(*engine, session::kKindMessage).front();
  // One text part for the prompt, then one info part for each of the two notes, in the order they
  // were noted.
  ASSERT_EQ(user.Message->Parts.size(), 3u);
  EXPECT_EQ(user.Message->Parts[0].Type, llm::kPartText);
  EXPECT_EQ(user.Message->Parts[1].Type, llm::kPartInfo);
  EXPECT_EQ(user.Message->Parts[1].Text, "[info: look at x]");
  // The message lists the sequence numbers of the notes it delivered. The store then no longer
  // reports them as pending, so they aren't attached again.
  EXPECT_EQ(user.Consumed, (std::vector<int64_t>{notes[0].Seq, notes[1].Seq}));
  EXPECT_TRUE(engine->Store()->PendingNotes().empty());
  ASSERT_TRUE(engine->Close());
}

TEST_F(EngineTest, WakeNoteStartsAnAutomaticRun) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  engine->Start();
  ASSERT_TRUE(engine->Submit("start a task"));
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));
  // Sequence numbers start at 0 without gaps, so the current length is the number the next event
  // will get, and Kinds from here on shows just what the note caused.
  int64_t before = engine->Store()->Len();

  // A background task reports its end from a thread of its own.
  std::thread task([&] { EXPECT_TRUE(engine->Note("task 1 finished", true)); });
  // Joined before waiting: if the note hadn't been recorded yet, the engine would still be idle
  // and WaitIdle could return before the automatic run began.
  task.join();
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));

  // There is no "turn:start" here, unlike a run begun by a submitted prompt, because the run
  // continues turn 1.
  EXPECT_EQ(Kinds(*engine, before),
            (Strings{"note:wake", "status:working", "message", "usage", "message", "turn:end", "status:done"}));
  auto messages = OfKind(*engine, session::kKindMessage);
  // The log now holds four messages: the prompt, its answer, the message made from the note, and
  // the second answer. The one before last is therefore the note's.
  const auto& wake_message = messages[messages.size() - 2];
  ASSERT_EQ(wake_message.Message->Parts.size(), 1u);
  EXPECT_EQ(wake_message.Message->Parts[0].Type, llm::kPartInfo);
  EXPECT_EQ(wake_message.Message->Parts[0].Text, "[info: task 1 finished]");
  EXPECT_EQ(wake_message.TurnNo, 1);  // an automatic run keeps the turn
  EXPECT_EQ(model_->Sends(), 2);
  ASSERT_TRUE(engine->Close());
}

// A prompt submitted as an automatic run is counted out of the queue like
// any other, so waiting for idle ends once it has run.
TEST_F(EngineTest, AutomaticPromptFromTheQueueEndsTheWait) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  engine->Start();
  ASSERT_TRUE(engine->Submit("carry on", {}, true));
  // The deadline turns a miscounted queue into a failed test after 20 seconds instead of a test
  // that hangs.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(engine->WaitIdle(ctx));
  ASSERT_TRUE(engine->Close());
}

TEST_F(EngineTest, WaitIdleReturnsWhenTheEngineCloses) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  engine->Start();
  model_->Hold();
  ASSERT_TRUE(engine->Submit("never finishes"));
  model_->WaitSends(1);
  // Starts out as a failure so that the check at the end passes only if WaitIdle returned success
  // and overwrote it.
  Status waited = Failf("not returned");
  std::thread waiter([&] { waited = engine->WaitIdle(Context::Background()); });
  // The model is still held, so Close has to cancel the running send to finish. The waiter may
  // call WaitIdle before or after this point, and both orders must end in success.
  ASSERT_TRUE(engine->Close());
  // The join must come before `waited` is read, since the other thread writes it without a lock.
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(engine->State().first, kStateClosed);
  EXPECT_EQ(OfKind(*engine, session::kKindStatus).back().State, "stopped");
}

TEST_F(EngineTest, WaitIdleEndsWithItsContext) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  engine->Start();
  model_->Hold();
  ASSERT_TRUE(engine->Submit("busy"));
  model_->WaitSends(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the wait begins. The held model keeps the engine busy, so WaitIdle can't
  // return because of idleness and has to report the cancellation.
  cancel();
  auto waited = engine->WaitIdle(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsCancellation(waited.error()));
  model_->Release();
  ASSERT_TRUE(engine->Close());
}

// A tool call without a result is given an error result when the session is opened, and that
// repair is itself logged, so opening once more finds nothing left to answer.
TEST_F(EngineTest, RestoreAnswersInterruptedToolCallsOnce) {
  llm::Message call;
  call.Role = llm::kRoleAssistant;
  call.Parts.push_back(llm::Part{.Type = llm::kPartToolCall,
                                 .Call = llm::ToolCall{.ID = "c1", .Name = "list_dir", .Args = "{}"}});
  {
    // The log of a process that ended while the call was running.
    auto engine = Open();
    ASSERT_TRUE(engine);
    llm::Message user{.Role = llm::kRoleUser, .Parts = {llm::Part{.Type = llm::kPartText, .Text = "list"}}};
    for (auto& message : {user, call}) {
      session::Event e;
      e.Kind = session::kKindMessage;
      e.TurnNo = 1;
      e.Message = std::make_shared<const llm::Message>(message);
      // Written straight to the store of an engine that is never started, so no worker reacts to
      // the messages and the log ends with an open tool call.
      ASSERT_TRUE(engine->Store()->Append(std::move(e)));
    }
    ASSERT_TRUE(engine->Close());
  }
  auto count_messages = [](const Engine& e) { return OfKind(e, session::kKindMessage).size(); };
  auto engine = Open();
  ASSERT_TRUE(engine);
  auto messages = OfKind(*engine, session::kKindMessage);
  // The two messages written above plus one holding the results. That one joins turn 1, and its
  // result is tied to the call by the ID "c1".
  ASSERT_EQ(messages.size(), 3u);
  const auto& results = messages.back();
  EXPECT_EQ(results.TurnNo, 1);
  ASSERT_EQ(results.Message->Parts.size(), 1u);
  ASSERT_TRUE(results.Message->Parts[0].Result);
  EXPECT_EQ(results.Message->Parts[0].Result->CallID, "c1");
  EXPECT_TRUE(results.Message->Parts[0].Result->IsError);
  ASSERT_TRUE(engine->Close());
  engine.reset();

  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(count_messages(*again), 3u);
  ASSERT_TRUE(again->Close());
}

TEST_F(EngineTest, ReopeningInAnotherWorkspaceLeavesANote) {
  {
    auto engine = Open("work");
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->Close());
  }
  {
    auto same = Open("work");
    ASSERT_TRUE(same);
    // Opening in the recorded workspace adds nothing; a note appears only when the path differs
    // from the one stored with the session.
    EXPECT_TRUE(OfKind(*same, session::kKindNote).empty());
    ASSERT_TRUE(same->Close());
  }
  auto moved = Open("other");
  ASSERT_TRUE(moved);
  auto notes = OfKind(*moved, session::kKindNote);
  ASSERT_EQ(notes.size(), 1u);
  auto old_ws = (home_.path() / "work").string();
  auto new_ws = (home_.path() / "other").string();
  EXPECT_EQ(notes[0].Text, "[info: the workspace changed from " + old_ws + " to " + new_ws +
                               ". Relative paths now resolve in the new workspace.]");
  EXPECT_EQ(moved->Store()->Meta().Workspace, new_ws);
  ASSERT_TRUE(moved->Close());
}

TEST_F(EngineTest, StateChangesArePublished) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  // Subscribed before Start so that the first state change isn't missed, and with far more room
  // than the run needs, because a full queue drops its oldest entries.
  auto sub = engine->SubscribeLive(512);
  engine->Start();
  ASSERT_TRUE(engine->Submit("hi"));
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));
  std::vector<std::string> seen;
  // TryNext doesn't wait, so the loop ends when the queue is empty. Reading after WaitIdle works
  // because the change to idle has been published by the time it returns.
  while (auto live = sub.Queue->TryNext()) {
    seen.push_back(live->Kind + (live->State.empty() ? "" : ":" + live->State));
    EXPECT_NE(live->At, SystemTime{});
  }
  EXPECT_EQ(seen, (Strings{"state:working", "text", "usage", "usage", "state:idle"}));
  sub.Cancel();
  ASSERT_TRUE(engine->Close());
}

// --- The live bus on its own ---

Live TextLive(int n) { return Live{.Kind = kLiveText, .Text = std::to_string(n)}; }

// A subscriber with room for 2 that is sent 0 to 4 keeps 3 and 4. Another subscriber's queue is
// unaffected, so the faster one still has all five.
TEST(LiveBusTest, FullSubscriberLosesItsOldestEntries) {
  LiveBus bus;
  auto slow = bus.Subscribe(2);
  auto fast = bus.Subscribe(16);
  for (int i = 0; i < 5; i++) bus.Publish(TextLive(i));
  ASSERT_EQ(slow.Queue->Size(), 2u);
  EXPECT_EQ(slow.Queue->TryNext()->Text, "3");
  EXPECT_EQ(slow.Queue->Next(Context::Background())->Text, "4");
  EXPECT_EQ(fast.Queue->Size(), 5u);
  EXPECT_EQ(fast.Queue->TryNext()->Text, "0");
}

TEST(LiveBusTest, SubscriberThatNeverReadsDoesNotBlockThePublisher) {
  LiveBus bus;
  auto idle = bus.Subscribe(8);
  for (int i = 0; i < 10000; i++) bus.Publish(TextLive(i));
  EXPECT_EQ(idle.Queue->Size(), 8u);
  // Of the entries 0 to 9999 the last eight remain, 9992 to 9999, and the oldest of those is read
  // first.
  EXPECT_EQ(idle.Queue->TryNext()->Text, "9992");
}

TEST(LiveBusTest, CancelRemovesAndClosesTheSubscription) {
  LiveBus bus;
  auto sub = bus.Subscribe(4);
  bus.Publish(TextLive(1));
  EXPECT_EQ(bus.Subscribers(), 1u);
  sub.Cancel();
  // A second cancel is harmless and leaves the count at zero.
  sub.Cancel();
  EXPECT_EQ(bus.Subscribers(), 0u);
  bus.Publish(TextLive(2));
  EXPECT_EQ(sub.Queue->Next(Context::Background())->Text, "1");  // what came before stays readable
  auto end = sub.Queue->Next(Context::Background());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "live subscription closed");
}

TEST(LiveBusTest, NextWaitsForAPublisherOrTheContext) {
  LiveBus bus;
  auto sub = bus.Subscribe(4);
  // The publisher may run before or after Next starts waiting; the entry is either already queued
  // or wakes the waiter, so the result is the same.
  std::thread publisher([&] { bus.Publish(TextLive(7)); });
  auto got = sub.Queue->Next(Context::Background());
  publisher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "7");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of the function instead of a reference to the
  // structured binding.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto none = sub.Queue->Next(ctx);
  canceller.join();
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsCancellation(none.error()));
}

TEST(LiveTest, JSONForm) {
  Live live{.Kind = kLiveState, .State = kStateWaitingBg, .Detail = "1 background task(s) running"};
  // A fixed moment, but its written form depends on the local time zone. The test therefore
  // compares the JSON up to the time literally and the rest with FormatLocal.
  live.At = SystemTime{} + std::chrono::seconds(1'800'000'000);
  std::string out;
  json::Writer w(out);
  live.ToJSON(w);
  // The token counters are written even when they are all zero, while the empty text is left out.
  std::string head =
      "{\"kind\":\"state\",\"state\":\"waiting_bg\",\"detail\":\"1 background task(s) running\","
      "\"tokens\":{\"context\":0,\"prompt\":0,\"completion\":0,\"thought\":0,\"cached\":0,\"requests\":0,"
      "\"estimated\":false},\"at\":\"";
  ASSERT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.substr(head.size()), FormatLocal(live.At) + "\"}");
}

TEST(CountersTest, AddCountsOneResponse) {
  Counters c;
  c.Add(llm::Usage{.PromptTokens = 10, .CompletionTokens = 2, .ThoughtTokens = 1, .CachedTokens = 4});
  c.Add(llm::Usage{.PromptTokens = 30, .CompletionTokens = 3, .Estimated = true});
  c.Add(llm::Usage{.PromptTokens = 5});
  // Context follows the latest response, so it is 5, while the prompt tokens add up: 10 + 30 + 5 =
  // 45. One estimated response marks the total as estimated, and the exact one after it doesn't
  // clear that.
  EXPECT_EQ(c, (Counters{.Context = 5, .Prompt = 45, .Completion = 5, .Thought = 1, .Cached = 4, .Requests = 3,
                         .Estimated = true}));
}

// --- Slash commands ---

struct CommandCase {
  std::string line;
  bool handled;
  std::string reply;  // a prefix of the reply
  bool exit = false, shutdown = false, new_session = false;
};

TEST_F(EngineTest, SlashCommandsAnswerAsListed) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  engine->Start();
  const std::string work = (home_.path() / "work").string();
  // The order matters, since the cases share one engine. No case starts a run, so "/status" can
  // still expect an idle state and 0 requests. "/quit", "/exit" and "/new" just set flags for the
  // caller, which is why later commands still work.
  const std::vector<CommandCase> cases = {
      {"hello", false, ""},
      {"/", false, ""},
      {"   ", false, ""},
      {"  /HELP  ", true, "Commands:\n  /help               show this list\n  /stop"},
      {"/?", true, "Commands:"},
      {"/new", true, "", true, false, true},
      {"/quit", true, "Stopping the agent.", true, true},
      {"/exit", true, "Leaving; the agent keeps running in the background.", true},
      {"/note", true, "Usage: /note <text>"},
      {"/note  look at b.txt ", true, "Noted. It will be attached to the end of the agent's next request."},
      {"/stop", true, "Stopping the agent's current work."},
      {"/resume", true, "Retrying now."},
      {"/tools", true, "Tools: "},
      {"/tasks", true, "No background tasks."},
      {"/status", true, "State: idle\nSession: s1   Workspace: " + work + "\nContext: 0 tokens\nTotals: 0 request(s)"},
      {"/workspace", true, "Workspace: " + work},
      {"/workspace nowhere", true, "Cannot change the workspace: " + work + "/nowhere is not a directory"},
      {"/frobnicate now", true, "Unknown command /frobnicate. Type /help for the list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CommandResult r = engine->HandleCommand(Context::Background(), c.line);
    EXPECT_EQ(r.Handled, c.handled);
    EXPECT_TRUE(r.Reply.starts_with(c.reply)) << r.Reply;
    // Every string starts with the empty prefix, so an empty expectation needs this separate check
    // that the reply really is empty.
    if (c.reply.empty()) {
      EXPECT_EQ(r.Reply, "");
    }
    EXPECT_EQ(r.Exit, c.exit);
    EXPECT_EQ(r.Shutdown, c.shutdown);
    EXPECT_EQ(r.NewSession, c.new_session);
  }
  auto notes = engine->Store()->PendingNotes();
  // One note from the two "/note" lines: the bare one answered with its usage and stored nothing.
  // The refused move to "nowhere" left no note either.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Text, "[info: look at b.txt]");
  // A top-level engine offers the sub-agent tool.
  EXPECT_NE(engine->HandleCommand(Context::Background(), "/tools").Reply.find("subagent"), std::string::npos);

  // The help lines are padded to one column; the JSON form leaves out the
  // flags that are not set.
  std::string help = engine->helpText();
  EXPECT_NE(help.find("\n  /workspace <path>   move the agent"), std::string::npos) << help;
  EXPECT_FALSE(help.ends_with("\n"));
  std::string encoded;
  json::Writer w(encoded);
  CommandResult{.Handled = true, .Reply = "x"}.ToJSON(w);
  EXPECT_EQ(encoded, R"({"handled":true,"reply":"x"})");
  ASSERT_TRUE(engine->Close());
}

// Covers the command files by themselves first, then through an engine: names, argument filling,
// listing in the help, and the prompts that are finally submitted.
TEST_F(EngineTest, CustomCommandsExpandTheirArguments) {
  const fs::path commands = home_.path() / "commands";
  fs::create_directories(commands);
  testing::WriteFile(commands / "review.md", "---\ndescription: careful review\n---\nReview $ARGS carefully.\n");
  testing::WriteFile(commands / "deploy.md", "Deploy it.\n");
  testing::WriteFile(commands / "Loud.md", "Not a command.\n");
  testing::WriteFile(commands / "empty.md", "---\ndescription: nothing\n---\n  \n");

  // Sorted by name, without "Loud" because of its capital letter. "empty" is listed although
  // looking it up fails, since nothing but white space follows its header.
  EXPECT_EQ(CustomCommandNames(commands.string()), (Strings{"deploy", "empty", "review"}));
  auto review = FindCustomCommand(commands.string(), "review", "a.txt b.txt");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->Prompt, "Review a.txt b.txt carefully.");
  EXPECT_EQ(review->Description, "careful review");
  // With no arguments the placeholder becomes an empty string, so the spaces on both sides of it
  // stay.
  EXPECT_EQ(FindCustomCommand(commands.string(), "review", "")->Prompt, "Review  carefully.");
  // A file without a placeholder gets the arguments appended after a blank line, or nothing at all
  // when there are none.
  EXPECT_EQ(FindCustomCommand(commands.string(), "deploy", "x")->Prompt, "Deploy it.\n\nx");
  EXPECT_EQ(FindCustomCommand(commands.string(), "deploy", "")->Prompt, "Deploy it.");
  EXPECT_FALSE(FindCustomCommand(commands.string(), "empty", "x"));
  EXPECT_FALSE(FindCustomCommand(commands.string(), "Loud", ""));
  // This path would lead back to the existing deploy.md, so it is the form of the name that gets
  // refused, not a missing file.
  EXPECT_FALSE(FindCustomCommand(commands.string(), "../commands/deploy", ""));

  auto engine = Open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->HandleCommand(Context::Background(), "/review a.txt").Reply,
            "Could not start /review: engine not started");
  engine->Start();
  std::string help = engine->helpText();
  EXPECT_NE(help.find("\nCustom commands (from the home's commands folder):\n  /deploy             \n"
                      "  /empty              \n  /review             careful review"),
            std::string::npos)
      << help;
  EXPECT_EQ(engine->HandleCommand(Context::Background(), "/DEPLOY now").Reply, "Running /deploy");
  EXPECT_EQ(engine->HandleCommand(Context::Background(), "/review a.txt b.txt").Reply,
            "Running /review (careful review)");
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));
  auto messages = OfKind(*engine, session::kKindMessage);
  // Two commands, each giving a prompt and an answer, so the prompts are at 0 and 2. The attempt
  // made before Start was not queued for later.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].Message->Text(), "Deploy it.\n\nnow");
  EXPECT_EQ(messages[2].Message->Text(), "Review a.txt b.txt carefully.");

  // A full queue refuses the command's prompt.
  model_->Hold();
  ASSERT_TRUE(engine->Submit("running"));
  // Two sends were made for the commands above, so the third is the held prompt. Once it is
  // running, the loop can fill the whole queue.
  model_->WaitSends(3);
  for (size_t i = 0; i < kQueueCapacity; i++) ASSERT_TRUE(engine->Submit("waiting"));
  EXPECT_EQ(engine->HandleCommand(Context::Background(), "/deploy").Reply,
            "Could not start /deploy: too many queued prompts");
  engine->Stop();
  model_->Release();
  ASSERT_TRUE(engine->Close());
}

TEST_F(EngineTest, CompactionByTheUser) {
  auto engine = Open();
  ASSERT_TRUE(engine);
  engine->Start();
  // With only the system prompt in the log this reports success but records no compaction: the
  // count of compaction events further down is 1, from the later call.
  EXPECT_EQ(engine->HandleCommand(Context::Background(), "/compact").Reply, "Conversation compacted.");
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(engine->Submit("prompt " + std::to_string(i)));
    ASSERT_TRUE(engine->WaitIdle(Context::Background()));
  }
  const int64_t before = engine->Store()->Len();

  // Refused while a prompt runs, and nothing is written.
  model_->Hold();
  ASSERT_TRUE(engine->Submit("busy"));
  // Three prompts have finished, so the fourth send is the held one.
  model_->WaitSends(4);
  const int64_t busy = engine->Store()->Len();
  EXPECT_EQ(engine->HandleCommand(Context::Background(), "/compact").Reply,
            "The agent is working; use /stop first, or wait for it to finish.");
  auto direct = engine->Compact();
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "the agent is working; stop it or wait before compacting");
  // The folder exists, so the refusal comes from the running prompt and not from the path.
  EXPECT_EQ(engine->SetWorkspace("../other").error().Message(),
            "the agent is working; stop it or wait before changing the workspace");
  EXPECT_EQ(engine->Store()->Len(), busy);
  engine->Stop();
  model_->Release();
  ASSERT_TRUE(engine->WaitIdle(Context::Background()));
  EXPECT_GT(engine->Store()->Len(), before);

  EXPECT_EQ(engine->HandleCommand(Context::Background(), "/compact").Reply, "Conversation compacted.");
  EXPECT_EQ(engine->State().first, kStateIdle);
  EXPECT_EQ(OfKind(*engine, session::kKindCompaction).size(), 1u);
  EXPECT_EQ(OfKind(*engine, session::kKindCompaction)[0].Compaction->Reason, "requested by the user");
  // Compaction ends by writing a system prompt again, after the compaction event.
  EXPECT_EQ(Kinds(*engine).back(), "system");
  // After compaction the context size is an estimate, and the status text says so.
  EXPECT_NE(engine->statusText().find(" tokens (estimated)"), std::string::npos) << engine->statusText();
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(engine->Compact().error().Message(), "engine is closed");
}

TEST_F(EngineTest, WorkspaceMovesAndIsRecorded) {
  fs::create_directories(home_.path() / "work" / "sub");
  auto engine = Open();
  ASSERT_TRUE(engine);
  const std::string work = (home_.path() / "work").string();
  const int64_t count = engine->Store()->Len();
  EXPECT_EQ(engine->HandleCommand(Context::Background(), "/workspace " + work).Reply, "Workspace is now " + work);
  EXPECT_EQ(engine->Store()->Len(), count);  // the same workspace: no note

  // A relative path is resolved against the current workspace, not against the directory the test
  // process runs in.
  EXPECT_EQ(engine->HandleCommand(Context::Background(), "/workspace sub").Reply, "Workspace is now " + work + "/sub");
  EXPECT_EQ(engine->Workspace(), work + "/sub");
  EXPECT_EQ(engine->Store()->Meta().Workspace, work + "/sub");
  auto notes = engine->Store()->PendingNotes();
  // The note stays pending because the engine was never started; it is stored together with the
  // new workspace in the session's metadata.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Text, "[info: the workspace changed from " + work + " to " + work +
                               "/sub. Relative paths now resolve in the new workspace.]");
  ASSERT_TRUE(engine->Close());
}

}  // namespace
}  // namespace kestro::engine
