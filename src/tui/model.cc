/*
 * Runs the chat screen as a message loop: Update takes one Msg, changes the App's fields and
 * returns a Cmd, whose outcome comes back as another Msg. Init loads the state and the log; once
 * these are applied, the stream thread starts after the last event seen. Async commands and the
 * stream thread work on captured values and answer with messages, leaving the App's fields to the
 * loop. Events build the transcript, live notifications drive the streamed text and status, and
 * View joins the parts into a screen.
 */
#include "tui/model.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "control/client.h"
#include "platform/files.h"
#include "tui/palette.h"
#include "tui/shape.h"
#include "tui/text.h"

namespace kestro::tui {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kMaxComposerRows = 6;
// How often the state is asked for while the agent works; changes of state
// also arrive on the stream, so this only catches what a lost notification
// would leave stale.
constexpr auto kStateRefresh = seconds(1);

constexpr char kIdleFooter[] =
    "Enter sends · Alt-Enter newline · /attach FILE · /exit detaches (agent keeps running) · Ctrl-C detaches";
constexpr char kBusyFooter[] = "Enter sends a note (added to the next request) · Esc/Ctrl-C stops the agent · /help";

std::string rule(int width) {
  std::string out;
  for (int i = 0; i < width; i++) out += "─";
  return out;
}

std::string errText(const Error& err) { return fmt::format("{}", err); }

}  // namespace

// A paused agent counts as busy, so Esc stops it and typed text goes as a note. Waiting for
// background tasks does not, so text then goes as a new prompt.
bool Busy(const std::string& state) {
  return state == engine::kStateWorking || state == engine::kStateCompacting || state == engine::kStatePaused;
}

App::App(API& api, std::function<void(Msg)> send) : api_(api), send_(std::move(send)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  ta_.placeholder = "Message the agent…  (/help for commands)";
  ta_.prompt = "│ ";
  ta_.show_line_numbers = false;
  ta_.char_limit = 0;
  ta_.SetHeight(1);
  // Plain Enter is not among them: handleKey takes it for sending before the composer sees it.
  ta_.newline_keys = {"alt+enter", "ctrl+j"};
  ta_.Focus();
  sp_ = DotSpinner(palette::kSpinner);
}

App::~App() { Shutdown(); }

void App::Shutdown() {
  // Cancelling must come first. The stream runs until its context ends, so joining before that
  // could wait for as long as the engine lives. Later calls find the thread already joined and
  // skip it.
  cancel_();
  if (stream_worker_.joinable()) stream_worker_.join();
}

Cmd App::Init() { return load(); }

Cmd App::load() {
  // Captures the API by reference and the context by value but not the App, so the task cannot
  // touch fields of the loop. The API must outlive it. One limit of 15 seconds covers both calls.
  return Cmd::Async([&api = api_, ctx = ctx_]() -> Msg {
    auto [call, cancel] = Context::WithTimeout(ctx, seconds(15));
    auto state = api.State(call);
    if (!state) return ErrMsg{state.error()};
    auto events = api.Events(call, 0);
    cancel();
    if (!events) return ErrMsg{events.error()};
    return LoadedMsg{std::move(*state), std::move(*events)};
  });
}

void App::startStream(int64_t since) {
  // Only the first call starts a thread, so a session has a single stream.
  if (stream_worker_.joinable()) return;
  stream_worker_ = std::jthread([&api = api_, ctx = ctx_, send = send_, since] {
    Status status = api.Stream(
        ctx, since, [&send](const session::Event& event) { send(EventMsg{event}); },
        [&send](const engine::Live& live) { send(LiveMsg{live}); });
    // Sent whether the stream failed or simply ended; without an error the message holds nullopt.
    send(StreamEndMsg{status ? std::nullopt : std::optional<Error>(status.error())});
  });
}

Cmd App::refreshState() {
  // Stamped when asking, not when answered, so a slow reply does not make each spinner tick send
  // another request.
  last_refresh_ = std::chrono::steady_clock::now();
  // Remembers how many state notifications had come at the time of asking; applyState compares
  // this with the count when the reply arrives.
  return Cmd::Async([&api = api_, ctx = ctx_, seen = live_states_]() -> Msg {
    auto [call, cancel] = Context::WithTimeout(ctx, seconds(3));
    auto state = api.State(call);
    // A failed refresh gives an empty message, which Update ignores; the state shown stays as it
    // was.
    if (!state) return {};
    return StateMsg{.state = std::move(*state), .live_states = seen};
  });
}

