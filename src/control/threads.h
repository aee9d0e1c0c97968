// The control server's task queue: every accepted connection is served on a
// thread of its own, so that long-lived event streams never hold up other
// requests, up to a limit. A connection beyond the limit, or one for which
// no thread can be started, is refused: its task runs at once on the
// accepting thread with Refused() true and only closes the connection, so a
// flood of connections costs no thread and no memory. The queue owns its
// threads: finished ones are joined when the next connection arrives, the
// rest on shutdown.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace kestro::control {

class ConnectionThreads final : public httplib::TaskQueue {
 public:
  // At most `limit` tasks run at once.
  explicit ConnectionThreads(size_t limit);
  ~ConnectionThreads() override;  // joins what is left
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Starts fn on a new thread, or runs it refused (see above).
  void enqueue(std::function<void()> fn) override;
  // Waits for every thread to finish. Nothing may be enqueued afterwards.
  void shutdown() override;

  // Threads started and not yet joined.
  size_t Size();

  // Whether the task running on this thread was refused: it must close its
  // connection at once and return.
  static bool Refused();

 private:
  using Threads = std::list<std::thread>;

  void reap();                       // joins the finished threads
  static void refuse(const std::function<void()>& fn);

  const size_t limit_;
  std::mutex mu_;
  Threads running_;                          // guarded by mu_
  std::vector<Threads::iterator> finished_;  // guarded by mu_: done, not yet joined
};

}  // namespace kestro::control
