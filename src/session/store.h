// The session store: one session directory with its append-only event log
// (events.jsonl), its summary (meta.json) and its content-addressed
// attachments (blobs/<first two hex digits>/<id>).
//
// An open Store keeps the events the model's view and the engine need in
// memory, appends new ones durably, maintains the indexes the engine needs
// to build the view, and wakes subscribers when events arrive. Messages,
// status and turn events before the latest "compaction" are needed only to
// replay the log: the store keeps where their lines are and reads them back
// when asked, so a long session costs memory for its current context only.
//
// One process writes a session at a time (the holder of its Lock); a
// read-write store also holds a lock on the descriptor it appends through,
// so a second writer is refused even when the lock files were tampered
// with. Others open it read-only.
//
// Appended events never change: the store keeps each one it holds in memory
// once and shares it (EventPtr) with subscribers, and the encoded JSON of an
// event is shared by every reader that holds it at the same moment
// (EventJSON), so any number of viewers cost no copies of a large event.
//
// Thread safety: every method may be called from any thread; one mutex
// guards the log, the events, the indexes and the metadata. A Sub belongs to
// one reader thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/append_file.h"
#include "platform/sequential_file.h"
#include "provider/provider.h"
#include "session/event.h"
#include "session/meta.h"

namespace kestro::session {

class Store;

// Delivers the events of a store in order, from a starting point, waiting
// for new ones. It borrows the store, which must outlive it.
class Sub {
 public:
  // The next event, waiting for one to be appended when all are delivered;
  // the context's error when it ends first.
  [[nodiscard]] Result<EventPtr> Next(const Context& ctx);

 private:
  friend class Store;
  Sub(const Store* store, size_t next) : store_(store), next_(next) {}
  const Store* store_;
  size_t next_;                  // index of the next event to deliver
  std::deque<EventPtr> ahead_;   // read back from the log before next_, in order
};

enum class OpenMode {
  kReadWrite,
  // For inspecting a session, possibly one another process owns: nothing on
  // disk is changed, not even by Close. A torn last line is left out of
  // memory but stays in the file; appending, metadata changes and blob
  // writes fail.
  kReadOnly,
};

class Store final : public provider::BlobLoader {
 public:
  // Creates the session in dir (directories 0700, files 0600). Fails with
  // "session <id> already exists" when dir already has an event log.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Create(std::string_view dir, session::Meta meta);

  // Opens an existing session: "session not found: <name>" when dir has no
  // event log. A read-write open first takes the log's lock: held by another
  // store, it fails with kErrLocked (see lock.h). Reading a log a crash left
  // torn drops the unterminated last line; a read-write open also cuts it
  // from the file, and gives a complete last line its missing line feed. Any
  // other undecodable line is an error naming its byte offset, and the file
  // is left untouched.
  //
  // A missing or undecodable meta.json is rebuilt (and, read-write, written
  // at once): the folder's name as ID, the first event's time as CreatedAt,
  // the workspace the log last recorded, and for what the log does not tell
  // the fields of `known` (the run that opens the session knows its
  // workspace, provider and model). A meta.json that exists but cannot be
  // read (permissions) is never replaced: a read-write open fails naming it.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(std::string_view dir, OpenMode mode = OpenMode::kReadWrite,
                                                           const session::Meta& known = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() override;  // closes, dropping errors; Subs must be gone

  const std::string& Dir() const { return dir_; }
  bool ReadOnly() const { return read_only_; }

  // Writes meta.json (refreshing UpdatedAt; not when read-only) and closes
  // the log. Reads still work afterwards; closing again does nothing.
  [[nodiscard]] Status Close();

  // Numbers the event, stamps its time when unset, writes it as one line and
  // (unless it is a "usage" event) flushes the log to stable storage, then
  // indexes it and wakes subscribers. A failed append changes nothing in
  // memory and cuts the file back to where it was; if that or the flush
  // fails, the store refuses every later append.
  [[nodiscard]] Result<Event> Append(Event event);
  // Append of events that follow one another, written together and flushed
  // once (when any is not a "usage" event): all are appended or none. A
  // crash during the write may leave the first of them in the log, never a
  // later one without those before it.
  [[nodiscard]] Result<std::vector<Event>> AppendAll(std::vector<Event> events);

  // Events the store left in the log are read back for these: the cost of
  // reading and decoding their lines, paid by the caller without holding up
  // appends. An event that can no longer be read back (the file changed
  // under the store) comes back with its Seq and kind only, and the reason
  // in Detail.
  std::vector<Event> Events() const;
  int64_t Len() const;
  // The events whose Seq is greater than n (a negative n counts as 0).
  std::vector<Event> Since(int64_t n) const;
  // The same without copies: events in memory are the store's own.
  std::vector<EventPtr> SharedSince(int64_t n) const;
  // The events of the given kinds, in order. Kinds other than "message",
  // "status" and "turn" are always in memory: asking for those reads nothing.
  std::vector<EventPtr> SharedKinds(std::initializer_list<std::string_view> kinds) const;
  // The compact JSON of an appended event. Callers that hold it at the same
  // time share one encoding; once none holds it, it is gone (the next call
  // encodes again), so nothing stays cached for nobody.
  std::shared_ptr<const std::string> EventJSON(const Event& event) const;

