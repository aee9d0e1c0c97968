#include "engine/live.h"

#include <algorithm>
#include <utility>

namespace kestro::engine {
namespace {

std::string_view typeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull: return "null";
    case json::Type::kBool: return "boolean";
    case json::Type::kNumber: return "number";
    case json::Type::kString: return "string";
    case json::Type::kArray: return "array";
    case json::Type::kObject: return "object";
  }
  return "value";
}

// Reads fields of one object in order and keeps the first problem; absent
// and null keys leave the field as it was.
class FieldReader {
 public:
  explicit FieldReader(const json::Value& v) : v_(v) {
    if (!v.IsObject()) status_ = Failf("expected object, got {}", typeName(v));
  }

  FieldReader& Get(std::string_view key, std::string& out) {
    if (const json::Value* v = field(key)) {
      if (v->IsString()) out = v->AsString();
      else wrongType(key, "string", *v);
    }
    return *this;
  }

  FieldReader& Get(std::string_view key, bool& out) {
    if (const json::Value* v = field(key)) {
      if (v->IsBool()) out = v->AsBool();
      else wrongType(key, "boolean", *v);
    }
    return *this;
  }

  FieldReader& Get(std::string_view key, int64_t& out) {
    if (const json::Value* v = field(key)) {
      if (!v->IsNumber()) {
        wrongType(key, "integer", *v);
      } else if (auto n = v->AsInt64()) {
        out = *n;
      } else {
        status_ = Fail(Wrap(n.error(), key));
      }
    }
    return *this;
  }

  FieldReader& Get(std::string_view key, SystemTime& out) {
    if (const json::Value* v = field(key)) {
      if (!v->IsString()) {
        wrongType(key, "string", *v);
      } else if (auto t = ParseRFC3339(v->AsString())) {
        out = *t;
      } else {
        status_ = Fail(Wrap(t.error(), key));
      }
    }
    return *this;
  }

  FieldReader& Get(std::string_view key, Counters& out) {
    if (const json::Value* v = field(key)) {
      if (auto c = Counters::FromJSON(*v)) out = *c;
      else status_ = Failf("{}.{}", key, c.error().Message());
    }
    return *this;
  }

  const Status& status() const { return status_; }

 private:
  const json::Value* field(std::string_view key) const {
    if (!status_) return nullptr;
    const json::Value* v = v_.Find(key);
    return v == nullptr || v->IsNull() ? nullptr : v;
  }

  void wrongType(std::string_view key, std::string_view want, const json::Value& got) {
    status_ = Failf("{}: expected {}, got {}", key, want, typeName(got));
  }

  const json::Value& v_;
  Status status_;
};

}  // namespace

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
  FieldReader r(v);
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
  FieldReader r(v);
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

LiveQueue::LiveQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

Result<Live> LiveQueue::Next(const Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    ready_.notify_all();
  });
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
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
