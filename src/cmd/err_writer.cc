/*
 * Both public methods take the lock, then write through one helper that tracks whether a line is
 * left open.
 */
#include "cmd/err_writer.h"

#include <ostream>

namespace kestro::cmd {

void ErrWriter::Text(std::string_view text) {
  std::lock_guard lock(mu_);
  write(text);
}

void ErrWriter::Lines(std::string_view text) {
  std::lock_guard lock(mu_);
  if (mid_line_) write("\n");
  write(text);
}

void ErrWriter::write(std::string_view text) {
  // Empty text has no last character to inspect, so mid_line_ stays as it was.
  if (text.empty()) return;
  err_ << text;
  err_.flush();
  mid_line_ = text.back() != '\n';
}

}  // namespace kestro::cmd
