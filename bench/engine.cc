// The engine's own cost. Rounds: 200 prompts against a model that answers
// at once, each turn one or two cheap tool calls and an answer, until the
// session holds 1,000 messages; the time per round less the time spent in
// the model and the tool is what the engine adds (view rebuild, request
// preparation, event appends, notifications). Stop: how long after Stop
// the engine is idle again while an answer streams in over a socket.
#include <benchmark/benchmark.h>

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
    for (const auto& m : request.Messages) {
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
    state.counters["append_ms"] = append_ms;
  }
}
BENCHMARK(BM_Rounds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
