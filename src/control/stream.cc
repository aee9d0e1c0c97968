#include "control/stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/json.h"

namespace kestro::control {

namespace {

// How often a quiet stream looks whether its client is still there, besides
// the pings.
constexpr std::chrono::seconds kAliveCheck{1};

}  // namespace

std::string EventFrameHead(int64_t seq) {
  std::string head;
  if (seq > 0) head = "id: " + std::to_string(seq) + "\n";
  head += "event: event\ndata: ";
  return head;
}

std::string EventFrame(const session::Event& event) {
  std::string frame = EventFrameHead(event.Seq);
  json::Writer w(frame);
  event.ToJSON(w);
  frame += kFrameEnd;
  return frame;
}

bool WriteInPieces(std::string_view data, const WriteFunc& write) {
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kWritePiece);
    if (!write(piece)) return false;
    data.remove_prefix(piece.size());
  }
  return true;
}

std::string LiveFrame(const engine::Live& live) {
  std::string frame = "event: live\ndata: ";
  json::Writer w(frame);
  live.ToJSON(w);
  frame += "\n\n";
  return frame;
}

// Where the follower, the live publishers and the stop signal wake the
// stream. Shared, because a publisher may still hold the waker for a moment
// after the stream is gone.
struct EventStream::Mailbox {
  std::mutex mu;
  std::condition_variable ready;  // the stream waits here
  std::condition_variable space;  // the follower waits here when the queue is full
  std::deque<session::EventPtr> events;  // guarded by mu
  bool events_closed = false;         // guarded by mu: the follower ended
  bool live_pending = false;          // guarded by mu
  bool stopped = false;               // guarded by mu
  // The number of events the store held when draining began; -1 before.
  int64_t drain_mark = -1;  // guarded by mu

  void LiveArrived() {
    std::lock_guard lock(mu);
    live_pending = true;
    ready.notify_all();
  }
};

EventStream::EventStream(const session::Store& store, int64_t since, engine::LiveSubscription live,
                         const Context& ctx, const Context& drain, std::chrono::nanoseconds ping_interval)
    : store_(store),
      since_(std::max<int64_t>(since, 0)),
      box_(std::make_shared<Mailbox>()),
      live_(std::move(live)),
      ping_interval_(ping_interval) {
  std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
  on_cancel_ = ctx_.OnCancel([box = box_] {
    std::lock_guard lock(box->mu);
    box->stopped = true;
    box->ready.notify_all();
    box->space.notify_all();
  });
  on_drain_ = drain.OnCancel([box = box_, &store] {
    const int64_t held = store.Len();
    std::lock_guard lock(box->mu);
    box->drain_mark = held;
    box->ready.notify_all();
  });
  live_.Queue->SetWaker([box = box_] { box->LiveArrived(); });
  follower_ = std::jthread([box = box_, sub = store.Subscribe(since), ctx = ctx_]() mutable {
    while (true) {
      Result<session::EventPtr> event = sub.Next(ctx);
      if (!event) break;
      std::unique_lock lock(box->mu);
      box->space.wait(lock, [&] { return box->events.size() < kEventQueue || box->stopped; });
      if (box->stopped) break;
      box->events.push_back(std::move(*event));
      box->ready.notify_all();
    }
    std::lock_guard lock(box->mu);
    box->events_closed = true;
    box->ready.notify_all();
  });
}

EventStream::~EventStream() {
  stop();
  if (follower_.joinable()) follower_.join();
}

void EventStream::stop() {
  on_drain_.Reset();
  cancel_();
  if (live_.Cancel) live_.Cancel();
}

void EventStream::appendLive(std::string& out) {
  // Bounded, so a flood of notifications cannot starve the events.
  for (size_t i = 0; i < kLiveQueue; ++i) {
    std::optional<engine::Live> live = live_.Queue->TryNext();
    if (!live) break;
    out += LiveFrame(*live);
  }
}

