// The interface's model driven message by message against a real engine
// behind its control server, without a terminal: what the user types, what
// the engine streams back, and what the model then holds and shows.
#include "tui/model.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "control/held_model.h"
#include "control/server.h"
#include "engine/engine.h"
#include "session/meta.h"
#include "support/testutil.h"

namespace kestro::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string plain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm' && s[i] != 'H' && s[i] != 'K' && s[i] != 'J') i++;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Runs an App the way the program loop does, on the test's thread:
// messages from the stream worker queue up, each goes through Update, and
// the commands' functions run at once (timers are skipped).
class Driver {
 public:
  explicit Driver(API& api)
      : app_(api, [this](Msg msg) {
          std::lock_guard lock(mu_);
          queue_.push_back(std::move(msg));
          cv_.notify_all();
        }) {}
  ~Driver() { app_.Shutdown(); }

  void Send(const Msg& msg) { handle(msg); }
  void Key(const std::string& name) { handle(KeyMsg{name, name.size() == 1 ? name : ""}); }
  void Type(const std::string& text) {
    for (char c : text) Key(std::string(1, c));
  }
  void Submit(const std::string& text) {
    Type(text);
    Key("enter");
  }
  // Handles queued messages until pred holds; false after 20 seconds.
  template <class Pred>
  bool Until(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      Msg msg;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
        msg = std::move(queue_.front());
        queue_.pop_front();
      }
      handle(msg);
    }
    return true;
  }
  bool HasBlock(const std::string& kind, const std::string& text_start) const {
    for (const Block& b : app_.transcript().blocks()) {
      if (b.kind == kind && b.text.starts_with(text_start)) return true;
    }
    return false;
  }
  App& app() { return app_; }
  bool quit() const { return quit_; }

 private:
  void handle(const Msg& msg) {
    Cmd cmd = app_.Update(msg);
    if (cmd.Quits()) quit_ = true;
    for (Msg& out : cmd.RunNow()) handle(out);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;
  App app_;
  bool quit_ = false;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / "work");
    engine::Options o;
    o.Home.Root = home_.str();
    o.Workspace = (home_.path() / "work").string();
    o.SessionID = "s1";
    o.Role = session::kRoleService;
    o.Model = model_;
    o.Env.Caps.Vision = true;
    auto eng = engine::Engine::New(o);
    ASSERT_TRUE(eng) << eng.error().Message();
    engine_ = *eng;
    engine_->Start();
    auto server = control::Server::Serve(engine_, control::Options{.Version = "0.1.1"});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto client = control::Client::WaitReady(Context::Background(), engine_->Store()->Dir(), 10s);
    ASSERT_TRUE(client) << client.error().Message();
    api_ = ClientAPI(*client);
  }
  void TearDown() override {
    model_->Release();
    if (server_) server_->Close();
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }

  // A driver that has its window size and has loaded the session.
  std::unique_ptr<Driver> Open(int width = 80, int height = 24) {
    auto d = std::make_unique<Driver>(*api_);
    d->Send(WindowSizeMsg{width, height});
    for (Msg& msg : d->app().Init().RunNow()) d->Send(msg);
    return d;
  }

  kestro::testing::TempDir home_;
  std::shared_ptr<control::testing::HeldModel> model_ = std::make_shared<control::testing::HeldModel>(
      "the **answer**", true, llm::Usage{.PromptTokens = 1500, .CompletionTokens = 7, .TotalTokens = 1507});
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<control::Server> server_;
  std::unique_ptr<API> api_;
};

