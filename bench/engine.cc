// The engine's own cost. Rounds: 200 prompts against a model that answers
// at once, each turn one or two cheap tool calls and an answer, until the
// session holds 1,000 messages; the time per round less the time spent in
// the model and the tool is what the engine adds (view rebuild, request
// preparation, event appends, notifications). RoundsOverHTTP: the same
// through the real provider client and a scripted model server on a
// loopback socket, next to libcurl sending the very bodies kestro sent, on
// a fresh session (from its second prompt on) and at 1,000 messages. The
// headline is CPU time: the process's less the scripted server's threads'
// (which read, keep and answer every body and would otherwise be counted
// on both sides), kestro's per round over curl's per exchange, fresh and at
// 1,000 messages, and the ratio of the two; the wall-clock figures stand
// beside them. The flushes to disk are counted and, at the end, the request
// body built by an adapter that encoded the earlier messages before is
// timed next to one that encodes them all.
// Stop: how long after Stop the engine is idle again while an answer
// streams in over a socket.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "contextmgr/build.h"
#include "engine/engine.h"
#include "provider/provider.h"
#include "support/model_server.h"
#include "tools/tool.h"

namespace {

using namespace kestro;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRounds = 200;
constexpr int kEdgeRounds = 20;  // rounds averaged at the start and at the end

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process in ms: unlike the wall clock, it does not
// count waits for the disk or for other programs on the machine.
double cpuMillis() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string filler(size_t bytes, int salt) {
  static const char* const kWords[] = {"the", "engine", "rebuilds", "its", "view", "caf\xc3\xa9", "src/a.cc", "{x:1}"};
  std::string out;
  out.reserve(bytes + 16);
  for (int i = salt; out.size() < bytes; ++i) {
    out += kWords[static_cast<size_t>(i) % std::size(kWords)];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

// A directory removed with its contents at the end of the run.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestro-bench-engine-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    fs::create_directories(path_ / "work");
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Flushes to stable storage: this program's own fsync and fdatasync stand
// in for the C library's, count the calls, and make them.
std::atomic<int64_t> g_syncs{0};
}  // namespace

extern "C" int fsync(int fd) {
  g_syncs++;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  g_syncs++;
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

// Time spent outside the engine, in nanoseconds.
std::atomic<int64_t> g_outside_ns{0};

class Stopwatch {
 public:
  Stopwatch() : start_(Clock::now()) {}
  ~Stopwatch() { g_outside_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count(); }

 private:
  Clock::time_point start_;
};

// A tool that returns 2 KB of text at once.
class EchoTool final : public tools::Tool {
 public:
  tools::Result Run(const Context&, const tools::Env&, std::string_view) const override {
    Stopwatch watch;
    tools::Result result;
    result.Output = filler(2000, 7);
    return result;
  }
  llm::ToolSpec Spec() const override {
    return llm::ToolSpec{.Name = "echo", .Description = "Returns some text.", .Schema = tools::schema({})};
  }
};

// Answers at once: a call of the echo tool until the turn has made
// 1 + (turn % 2) of them, then a 400-byte answer. The decision is taken
// from the request in Build and carried to Send in the body.
class InstantModel final : public engine::Model {
 public:
  Result<provider::Built> Build(const provider::Request& request) override {
    Stopwatch watch;
    int prompts = 0;
    int calls_since_prompt = 0;
    for (const auto& m : request.MessagesToSend()) {
      if (m.Role == llm::kRoleUser && !m.Text().empty()) {
        prompts++;
        calls_since_prompt = 0;
      } else if (m.Role == llm::kRoleAssistant) {
        calls_since_prompt++;
      }
    }
    provider::Built built;
    built.URL = "instant:";
    built.Format = "instant";
    built.Body = calls_since_prompt < 1 + prompts % 2 ? "call" : "answer";
    return built;
  }
  std::string Format() const override { return "instant"; }

  Result<provider::Response> Send(const Context&, const provider::Built& built,
                                  const provider::DeltaCallback& on_delta) override {
    Stopwatch watch;
    int n = ++sends_;
    llm::Message m{.Role = llm::kRoleAssistant};
    if (built.Body == "call") {
      m.Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = filler(200, n)});
      m.Parts.push_back(llm::Part{
          .Type = llm::kPartToolCall,
          .Call = llm::ToolCall{.ID = "call_" + std::to_string(n), .Name = "echo", .Args = "{}"}});
      m.FinishReason = llm::kFinishToolCalls;
    } else {
      m.Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = filler(400, n)});
      m.FinishReason = llm::kFinishStop;
    }
    if (on_delta) on_delta(provider::Delta{provider::kDeltaText, m.Text()});
    provider::Response r;
    r.Usage = llm::Usage{.PromptTokens = 1000 + n, .CompletionTokens = 100, .TotalTokens = 1100 + n};
    r.Message = std::move(m);
    return r;
  }

 private:
  int sends_ = 0;
};

