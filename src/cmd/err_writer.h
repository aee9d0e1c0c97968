// The error stream of a run, shared by the threads that report on it: the
// progress printer, the interrupt watcher, the shutdown callback and the run
// itself. Each call writes whole under one lock, so reports never interleave
// mid-line, and the writer knows whether the last text left a line open: a
// report that follows streamed text without a final line feed starts on a
// line of its own.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string_view>

namespace kestro::cmd {

class ErrWriter {
 public:
  // err is borrowed and must outlive the writer.
  explicit ErrWriter(std::ostream& err) : err_(err) {}
  ErrWriter(const ErrWriter&) = delete;
  ErrWriter& operator=(const ErrWriter&) = delete;

  // Streamed text, written as it is.
  void Text(std::string_view text);
  // One or more whole lines (text ending in a line feed), begun on a fresh
  // line.
  void Lines(std::string_view text);

 private:
  void write(std::string_view text);  // REQUIRES: mu_ held

  std::mutex mu_;
  std::ostream& err_;      // guarded by mu_
  bool mid_line_ = false;  // guarded by mu_
};

}  // namespace kestro::cmd