TEST_F(AppTest, PromptAnswerAndTheScreen) {
  auto d = Open(100, 20);
  EXPECT_EQ(d->app().state().Session, "s1");
  d->Submit("hello");
  ASSERT_TRUE(d->Until([&] { return d->HasBlock("text", "the **answer** 1"); }));
  // The turn's end in the log brings the new state, with the title the
  // first prompt gave the session.
  ASSERT_TRUE(d->Until([&] { return d->app().state().State == engine::kStateIdle && d->app().state().Title == "hello"; }));
  EXPECT_TRUE(d->HasBlock("text", "hello"));
  EXPECT_EQ(d->app().streamed(), "");  // the message replaced the streamed text

  std::string view = plain(d->app().View());
  std::vector<std::string> rows;
  for (size_t start = 0;;) {
    size_t nl = view.find('\n', start);
    rows.push_back(view.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(rows.size(), 19u);  // header 3, view 20-1-6, status, composer 1, footer
  EXPECT_TRUE(rows[0].starts_with(" kestro  hello ")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("ctx 1.5k  ↑1.5k ↓7  ")) << rows[0];  // no model name in a hosted test engine
  EXPECT_EQ(rows[1], (home_.path() / "work").string());
  std::string rule;
  for (int i = 0; i < 100; i++) rule += "─";
  EXPECT_EQ(rows[2], rule);
  EXPECT_NE(view.find("▌ you\nhello\n\n▌ agent\nthe answer 1"), std::string::npos) << view;
  EXPECT_EQ(rows[16], "● idle");
  EXPECT_EQ(rows[17], "│ Message the agent…  (/help for commands)");
  EXPECT_EQ(rows[18],
            "Enter sends · Alt-Enter newline · /attach FILE · /exit detaches (agent keeps running) · Ctrl-C detaches");
}

TEST_F(AppTest, BusyEnterSendsANoteAndAttachmentsWait) {
  home_.Write("work/a.png", std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82", 70));
  model_->Hold();
  auto d = Open();
  d->Submit("/attach " + (home_.path() / "work/a.png").string());
  ASSERT_EQ(d->app().attached().size(), 1u);
  EXPECT_TRUE(d->HasBlock("note", "attached " + (home_.path() / "work/a.png").string() + " — it goes with"));
  d->Submit("/attach " + (home_.path() / "missing.txt").string());
  EXPECT_TRUE(d->HasBlock("error", "cannot attach: "));
  EXPECT_EQ(d->app().attached().size(), 1u);
  // A slash command keeps the attachment pending.
  d->Submit("/status");
  EXPECT_EQ(d->app().attached().size(), 1u);

  d->Submit("first");  // idle: a prompt, taking the attachment along
  EXPECT_TRUE(d->app().attached().empty());
  ASSERT_TRUE(d->Until([&] { return Busy(d->app().state().State); }));
  EXPECT_NE(plain(d->app().View()).find("Enter sends a note (added to the next request)"), std::string::npos);

  d->Submit("/attach " + (home_.path() / "work/a.png").string());
  d->Submit("by the way");  // busy: a note; the attachment stays pending
  EXPECT_EQ(d->app().attached().size(), 1u);
  // The prompt took the first attachment along.
  ASSERT_TRUE(d->Until([&] { return d->HasBlock("text", "first\n📎 image: a.png (70 B)"); }));
  auto events = api_->Events(Context::Background(), 0);
  ASSERT_TRUE(events);
  bool noted = false;
  for (const auto& e : *events) noted = noted || (e.Kind == session::kKindNote && e.Text == "[info: by the way]");
  EXPECT_TRUE(noted);
  EXPECT_NE(plain(d->app().View()).find("📎 1 attached"), std::string::npos);

  // Esc stops the busy agent.
  d->Key("esc");
  EXPECT_EQ(d->app().banner(), "stopping…");
  ASSERT_TRUE(d->Until([&] { return d->HasBlock("warn", "stopped: "); }));
  ASSERT_TRUE(d->Until([&] { return !Busy(d->app().state().State); }));
}

TEST_F(AppTest, EventsAreShownOnceAndWheelScrollingUnsticks) {
  auto d = Open(60, 12);
  for (int i = 0; i < 3; i++) {
    d->Submit("question " + std::to_string(i));
    ASSERT_TRUE(d->Until([&] { return d->HasBlock("text", "the **answer** " + std::to_string(i + 1)); }));
    ASSERT_TRUE(d->Until([&] { return d->app().state().State == engine::kStateIdle; }));
  }
  const size_t blocks = d->app().transcript().blocks().size();
  // An event the model already applied is ignored when it comes again.
  auto events = api_->Events(Context::Background(), 0);
  ASSERT_TRUE(events);
  for (const auto& e : *events) d->Send(EventMsg{e});
  EXPECT_EQ(d->app().transcript().blocks().size(), blocks);

  EXPECT_TRUE(d->app().stuck());
  d->Send(MouseMsg{.action = MouseMsg::kWheelUp});
  EXPECT_FALSE(d->app().stuck());
  const int offset = d->app().viewport().YOffset();
  d->Send(LiveMsg{engine::Live{.Kind = engine::kLiveText, .Text = "more"}});
  EXPECT_EQ(d->app().viewport().YOffset(), offset);  // not following
  for (int i = 0; i < 5; i++) d->Send(MouseMsg{.action = MouseMsg::kWheelDown});
  EXPECT_TRUE(d->app().stuck());
  d->Send(LiveMsg{engine::Live{.Kind = engine::kLiveText, .Text = "\nand\nmore\nlines"}});
  EXPECT_TRUE(d->app().viewport().AtBottom());
  d->Send(LiveMsg{engine::Live{.Kind = engine::kLiveRetry, .Text = engine::kResetStream, .Detail = "retrying in 2s"}});
  EXPECT_EQ(d->app().streamed(), "");
  EXPECT_EQ(d->app().banner(), "retrying in 2s");
}

// A state reply and the live notifications travel on separate connections:
// a reply asked for before a notification came must not undo it, or an idle
// interface, which asks no more, would show the old state for good.
TEST_F(AppTest, AReplyOvertakenByALiveStateKeepsTheStateItTold) {
  auto d = Open();
  auto reply = api_->State(Context::Background());
  ASSERT_TRUE(reply) << reply.error().Message();
  reply->State = engine::kStateIdle;
  reply->Title = "from the reply";

  d->Send(LiveMsg{engine::Live{
      .Kind = engine::kLiveState, .State = engine::kStateWaitingBg, .Detail = "1 background task(s) running"}});
  d->Send(StateMsg{.state = *reply, .live_states = 0});  // asked before the notification
  EXPECT_EQ(d->app().state().State, engine::kStateWaitingBg);
  EXPECT_EQ(d->app().state().Detail, "1 background task(s) running");
  EXPECT_EQ(d->app().state().Title, "from the reply");  // the rest of the reply is taken
  EXPECT_NE(plain(d->app().View()).find("● waiting for background tasks"), std::string::npos);

  d->Send(StateMsg{.state = *reply, .live_states = 1});  // asked after it
  EXPECT_EQ(d->app().state().State, engine::kStateIdle);
}

TEST_F(AppTest, LongSessionOpensAtTheBottomDrawingOnlyWhatShows) {
  std::vector<session::Event> events;
  for (int i = 0; i < 300; i++) {
    session::Event e{.Seq = i + 1, .Kind = session::kKindMessage};
    const std::string id = "c" + std::to_string(i);
    if (i % 2 == 0) {
      e.Message = std::make_shared<const llm::Message>(llm::Message{
          .Role = llm::kRoleUser, .Parts = {{.Type = llm::kPartText, .Text = "question " + std::to_string(i)}}});
    } else {
      e.Message = std::make_shared<const llm::Message>(llm::Message{
          .Role = llm::kRoleAssistant,
          .Parts = {{.Type = llm::kPartText, .Text = "an **answer** long enough to wrap at this width, " + id},
                    {.Type = llm::kPartToolCall, .Call = llm::ToolCall{.ID = id, .Name = "view_file", .Args = "{}"}}}});
    }
    events.push_back(std::move(e));
  }
  Driver d(*api_);
  d.Send(WindowSizeMsg{40, 16});
  d.Send(LoadedMsg{control::StateResponse{.Session = "s1", .State = engine::kStateIdle}, events});
  const Transcript& t = d.app().transcript();
  ASSERT_EQ(t.blocks().size(), 450u);
  EXPECT_FALSE(t.blocks().front().drawing.valid);
  EXPECT_FALSE(t.blocks()[400].drawing.valid);
  EXPECT_TRUE(t.blocks().back().drawing.valid);
  const std::string first_view = d.app().View();

  // What shows is the bottom of the whole transcript, as drawn in full.
  const int height = d.app().viewport().Height();
  Transcript drawn = t;
  const std::vector<std::string> every = drawn.Render(38, "").All();
  auto rows = [&](int from) {
    std::string out;
    for (int i = from; i < from + height; i++) out += (i > from ? "\n" : "") + every[static_cast<size_t>(i)];
    return out;
  };
  const int bottom = static_cast<int>(every.size()) - height;
  EXPECT_NE(first_view.find(rows(bottom)), std::string::npos);
  EXPECT_EQ(d.app().viewport().View(), rows(bottom));

  // A composer that grows and shrinks back needs no rows from above.
  for (int i = 0; i < 5; i++) d.Send(KeyMsg{"alt+enter", ""});
  for (int i = 0; i < 5; i++) d.Send(KeyMsg{"backspace", ""});
  EXPECT_EQ(d.app().viewport().Height(), height);
  EXPECT_TRUE(d.app().viewport().Partial());
  EXPECT_FALSE(t.blocks().front().drawing.valid);
  EXPECT_EQ(d.app().viewport().View(), rows(bottom));

  // Scrolling up draws the rest and moves through the same rows.
  d.Send(MouseMsg{.action = MouseMsg::kWheelUp});
  EXPECT_FALSE(d.app().stuck());
  EXPECT_EQ(d.app().viewport().YOffset(), bottom - Viewport::kWheelDelta);
  EXPECT_EQ(d.app().viewport().View(), rows(bottom - Viewport::kWheelDelta));
  for (int i = 0; i < 200; i++) d.Send(KeyMsg{"pgup", ""});
  EXPECT_EQ(d.app().viewport().YOffset(), 0);
  EXPECT_EQ(d.app().viewport().View(), rows(0));
  EXPECT_TRUE(t.blocks().front().drawing.valid);
}

TEST_F(AppTest, ComposerGrowsWithItsLinesUpToSix) {
  auto d = Open(80, 24);
  EXPECT_EQ(d->app().viewport().Height(), 24 - 1 - 6);
  d->Type("a");
  for (int i = 0; i < 8; i++) {
    d->Key(i % 2 ? "ctrl+j" : "alt+enter");
    d->Type("b");
  }
  EXPECT_EQ(d->app().viewport().Height(), 24 - 6 - 6);
  EXPECT_EQ(d->app().state().State, engine::kStateIdle);
  // Enter sends the lines as one prompt and the composer shrinks back.
  d->Key("enter");
  EXPECT_EQ(d->app().viewport().Height(), 24 - 1 - 6);
  ASSERT_TRUE(d->Until([&] { return d->HasBlock("text", "a\nb\nb\nb\nb\nb\nb\nb\nb"); }));
  ASSERT_TRUE(d->Until([&] { return d->app().state().State == engine::kStateIdle; }));
  // Esc with an idle agent stops nothing.
  d->Key("esc");
  EXPECT_EQ(d->app().banner(), "");
  EXPECT_FALSE(d->quit());
}

TEST_F(AppTest, LostEngineAndCommandsThatEnd) {
  auto d = Open();
  d->Submit("/new");
  EXPECT_TRUE(d->quit());
  EXPECT_TRUE(d->app().NewSessionAsked());

  auto e = Open();
  server_->Close();
  ASSERT_TRUE(e->Until([&] { return e->app().state().State == engine::kStateClosed; }));
  const std::string notice =
      "The engine stopped or the connection was lost. The session is saved; reopen it with: kestro --session s1 "
      "--ui cli";
  EXPECT_EQ(e->app().banner(), notice);
  EXPECT_TRUE(e->HasBlock("warn", notice));
  EXPECT_NE(plain(e->app().View()).find("● engine stopped  The engine stopped"), std::string::npos);
  e->Key("ctrl+c");  // not busy: detaches
  EXPECT_TRUE(e->quit());
  EXPECT_FALSE(e->app().NewSessionAsked());
}

}  // namespace
}  // namespace kestro::tui
