/*
 * Drives a Model from one loop: a pass collects queued messages and due timers, hands them to
 * Update, draws if something changed, then sleeps until input, a wake, a timer or the next frame.
 * Input read at the end of a pass is handled in the following one. The Cmd that Update returns is
 * unpacked by execute into a quit flag, timers and worker threads, whose results come back through
 * Send. Only the queue and the terminal pointer are shared between threads, under mu_.
 */
#include "tui/program.h"

#include <algorithm>

#include "platform/terminal.h"
#include "tui/keys.h"
#include "tui/screen.h"

namespace kestro::tui {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFrameInterval = std::chrono::milliseconds(16);

std::string enterSequences(const ProgramOptions& o) {
  std::string s;
  if (o.alt_screen) s += "\x1b[?1049h";
  s += "\x1b[?25l";  // the cursor is drawn by the view
  if (o.bracketed_paste) s += "\x1b[?2004h";
  if (o.mouse) s += "\x1b[?1002h\x1b[?1006h";
  return s;
}

// Undoes the modes in the reverse order of enterSequences, so it must be given the same options;
// the leading reset drops any text style left by the last row.
std::string leaveSequences(const ProgramOptions& o) {
  std::string s = "\x1b[0m";
  if (o.mouse) s += "\x1b[?1006l\x1b[?1002l";
  if (o.bracketed_paste) s += "\x1b[?2004l";
  s += "\x1b[?25h";
  if (o.alt_screen) s += "\x1b[?1049l";
  return s;
}

// Unwraps the variant so that the any holds the event's own type, which is what a model's any_cast
// has to name.
Msg toMsg(InputEvent event) {
  return std::visit([](auto&& e) -> Msg { return e; }, std::move(event));
}

}  // namespace

Cmd Cmd::Async(std::function<Msg()> fn) {
  Cmd c;
  c.async_ = std::move(fn);
  return c;
}

Cmd Cmd::After(std::chrono::milliseconds delay, Msg msg) {
  Cmd c;
  c.timer_ = true;
  c.delay_ = delay;
  c.timed_ = std::move(msg);
  return c;
}

Cmd Cmd::Quit() {
  Cmd c;
  c.quit_ = true;
  return c;
}

Cmd Cmd::Batch(std::vector<Cmd> cmds) {
  Cmd c;
  for (Cmd& each : cmds) {
    // Dropping empty parts keeps a batch of nothing empty() itself, since empty() looks only at
    // whether batch_ has entries.
    if (!each.empty()) c.batch_.push_back(std::move(each));
  }
  return c;
}

bool Cmd::Quits() const {
  if (quit_) return true;
  for (const Cmd& each : batch_) {
    if (each.Quits()) return true;
  }
  return false;
}

std::vector<Msg> Cmd::RunNow() const {
  std::vector<Msg> out;
  if (async_) {
    Msg msg = async_();
    if (msg.has_value()) out.push_back(std::move(msg));
  }
  for (const Cmd& each : batch_) {
    for (Msg& msg : each.RunNow()) out.push_back(std::move(msg));
  }
  return out;
}

Program::Program(Model& model, ProgramOptions options) : model_(model), options_(options) {}

Program::~Program() {
  // Workers hold only what their functions captured; join them all.
  workers_.clear();
}

void Program::Send(Msg msg) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(msg));
  if (terminal_ != nullptr) terminal_->Wake();
}

std::vector<Msg> Program::takeQueued() {
  // The lock is released before the messages are handled, so Update may call Send without
  // deadlock.
  std::lock_guard lock(mu_);
  std::vector<Msg> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void Program::execute(Cmd cmd) {
  if (cmd.quit_) quit_ = true;
  if (cmd.timer_) timers_.push_back({Clock::now() + cmd.delay_, std::move(cmd.timed_)});
  if (cmd.async_) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({done, std::jthread([this, fn = std::move(cmd.async_), done] {
                          Msg msg = fn();
                          if (msg.has_value()) Send(std::move(msg));
                          done->store(true);
                        })});
  }
  for (Cmd& each : cmd.batch_) execute(std::move(each));
}

