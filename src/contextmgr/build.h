// The model's view of a session: the system prompt, the messages to send,
// the current turn and the attachments that still travel inline, rebuilt
// from the event log before every request. Everything here is a pure
// function of its inputs; nothing is written to the session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "llm/types.h"
#include "session/event.h"
#include "session/store.h"

namespace kestro::contextmgr {

// One media item of the view that still has its bytes inline. The same blob
// may occur in several attachments; every occurrence is listed.
struct Attachment {
  std::string Blob{};
  std::string Name{};
  std::string Path{};
  int64_t Size = 0;
  llm::MediaKind Kind{};
  int64_t TurnNo = 0;    // turn of the "message" event that carried it
  int64_t Position = 0;  // index of the carrying message as BuildRaw assembled the list

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// Where a ViewCache draws the stamps of its views' messages from: a
// counter, and a token whose identity tells its stamps from those of any
// other cache (whose counters give the same numbers).
struct StampSource {
  std::shared_ptr<const void> token = std::make_shared<const char>(0);
  uint64_t next = 1;
};

// Stamps of a view's messages, one per message, for views a ViewCache
// hands out: the cache draws a new stamp for every message it places in a
// view and keeps it while the message stays as it is, and no other message
// gets the same stamp from the same source. An encoder that has seen a
// stamp of a source before has seen that very message
// (provider::Request::MessageStamps).
// A copy starts without stamps, as whoever copies a view may go on to change
// its messages, and a stale stamp would pass a changed message off as the
// one encoded before; moving keeps them.
class MessageStamps {
 public:
  MessageStamps() = default;
  MessageStamps(const MessageStamps&) noexcept {}
  MessageStamps& operator=(const MessageStamps&) noexcept {
    values_.clear();
    source_.reset();
    return *this;
  }
  MessageStamps(MessageStamps&&) noexcept = default;
  MessageStamps& operator=(MessageStamps&&) noexcept = default;

  const std::vector<uint64_t>& values() const { return values_; }
  // The token of the source the stamps were drawn from; null for none.
  const std::shared_ptr<const void>& source() const { return source_; }
  // The same stamps, for a copy whose messages are known to be the same.
  MessageStamps Clone() const;
  // Keeps the first `kept` stamps (when they come from the same source) and
  // draws new ones from source up to `size`.
  void Renew(size_t kept, size_t size, StampSource& source);

 private:
  std::vector<uint64_t> values_;
  std::shared_ptr<const void> source_;
};

// The model's view of the conversation.
struct Context {
  std::string System{};                  // text of the latest "system" event
  std::vector<llm::Message> Messages{};  // oldest first
  int64_t Turn = 0;                      // highest TurnNo of any "message" event
  std::vector<Attachment> Attachments{};  // inline media of Messages, in message and part order
  std::vector<std::string> Fixes{};       // what Repair changed; diagnostics only, never sent
  MessageStamps Stamps{};                 // one per message from a ViewCache, else none
};

// BuildRaw, then Repair of its messages. Only the attachments whose parts
// survive the repair are listed.
Context Build(const std::vector<session::Event>& events);
Context Build(const std::vector<session::EventPtr>& events);

// The view without repair (Fixes empty). Looks only at "system", "message",
// "prune" and "compaction" events: messages after the latest compaction are
// deep-copied, with the media of every pruned blob left as references
// without bytes. Events may lack any payload; such parts are skipped.
Context BuildRaw(const std::vector<session::Event>& events);
Context BuildRaw(const std::vector<session::EventPtr>& events);

// Build of a store's context events, kept up to date between calls so that
// a round pays for what the log gained since the last one, not for all it
// holds: new messages are appended to the unrepaired view and repaired on
// from where the last repair stopped (a repair is one pass whose only state
// is the calls not yet answered; the interrupted results it adds at the end
// are taken back before it goes on), a new system prompt replaces the old
// one. A compaction or a prune, another store, or a log this view has not
// followed brings a full rebuild.
//
// The view is handed out shared and never changes afterwards: while a
// caller still holds the last one, the next is a copy extended; when none
// does, it is extended in place.
class ViewCache {
 public:
  // The same as Build(store.SharedContextEvents()).
  std::shared_ptr<const Context> Build(const session::Store& store);
  // The same as BuildRaw(store.SharedContextEvents()).
  Context BuildRaw(const session::Store& store);
  // The same as Build(store.SharedContextEvents()).Turn, without the repair.
  int64_t Turn(const session::Store& store);

