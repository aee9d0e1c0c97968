#include "control/threads.h"

#include <utility>

namespace kestro::control {

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::enqueue(std::function<void()> fn) {
  reap();
  std::lock_guard lock(mu_);
  running_.emplace_front();
  auto self = running_.begin();
  // The thread starts only once its place in the list exists, so it can
  // report itself finished by that place.
  *self = std::thread([this, self, fn = std::move(fn)] {
    fn();
    std::lock_guard done(mu_);
    finished_.push_back(self);
  });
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
