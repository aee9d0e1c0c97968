/*
 * Holds both ends of the background service: the process that hosts a session, and the calls by
 * which an interface finds or starts it. ensureService attaches to a running owner or launches
 * this same executable with --serve, then waits until it is ready; openInterface adds delivery of
 * the prompt. In the launched process runService builds the host, waits in serve for a reason to
 * end, logs that reason and closes the host. The two ends meet in the session's directory, through
 * which the client attaches and where the log is written.
 */
#include "cmd/service.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"
#include "cmd/backend.h"
#include "cmd/load_home.h"
#include "cmd/session_pick.h"
#include "platform/detached.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace kestro::cmd {

namespace {

using namespace std::chrono_literals;

// How often serve looks for activity. An idle exit can therefore come about one tick after the
// limit has passed.
constexpr auto kTick = 5s;
// An API request or a stream ping counts as somebody attached for this long.
constexpr auto kRecentRequest = 60s;
// This bounds the wait for a newly started service. The longer limit below covers all of
// openInterface, so time remains to send the prompt after a slow start.
constexpr auto kReadyLimit = 15s;
constexpr auto kInterfaceStartLimit = 30s;

// Tests divide the service's clock by this (a positive integer), so that
// idleness can be tried in seconds instead of minutes. Users never set it.
constexpr char kTimeScaleVar[] = "KESTRO_SERVICE_TIME_SCALE";

// The whole value must be a positive number: "5" gives 5, while "5x", "0", "-5" and an unset
// variable give 1. Callers divide by the result, so it must not be zero.
int64_t timeScale() {
  auto value = platform::GetEnv(kTimeScaleVar);
  int64_t scale = 1;
  if (!value) return scale;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), scale);
  return ec == std::errc() && end == value->data() + value->size() && scale > 0 ? scale : 1;
}

// Whether anybody is using the service: the agent works, tasks run, a
// viewer follows the stream or asked something lately.
bool active(const Host& host, std::chrono::nanoseconds recent) {
  // Tasks are checked apart from the engine state, so a running task keeps the service up even
  // while the engine is idle.
  if (host.eng()->State().first != engine::kStateIdle) return true;
  if (host.eng()->RunningTasks() > 0) return true;
  auto [streams, since_request] = host.srv().Clients();
  return streams > 0 || since_request < recent;
}

enum class Ending { kSignal, kQuit, kIdle };

// Waits for a stop signal, a client's shutdown request or idleness.
Ending serve(const Host& host, platform::SignalWatcher* signals, std::chrono::nanoseconds idle_limit,
             int64_t scale) {
  // Signals and client requests both raise this one context, so the loop has a single thing to
  // wait on. The signalled flag tells them apart afterwards.
  auto [stop, raise_stop] = Context::WithCancel(Context::Background());
  std::atomic<bool> signalled = false;
  std::thread signal_thread;
  if (signals != nullptr) {
    // The flag is set before the context is raised; in the other order the loop could wake early
    // and report a signal as a client's quit. When Next returns false, nothing is raised.
    signal_thread = std::thread([&, raise = raise_stop] {
      if (signals->Next()) {
        signalled = true;
        raise();
      }
    });
  }
  CancelRegistration on_quit = host.quit().OnCancel([raise = raise_stop] { raise(); });

  Ending ending = Ending::kIdle;
  // Counting starts now, so a service that nobody attaches to still stays for the full idle limit.
  // The steady clock keeps changes of the system time out of the measurement.
  auto last_active = std::chrono::steady_clock::now();
  for (;;) {
    if (stop.WaitFor(kTick / scale)) {
      ending = signalled ? Ending::kSignal : Ending::kQuit;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    // With a scale of 5 and an idle limit of 10 minutes, the loop ticks each second, a request
    // counts as recent for 12 seconds and the service ends after 2 idle minutes. A limit of zero
    // or less turns the idle exit off.
    if (active(host, kRecentRequest / scale)) {
      last_active = now;
    } else if (idle_limit > 0ns && now - last_active >= idle_limit / scale) {
      break;
    }
  }
  on_quit.Reset();
  if (signals != nullptr) {
    // The thread may still be blocked in Next. Closing the watcher first lets it return; joining
    // first would wait for a signal that may not come.
    signals->Close();
    signal_thread.join();
  }
  return ending;
}

}  // namespace

