// Reading server-sent event streams: the model providers' streamed answers
// and the control API's event stream.
//
// A Reader borrows a ByteSource and is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestro::sseutil {

// A line or an event's data grew past the Reader's limit (or, in the model
// adapters, an answer's events together past theirs): the stream is not one
// an honest server sends, and reading on would only grow memory.
inline constexpr ErrorKind kErrTooLong{"event stream limit exceeded"};

// A pull-based stream of bytes (an HTTP response body, a string in tests).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most n (> 0) bytes into buf, blocking until at least one byte is
  // available. Returns the number of bytes read; 0 means the end of the
  // stream. An error ends the stream.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A ByteSource over a string, handing out at most `chunk` bytes per Read
// (0 = everything at once), so tests can split a stream anywhere.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, size_t chunk = 0) : data_(std::move(data)), chunk_(chunk) {}
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// One event: its name (empty when the stream named none) and its data lines
// joined with line feeds.
struct Event {
  std::string Name;
  std::string Data;
  friend bool operator==(const Event&, const Event&) = default;
};

// How long a Reader lets a line and an event's data grow.
struct ReaderLimits {
  size_t line_bytes = 64 << 20;   // line feed not counted
  size_t event_bytes = 64 << 20;  // the data of one event, joined
};

// Splits a byte stream into events. Lines end at a line feed (carriage
// returns before it are dropped); lines starting with ':' are comments;
// "data" lines accumulate, the last "event" line names the event, other
// fields are ignored; a blank line ends an event that has data or a name.
// A line longer than its limit (line feed not counted) or an event whose
// joined data grow past theirs fails the read with kErrTooLong as soon as
// the limit is passed: an endless line is never held whole.
class Reader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  // `source` must outlive the Reader.
  explicit Reader(ByteSource& source, ReaderLimits limits = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next event, or nullopt at the end of the stream (an unterminated
  // final event is delivered first). A read error is returned at once; the
  // event being assembled is then lost. After a limit was passed every call
  // returns that error again.
  [[nodiscard]] Result<std::optional<Event>> Next();

 private:
  // Applies one complete line; true when it completed an event. Fails when
  // the event's data would pass the limit.
  [[nodiscard]] Result<bool> processLine(std::string_view line);
  // Appends the start of a line that continues past the buffered bytes.
  [[nodiscard]] Status appendPartial(std::string_view piece);
  Error lineTooLong() const;
  std::optional<Event> takePending();
  // Drops the pending event and remembers err as the stream's end.
  std::unexpected<Error> fail(Error err);

  ByteSource& source_;
  const ReaderLimits limits_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  std::string partial_;  // a line that continues past the buffered bytes
  std::string name_;
  std::string data_;
  bool has_data_ = false;
  std::optional<Error> failed_;  // set once a limit was passed
};

}  // namespace kestro::sseutil
