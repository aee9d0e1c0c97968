#include "control/threads.h"

#include <system_error>
#include <utility>

namespace kestro::control {

namespace {

thread_local bool refusing = false;

}  // namespace

ConnectionThreads::ConnectionThreads(size_t limit) : limit_(limit) {}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

bool ConnectionThreads::Refused() { return refusing; }

void ConnectionThreads::refuse(const std::function<void()>& fn) {
  refusing = true;
  fn();
  refusing = false;
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
  reap();
  std::unique_lock lock(mu_);
  if (running_.size() - finished_.size() >= limit_) {
    lock.unlock();
    return refuse(fn);
  }
  running_.emplace_front();
  auto self = running_.begin();
  // The thread starts only once its place in the list exists, so it can
  // report itself finished by that place.
  try {
    *self = std::thread([this, self, fn] {
      fn();
      std::lock_guard done(mu_);
      finished_.push_back(self);
    });
  } catch (const std::system_error&) {
    // Out of threads (or of memory for a stack): the connection is refused
    // like one beyond the limit.
    running_.erase(self);
    lock.unlock();
    refuse(fn);
  }
}

void ConnectionThreads::reap() {
  Threads done;
  {
    std::lock_guard lock(mu_);
    for (auto it : finished_) done.splice(done.end(), running_, it);
    finished_.clear();
  }
  // A finished thread may still be between its last statement and its end.
  for (auto& t : done) t.join();
}

void ConnectionThreads::shutdown() {
  Threads all;
  {
    std::lock_guard lock(mu_);
    all.swap(running_);
    finished_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

size_t ConnectionThreads::Size() {
  std::lock_guard lock(mu_);
  return running_.size();
}

}  // namespace kestro::control
