// Live notifications: transient news about a running engine (streamed text,
// state changes, retries, tool starts) for any number of subscribers. They
// are never stored; the session log is the record.
//
// Publishing never blocks: every subscriber has a bounded queue, and a
// subscriber whose queue is full loses its oldest entry, so a slow reader
// always gets the newest notifications and never holds up the engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "llm/types.h"

namespace kestro::engine {

// The engine state.
using State = std::string;
inline constexpr char kStateIdle[] = "idle";
inline constexpr char kStateWorking[] = "working";
inline constexpr char kStateWaitingBg[] = "waiting_bg";
inline constexpr char kStatePaused[] = "paused";
inline constexpr char kStateCompacting[] = "compacting";
inline constexpr char kStateClosed[] = "closed";

// Token and request totals of a session.
struct Counters {
  int64_t Context = 0;     // prompt tokens of the latest response
  int64_t Prompt = 0;
  int64_t Completion = 0;
  int64_t Thought = 0;
  int64_t Cached = 0;
  int64_t Requests = 0;
  bool Estimated = false;  // some counted usage was an estimate; never reset

  // Counts one model response.
  void Add(const llm::Usage& usage);
  // Every key, always.
  void ToJSON(json::Writer& w) const;
  // Absent or null keys stay zero; a value of the wrong type is an error.
  [[nodiscard]] static Result<Counters> FromJSON(const json::Value& v);
  friend bool operator==(const Counters&, const Counters&) = default;
};

using LiveKind = std::string;
inline constexpr char kLiveState[] = "state";          // State, Detail
inline constexpr char kLiveText[] = "text";            // Text: a chunk of the answer
inline constexpr char kLiveThought[] = "thought";      // Text: a chunk of reasoning
inline constexpr char kLiveToolCall[] = "tool_call";   // Name: a tool call begins in the stream
inline constexpr char kLiveUsage[] = "usage";          // Tokens
inline constexpr char kLiveRetry[] = "retry";          // Detail, Text "reset_stream" when needed
inline constexpr char kLiveToolRun[] = "tool_run";     // Name, Detail: a tool starts
inline constexpr char kLiveToolDone[] = "tool_done";   // Name, Detail "ok" or "error"

// Text of a retry notification whose partial streamed output must be dropped.
inline constexpr char kResetStream[] = "reset_stream";

// One notification.
struct Live {
  LiveKind Kind{};
  std::string Text{};
  std::string Name{};
  engine::State State{};
  std::string Detail{};
  Counters Tokens{};
  SystemTime At{};  // the epoch means "not set"; publishing stamps it

  // Kind, then the omit-empty strings, then tokens and the local time stamp.
  void ToJSON(json::Writer& w) const;
  // The inverse of ToJSON; unknown keys are ignored.
  [[nodiscard]] static Result<Live> FromJSON(const json::Value& v);
};

// The receiving end of one subscription. Any thread may read from it.
class LiveQueue {
 public:
  explicit LiveQueue(size_t capacity);

  // The oldest waiting notification, waiting for one when there is none.
  // Fails with the context's error, or "live subscription closed" once the
  // subscription was cancelled and everything in it read.
  [[nodiscard]] Result<Live> Next(const Context& ctx);
  // The oldest waiting notification without waiting.
  std::optional<Live> TryNext();
  size_t Size() const;
  bool Closed() const;
  // Runs wake (on the publishing thread, with no lock held) after every
  // notification that arrives from now on and when the queue closes, for a
  // reader that waits on more than this queue. wake must not block.
  void SetWaker(std::function<void()> wake);

 private:
  friend class LiveBus;
  void push(Live live);  // drops the oldest entry when full
  void close();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Live> items_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  std::shared_ptr<const std::function<void()>> waker_;  // guarded by mu_
};

struct LiveSubscription {
  std::shared_ptr<LiveQueue> Queue;
  // Removes the subscription and closes its queue; safe to call again.
  std::function<void()> Cancel;
};

// The fan-out of one engine's notifications.
class LiveBus {
 public:
  LiveBus();
  LiveBus(const LiveBus&) = delete;
  LiveBus& operator=(const LiveBus&) = delete;
  ~LiveBus();

  // A new subscriber with room for `capacity` notifications (at least 1).
  LiveSubscription Subscribe(size_t capacity);
  // Copies the notification into every subscriber's queue, stamping At with
  // the current time when it is unset. Never blocks on a subscriber.
  void Publish(Live live);
  size_t Subscribers() const;

 private:
  struct Hub;  // the subscriber map, shared with the cancel operations
  std::shared_ptr<Hub> hub_;
};

}  // namespace kestro::engine