 private:
  void refresh(const session::Store& store);  // REQUIRES: mu_ held
  void rebuild(const session::Store& store);  // REQUIRES: mu_ held
  void extendView();                          // REQUIRES: mu_ held
  // view_ itself when no caller holds it any more, else a copy of it.
  Context& writableView();                    // REQUIRES: mu_ held

  std::mutex mu_;
  Context raw_;                              // guarded by mu_: BuildRaw of the events seen
  std::vector<size_t> parts_;                // guarded by mu_: part index of each attachment of raw_
  std::unordered_set<std::string> pruned_;   // guarded by mu_: blobs pruned when raw_ was rebuilt
  session::EventPtr last_;                   // guarded by mu_: the last event seen, null for none
  std::shared_ptr<Context> view_;            // guarded by mu_: the repaired view, null until built
  size_t repaired_ = 0;                      // guarded by mu_: messages of raw_ that view_ holds repaired
  size_t attached_ = 0;                      // guarded by mu_: attachments of raw_ view_ has looked at
  std::vector<llm::ToolCall> pending_;       // guarded by mu_: calls those messages left unanswered
  bool answered_at_end_ = false;             // guarded by mu_: view_ ends with interrupted results for pending_
  StampSource stamps_;                       // guarded by mu_
};

// EstimateTokens kept up to date between calls for a view whose messages
// carry stamps: the sums over the messages seen before under the same
// stamps (of the same source) are taken as they were, so a call pays for
// the messages it adds. Without stamps every message is counted.
// Thread-safe.
class TokenTally {
 public:
  // The same as EstimateTokens(system, messages, tools); stamps and their
  // source as in Context::Stamps, one per message or none.
  int64_t Estimate(std::string_view system, const std::vector<llm::Message>& messages,
                   std::span<const uint64_t> stamps, const std::shared_ptr<const void>& source,
                   const std::vector<llm::ToolSpec>& tools);
  // The same as EstimateUsage(system, messages, tools, reply).
  llm::Usage Usage(std::string_view system, const std::vector<llm::Message>& messages,
                   std::span<const uint64_t> stamps, const std::shared_ptr<const void>& source,
                   const std::vector<llm::ToolSpec>& tools, const llm::Message& reply);

 private:
  struct Sums {
    uint64_t stamp = 0;  // of the message the sums end with; 0 for none
    int64_t chars = 0;   // of the messages up to this one
    int64_t media = 0;
  };
  std::mutex mu_;
  std::vector<Sums> sums_;              // guarded by mu_: by place in the messages of the last call
  std::shared_ptr<const void> source_;  // guarded by mu_: of the stamps in sums_
};

// The user message that stands for the conversation a compaction replaced.
llm::Message ResumeMessage(const session::Compaction& compaction);

// Token estimates; lengths are in bytes of UTF-8 text, about 4 per token.
int64_t EstimateTokens(std::string_view system, const std::vector<llm::Message>& messages,
                       const std::vector<llm::ToolSpec>& tools);
// 0 for pruned media (no blob); image 1000; pdf max(500, size/200); audio and
// video max(300, size/1000); other kinds 0.
int64_t EstimateMediaTokens(const llm::Media& media);
int64_t EstimateOutputTokens(const std::vector<llm::Part>& parts);
// The usage of a call whose provider reported none, marked Estimated.
llm::Usage EstimateUsage(std::string_view system, const std::vector<llm::Message>& messages,
                         const std::vector<llm::ToolSpec>& tools, const llm::Message& reply);

}  // namespace kestro::contextmgr
