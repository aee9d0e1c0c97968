// One client's event stream in server-sent-events form: the session's events
// after a starting point, replayed and then followed as they are appended,
// mixed with the engine's live notifications, and a comment frame now and
// then so that idle connections stay open and a gone client is noticed.
//
// The stream owns two things for its life: a follower thread that reads the
// store into a queue of kEventQueue events, and the live subscription. Both
// end when Run returns. Run and the destructor belong to one thread (the
// connection's); the follower and the publishers only wake it.
//
// What a stream holds is bounded whatever the size of an event and however
// slowly its client reads: the queue holds the store's own events, the
// frame of an event is written from the store's shared encoding, and a
// large one in pieces of kWritePiece bytes.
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
#include <vector>

#include "base/context.h"
#include "engine/live.h"
#include "session/event.h"
#include "session/store.h"

namespace kestro::control {

inline constexpr size_t kEventQueue = 64;
inline constexpr size_t kLiveQueue = 512;
inline constexpr std::chrono::seconds kPingInterval{15};
// Frames or events that are ready at once go together up to about this
// size; a larger one goes on its own, from the store's encoding.
inline constexpr size_t kBatchBytes = 64 << 10;
// The most bytes handed to one write. The connection copies what it is
// handed while it waits for a slow client, so this bounds what a stream
// holds unsent besides its batch.
inline constexpr size_t kWritePiece = 16 << 10;

// Writes one piece of an answer; false when the client can no longer be
// written to.
using WriteFunc = std::function<bool(std::string_view piece)>;

// "id: <seq>\n" (when seq > 0), "event: event\ndata: <json>\n\n".
std::string EventFrame(const session::Event& event);
// The part of an event's frame before its JSON.
std::string EventFrameHead(int64_t seq);
inline constexpr std::string_view kFrameEnd = "\n\n";
// "event: live\ndata: <json>\n\n".
std::string LiveFrame(const engine::Live& live);
inline constexpr std::string_view kPingFrame = ": ping\n\n";

// Writes data in pieces of at most kWritePiece bytes; false when one failed.
bool WriteInPieces(std::string_view data, const WriteFunc& write);

class EventStream {
 public:
  using WriteFunc = control::WriteFunc;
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
  // write, and a large frame in several. on_ping runs after every ping frame.
  void Run(const WriteFunc& write, const AliveFunc& alive, const std::function<void()>& on_ping);

 private:
  struct Mailbox;

  // Adds the frames of what waits in the live queue to out.
  void appendLive(std::string& out);
  // Adds the event's frame to out. A frame too large to go with others is
  // written at once, after what out held; false when a write failed.
  bool appendEvent(const session::Event& event, std::string& out, const WriteFunc& write);
  // The next event the follower handed over, or null.
  session::EventPtr takeEvent();
  void stop();

  // Whether every event up to the drain mark has been written.
  bool drained(int64_t written) const;

  const session::Store& store_;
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

// The body of an answer that lists events as a JSON array ("[e1,e2]\n"),
// written event by event from the store's shared encodings and a large event
// in pieces: neither a long session nor a large event is ever held whole for
// the answer. It borrows the store, which must outlive it.
class EventArray {
 public:
  EventArray(const session::Store& store, std::vector<session::EventPtr> events);

  // Writes the next part of the body; false when a write failed.
  bool WriteNext(const WriteFunc& write);
  // Whether the whole body has been written.
  bool Done() const { return done_; }

 private:
  const session::Store& store_;
  const std::vector<session::EventPtr> events_;
  size_t next_ = 0;  // the next event to write
  bool started_ = false;
  bool done_ = false;
};

}  // namespace kestro::control
