#include "session/event.h"

#include "base/record_reader.h"

namespace kestro::session {

namespace {

void stringList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Checks the counters read from a record, naming the first one out of range.
class CounterCheck {
 public:
  CounterCheck& Check(std::string_view key, int64_t value) {
    if (status_ && (value < 0 || value > kMaxCounter)) {
      status_ = Failf("{}: {} is out of range (0 to {})", key, value, kMaxCounter);
    }
    return *this;
  }
  CounterCheck& Check(std::string_view key, const std::vector<int64_t>& values) {
    for (int64_t v : values) Check(key, v);
    return *this;
  }
  const Status& status() const { return status_; }

 private:
  Status status_;
};

}  // namespace

void Compaction::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("summary", Summary);
  stringList(w, "kept_prompts", KeptPrompts);
  w.Field("reason", Reason)
      .FieldOmitEmpty("tokens_before", TokensBefore)
      .FieldOmitEmpty("bytes_before", BytesBefore)
      .FieldOmitEmpty("removed_blobs", RemovedBlobs);
  stringList(w, "removed_paths", RemovedPaths);
  w.FieldOmitEmpty("messages_after", MessagesAfter).EndObject();
}

Result<Compaction> Compaction::FromJSON(const json::Value& v) {
  Compaction c;
  json::RecordReader r(v);
  r.Get("summary", c.Summary)
      .Get("kept_prompts", c.KeptPrompts)
      .Get("reason", c.Reason)
      .Get("tokens_before", c.TokensBefore)
      .Get("bytes_before", c.BytesBefore)
      .Get("removed_blobs", c.RemovedBlobs)
      .Get("removed_paths", c.RemovedPaths)
      .Get("messages_after", c.MessagesAfter);
  if (!r.status()) return Fail(r.status().error());
  CounterCheck counters;
  counters.Check("tokens_before", c.TokensBefore)
      .Check("bytes_before", c.BytesBefore)
      .Check("removed_blobs", c.RemovedBlobs)
      .Check("messages_after", c.MessagesAfter);
  if (!counters.status()) return Fail(counters.status().error());
  return c;
}

void Event::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("seq", Seq)
      .Field("time", FormatUTC(Time))
      .Field("kind", Kind)
      .FieldOmitEmpty("turn_no", TurnNo);
  if (Message) {
    w.Key("message");
    Message->ToJSON(w);
  }
  if (!Consumed.empty()) {
    w.Key("consumed").BeginArray();
    for (int64_t seq : Consumed) w.Int(seq);
    w.EndArray();
  }
  w.FieldOmitEmpty("text", Text);
  if (Compaction) {
    w.Key("compaction");
    Compaction->ToJSON(w);
  }
  stringList(w, "blobs", Blobs);
  if (Usage) {
    w.Key("usage");
    Usage->ToJSON(w);
  }
  w.FieldOmitEmpty("request_size", RequestSize)
      .FieldOmitEmpty("state", State)
      .FieldOmitEmpty("detail", Detail)
      .EndObject();
}

Result<Event> Event::FromJSON(const json::Value& v) {
  Event e;
  json::RecordReader r(v);
  r.Get("seq", e.Seq)
      .Get("time", e.Time)
      .Get("kind", e.Kind)
      .Get("turn_no", e.TurnNo)
      .Get("message", e.Message)
      .Get("consumed", e.Consumed)
      .Get("text", e.Text)
      .Get("compaction", e.Compaction)
      .Get("blobs", e.Blobs)
      .Get("usage", e.Usage)
      .Get("request_size", e.RequestSize)
      .Get("state", e.State)
      .Get("detail", e.Detail);
  if (!r.status()) return Fail(r.status().error());
  CounterCheck counters;
  counters.Check("seq", e.Seq)
      .Check("turn_no", e.TurnNo)
      .Check("consumed", e.Consumed)
      .Check("request_size", e.RequestSize);
  if (!counters.status()) return Fail(counters.status().error());
  return e;
}

std::string EncodeEventLine(const Event& event) {
  std::string line;
  json::Writer w(line);
  event.ToJSON(w);
  line.push_back('\n');
  return line;
}

Result<Event> DecodeEventLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  return Event::FromJSON(*v);
}

}  // namespace kestro::session
