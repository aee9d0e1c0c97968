/*
 * Appends output up to a fixed limit under one lock.
 */
#include "tools/json_output.h"

#include <algorithm>

namespace kestro::tools {

size_t JSONOutput::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // With limit 10 and 8 bytes held, room is 2: a 5-byte write keeps 2 and returns 5.
  size_t room = limit_ - std::min(limit_, buf_.size());
  if (bytes.size() > room) overflowed_ = true;
  buf_.append(bytes.substr(0, std::min(room, bytes.size())));
  return bytes.size();
}

std::string JSONOutput::Bytes() const {
  std::lock_guard lock(mu_);
  return buf_;
}

bool JSONOutput::Overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

}  // namespace kestro::tools