void Program::reapWorkers() {
  // Erasing a Worker joins its jthread; as done is set last, after the result is queued, that join
  // does not hold up the loop.
  workers_.remove_if([](const Worker& w) { return w.done->load(); });
}

Status Program::Run() {
  auto opened = platform::Terminal::Open(options_.in_fd, options_.out_fd);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<platform::Terminal> term = std::move(*opened);
  {
    std::lock_guard lock(mu_);
    terminal_ = term.get();
    if (!queue_.empty()) terminal_->Wake();
  }
  Status status = term->Write(enterSequences(options_));
  Renderer renderer;
  KeyDecoder decoder;
  int width = 80;
  int height = 24;
  if (auto size = term->Size(); size && size->cols > 0 && size->rows > 0) {
    width = size->cols;
    height = size->rows;
  }
  std::vector<Msg> pending;
  pending.emplace_back(WindowSizeMsg{width, height});
  execute(model_.Init());
  bool dirty = true;
  Clock::time_point last_draw{};

  while (status && !quit_) {
    for (Msg& msg : takeQueued()) pending.push_back(std::move(msg));
    const auto now = Clock::now();
    // Timers that are due, in the order they fall due.
    std::stable_sort(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) { return a.at < b.at; });
    while (!timers_.empty() && timers_.front().at <= now) {
      pending.push_back(std::move(timers_.front().msg));
      timers_.erase(timers_.begin());
    }
    // A quit drops the messages still pending behind it; no further Update or draw follows.
    for (size_t i = 0; i < pending.size() && !quit_; i++) {
      execute(model_.Update(pending[i]));
      dirty = true;
    }
    pending.clear();
    reapWorkers();
    if (quit_) break;

    // Draw when something changed, at most once a frame interval.
    auto wait = std::chrono::milliseconds(-1);
    if (dirty) {
      auto since = Clock::now() - last_draw;
      if (since >= kFrameInterval) {
        std::string bytes = renderer.Frame(model_.View(), width, height);
        if (!bytes.empty()) status = term->Write(bytes);
        last_draw = Clock::now();
        dirty = false;
      } else {
        // The cast truncates, so 1 ms is added to avoid waking early: 5.4 ms after a draw, 10.6 ms
        // remain, cut to 10 and raised to 11.
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFrameInterval - since) +
               std::chrono::milliseconds(1);
      }
    }
    if (!timers_.empty()) {
      auto first = std::min_element(timers_.begin(), timers_.end(),
                                     [](const Timer& a, const Timer& b) { return a.at < b.at; });
      // Rounded up, so that a timer 2.3 ms away waits 3 ms; after 2 ms it would not yet be due and
      // the loop would turn for nothing.
      auto until = std::chrono::ceil<std::chrono::milliseconds>(first->at - Clock::now());
      if (until.count() < 0) until = std::chrono::milliseconds(0);
      // A negative wait means no deadline so far, so it must not win the comparison as the smaller
      // value.
      if (wait.count() < 0 || until < wait) wait = until;
    }
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) wait = std::chrono::milliseconds(0);
    }
    auto woke = term->Wait(wait);
    if (!woke) {
      status = Fail(woke.error());
      break;
    }
    for (InputEvent& event : decoder.Feed(woke->input)) pending.push_back(toMsg(std::move(event)));
    if (woke->resized) {
      if (auto size = term->Size(); size && size->cols > 0 && size->rows > 0) {
        width = size->cols;
        height = size->rows;
        renderer.Invalidate();
        pending.emplace_back(WindowSizeMsg{width, height});
      }
    }
    if (woke->stop) break;
  }

  {
    // Send must stop seeing the terminal before it is destroyed, as workers may still deliver
    // results until they are joined below.
    std::lock_guard lock(mu_);
    terminal_ = nullptr;
  }
  Status left = term->Write(leaveSequences(options_));
  term->Restore();
  term.reset();
  if (options_.on_exit) options_.on_exit();
  workers_.clear();  // joins; the model has ended what they wait for
  if (!status) return status;
  return left;
}

}  // namespace kestro::tui
