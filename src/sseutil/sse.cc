#include "sseutil/sse.h"

#include <algorithm>
#include <cstring>

namespace kestro::sseutil {

Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t left = data_.size() - pos_;
  size_t take = std::min(n, left);
  if (chunk_ > 0) take = std::min(take, chunk_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Reader::Reader(ByteSource& source) : source_(source), buf_(new char[kBufferSize]) {}

Result<std::optional<Event>> Reader::Next() {
  for (;;) {
    while (begin_ < end_) {
      const char* start = buf_.get() + begin_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      if (nl == nullptr) {
        partial_.append(start, end_ - begin_);
        begin_ = end_ = 0;
        break;
      }
      size_t len = static_cast<size_t>(nl - start);
      begin_ += len + 1;
      bool complete;
      if (partial_.empty()) {
        complete = processLine(std::string_view(start, len));
      } else {
        partial_.append(start, len);
        complete = processLine(partial_);
        partial_.clear();
      }
      if (complete) return takePending();
    }
    if (eof_) {
      if (!partial_.empty()) {
        processLine(partial_);
        partial_.clear();
      }
      if (has_data_ || !name_.empty()) return takePending();
      return std::optional<Event>();
    }
    begin_ = end_ = 0;
    auto n = source_.Read(buf_.get(), kBufferSize);
    if (!n) {
      partial_.clear();
      takePending();
      return Fail(n.error());
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ = *n;
    }
  }
}

bool Reader::processLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return has_data_ || !name_.empty();
  if (line.front() == ':') return false;

  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    name_.assign(value);
  }
  return false;
}

std::optional<Event> Reader::takePending() {
  Event ev{std::move(name_), std::move(data_)};
  name_.clear();
  data_.clear();
  has_data_ = false;
  return ev;
}

}  // namespace kestro::sseutil