bool EventStream::drained(int64_t written) const {
  std::lock_guard lock(box_->mu);
  return box_->drain_mark >= 0 && written >= box_->drain_mark;
}

bool EventStream::appendEvent(const session::Event& event, std::string& out, const WriteFunc& write) {
  // Held until the frame is written: streams writing the same event at the
  // same time share this one encoding.
  std::shared_ptr<const std::string> json = store_.EventJSON(event);
  out += EventFrameHead(event.Seq);
  if (out.size() + json->size() + kFrameEnd.size() <= kBatchBytes) {
    out += *json;
    out += kFrameEnd;
    return true;
  }
  if (!WriteInPieces(out, write)) return false;
  out.clear();
  if (!WriteInPieces(*json, write)) return false;
  out += kFrameEnd;
  return true;
}

session::EventPtr EventStream::takeEvent() {
  std::lock_guard lock(box_->mu);
  if (box_->events.empty()) return nullptr;
  session::EventPtr event = std::move(box_->events.front());
  box_->events.pop_front();
  box_->space.notify_all();
  return event;
}

void EventStream::Run(const WriteFunc& write, const AliveFunc& alive, const std::function<void()>& on_ping) {
  using Clock = std::chrono::steady_clock;
  const auto check_every = std::min<std::chrono::nanoseconds>(ping_interval_, kAliveCheck);
  auto next_ping = Clock::now() + ping_interval_;
  int64_t written = since_;
  while (true) {
    bool events_ended = false;
    bool woken = false;
    {
      std::unique_lock lock(box_->mu);
      auto until = std::min(next_ping, Clock::now() + check_every);
      woken = box_->ready.wait_until(lock, until, [&] {
        return !box_->events.empty() || box_->events_closed || box_->live_pending || box_->stopped ||
               (box_->drain_mark >= 0 && written >= box_->drain_mark);
      });
      if (box_->stopped) break;
      box_->live_pending = false;
      events_ended = box_->events.empty() && box_->events_closed;
    }
    // Each event is taken before the notifications are: those published
    // before the event was appended are in the live queue by then, and go
    // first. Frames that are ready together leave together. The buffer is
    // made afresh each round: a stream that waits keeps none.
    std::string out;
    appendLive(out);
    bool failed = false;
    while (out.size() < kBatchBytes) {
      session::EventPtr event = takeEvent();
      if (!event) break;
      appendLive(out);
      if (!appendEvent(*event, out, write)) {
        failed = true;
        break;
      }
      written = std::max(written, event->Seq);
    }
    if (failed || !WriteInPieces(out, write)) break;
    if (events_ended || drained(written)) break;
    if (live_.Queue->Closed() && live_.Queue->Size() == 0) break;
    if (!woken && alive && !alive()) break;
    if (Clock::now() >= next_ping) {
      if (!write(kPingFrame)) break;
      if (on_ping) on_ping();
      next_ping = Clock::now() + ping_interval_;
    }
  }
  stop();
}

// ---- EventArray

EventArray::EventArray(const session::Store& store, std::vector<session::EventPtr> events)
    : store_(store), events_(std::move(events)) {}

bool EventArray::WriteNext(const WriteFunc& write) {
  std::string out;
  if (!started_) {
    out = "[";
    started_ = true;
  }
  while (next_ < events_.size() && out.size() < kBatchBytes) {
    std::shared_ptr<const std::string> json = store_.EventJSON(*events_[next_]);
    if (next_ > 0) out += ',';
    ++next_;
    if (out.size() + json->size() <= kBatchBytes) {
      out += *json;
      continue;
    }
    if (!WriteInPieces(out, write)) return false;
    out.clear();
    if (!WriteInPieces(*json, write)) return false;
  }
  if (next_ == events_.size()) {
    out += "]\n";
    done_ = true;
  }
  return WriteInPieces(out, write);
}

}  // namespace kestro::control
