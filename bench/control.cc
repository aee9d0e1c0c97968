// Control server speed over loopback: how long one piece of streamed text
// takes from the engine's live bus to 50 open event streams (p50 and p99 of
// every delivery), and how fast a new stream replays a 10,000-event session
// (time to the first byte and to the last event).
//
// And its memory: what 200 event streams (and 20 event lists) that do not
// read cost the owner, on a session holding one 50 MB event, beyond what one
// such stream costs. The target is under 100 MB for the 200 streams.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/server.h"
#include "engine/engine.h"
#include "session/store.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
namespace control = kestro::control;
namespace engine = kestro::engine;
namespace session = kestro::session;
namespace llm = kestro::llm;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 50;
constexpr int kReplayEvents = 10'000;

// The benchmarks never run a prompt.
class IdleModel final : public engine::Model {
 public:
  kestro::Result<kestro::provider::Built> Build(const kestro::provider::Request&) override {
    return kestro::provider::Built{};
  }
  std::string Format() const override { return "none"; }
  kestro::Result<kestro::provider::Response> Send(const kestro::Context&, const kestro::provider::Built&,
                                                  const kestro::provider::DeltaCallback&) override {
    return kestro::Fail(kestro::Error("no model"));
  }
};

// An engine on session `id` under dir with its control server.
struct Host {
  std::shared_ptr<engine::Engine> eng;
  std::unique_ptr<control::Server> server;

  Host(const std::string& dir, const std::string& id) {
    engine::Options o;
    o.Home.Root = dir + "/home";
    o.Workspace = dir;
    o.SessionRoot = dir + "/sessions";
    o.SessionID = id;
    o.Model = std::make_shared<IdleModel>();
    auto e = engine::Engine::New(std::move(o));
    if (!e) std::abort();
    eng = *e;
    auto s = control::Server::Serve(eng, {});
    if (!s) std::abort();
    server = std::move(*s);
  }
  ~Host() {
    server->Close();
    (void)eng->Close();
  }
};

