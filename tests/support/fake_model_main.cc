// fake-model: a scripted model endpoint as a program of its own, for tests
// that run kestro as a separate process and for trying kestro by hand.
//
//   fake-model --script FILE [--port N] [--log FILE] [--ignore-stdin]
//
// The first line on standard output is "listening on http://127.0.0.1:PORT".
// The program ends on SIGTERM, SIGINT or SIGHUP, and when its standard input
// reaches its end (so a test harness that dies takes it along); with
// --ignore-stdin only a signal ends it. --log writes every request as one
// JSON line (method, target, headers, body, format) as it arrives.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/model_server.h"

namespace {

using kestro::testing::ModelServer;

struct Flags {
  std::string script;
  std::string log;
  int port = 0;
  bool watch_stdin = true;
};

constexpr char kUsage[] = "usage: fake-model --script FILE [--port N] [--log FILE] [--ignore-stdin]\n";

bool ParseFlags(int argc, char** argv, Flags& flags, std::string& problem) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--ignore-stdin") {
      flags.watch_stdin = false;
    } else if ((arg == "--script" || arg == "--log" || arg == "--port") && !has_value) {
      problem = fmt::format("{} needs a value", arg);
      return false;
    } else if (arg == "--script") {
      flags.script = argv[++i];
    } else if (arg == "--log") {
      flags.log = argv[++i];
    } else if (arg == "--port") {
      try {
        flags.port = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        problem = fmt::format("bad port {}", argv[i]);
        return false;
      }
    } else {
      problem = fmt::format("unknown argument {}", arg);
      return false;
    }
  }
  if (flags.script.empty()) {
    problem = "--script is required";
    return false;
  }
  return true;
}

// Waits for a termination signal or, when watched, the end of standard input.
void WaitForEnd(int signal_fd, bool watch_stdin) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int n = poll(fds, watch_stdin ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (watch_stdin && fds[1].revents != 0) {
      const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0 && !(got < 0 && errno == EINTR)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  std::string problem;
  if (!ParseFlags(argc, argv, flags, problem)) {
    fmt::print(stderr, "fake-model: {}\n{}", problem, kUsage);
    return 2;
  }
  auto steps = kestro::testing::LoadScript(flags.script);
  if (!steps) {
    fmt::print(stderr, "fake-model: {}\n", steps.error().Message());
    return 2;
  }

  // Blocked before the server starts its threads, so the signals reach
  // only the signalfd.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    fmt::print(stderr, "fake-model: signalfd failed\n");
    return 1;
  }

  std::ofstream log;
  std::mutex log_mu;
  if (!flags.log.empty()) {
    log.open(flags.log, std::ios::binary | std::ios::trunc);
    if (!log) {
      fmt::print(stderr, "fake-model: cannot write {}\n", flags.log);
      return 2;
    }
  }

  ModelServer::Options options;
  options.port = flags.port;
  if (log.is_open()) {
    options.on_request = [&](const kestro::testing::RecordedRequest& request) {
      std::lock_guard lock(log_mu);
      log << request.ToJSONLine() << '\n';
      log.flush();
    };
  }
  ModelServer server(options);
  server.Push(std::move(*steps));
  if (auto started = server.Start(); !started) {
    fmt::print(stderr, "fake-model: {}\n", started.error().Message());
    return 1;
  }
  fmt::print("listening on {}\n", server.URL());
  std::fflush(stdout);

  WaitForEnd(signal_fd, flags.watch_stdin);
  server.Stop();
  close(signal_fd);
  if (const size_t left = server.Remaining(); left > 0) {
    fmt::print(stderr, "fake-model: {} scripted answer(s) left unused\n", left);
  }
  return 0;
}
