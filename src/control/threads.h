// The control server's task queue: every accepted connection is served on a
// thread of its own, with no cap, so that long-lived event streams never hold
// up other requests. The queue owns its threads: finished ones are joined
// when the next connection arrives, the rest on shutdown.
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
  ConnectionThreads() = default;
  ~ConnectionThreads() override;  // joins what is left
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Starts fn on a new thread.
  void enqueue(std::function<void()> fn) override;
  // Waits for every thread to finish. Nothing may be enqueued afterwards.
  void shutdown() override;

  // Threads started and not yet joined.
  size_t Size();

 private:
  using Threads = std::list<std::thread>;

  void reap();  // joins the finished threads

  std::mutex mu_;
  Threads running_;               // guarded by mu_
  std::vector<Threads::iterator> finished_;  // guarded by mu_: done, not yet joined
};

}  // namespace kestro::control
