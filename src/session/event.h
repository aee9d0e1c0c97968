// The records of a session's event log and how one event is framed as a line
// of events.jsonl. The JSON form is the stored format: field order, keys and
// the omit-empty rules must not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "llm/types.h"

namespace kestro::session {

// What an event records. kestro writes only the kinds listed; others read
// from a log are kept as they are.
using Kind = std::string;
inline constexpr char kKindMessage[] = "message";        // a conversation message
inline constexpr char kKindTurn[] = "turn";              // turn boundaries: State "start" or "end"
inline constexpr char kKindStatus[] = "status";          // engine state changes and warnings
inline constexpr char kKindNote[] = "note";              // a note waiting to be consumed
inline constexpr char kKindSystem[] = "system";          // the system prompt in force from here on
inline constexpr char kKindUsage[] = "usage";            // tokens and request size of one model call
inline constexpr char kKindPrune[] = "prune";            // attachments removed from the model's view
inline constexpr char kKindCompaction[] = "compaction";  // the conversation before is summarised

// The largest value a sequence number, turn number, size or count in a log
// may have: far beyond any real session, and far enough from the integer
// limit that counting on from it cannot overflow. A record with a negative or
// larger one does not decode.
inline constexpr int64_t kMaxCounter = 1'000'000'000'000;

// The record that replaces the conversation before a "compaction" event.
struct Compaction {
  std::string Summary{};
  std::vector<std::string> KeptPrompts{};
  std::string Reason{};
  int64_t TokensBefore = 0;
  int64_t BytesBefore = 0;
  int64_t RemovedBlobs = 0;
  std::vector<std::string> RemovedPaths{};
  int64_t MessagesAfter = 0;

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<Compaction> FromJSON(const json::Value& v);
  friend bool operator==(const Compaction&, const Compaction&) = default;
};

// One line of the event log. The records it points to (message, compaction)
// are shared between copies and never changed once appended: code that needs
// a changed message copies it first. Any of them may be absent, whatever the
// kind says: logs can be edited by hand.
struct Event {
  int64_t Seq = 0;     // position in the log, from 1
  SystemTime Time{};   // when appended; the epoch means "not set"
  session::Kind Kind{};
  int64_t TurnNo = 0;
  std::shared_ptr<const llm::Message> Message{};
  std::vector<int64_t> Consumed{};  // Seq numbers of the notes this event consumed
  std::string Text{};               // note text or system prompt
  std::shared_ptr<const session::Compaction> Compaction{};
  std::vector<std::string> Blobs{};  // pruned blob ids
  std::optional<llm::Usage> Usage{};
  int64_t RequestSize = 0;  // request body bytes
  std::string State{};      // status, turn phase or note flag
  std::string Detail{};

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<Event> FromJSON(const json::Value& v);
};

// An appended event as the store shares it: it never changes, so every
// reader may hold the same one.
using EventPtr = std::shared_ptr<const Event>;

// The event as one line of the log: compact JSON and a line feed.
std::string EncodeEventLine(const Event& event);

// Decodes one line (without or with its line feed). Errors are the JSON
// reader's or name the field that has the wrong type.
[[nodiscard]] Result<Event> DecodeEventLine(std::string_view line);

// Bytes that must be readable after a line handed to EventDecoder::DecodePadded.
inline constexpr size_t kDecodePadding = 64;

// Decodes event lines straight into events with simdjson, several times
// faster than DecodeEventLine and with the same result for every line: a
// line it does not take as it is (invalid UTF-8, a wrong type, a number or
// nesting out of its range, a repeated key) is handed to DecodeEventLine,
// which decides. Keeps its buffers between lines; one per thread.
class EventDecoder {
 public:
  EventDecoder();
  ~EventDecoder();
  EventDecoder(const EventDecoder&) = delete;
  EventDecoder& operator=(const EventDecoder&) = delete;

  [[nodiscard]] Result<Event> Decode(std::string_view line);
  // The same without copying the line first. REQUIRES: kDecodePadding bytes
  // after the line are readable (their values do not matter).
  [[nodiscard]] Result<Event> DecodePadded(std::string_view line);
  // The same, leaving out the event's message, for a line whose message is
  // read again when needed: the line is checked as JSON and its other fields
  // as DecodePadded checks them, the message record is not. Message stays
  // empty, and had_message tells whether the line has one (a line the fast
  // path does not take is decoded whole, message included).
  [[nodiscard]] Result<Event> DecodePaddedWithoutMessage(std::string_view line, bool& had_message);

  // How many lines went to DecodeEventLine so far.
  int64_t Handed() const { return handed_; }

 private:
  struct Parser;
  Result<Event> decode(std::string_view line, bool* skip_message, bool& had_message);
  std::unique_ptr<Parser> parser_;
  std::string padded_;  // Decode's copy of the line
  int64_t handed_ = 0;
};

}  // namespace kestro::session