// Connects and sends a GET for target with the server's token.
int OpenRequest(const Host& host, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(host.server->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host.server->Addr() +
                    "\r\nAuthorization: Bearer " + host.server->Token() + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
  return fd;
}

int OpenStream(const Host& host, int64_t since) {
  return OpenRequest(host, "/api/stream?since=" + std::to_string(since));
}

// Reads what is there into buf; false at the end of the stream.
bool ReadSome(int fd, std::string& buf) {
  char chunk[65536];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// Reads from fd until buf holds `needle`, looking only at what is new.
void ReadUntil(int fd, std::string& buf, const std::string& needle) {
  size_t from = 0;
  while (buf.find(needle, from) == std::string::npos) {
    from = buf.size() >= needle.size() ? buf.size() - needle.size() + 1 : 0;
    if (!ReadSome(fd, buf)) std::abort();
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_TextToStreams(benchmark::State& state) {
  kestro::testing::TempDir dir;
  Host host(dir.str(), "fanout");
  std::vector<int> fds;
  std::vector<std::string> bufs(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    fds.push_back(OpenStream(host, host.eng->Store()->Len()));
    ReadUntil(fds.back(), bufs[i], "\r\n\r\n");  // the answer's head: the stream is open
    bufs[i].clear();
  }
  while (host.server->Clients().first < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<double> latencies_us;
  for (auto _ : state) {
    std::vector<bool> got(kStreams, false);
    int left = kStreams;
    const auto start = Clock::now();
    host.eng->PublishLive(engine::Live{.Kind = engine::kLiveText, .Text = "a piece of the answer"});
    while (left > 0) {
      std::vector<pollfd> polls;
      for (int i = 0; i < kStreams; ++i) {
        if (!got[i]) polls.push_back(pollfd{.fd = fds[i], .events = POLLIN, .revents = 0});
      }
      if (::poll(polls.data(), polls.size(), 10'000) <= 0) std::abort();
      for (const pollfd& p : polls) {
        if ((p.revents & POLLIN) == 0) continue;
        int i = static_cast<int>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
        if (!ReadSome(fds[i], bufs[i])) std::abort();
        if (bufs[i].find("event: live") != std::string::npos && bufs[i].find("\n\n") != std::string::npos) {
          latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          got[i] = true;
          bufs[i].clear();
          left--;
        }
      }
    }
  }
  state.counters["p50_us"] = Percentile(latencies_us, 0.50);
  state.counters["p99_us"] = Percentile(latencies_us, 0.99);
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_TextToStreams)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A session of kReplayEvents messages of about 400 bytes, written as a log
// file directly (appending through the store would flush every event).
void WriteSession(const std::string& sessions, const std::string& id) {
  auto store = session::Store::Create(sessions + "/" + id, session::Meta{.ID = id});
  if (!store) std::abort();
  (void)(*store)->Close();
  std::ofstream log(sessions + "/" + id + "/events.jsonl", std::ios::app);
  const std::string text(400, 'w');
  for (int i = 1; i <= kReplayEvents; ++i) {
    session::Event e;
    e.Seq = i;
    e.Time = std::chrono::system_clock::now();
    e.Kind = session::kKindMessage;
    e.TurnNo = i / 2 + 1;
    auto message = std::make_shared<llm::Message>();
    message->Role = i % 2 ? llm::kRoleUser : llm::kRoleAssistant;
    message->Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = text});
    e.Message = message;
    log << session::EncodeEventLine(e);
  }
}

void BM_ReplayToNewStream(benchmark::State& state) {
  kestro::testing::TempDir dir;
  WriteSession(dir.str() + "/sessions", "replay");
  Host host(dir.str(), "replay");
  const std::string last = "id: " + std::to_string(host.eng->Store()->Len()) + "\n";
  double first_byte_us = 0;
  double last_event_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    int fd = OpenStream(host, 0);
    std::string buf;
    if (!ReadSome(fd, buf)) std::abort();
    first_byte_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ReadUntil(fd, buf, last);
    last_event_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
  }
  state.counters["first_byte_us"] = benchmark::Counter(first_byte_us, benchmark::Counter::kAvgIterations);
  state.counters["last_event_ms"] = benchmark::Counter(last_event_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReplayToNewStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double StatusMB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Starts counting the peak resident size afresh from the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Waits until the resident size has not grown for a while: the server has
// written what the sockets take and its writers wait for the readers.
void Settle() {
  double last = StatusMB("VmRSS");
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = StatusMB("VmRSS");
    quiet = now > last + 1 ? 0 : quiet + 1;
    last = std::max(last, now);
  }
}

constexpr size_t kLargeEvent = 50u << 20;

// A session holding one assistant message of kLargeEvent bytes of text.
void WriteLargeSession(const std::string& sessions, const std::string& id) {
  auto store = session::Store::Create(sessions + "/" + id, session::Meta{.ID = id});
  if (!store) std::abort();
  auto message = std::make_shared<llm::Message>();
  message->Role = llm::kRoleAssistant;
  message->Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = std::string(kLargeEvent, 'w')});
  session::Event e;
  e.Kind = session::kKindMessage;
  e.TurnNo = 1;
  e.Message = message;
  if (!(*store)->Append(e)) std::abort();
  (void)(*store)->Close();
}

// Opens `n` requests for target that never read, after one that is the
// baseline, and reports the peak resident size they add.
void MeasureNonReaders(benchmark::State& state, const std::string& target, int n) {
  kestro::testing::TempDir dir;
  WriteLargeSession(dir.str() + "/sessions", "large");
  Host host(dir.str(), "large");
  for (auto _ : state) {
    std::vector<int> fds{OpenRequest(host, target)};
    Settle();
    const double one = StatusMB("VmRSS");
    ResetPeak();
    while (static_cast<int>(fds.size()) < n) fds.push_back(OpenRequest(host, target));
    Settle();
    const double peak = StatusMB("VmHWM");
    state.counters["rss_one_mb"] = one;
    state.counters["rss_all_mb"] = peak;
    state.counters["extra_mb"] = peak - one;
    for (int fd : fds) ::close(fd);
  }
}

void BM_NonReadingStreamsOnALargeEvent(benchmark::State& state) {
  MeasureNonReaders(state, "/api/stream?since=0", 200);
}
BENCHMARK(BM_NonReadingStreamsOnALargeEvent)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_NonReadingEventListsOfALargeEvent(benchmark::State& state) {
  MeasureNonReaders(state, "/api/events?since=0", 20);
}
BENCHMARK(BM_NonReadingEventListsOfALargeEvent)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
