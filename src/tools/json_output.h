// The sink that keeps an external tool's JSON standard output: bounded, so
// a runaway tool cannot fill memory, and never refusing a write, so the
// tool is never blocked or failed by the bound.
//
// Written by the process manager's output reader and read by the tool call
// once the task has ended; every method takes the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kestro::tools {

class JSONOutput {
 public:
  // The JSON standard output kept of one call: 8 MiB.
  static constexpr size_t kLimit = 8 << 20;

  explicit JSONOutput(size_t limit = kLimit) : limit_(limit) {}

  // Keeps as much of bytes as fits under the limit and marks the overflow
  // when some did not; always answers the full length.
  size_t Write(std::string_view bytes);
  // A copy of what was kept.
  std::string Bytes() const;
  bool Overflowed() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::string buf_;         // guarded by mu_
  bool overflowed_ = false;  // guarded by mu_
};

}  // namespace kestro::tools
