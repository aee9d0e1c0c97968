#include "cmd/headless.h"

#include <cstdlib>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/backend.h"
#include "cmd/run.h"
#include "platform/signals.h"
#include "session/lock.h"

namespace kestro::cmd {

namespace {

// Calls a function when the scope ends.
template <typename F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

// Receives Ctrl-C and the terminate signals for the whole run, from its
// start until after its back end is closed. The first one stops the agent
// (the run then ends without waiting for background tasks and reports 130),
// or, while the run is still finding its engine, ends the run at once; the
// second leaves at once with 130.
class InterruptWatcher {
 public:
  // cancel_run ends the run's waiting; stop_task_wait ends the wait for
  // background tasks.
  InterruptWatcher(std::unique_ptr<platform::SignalWatcher> signals, CancelFunc cancel_run, CancelFunc stop_task_wait,
                   std::ostream& out, ErrWriter& err)
      : signals_(std::move(signals)) {
    if (!signals_) return;
    thread_ = std::thread([this, cancel_run, stop_task_wait, &out, &err] {
      while (signals_->Next()) {
        auto [count, backend] = arrived();
        if (count == 1 && backend != nullptr) {
          // Starts with its own line feed: the terminal has echoed "^C".
          err.Text("\nkestro: stopping (press Ctrl-C again to exit immediately)…\n");
          stop_task_wait();
          backend->stop();
          continue;
        }
        cancel_run();
        if (count == 1) continue;  // the run has no engine yet: it ends as soon as it looks
        if (backend != nullptr) backend->abort();
        out.flush();
        std::_Exit(130);
      }
    });
  }
  ~InterruptWatcher() {
    if (!signals_) return;
    signals_->Close();
    thread_.join();
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // From now on an interrupt stops the agent through backend, which must
  // outlive the watcher.
  void attach(Backend* backend) {
    std::lock_guard lock(mu_);
    backend_ = backend;
  }

  bool interrupted() const {
    std::lock_guard lock(mu_);
    return signals_count_ > 0;
  }

 private:
  std::pair<int, Backend*> arrived() {
    std::lock_guard lock(mu_);
    return {++signals_count_, backend_};
  }

  std::unique_ptr<platform::SignalWatcher> signals_;
  std::thread thread_;
  mutable std::mutex mu_;
  int signals_count_ = 0;        // guarded by mu_
  Backend* backend_ = nullptr;  // guarded by mu_
};

// Opens the signal queue and blocks the stop signals, before the run starts
// any thread; without a queue the signals keep their default effect.
std::unique_ptr<platform::SignalWatcher> takeStopSignals() {
  auto watcher = platform::SignalWatcher::Open();
  if (!watcher) return nullptr;
  platform::BlockStopSignals();
  return std::move(*watcher);
}

}  // namespace

int runHeadless(const Options& options, const LoadedHome& loaded, const RunTarget& target, std::ostream& out,
                std::ostream& err_stream) {
  auto signals = takeStopSignals();
  ErrWriter err(err_stream);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto [task_wait, stop_task_wait] = Context::WithCancel(Context::Background());
  Defer cancel_run([cancel = cancel, stop_task_wait = stop_task_wait] {
    cancel();
    stop_task_wait();
  });

  // Destroyed in reverse: the back end is closed, then the watcher ends, so
  // a Ctrl-C is answered from the first moment to the last.
  std::unique_ptr<Backend> backend;
  std::optional<CancelRegistration> shutdown_watch;
  InterruptWatcher interrupts(std::move(signals), cancel, stop_task_wait, out, err);
  Defer close_backend([&] {
    shutdown_watch.reset();
    if (backend) backend->close();
  });

  const std::string dir = loaded.home.SessionDir(target.session);
  auto client = control::Client::Attach(dir);
  const bool owner_answers = client && client->State(ctx);
  if (interrupts.interrupted()) return 130;
  if (owner_answers) {
    if (!options.quiet) {
      err.Lines(fmt::format("kestro {}: session {} is already running (pid {}); sending the prompt to it\n", kVersion,
                            target.session, client->PID()));
    }
    auto max_wait = SaturatingMinutes(loaded.config.Agent.MaxBackgroundWaitMinutes);
    backend = remoteBackend(std::move(*client), dir, max_wait);
  } else {
    auto host = Host::New(loaded.home, target.workspace, target.session, kRoleHeadless, loaded.env, loaded.config);
    if (!host) {
      if (Is(host.error(), session::kErrLocked)) {
        err.Lines(fmt::format("kestro: session {} is busy: {}.\nWait for it to finish, or use another --session name.\n",
                              Quote(target.session), host.error()));
        return 3;
      }
      err.Lines(fmt::format("kestro: {}\n", host.error()));
      return 2;
    }
    // An attached client asked this process to shut down: stop the agent
    // and end the wait, which then counts as cancelled, not failed.
    shutdown_watch = (*host)->quit().OnCancel([eng = (*host)->eng(), cancel = cancel, &err] {
      err.Lines("kestro: shutdown requested by an attached client\n");
      eng->Stop();
      cancel();
    });
    if (!options.quiet) {
      err.Lines(fmt::format("kestro {}: {} {}  (model {}, workspace {})\n", kVersion,
                            target.exists ? "resuming session" : "new session", target.session, loaded.env.Model,
                            target.workspace));
      err.Lines(fmt::format("  attach another interface any time: kestro --session {} --ui cli|web\n", target.session));
    }
    backend = localBackend(std::move(*host));
  }
  interrupts.attach(backend.get());
  if (interrupts.interrupted()) return 130;  // interrupted while the engine started

  RunMark mark{.since = backend->lastSeq(), .text = target.prompt, .attachments = target.attachments};
  StopFunc stop_progress = backend->progress(options, err);
  Defer stop_progress_at_exit([&] { stop_progress(); });

  if (auto ok = backend->submit(ctx, target.prompt, target.attachments); !ok) {
    err.Lines(fmt::format("kestro: {}\n", ok.error()));
    return 1;
  }
  // A Ctrl-C pressed while the run was starting found nothing to stop.
  if (interrupts.interrupted()) backend->stop();
  Status waited = backend->waitIdle(ctx, mark, task_wait);
  stop_progress();
  std::vector<session::Event> run = ownRun(backend->eventsSince(mark.since), mark);
  const session::Event* final_status = lastStatus(run);
  const std::string state = final_status ? final_status->State : "";
  const std::string detail = final_status ? final_status->Detail : "";

  printResult(options, out, run);
  if (!options.quiet) {
    engine::Counters c = backend->counters();
    err.Lines(fmt::format("kestro: {} — {} request(s), context {} tokens, total {} prompt / {} answer{}\n", state,
                          c.Requests, c.Context, c.Prompt, c.Completion, c.Estimated ? " (estimated)" : ""));
  }
  if (interrupts.interrupted()) return 130;
  if (!waited && !IsCancellation(waited.error())) {
    err.Lines(fmt::format("kestro: {}\n", waited.error()));
    return 1;
  }
  if (state == "error") {
    err.Lines(fmt::format("kestro: the turn failed: {}\n", detail));
    return 1;
  }
  return 0;
}

}  // namespace kestro::cmd