Cmd App::doStop() {
  return Cmd::Async([&api = api_, ctx = ctx_]() -> Msg {
    auto [call, cancel] = Context::WithTimeout(ctx, seconds(5));
    Status status = api.Stop(call);
    if (status) return {};
    return ReplyMsg{.warn = "could not stop: " + errText(status.error())};
  });
}

// The spinner ticks only while the agent works: an idle interface has no
// timer at all.
Cmd App::ensureTicking() {
  // ticking_ stands for the one timer under way. Many messages lead here, and without the flag
  // each would start another chain of ticks and speed up the spinner.
  if (ticking_ || !busy() || quitting_) return {};
  ticking_ = true;
  return Cmd::After(sp_.interval, SpinnerTickMsg{});
}

void App::setState(const control::StateResponse& state) {
  st_ = state;
  // Kept apart from st_ because usage events and live notifications update the figures between
  // state replies.
  counters_ = state.Counters;
}

// Live notifications arrive in order and tell every change of state, but a
// reply travels on its own connection: one asked for before the latest
// notification came may have been answered before that change, so the
// state that notification told stays.
void App::applyState(const StateMsg& msg) {
  control::StateResponse state = msg.state;
  // If a request left at count 4 and a notification has since made it 5, the reply's State and
  // Detail are dropped. The rest of the reply, such as counters and title, is still taken.
  if (msg.live_states != live_states_) {
    state.State = st_.State;
    state.Detail = st_.Detail;
  }
  setState(state);
}

Cmd App::Update(const Msg& msg) {
  if (const auto* size = std::any_cast<WindowSizeMsg>(&msg)) {
    w_ = size->width;
    h_ = size->height;
    // Until the first size arrives, layout and rebuild do nothing and View shows only
    // "connecting…".
    rdy_ = true;
    layout();
    return {};
  }
  if (const auto* loaded = std::any_cast<LoadedMsg>(&msg)) {
    setState(loaded->state);
    transcript_.Reserve(transcript_.blocks().size() + loaded->events.size());
    // The log must be applied before the stream starts, because applyEvent moves seq_ forward.
    // Starting first would ask from 0 and receive the whole log again. One rebuild after the loop
    // draws all the events together.
    for (const session::Event& event : loaded->events) applyEvent(event);
    rebuild();
    startStream(seq_);
    return ensureTicking();
  }
  if (const auto* err = std::any_cast<ErrMsg>(&msg)) {
    // Kept for Run, which returns it once the loop has ended.
    load_err_ = err->err;
    quitting_ = true;
    return Cmd::Quit();
  }
  if (const auto* event = std::any_cast<EventMsg>(&msg)) {
    applyEvent(event->event);
    rebuild();
    // A state change is also a live notification, but those are not kept:
    // one published before the stream was open is lost. The log's own
    // record of it asks for the state instead.
    const std::string& kind = event->event.Kind;
    if (kind == session::kKindStatus || kind == session::kKindTurn) return refreshState();
    return {};
  }
  if (const auto* live = std::any_cast<LiveMsg>(&msg)) {
    applyLive(live->live);
    return ensureTicking();
  }
  if (const auto* state = std::any_cast<StateMsg>(&msg)) {
    applyState(*state);
    return ensureTicking();
  }
  if (const auto* reply = std::any_cast<ReplyMsg>(&msg)) {
    if (!reply->warn.empty()) add(Block{.kind = "error", .text = reply->warn});
    if (!reply->text.empty()) add(Block{.kind = "system", .text = reply->text});
    if (reply->res.Exit || reply->res.Shutdown || reply->res.NewSession) {
      quitting_ = true;
      cancel_();
      // Here banner_ carries a signal, not words for the user; statusLine leaves this value out.
      if (reply->res.NewSession) banner_ = kNewMarker;
      return Cmd::Quit();
    }
    rebuild();
    return refreshState();
  }
  if (std::any_cast<SpinnerTickMsg>(&msg) != nullptr) {
    // The timer behind this tick is spent. If the agent is no longer busy the chain ends here, and
    // ensureTicking can start a new one later.
    ticking_ = false;
    if (!busy() || quitting_) return {};
    sp_.Advance();
    ticking_ = true;
    Cmd next = Cmd::After(sp_.interval, SpinnerTickMsg{});
    if (std::chrono::steady_clock::now() - last_refresh_ >= kStateRefresh) {
      return Cmd::Batch({std::move(next), refreshState()});
    }
    return next;
  }
  if (const auto* mouse = std::any_cast<MouseMsg>(&msg)) {
    vp_.HandleMouse(*mouse);
    // Scrolling up releases the view, so new rows no longer pull it down; scrolling back to the
    // bottom makes it follow again.
    stuck_ = vp_.AtBottom();
    return {};
  }
  if (std::any_cast<StreamEndMsg>(&msg) != nullptr) {
    // After quitting or cancelling, the end of the stream is expected and needs no warning.
    // Otherwise the state becomes closed, which also ends the spinner, while the transcript stays
    // on screen.
    if (quitting_ || ctx_.Done()) return {};
    st_.State = engine::kStateClosed;
    banner_ = "The engine stopped or the connection was lost. The session is saved; reopen it with: kestro --session " +
              st_.Session + " --ui cli";
    add(Block{.kind = "warn", .text = banner_});
    rebuild();
    return {};
  }
  if (const auto* key = std::any_cast<KeyMsg>(&msg)) return handleKey(*key);
  if (const auto* paste = std::any_cast<PasteMsg>(&msg)) {
    ta_.HandlePaste(paste->text);
    return afterComposerEdit();
  }
  return {};
}