std::shared_ptr<engine::Engine> openEngine(const ScratchDir& dir, engine::Options o) {
  o.Home.Root = dir.path().string();
  o.Workspace = (dir.path() / "work").string();
  o.SessionID = "bench";
  auto engine = engine::Engine::New(std::move(o));
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().Message().c_str());
    std::abort();
  }
  (*engine)->Start();
  return *engine;
}

void BM_Rounds(benchmark::State& state) {
  for (auto _ : state) {
    ScratchDir dir;
    auto registry = std::make_shared<tools::Registry>(config::Defaults().Tools);
    registry->Register(std::make_shared<EchoTool>());
    engine::Options o;
    o.Model = std::make_shared<InstantModel>();
    o.Registry = registry;
    auto engine = openEngine(dir, std::move(o));
    auto live = engine->SubscribeLive(512);  // as an interface would

    std::vector<double> overhead;  // per round, in ms
    std::vector<double> cpu;       // the same in CPU time
    double total_ms = 0;
    for (int round = 0; round < kRounds; round++) {
      g_outside_ns = 0;
      auto start = Clock::now();
      double cpu_start = cpuMillis();
      if (!engine->Submit("please look at round " + std::to_string(round) + " " + filler(200, round))) std::abort();
      if (!engine->WaitIdle(Context::Background())) std::abort();
      double ms = millis(Clock::now() - start);
      total_ms += ms;
      double outside_ms = static_cast<double>(g_outside_ns.load()) / 1e6;
      overhead.push_back(ms - outside_ms);
      cpu.push_back(cpuMillis() - cpu_start - outside_ms);
      while (live.Queue->TryNext()) {
      }
    }
    size_t messages = 0;
    for (const auto& e : engine->Store()->Events()) messages += e.Kind == session::kKindMessage;
    // Splits of a round's cost at the end: rebuilding the view, which
    // every model call and every prompt pays, and one durable append.
    auto view_start = Clock::now();
    for (int i = 0; i < kEdgeRounds; i++) benchmark::DoNotOptimize(contextmgr::Build(engine->Store()->ContextEvents()));
    double view_ms = millis(Clock::now() - view_start) / kEdgeRounds;
    // The same view as the engine keeps it between rounds: one new message
    // appended to it, then the view handed out.
    contextmgr::ViewCache cache;
    benchmark::DoNotOptimize(cache.Build(*engine->Store()));
    double cached_ms = 0;
    for (int i = 0; i < kEdgeRounds; i++) {
      if (!engine->Note("a note to move the log on")) std::abort();
      auto start = Clock::now();
      benchmark::DoNotOptimize(cache.Build(*engine->Store()));
      cached_ms += millis(Clock::now() - start);
    }
    auto append_start = Clock::now();
    for (int i = 0; i < kEdgeRounds; i++) {
      if (!engine->Note("a note to time the append")) std::abort();
    }
    double append_ms = millis(Clock::now() - append_start) / kEdgeRounds;
    live.Cancel();
    (void)engine->Close();

    auto mean = [](auto from, auto to) { return std::accumulate(from, to, 0.0) / static_cast<double>(to - from); };
    state.counters["ms_per_round"] = mean(overhead.begin(), overhead.end());
    state.counters["ms_per_round_first20"] = mean(overhead.begin(), overhead.begin() + kEdgeRounds);
    state.counters["ms_per_round_last20"] = mean(overhead.end() - kEdgeRounds, overhead.end());
    std::vector<double> last(overhead.end() - kEdgeRounds, overhead.end());
    std::nth_element(last.begin(), last.begin() + kEdgeRounds / 2, last.end());
    state.counters["median_ms_per_round_last20"] = last[kEdgeRounds / 2];
    state.counters["cpu_ms_per_round_last20"] = mean(cpu.end() - kEdgeRounds, cpu.end());
    state.counters["max_ms_per_round"] = *std::max_element(overhead.begin(), overhead.end());
    state.counters["wall_ms_per_round"] = total_ms / kRounds;
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["view_ms_at_end"] = view_ms;
    state.counters["cached_view_ms_at_end"] = cached_ms / kEdgeRounds;
    state.counters["append_ms"] = append_ms;
  }
}
BENCHMARK(BM_Rounds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// CPU time in ms of the process less the scripted server's threads: the
// client's side of an exchange, whether kestro's or plain curl's.
double clientCpuMillis(const testing::ModelServer& server) {
  return cpuMillis() - std::chrono::duration<double, std::milli>(server.CPUTime()).count();
}

// Posts each body to the server at url over one libcurl handle (kept alive,
// as a client would); the ms each exchange took, and in cpu_ms the client's
// CPU time per exchange.
std::vector<double> curlPosts(const testing::ModelServer& server, const std::string& url,
                              const std::vector<std::string>& bodies, double& cpu_ms) {
  const double cpu_start = clientCpuMillis(server);
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer k");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  std::vector<double> out;
  for (const std::string& body : bodies) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    auto start = Clock::now();
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
    out.push_back(millis(Clock::now() - start));
  }
  cpu_ms = (clientCpuMillis(server) - cpu_start) / static_cast<double>(bodies.size());
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// The request body of the session's view built with one message more each
// time, in ms: by one adapter kept throughout (as the engine keeps its
// client's, with the messages it encoded before), and by a new adapter each
// time (the whole conversation encoded).
std::pair<double, double> buildSplits(const std::vector<session::Event>& events) {
  contextmgr::Context view = contextmgr::Build(events);
  provider::Request request;
  request.System = view.System;
  request.Messages = std::move(view.Messages);
  request.Model = "fake-model";
  auto adapter = [] {
    auto made = provider::NewAdapter("openai", provider::Settings{}, "http://127.0.0.1:1/v1/chat/completions");
    if (!made) std::abort();
    return std::move(*made);
  };
  auto kept = adapter();
  if (!kept->Build(request)) std::abort();
  double kept_ms = 0, new_ms = 0;
  for (int i = 0; i < kEdgeRounds; i++) {
    request.Messages.push_back(llm::Message{.Role = llm::kRoleUser, .Parts = {llm::Part{.Type = llm::kPartText, .Text = filler(200, i)}}});
    auto start = Clock::now();
    benchmark::DoNotOptimize(kept->Build(request));
    kept_ms += millis(Clock::now() - start);
    auto fresh = adapter();
    start = Clock::now();
    benchmark::DoNotOptimize(fresh->Build(request));
    new_ms += millis(Clock::now() - start);
  }
  return {kept_ms / kEdgeRounds, new_ms / kEdgeRounds};
}

// Prompts of one tool round and an answer each (four messages), through the
// provider client, until the session holds 1,000 messages. A round is one
// model call: request built, sent, the streamed reply parsed, its events
// appended, the tool run.
void BM_RoundsOverHTTP(benchmark::State& state) {
  constexpr int kPrompts = 250;
  constexpr size_t kFirstPrompt = 1;  // of those timed on a fresh session
  for (auto _ : state) {
    ScratchDir dir;
    testing::ModelServer server;
    if (!server.Start()) std::abort();
    auto registry = std::make_shared<tools::Registry>(config::Defaults().Tools);
    registry->Register(std::make_shared<EchoTool>());
    engine::Options o;
    o.Env.Provider = "openai_compatible";
    o.Env.BaseURL = server.URL();
    o.Env.APIKey = "k";
    o.Env.Model = "fake-model";
    o.Registry = registry;
    auto engine = openEngine(dir, std::move(o));
    auto live = engine->SubscribeLive(512);

    std::vector<double> per_round;  // ms of a model call, by prompt
    std::vector<double> cpu_per_round;  // the same in CPU time, the server's left out
    std::vector<int64_t> syncs;     // flushes of a prompt's two rounds
    for (int prompt = 0; prompt < kPrompts; prompt++) {
      server.Push(testing::Step::ToolCall("echo", "{}"));
      server.Push(testing::Step::Text(filler(400, prompt)));
      g_syncs = 0;
      auto start = Clock::now();
      const double cpu_start = clientCpuMillis(server);
      if (!engine->Submit("please look at round " + std::to_string(prompt) + " " + filler(200, prompt))) std::abort();
      if (!engine->WaitIdle(Context::Background())) std::abort();
      per_round.push_back(millis(Clock::now() - start) / 2);
      cpu_per_round.push_back((clientCpuMillis(server) - cpu_start) / 2);
      syncs.push_back(g_syncs.load());
      while (live.Queue->TryNext()) {
      }
    }
    size_t messages = 0;
    for (const auto& e : engine->Store()->SharedSince(0)) messages += e->Kind == session::kKindMessage;
    auto [build_kept_ms, build_new_ms] = buildSplits(engine->Store()->ContextEvents());
    live.Cancel();
    (void)engine->Close();

    std::vector<testing::RecordedRequest> requests = server.Requests();
    if (requests.size() != 2 * kPrompts) std::abort();
    auto bodies = [&](size_t from) {
      std::vector<std::string> out;
      for (size_t i = from; i < from + 2 * kEdgeRounds; i++) out.push_back(requests[i].body);
      return out;
    };
    // A fresh session's rounds from the second prompt on: the first also
    // names the session (a metadata file replaced on disk) and warms the
    // connection pool and the allocator up, once per session, not per round.
    const std::vector<std::string> first = bodies(2 * kFirstPrompt);
    const std::vector<std::string> last = bodies(requests.size() - 2 * kEdgeRounds);
    const size_t last_body = requests.back().body.size();
    const std::string url = server.URL(requests.back().target);
    requests.clear();
    for (size_t i = 0; i < 4 * kEdgeRounds; i++) server.Push(testing::Step::Text(filler(400, static_cast<int>(i))));
    double curl_cpu_fresh = 0, curl_cpu_full = 0;
    std::vector<double> curl_first = curlPosts(server, url, first, curl_cpu_fresh);
    std::vector<double> curl_last = curlPosts(server, url, last, curl_cpu_full);
    server.Stop();

    auto mean = [](const std::vector<double>& v, size_t from, size_t n) {
      return std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(from),
                             v.begin() + static_cast<std::ptrdiff_t>(from + n), 0.0) /
             static_cast<double>(n);
    };
    const double fresh = mean(per_round, kFirstPrompt, kEdgeRounds);
    const double full = mean(per_round, per_round.size() - kEdgeRounds, kEdgeRounds);
    const double curl_fresh = mean(curl_first, 0, curl_first.size());
    const double curl_full = mean(curl_last, 0, curl_last.size());
    state.counters["ms_per_round_fresh"] = fresh;
    state.counters["ms_per_round_1000msgs"] = full;
    state.counters["curl_ms_fresh"] = curl_fresh;
    state.counters["curl_ms_1000msgs"] = curl_full;
    // CPU time counts no waits for the disk or for other programs, which
    // make the wall-clock figures jump on a busy machine.
    const double cpu_fresh = mean(cpu_per_round, kFirstPrompt, kEdgeRounds);
    const double cpu_full = mean(cpu_per_round, cpu_per_round.size() - kEdgeRounds, kEdgeRounds);
    state.counters["cpu_ms_fresh"] = cpu_fresh;
    state.counters["cpu_ms_1000msgs"] = cpu_full;
    state.counters["curl_cpu_ms_fresh"] = curl_cpu_fresh;
    state.counters["curl_cpu_ms_1000msgs"] = curl_cpu_full;
    state.counters["cpu_over_curl_ms_fresh"] = cpu_fresh - curl_cpu_fresh;
    state.counters["cpu_over_curl_ms_1000msgs"] = cpu_full - curl_cpu_full;
    state.counters["cpu_over_curl_1000_vs_fresh"] = (cpu_full - curl_cpu_full) / (cpu_fresh - curl_cpu_fresh);
    state.counters["over_curl_ms_fresh"] = fresh - curl_fresh;
    state.counters["over_curl_ms_1000msgs"] = full - curl_full;
    state.counters["over_curl_1000_vs_fresh"] = (full - curl_full) / (fresh - curl_fresh);
    state.counters["body_kB_at_end"] = static_cast<double>(last_body) / 1024;
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["build_ms_1000msgs_kept_adapter"] = build_kept_ms;
    state.counters["build_ms_1000msgs_new_adapter"] = build_new_ms;
    state.counters["fsyncs_per_round"] =
        static_cast<double>(std::accumulate(syncs.begin(), syncs.end(), int64_t{0})) / (2.0 * kPrompts);
  }
}
BENCHMARK(BM_RoundsOverHTTP)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StopWhileStreaming(benchmark::State& state) {
  constexpr int kStops = 10;
  for (auto _ : state) {
    ScratchDir dir;
    testing::ModelServer server;
    if (!server.Start()) std::abort();
    engine::Options o;
    o.Env.Provider = "openai_compatible";
    o.Env.BaseURL = server.URL();
    o.Env.APIKey = "k";
    o.Env.Model = "fake-model";
    auto engine = openEngine(dir, std::move(o));
    auto live = engine->SubscribeLive(512);

    std::vector<double> latencies;
    for (int i = 0; i < kStops; i++) {
      testing::Step slow = testing::Step::Text(filler(4000, i));
      slow.pieces = 400;
      slow.delay = std::chrono::milliseconds(20);  // eight seconds of answer
      server.Push(slow);
      if (!engine->Submit("tell me a long story")) std::abort();
      for (;;) {
        auto next = live.Queue->Next(Context::Background());
        if (!next) std::abort();
        if (next->Kind == engine::kLiveText) break;
      }
      auto start = Clock::now();
      engine->Stop();
      if (!engine->WaitIdle(Context::Background())) std::abort();
      latencies.push_back(millis(Clock::now() - start));
      while (live.Queue->TryNext()) {
      }
    }
    live.Cancel();
    (void)engine->Close();
    server.Stop();

    state.counters["stop_ms_mean"] = std::accumulate(latencies.begin(), latencies.end(), 0.0) / kStops;
    state.counters["stop_ms_max"] = *std::max_element(latencies.begin(), latencies.end());
  }
}
BENCHMARK(BM_StopWhileStreaming)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
