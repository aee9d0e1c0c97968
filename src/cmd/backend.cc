#include "cmd/backend.h"

#include <iterator>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/run.h"
#include "session/store.h"
#include "webui/webui.h"

namespace kestro::cmd {

namespace {

constexpr size_t kLiveQueue = 512;
constexpr auto kRemotePoll = std::chrono::milliseconds(250);

class LocalBackend final : public Backend {
 public:
  explicit LocalBackend(std::unique_ptr<Host> host) : h_(std::move(host)) {}

  void close() override { h_->close(); }
  engine::Counters counters() override { return h_->eng()->Counters(); }
  std::vector<session::Event> eventsSince(int64_t seq) override { return h_->eng()->Store()->Since(seq); }
  int64_t lastSeq() override { return h_->eng()->Store()->Len(); }
  void stop() override { h_->eng()->Stop(); }
  void abort() override { h_->eng()->KillTasks(); }

  StopFunc progress(const Options& options, ErrWriter& err) override {
    if (options.quiet) return [] {};
    auto sub = h_->eng()->SubscribeLive(kLiveQueue);
    auto queue = sub.Queue;
    auto source = [queue](const std::function<void(const engine::Live&)>& sink) {
      while (auto live = queue->Next(Context::Background())) sink(*live);
    };
    return pumpLive(options, err, std::move(source), sub.Cancel);
  }

  Status submit(const Context&, const std::string& text, const std::vector<std::string>& attachments) override {
    return h_->eng()->Submit(text, attachments, false);
  }

  Status waitIdle(const Context& ctx, const RunMark&, const Context& for_tasks) override {
    return h_->eng()->WaitIdle(ctx, for_tasks);
  }

 private:
  std::unique_ptr<Host> h_;
};

class RemoteBackend final : public Backend {
 public:
  RemoteBackend(control::Client client, std::string dir, std::chrono::nanoseconds max_wait)
      : c_(std::move(client)), dir_(std::move(dir)), max_wait_(max_wait) {}

  void close() override {}

  engine::Counters counters() override {
    auto state = c_.State(Context::Background());
    return state ? state->Counters : engine::Counters{};
  }

  std::vector<session::Event> eventsSince(int64_t seq) override {
    auto events = c_.Events(Context::Background(), seq);
    if (events) return std::move(*events);
    if (Is(events.error(), control::kErrNoEngine)) return logSince(seq);
    return {};
  }

  int64_t lastSeq() override {
    auto state = c_.State(Context::Background());
    return state ? state->LastSeq : 0;
  }

  void stop() override { (void)c_.Stop(Context::Background()); }
  void abort() override {}  // the owner keeps its tasks

  StopFunc progress(const Options& options, ErrWriter& err) override {
    if (options.quiet) return [] {};
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    int64_t since = lastSeq();
    auto source = [client = c_, ctx = ctx, since](const std::function<void(const engine::Live&)>& sink) {
      (void)client.Stream(ctx, since, nullptr, sink);
    };
    return pumpLive(options, err, std::move(source), [cancel = cancel] { cancel(); });
  }

  Status submit(const Context& ctx, const std::string& text, const std::vector<std::string>& attachments) override {
    return c_.Prompt(ctx, text, attachments);
  }

  // Polls the owner's state. The run is over once the owner is at rest and
  // the run's own prompt has its final status in the log (other prompts
  // may run before and after it); background tasks still running are
  // waited for up to max_wait from then on. A turn too quick to be seen
  // busy is found all the same. Each poll fetches only the events that are
  // new since the last.
  Status waitIdle(const Context& ctx, const RunMark& mark, const Context& for_tasks) override {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> at_rest_since;
    std::vector<session::Event> seen;
    int64_t last_seq = mark.since;
    for (;;) {
      auto state = c_.State(ctx);
      if (!state) {
        // The owner may have answered the prompt and exited in between.
        if (Is(state.error(), control::kErrNoEngine) && runFinished(logSince(mark.since), mark)) return Ok();
        return Fail(state.error());
      }
      const bool busy = state->State == engine::kStateWorking || state->State == engine::kStateCompacting ||
                        state->State == engine::kStatePaused;
      if (busy) {
        at_rest_since.reset();
      } else if (auto fresh = c_.Events(ctx, last_seq)) {
        if (!fresh->empty()) last_seq = fresh->back().Seq;
        seen.insert(seen.end(), std::make_move_iterator(fresh->begin()), std::make_move_iterator(fresh->end()));
        if (runFinished(seen, mark)) {
          if (state->Tasks == 0 || max_wait_ <= std::chrono::nanoseconds::zero() || for_tasks.Done()) return Ok();
          if (!at_rest_since) at_rest_since = Clock::now();
          if (Clock::now() - *at_rest_since > max_wait_) {
            return Failf("gave up waiting for {} background task(s)", state->Tasks);
          }
        }
      }
      if (auto slept = ctx.Sleep(kRemotePoll); !slept) return slept;
    }
  }

 private:
  // The session's events from its log on disk, read-only; none when it
  // cannot be read.
  std::vector<session::Event> logSince(int64_t seq) const {
    auto store = session::Store::Open(dir_, session::OpenMode::kReadOnly);
    if (!store) return {};
    auto events = (*store)->Since(seq);
    (void)(*store)->Close();
    return events;
  }

  control::Client c_;
  std::string dir_;
  std::chrono::nanoseconds max_wait_;
};

}  // namespace

Result<std::unique_ptr<Host>> Host::New(const config::Home& home, const std::string& workspace,
                                        const std::string& session, const std::string& role, const config::Env& env,
                                        const config::Config& cfg) {
  engine::Options options;
  options.Home = home;
  options.Env = env;
  options.Cfg = cfg;
  options.Workspace = workspace;
  options.SessionID = session;
  options.Role = role;
  auto eng = engine::Engine::New(std::move(options));
  if (!eng) return Fail(eng.error());

  std::unique_ptr<Host> host(new Host());
  host->eng_ = std::move(*eng);
  std::tie(host->quit_, host->raise_quit_) = Context::WithCancel(Context::Background());
  control::Options server_options;
  server_options.Version = std::string(kVersion);
  server_options.UI = webui::Handler();
  server_options.OnShutdown = [raise = host->raise_quit_] { raise(); };
  // The worker runs before the address is published: a client that
  // attaches at once must not be told the engine has not started.
  host->eng_->Start();
  auto srv = control::Server::Serve(host->eng_, std::move(server_options));
  if (!srv) {
    (void)host->eng_->Close();
    return Fail(srv.error());
  }
  host->srv_ = std::move(*srv);
  return host;
}

Host::~Host() { close(); }

void Host::close() {
  if (srv_) srv_->Close();
  if (eng_) (void)eng_->Close();
}

std::unique_ptr<Backend> localBackend(std::unique_ptr<Host> host) {
  return std::make_unique<LocalBackend>(std::move(host));
}

std::unique_ptr<Backend> remoteBackend(control::Client client, std::string dir, std::chrono::nanoseconds max_wait) {
  return std::make_unique<RemoteBackend>(std::move(client), std::move(dir), max_wait);
}

}  // namespace kestro::cmd