Cmd App::detach() {
  quitting_ = true;
  // Cancels only this interface's calls and stream. No Stop is sent, so the agent keeps running.
  cancel_();
  return Cmd::Quit();
}

Cmd App::handleKey(const KeyMsg& key) {
  const std::string& k = key.name;
  if (k == "enter") return submit();
  // Tested before the detach keys, so ctrl+c stops a busy agent and detaches from an idle one.
  // ctrl+d detaches in both cases, and Esc at idle goes on to the composer.
  if ((k == "esc" || k == "ctrl+c") && busy()) {
    banner_ = "stopping…";
    return doStop();
  }
  if (k == "ctrl+c" || k == "ctrl+d") return detach();
  if (k == "pgup" || k == "pgdown" || k == "ctrl+u" || k == "ctrl+f" || k == "ctrl+b") {
    vp_.HandleKey(key);
    stuck_ = vp_.AtBottom();
    return {};
  }
  ta_.HandleKey(key);
  return afterComposerEdit();
}

Cmd App::afterComposerEdit() {
  // Nine lines of text still give six rows. The layout runs only when the height changes, since it
  // redraws the transcript.
  int rows = std::clamp(ta_.LineCount(), 1, kMaxComposerRows);
  if (ta_.max_height > 0) rows = std::min(rows, ta_.max_height);
  if (rows != ta_.Height()) {
    ta_.SetHeight(rows);
    layout();
  }
  return {};
}

Cmd App::submit() {
  std::string text(TrimSpace(ta_.Value()));
  // Enter on an empty composer does nothing unless files are waiting; these can go out without
  // text.
  if (text.empty() && attach_.empty()) return {};
  ta_.Reset();
  ta_.SetHeight(1);
  layout();
  stuck_ = true;

  // The text is already trimmed, so a bare "/attach" has no blank after it and goes to the engine
  // as a command.
  if (text.starts_with("/attach ")) {
    std::string path(TrimSpace(std::string_view(text).substr(8)));
    // A relative path means something only in this process's working directory, so the absolute
    // one is kept for the prompt.
    auto abs = platform::Absolute(path);
    Result<platform::FileInfo> info = abs ? platform::Stat(*abs) : Result<platform::FileInfo>(Fail(abs.error()));
    if (info) {
      attach_.push_back(*abs);
      add(Block{.kind = "note", .text = "attached " + *abs + " — it goes with your next message"});
    } else {
      add(Block{.kind = "error", .text = "cannot attach: " + errText(info.error())});
    }
    rebuild();
    return {};
  }

  // Read once, on the loop, and used for both choices: whether the files are cleared and whether
  // the task sends a note or a prompt. The state may change before the task runs.
  const bool was_busy = busy();
  std::vector<std::string> files = attach_;
  // Commands and notes carry no files, so the attachments stay for the next prompt. The copy above
  // keeps them for this one.
  if (!text.starts_with("/") && !was_busy) attach_.clear();
  return Cmd::Async([&api = api_, ctx = ctx_, text, was_busy, files]() -> Msg {
    auto [call, cancel] = Context::WithTimeout(ctx, seconds(30));
    if (text.starts_with("/")) {
      auto res = api.Command(call, text);
      if (!res) return ReplyMsg{.warn = errText(res.error())};
      if (res->Handled) return ReplyMsg{.text = res->Reply, .res = *res};
      // A slash line the engine does not handle as a command goes to the agent as an ordinary
      // prompt, without the waiting files.
      Status sent = api.Prompt(call, text, {});
      if (!sent) return ReplyMsg{.warn = errText(sent.error())};
      return ReplyMsg{};
    }
    if (was_busy) {
      Status noted = api.Note(call, text);
      if (!noted) return ReplyMsg{.warn = errText(noted.error())};
      return ReplyMsg{};
    }
    Status sent = api.Prompt(call, text, files);
    if (!sent) return ReplyMsg{.warn = errText(sent.error())};
    return ReplyMsg{};
  });
}

