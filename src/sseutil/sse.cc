/*
 * Splits a byte stream into server-sent events, one per Next call. Next scans the buffer for line
 * feeds and passes each line to processLine, which gathers the name and data until a blank line
 * lets takePending hand them over. A line cut off by the end of the buffer waits in partial_ for
 * the next read. Breaking a size limit ends the reader for good through fail, while a read error
 * drops only the unfinished event and line.
 */
#include "sseutil/sse.h"

#include <algorithm>
#include <cstring>

namespace kestro::sseutil {

Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t left = data_.size() - pos_;
  size_t take = std::min(n, left);
  // A chunk_ of 0 sets no cap; otherwise reads come back short, so lines can be split at chosen
  // places.
  if (chunk_ > 0) take = std::min(take, chunk_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

namespace {

// "64 MiB", "1 KiB" or "100 bytes".
std::string sizeText(size_t bytes) {
  // Only exact multiples use the larger unit: 2048 gives "2 KiB", 1536 stays "1536 bytes".
  if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1 << 10) && bytes % (1 << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

Reader::Reader(ByteSource& source, ReaderLimits limits)
    : source_(source), limits_(limits), buf_(new char[kBufferSize]) {}

Result<std::optional<Event>> Reader::Next() {
  if (failed_) return Fail(*failed_);
  for (;;) {
    while (begin_ < end_) {
      const char* start = buf_.get() + begin_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      if (nl == nullptr) {
        if (auto st = appendPartial(std::string_view(start, end_ - begin_)); !st) return fail(st.error());
        begin_ = end_ = 0;
        break;
      }
      size_t len = static_cast<size_t>(nl - start);
      begin_ += len + 1;
      // Checked before the line is joined or parsed; the length counts a trailing carriage return
      // but not the line feed.
      if (partial_.size() + len > limits_.line_bytes) return fail(lineTooLong());
      Result<bool> complete;
      if (partial_.empty()) {
        complete = processLine(std::string_view(start, len));
      } else {
        partial_.append(start, len);
        complete = processLine(partial_);
        // Cleared only after parsing, because the line passed to processLine is a view into
        // partial_.
        partial_.clear();
      }
      if (!complete) return fail(complete.error());
      if (*complete) return takePending();
    }
    if (eof_) {
      if (!partial_.empty()) {
        auto last = processLine(partial_);
        partial_.clear();
        if (!last) return fail(last.error());
      }
      // A last event without its closing blank line is still delivered; the call after it returns
      // the empty optional.
      if (has_data_ || !name_.empty()) return takePending();
      return std::optional<Event>();
    }
    begin_ = end_ = 0;
    auto n = source_.Read(buf_.get(), kBufferSize);
    if (!n) {
      partial_.clear();
      takePending();
      // Not stored in failed_, so a later call reads the source again.
      return Fail(n.error());
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ = *n;
    }
  }
}

Status Reader::appendPartial(std::string_view piece) {
  if (partial_.size() + piece.size() > limits_.line_bytes) return Fail(lineTooLong());
  partial_.append(piece);
  return Ok();
}

Error Reader::lineTooLong() const {
  return Error(fmt::format("event stream line longer than {}", sizeText(limits_.line_bytes)), &kErrTooLong);
}

Result<bool> Reader::processLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Blank lines with nothing pending complete no event.
  if (line.empty()) return has_data_ || !name_.empty();
  if (line.front() == ':') return false;

  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Strips one space only, so further leading spaces belong to the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Counts the joining line feed: "ab" then "cd" needs 2 + 1 + 2 = 5 bytes.
    size_t joined = data_.size() + (has_data_ ? 1 : 0) + value.size();
    if (joined > limits_.event_bytes) {
      return Fail(
          Error(fmt::format("event stream event data longer than {}", sizeText(limits_.event_bytes)), &kErrTooLong));
    }
    // Tests has_data_ rather than data_, so an empty first data line still counts as a line.
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    name_.assign(value);
  }
  return false;
}

std::unexpected<Error> Reader::fail(Error err) {
  partial_.clear();
  partial_.shrink_to_fit();
  takePending();
  failed_ = err;
  return Fail(std::move(err));
}

std::optional<Event> Reader::takePending() {
  Event ev{std::move(name_), std::move(data_)};
  // A moved-from string has unspecified contents, so both are cleared before the next event.
  name_.clear();
  data_.clear();
  has_data_ = false;
  return ev;
}

}  // namespace kestro::sseutil