  // The events the model's view is built from: the latest "system" event
  // (when there is one); a "message" event without a message whose TurnNo
  // is the highest turn so far; a "prune" event listing every pruned blob id
  // in ascending order (when there are any); then every event from the
  // latest "compaction" (or the first event) on. The latest "system" event
  // may appear twice.
  std::vector<Event> ContextEvents() const;
  // The same, sharing the store's own events (the turn and prune events are
  // made for the caller): nothing the log holds is copied.
  std::vector<EventPtr> SharedContextEvents() const;
  // The notes not yet consumed, by ascending Seq.
  std::vector<Event> PendingNotes() const;

  session::Meta Meta() const;
  // Applies change to the metadata and writes meta.json; if the write fails
  // the metadata stays as it was and the error is returned.
  [[nodiscard]] Status UpdateMeta(const std::function<void(session::Meta&)>& change);

  // Delivers the events after Seq n (a negative n counts as 0).
  Sub Subscribe(int64_t n) const;

  // Stores bytes under their SHA-256 id (64 lower-case hex digits) unless
  // they are already there, and returns the id.
  [[nodiscard]] Result<std::string> PutBlob(std::string_view bytes);
  // The bytes of a stored blob; "invalid blob id <id>" for a malformed id.
  [[nodiscard]] Result<std::string> Load(const std::string& blob_id) override;

 private:
  friend class Sub;
  Store(std::string dir, bool read_only);

  // An event of the log: in memory, or left in the file and read back when
  // asked for.
  struct Slot {
    EventPtr event;                    // null while only in the file
    const char* left_kind = nullptr;   // the kind of an event left in the file
    int64_t offset = 0;                // of its line in the log
    int64_t length = 0;                // of its line, without the line feed
  };

  Result<EventPtr> next(Sub& sub, const Context& ctx) const;
  // Adds an appended or opened event; `left` leaves it in the file at once.
  void add(EventPtr event, int64_t offset, int64_t length, bool left);  // REQUIRES: mu_ held
  void index(size_t i);                 // REQUIRES: mu_ held
  void leaveInFile(size_t from, size_t to);  // REQUIRES: mu_ held
  // The events of consecutive slots, numbered from first_seq, reading back
  // those left in the file. REQUIRES: mu_ not held (reading takes time).
  std::vector<EventPtr> resolve(std::vector<Slot> slots, int64_t first_seq) const;
  Status writeMeta();                   // REQUIRES: mu_ held (or no other user yet)
  Status loadMeta(const session::Meta& known);  // REQUIRES: no other user yet
  void undoAppend(const Error& cause);  // REQUIRES: mu_ held
  void wake();                          // REQUIRES: mu_ held
  std::string blobPath(std::string_view id) const;
  static Result<std::unique_ptr<Store>> openLog(std::string dir, OpenMode mode);

  // Constant after construction.
  const std::string dir_;
  const bool read_only_;
  // The log opened for reading events back by offset; set before the store
  // is shared, then constant.
  platform::SequentialFile reader_;

  mutable std::mutex mu_;
  platform::AppendFile log_;        // guarded by mu_; closed once the store is
  bool closed_ = true;              // guarded by mu_; false once fully opened
  std::optional<Error> broken_;     // guarded by mu_: why appends are refused
  int64_t log_size_ = 0;            // guarded by mu_: bytes of accepted lines
  bool pending_newline_ = false;    // guarded by mu_: the last line lacks its line feed
  std::vector<Slot> events_;        // guarded by mu_
  session::Meta meta_;              // guarded by mu_
  size_t context_start_ = 0;        // guarded by mu_: index of the latest "compaction"
  std::optional<size_t> system_;    // guarded by mu_: index of the latest "system"
  int64_t max_turn_ = 0;            // guarded by mu_: highest TurnNo of a "message"
  std::set<std::string> pruned_;    // guarded by mu_
  std::map<int64_t, size_t> notes_; // guarded by mu_: pending notes, Seq -> index

  // The wake-up signal: waiters remember the generation and wait for it to
  // change. Taken after mu_ when both are held.
  mutable std::mutex wake_mu_;
  mutable std::condition_variable wake_cv_;
  uint64_t wake_gen_ = 0;  // guarded by wake_mu_

  // Encodings readers hold, by Seq. Encoding happens under json_mu_, so
  // readers that want the same event at once wait for one encoding.
  mutable std::mutex json_mu_;
  mutable std::unordered_map<int64_t, std::weak_ptr<const std::string>> json_;  // guarded by json_mu_
  mutable size_t json_sweep_at_ = 0;  // guarded by json_mu_: size at which gone entries are dropped
};

// Reads the events of the session in dir in order without keeping them,
// handing each to `each` (valid only during the call): the events, Seq
// numbers and errors a read-only Open gives, for the cost of one event at a
// time instead of the whole log in memory.
[[nodiscard]] Status ReadEvents(std::string_view dir, const std::function<void(const Event&)>& each);

// The Meta of every session under sessions_dir, most recently updated
// first. Directories without a readable meta.json are skipped; a missing
// sessions_dir is an empty list.
[[nodiscard]] Result<std::vector<Meta>> List(std::string_view sessions_dir);

}  // namespace kestro::session