void App::applyEvent(const session::Event& event) {
  if (event.Seq > 0) {
    // Drops numbered events already applied, so an overlap between the loaded log and the stream
    // shows nothing twice. Events without a positive number pass and leave seq_ alone.
    if (event.Seq <= seq_) return;
    seq_ = event.Seq;
  }
  if (event.Kind == session::kKindMessage && event.Message && event.Message->Role == llm::kRoleAssistant) {
    // The finished message holds the answer that was being streamed; without this it would appear
    // twice.
    stream_.clear();
  }
  if (event.Kind == session::kKindUsage && event.Usage) counters_.Context = event.Usage->PromptTokens;
  for (Block& block : transcript_.BlocksForEvent(event)) transcript_.Add(std::move(block));
}

void App::applyLive(const engine::Live& live) {
  const std::string& kind = live.Kind;
  if (kind == engine::kLiveText) {
    stream_ += live.Text;
    activity_ = "writing";
    rebuild();
  } else if (kind == engine::kLiveThought) {
    activity_ = "thinking";
  } else if (kind == engine::kLiveToolCall) {
    activity_ = "preparing " + live.Name;
  } else if (kind == engine::kLiveToolRun) {
    activity_ = "running " + live.Name;
  } else if (kind == engine::kLiveToolDone) {
    activity_ = "thinking";
  } else if (kind == engine::kLiveState) {
    // Marks replies to state requests already under way as older than this change.
    live_states_++;
    st_.State = live.State;
    st_.Detail = live.Detail;
    if (live.State == engine::kStateIdle) activity_.clear();
  } else if (kind == engine::kLiveUsage) {
    counters_ = live.Tokens;
  } else if (kind == engine::kLiveRetry) {
    // The streamed part is dropped only when the retry says so; other retries just show their
    // detail in the banner.
    if (live.Text == engine::kResetStream) {
      stream_.clear();
      rebuild();
    }
    if (!live.Detail.empty()) banner_ = live.Detail;
  }
}

void App::add(Block block) { transcript_.Add(std::move(block)); }

void App::layout() {
  if (!rdy_) return;
  // Six rows are set aside: three for the header, one for the status, one for the footer and one
  // spare. A window of 24 rows with a one-row composer leaves 24 - 1 - 6 = 17; a tiny window still
  // gets 3.
  vp_.SetSize(w_, std::max(3, h_ - ta_.Height() - 6));
  ta_.SetWidth(w_ - 2);
  rebuild();
}

void App::rebuild() {
  if (!rdy_) return;
  const int width = w_ - 2;
  // Asked before the rows are replaced, because new rows change where the bottom is.
  const bool was_bottom = vp_.AtBottom();
  if (stuck_ || was_bottom) {
    // A view at the bottom shows only the last rows: the blocks above are
    // drawn once the view scrolls up (a long session opens at once). The
    // rows cover the view grown by a composer that shrinks back to a row.
    LastRows last = transcript_.RenderLast(width, stream_, vp_.Height() + kMaxComposerRows);
    if (last.all) {
      vp_.SetLines(std::move(last.rows));
    } else {
      // The callback draws the transcript and stream as they are when it runs, not as they are
      // now. It holds this, so the viewport must not outlive the App.
      vp_.SetLastRows(std::move(last.rows), [this, width] { return transcript_.Render(width, stream_); });
    }
    vp_.GotoBottom();
    return;
  }
  // For a view scrolled up, the block rows are shared with the transcript's cache, so a streamed
  // delta redraws only the tail.
  TranscriptRows rows = transcript_.Render(width, stream_);
  vp_.SetRows(std::move(rows.head), std::move(rows.tail));
}

