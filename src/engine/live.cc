/*
 * Fans each published notification out to the subscribers' bounded queues, and converts
 * notifications and token totals to and from JSON. LiveBus::Publish copies the list of queues
 * under the hub's lock and then pushes into each one, where Next or TryNext takes entries out
 * oldest first. Cancel operations reach the hub through a weak pointer, so a subscription may
 * outlive its bus. Closing a queue stops new entries but leaves the waiting ones readable.
 */
#include "engine/live.h"

#include <algorithm>
#include <utility>

#include "base/record_reader.h"

namespace kestro::engine {

// Context is overwritten while the other token fields add up: after responses with 100 and then
// 150 prompt tokens, Context is 150 and Prompt is 250.
void Counters::Add(const llm::Usage& usage) {
  Requests++;
  Context = usage.PromptTokens;
  Prompt += usage.PromptTokens;
  Completion += usage.CompletionTokens;
  Thought += usage.ThoughtTokens;
  Cached += usage.CachedTokens;
  if (usage.Estimated) Estimated = true;
}

void Counters::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("context", Context)
      .Field("prompt", Prompt)
      .Field("completion", Completion)
      .Field("thought", Thought)
      .Field("cached", Cached)
      .Field("requests", Requests)
      .Field("estimated", Estimated)
      .EndObject();
}

void Live::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("kind", Kind)
      .FieldOmitEmpty("text", Text)
      .FieldOmitEmpty("name", Name)
      .FieldOmitEmpty("state", State)
      .FieldOmitEmpty("detail", Detail)
      .Key("tokens");
  Tokens.ToJSON(w);
  w.Field("at", FormatLocal(At)).EndObject();
}

Result<Counters> Counters::FromJSON(const json::Value& v) {
  Counters c;
  json::RecordReader r(v);
  r.Get("context", c.Context)
      .Get("prompt", c.Prompt)
      .Get("completion", c.Completion)
      .Get("thought", c.Thought)
      .Get("cached", c.Cached)
      .Get("requests", c.Requests)
      .Get("estimated", c.Estimated);
  if (!r.status()) return Fail(r.status().error());
  return c;
}

Result<Live> Live::FromJSON(const json::Value& v) {
  Live live;
  json::RecordReader r(v);
  r.Get("kind", live.Kind)
      .Get("text", live.Text)
      .Get("name", live.Name)
      .Get("state", live.State)
      .Get("detail", live.Detail)
      .Get("tokens", live.Tokens)
      .Get("at", live.At);
  if (!r.status()) return Fail(r.status().error());
  return live;
}

// The minimum of 1 matters to push, which with a capacity of 0 would call pop_front on an empty
// deque.
LiveQueue::LiveQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

Result<Live> LiveQueue::Next(const Context& ctx) {
  // Takes mu_ so that a cancellation cannot slip between the reader's check of the predicate and
  // its sleep, which would lose the wakeup. wake is declared before lock, so mu_ is already
  // released when wake is destroyed.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    ready_.notify_all();
  });
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
  // Entries are checked before closed_ and the context, so a closed or cancelled reader still gets
  // what is waiting.
  if (!items_.empty()) {
    Live live = std::move(items_.front());
    items_.pop_front();
    return live;
  }
  if (closed_) return Failf("live subscription closed");
  return Fail(*ctx.Err());
}

std::optional<Live> LiveQueue::TryNext() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Live live = std::move(items_.front());
  items_.pop_front();
  return live;
}

size_t LiveQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool LiveQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void LiveQueue::SetWaker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // Held by shared pointer so that push and close can copy it under mu_ and call it after
  // unlocking, even if another thread replaces it meanwhile.
  waker_ = std::make_shared<const std::function<void()>>(std::move(wake));
}

void LiveQueue::push(Live live) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (items_.size() >= capacity_) items_.pop_front();
    items_.push_back(std::move(live));
    ready_.notify_one();
    wake = waker_;
  }
  if (wake && *wake) (*wake)();
}

void LiveQueue::close() {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
    wake = waker_;
  }
  if (wake && *wake) (*wake)();
}

struct LiveBus::Hub {
  std::mutex mu;
  uint64_t next_id = 0;                                  // guarded by mu
  std::map<uint64_t, std::shared_ptr<LiveQueue>> subs;  // guarded by mu
};

LiveBus::LiveBus() : hub_(std::make_shared<Hub>()) {}

LiveBus::~LiveBus() {
  std::lock_guard lock(hub_->mu);
  for (auto& [id, queue] : hub_->subs) queue->close();
  hub_->subs.clear();
}

LiveSubscription LiveBus::Subscribe(size_t capacity) {
  auto queue = std::make_shared<LiveQueue>(capacity);
  uint64_t id = 0;
  {
    std::lock_guard lock(hub_->mu);
    id = hub_->next_id++;
    hub_->subs.emplace(id, queue);
  }
  std::weak_ptr<Hub> weak = hub_;
  // A second call finds no such id to erase and closes an already closed queue. The captured queue
  // pointer lets it close the queue even when the bus is gone.
  auto cancel = [weak, id, queue] {
    if (auto hub = weak.lock()) {
      std::lock_guard lock(hub->mu);
      hub->subs.erase(id);
    }
    queue->close();
  };
  return LiveSubscription{queue, cancel};
}

void LiveBus::Publish(Live live) {
  if (live.At == SystemTime{}) live.At = std::chrono::system_clock::now();
  // The queues are copied so that the hub's lock is not held while pushing. One cancelled in
  // between stays alive through its pointer here, and its push returns without storing anything.
  std::vector<std::shared_ptr<LiveQueue>> targets;
  {
    std::lock_guard lock(hub_->mu);
    targets.reserve(hub_->subs.size());
    for (auto& [id, queue] : hub_->subs) targets.push_back(queue);
  }
  for (auto& queue : targets) queue->push(live);
}

size_t LiveBus::Subscribers() const {
  std::lock_guard lock(hub_->mu);
  return hub_->subs.size();
}

}  // namespace kestro::engine
