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

// Splits a byte stream into events. Lines end at a line feed (carriage
// returns before it are dropped); lines starting with ':' are comments;
// "data" lines accumulate, the last "event" line names the event, other
// fields are ignored; a blank line ends an event that has data or a name.
// Lines have no length limit.
class Reader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  // `source` must outlive the Reader.
  explicit Reader(ByteSource& source);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next event, or nullopt at the end of the stream (an unterminated
  // final event is delivered first). A read error is returned at once; the
  // event being assembled is then lost.
  [[nodiscard]] Result<std::optional<Event>> Next();

 private:
  // Applies one complete line; true when it completed an event.
  bool processLine(std::string_view line);
  std::optional<Event> takePending();

  ByteSource& source_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  std::string partial_;  // a line that continues past the buffered bytes
  std::string name_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace kestro::sseutil