std::string App::header() const {
  const std::string name = Sanitize(st_.Title.empty() ? st_.Session : st_.Title);
  const int half = w_ / 2;
  // The name gets half the window less 10 columns: 40 at width 100, and 10 when the window is 41
  // columns or narrower.
  const std::string left = palette::kYou.Render(" kestro ") + " " + OneLine(name, half <= 20 ? 10 : half - 10);
  std::string figures = "ctx " + FmtTokens(counters_.Context);
  // Without a compaction limit there is no bar and no division by zero. The casts keep the
  // fraction: 50000 of 200000 gives 0.25, where whole numbers would give 0.
  if (st_.CompactAt > 0) {
    figures += fmt::format("/{} {}", FmtTokens(st_.CompactAt),
                           Bar(10, static_cast<double>(counters_.Context) / static_cast<double>(st_.CompactAt)));
  }
  const char* mark = counters_.Estimated ? "~" : "";
  figures += fmt::format("  ↑{}{} ↓{}{}", mark, FmtTokens(counters_.Prompt), mark,
                         FmtTokens(counters_.Completion + counters_.Thought));
  figures += "  " + Sanitize(OneLine(st_.Model, 0));
  const std::string right = palette::kDim.Render(figures);
  // In a narrow window the difference can be negative, and the cast below would turn that into a
  // huge length; at least one blank stays.
  const int gap = std::max(1, w_ - DisplayWidth(left) - DisplayWidth(right));
  std::string out = left + std::string(static_cast<size_t>(gap), ' ') + right + "\n";
  out += palette::kDim.Render(OneLine(Sanitize(st_.Workspace), std::max(1, w_ - 2))) + "\n";
  out += palette::kRule.Render(rule(w_));
  return out;
}

std::string App::statusLine() const {
  std::string out;
  const std::string& state = st_.State;
  if (state == engine::kStateWorking) {
    out = sp_.View() + " " + (activity_.empty() ? std::string("working") : Sanitize(activity_)) + "…";
  } else if (state == engine::kStateCompacting) {
    out = sp_.View() + " compacting context…";
  } else if (state == engine::kStatePaused) {
    out = palette::kWarn.Render("⏸ paused — network trouble; /resume retries now. ") +
          palette::kDim.Render(OneLine(Sanitize(st_.Detail), std::max(1, w_ - 50)));
  } else if (state == engine::kStateWaitingBg) {
    out = palette::kOk.Render("● waiting for background tasks");
  } else if (state == engine::kStateClosed) {
    out = palette::kError.Render("● engine stopped");
  } else {
    // States without a case of their own also show as idle.
    out = palette::kDim.Render("● idle");
  }
  if (!banner_.empty() && banner_ != kNewMarker) {
    const int left = w_ - DisplayWidth(out);
    out += "  " + palette::kDim.Render(OneLine(Sanitize(banner_), std::max(1, left - 4)));
  }
  if (!attach_.empty()) out += "  " + palette::kDim.Render(fmt::format("📎 {} attached", attach_.size()));
  return out;
}

std::string App::footer() const { return palette::kDim.Render(busy() ? kBusyFooter : kIdleFooter); }

std::string App::View() {
  if (!rdy_) return "connecting…";
  return header() + "\n" + vp_.View() + "\n" + statusLine() + "\n" + ta_.View() + "\n" + footer();
}

Result<bool> Run(API& api) {
  // The App needs a way to send before the Program that takes it exists, so the callback holds a
  // reference to this pointer. It must be set before Run, since the stream thread sends through
  // it.
  Program* program = nullptr;
  App app(api, [&program](Msg msg) { program->Send(std::move(msg)); });
  ProgramOptions options;
  options.on_exit = [&app] { app.Shutdown(); };
  Program loop(app, options);
  program = &loop;
  Status status = loop.Run();
  // Joins the stream thread while loop still exists. loop is destroyed before app, so leaving the
  // join to the App's destructor would let the thread send to a Program already gone.
  app.Shutdown();
  if (!status) return Fail(status.error());
  if (app.LoadErr()) {
    if (Is(*app.LoadErr(), control::kErrNoEngine)) return Fail(Wrap(*app.LoadErr(), "the engine is not running"));
    return Fail(*app.LoadErr());
  }
  return app.NewSessionAsked();
}

}  // namespace kestro::tui
