// One client's event stream in server-sent-events form: the session's events
// after a starting point, replayed and then followed as they are appended,
// mixed with the engine's live notifications, and a comment frame now and
// then so that idle connections stay open and a gone client is noticed.
//
// The stream owns two things for its life: a follower thread that reads the
// store into a queue of kEventQueue events, and the live subscription. Both
// end when Run returns. Run and the destructor belong to one thread (the
// connection's); the follower and the publishers only wake it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "engine/live.h"
#include "session/event.h"
#include "session/store.h"

namespace kestro::control {

inline constexpr size_t kEventQueue = 64;
inline constexpr size_t kLiveQueue = 512;
inline constexpr std::chrono::seconds kPingInterval{15};

// "id: <seq>\n" (when seq > 0), "event: event\ndata: <json>\n\n".
std::string EventFrame(const session::Event& event);
// "event: live\ndata: <json>\n\n".
std::string LiveFrame(const engine::Live& live);
inline constexpr std::string_view kPingFrame = ": ping\n\n";

class EventStream {
 public:
  // Writes one frame; false when the client can no longer be written to.
  using WriteFunc = std::function<bool(std::string_view frame)>;
  // Whether the client is still connected.
  using AliveFunc = std::function<bool()>;

  // Starts following store after its first `since` events. store is
  // borrowed and must outlive the stream; live is owned from here on. The
  // stream ends when ctx does. When drain ends first, the stream writes
  // every event the store holds at that moment, then ends: a server that
  // shuts down still delivers a run's last events to its viewers.
  EventStream(const session::Store& store, int64_t since, engine::LiveSubscription live, const Context& ctx,
              const Context& drain, std::chrono::nanoseconds ping_interval = kPingInterval);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Writes frames until ctx ends, a write fails, the client goes away or
  // either queue closes. Live notifications that are waiting are written
  // before each event, so a piece of streamed text never follows the
  // message that holds it. Frames that are ready together may come in one
  // write. on_ping runs after every ping frame.
  void Run(const WriteFunc& write, const AliveFunc& alive, const std::function<void()>& on_ping);

 private:
  struct Mailbox;

  // Adds the frames of what waits in the live queue to out.
  void appendLive(std::string& out);
  // The next event the follower handed over, if any.
  std::optional<session::Event> takeEvent();
  void stop();

  // Whether every event up to the drain mark has been written.
  bool drained(int64_t written) const;

  const int64_t since_;
  std::shared_ptr<Mailbox> box_;
  engine::LiveSubscription live_;
  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration on_cancel_;
  CancelRegistration on_drain_;
  const std::chrono::nanoseconds ping_interval_;
  std::jthread follower_;
};

}  // namespace kestro::control