int runService(const Options& options, std::ostream& err) {
  // Before any thread starts, so that every thread inherits the mask.
  auto signals = platform::SignalWatcher::Open();
  // If the watcher could not be opened, the signals stay unblocked and serve gets a null pointer.
  // Blocking them with nobody to read them would leave the process deaf to a stop request.
  if (signals) platform::BlockStopSignals();
  auto loaded = loadHome(options.home, err);
  if (!loaded) return 2;
  if (!options.sandbox.empty()) loaded->config.Permissions.Sandbox = options.sandbox;
  auto workspace = resolveWorkspace(options.workspace);
  if (!workspace) {
    err << fmt::format("kestro: {}\n", workspace.error());
    return 2;
  }
  // Unlike an ordinary run, the service makes up no session name: the client that starts it must
  // know which session directory to watch.
  if (options.session.empty()) {
    err << "kestro --serve needs --session NAME\n";
    return 2;
  }
  auto host = Host::New(loaded->home, *workspace, options.session, kRoleService, loaded->env, loaded->config);
  if (!host) {
    err << fmt::format("kestro: {}\n", host.error());
    return 1;
  }
  const auto started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  err << fmt::format("{} kestro service for session {} at {} (pid {})\n", FormatLocal(started), options.session,
                     (*host)->srv().Addr(), platform::CurrentPid())
      << std::flush;

  const auto idle_limit = SaturatingMinutes(loaded->config.Service.IdleExitMinutes);
  switch (serve(**host, signals ? signals->get() : nullptr, idle_limit, timeScale())) {
    case Ending::kSignal:
      err << "signal received, shutting down\n";
      break;
    case Ending::kQuit:
      err << "quit requested by a client\n";
      break;
    // The message names the configured limit, not the scaled one, because serve does the division
    // itself.
    case Ending::kIdle:
      err << fmt::format("idle for {} with nobody attached; exiting\n", FormatDuration(idle_limit));
      break;
  }
  // The reason for ending is flushed before the host is closed, so it does not have to wait for
  // the shutdown to finish.
  err << std::flush;
  (*host)->close();
  return 0;
}

Result<control::Client> ensureService(const Context& ctx, const config::Home& home, const std::string& workspace,
                                      const std::string& session, const std::string& sandbox) {
  const std::string dir = home.SessionDir(session);
  // Attaching is not enough: the owner must also answer a State call. If either fails, a service
  // is started below.
  if (auto client = control::Client::Attach(dir); client && client->State(ctx)) return client;

  auto program = platform::ExecutablePath();
  if (!program) return Fail(program.error());
  // The directory must exist before the start, because the log file is placed in it. Mode 0700
  // keeps it to the user.
  if (auto made = platform::MakeDirs(dir, 0700); !made) return Fail(made.error());
  const std::string log = dir + "/service.log";
  // The child loads its own settings, so the caller's choices are passed as flags; without
  // --sandbox it would miss an override given only on this command line. An owner that was already
  // running keeps the mode it has.
  auto started = platform::StartDetached(
      {*program, "--serve", "--home", home.Root, "--workspace", workspace, "--session", session, "--sandbox", sandbox},
      log);
  if (!started) return Fail(Wrap(started.error(), "start the background service"));
  auto client = control::Client::WaitReady(ctx, dir, kReadyLimit);
  // The detached process has no terminal to show its errors, so the message points at the log. The
  // original error stays wrapped inside.
  if (!client) return Fail(Error::Wrapping(fmt::format("{} (see {})", client.error().Message(), log), client.error()));
  return client;
}

std::optional<control::Client> openInterface(const LoadedHome& loaded, const RunTarget& target, std::ostream& err) {
  // One deadline is shared by finding or starting the service and sending the prompt.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kInterfaceStartLimit);
  auto client = ensureService(ctx, loaded.home, target.workspace, target.session, loaded.config.Permissions.Sandbox);
  if (!client) {
    err << fmt::format("kestro: {}\n", client.error());
    return std::nullopt;
  }
  // With neither prompt nor attachments the client is just connected. A failed send returns
  // nullopt but does not stop a service started a moment earlier.
  if (!target.prompt.empty() || !target.attachments.empty()) {
    if (auto sent = client->Prompt(ctx, target.prompt, target.attachments); !sent) {
      err << fmt::format("kestro: could not send the prompt: {}\n", sent.error());
      return std::nullopt;
    }
  }
  return std::move(*client);
}

}  // namespace kestro::cmd
