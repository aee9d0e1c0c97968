// Session store speed: opening a large session (100,000 events, about
// 100 MB) against a plain read of the same file, a whole headless run that
// resumes it, `kestro show` of it next to `cat` of its log, and appending
// events with and without subscribers following the log.
//
// The large session is a long one as it really grows: 227 compactions, so
// that its current context is the last few hundred events. The same log
// without compactions (every event in the context at once, more than any
// model takes) is the worst case of opening.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/store.h"
#include "support/model_server.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using kestro::Context;
using kestro::session::Event;
using kestro::session::Meta;
using kestro::session::OpenMode;
using kestro::session::Store;
namespace llm = kestro::llm;
namespace session = kestro::session;

constexpr int kEvents = 100'000;
constexpr size_t kTargetBytes = 100u << 20;
// One compaction every this many events: 227 in the whole log.
constexpr int kCompactionEvery = 440;

kestro::testing::TempDir& benchDir() {
  static kestro::testing::TempDir dir;
  return dir;
}

// Text of varied words, so the JSON has the usual mix of escapes.
std::string filler(size_t bytes, int salt) {
  static const char* const kWords[] = {"the", "session", "log", "keeps", "\"quoted\"", "tab\there", "line\nbreak",
                                       "caf\xc3\xa9", "na\xc3\xafve", "\xe2\x86\x92", "src/base/json.cc", "{x:1}"};
  std::string out;
  for (int i = salt; out.size() < bytes; ++i) {
    out += kWords[static_cast<size_t>(i) % std::size(kWords)];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

std::shared_ptr<const llm::Message> textMessage(const char* role, std::string text) {
  return std::make_shared<const llm::Message>(
      llm::Message{.Role = role, .Parts = {llm::Part{.Type = llm::kPartText, .Text = std::move(text)}}});
}

// Event i of a typical session: prompts, answers with tool calls, tool
// results, usage records, with or without a compaction every
// kCompactionEvery events; about kTargetBytes / kEvents bytes on average.
Event sampleEvent(int i, bool compactions = false) {
  Event e;
  e.Seq = i + 1;
  e.Time = std::chrono::system_clock::now();
  e.TurnNo = i / 20 + 1;
  if (compactions && i % kCompactionEvery == kCompactionEvery - 1) {
    e.Kind = session::kKindCompaction;
    e.Compaction = std::make_shared<const session::Compaction>(
        session::Compaction{.Summary = filler(2000, i), .KeptPrompts = {filler(300, i + 1)}, .Reason = "auto",
                            .TokensBefore = 150000, .BytesBefore = 600000, .MessagesAfter = 2});
    return e;
  }
  switch (i % 5) {
    case 0:
      e.Kind = session::kKindMessage;
      e.Message = textMessage(llm::kRoleUser, filler(300, i));
      break;
    case 1: {
      e.Kind = session::kKindMessage;
      llm::Message m{.Role = llm::kRoleAssistant,
                     .Parts = {llm::Part{.Type = llm::kPartText, .Text = filler(400, i)},
                               llm::Part{.Type = llm::kPartToolCall,
                                         .Call = llm::ToolCall{.ID = "call_" + std::to_string(i),
                                                               .Name = "view_file",
                                                               .Args = R"({"path":"src/session/store.cc","offset":120,"limit":200})"}}},
                     .Usage = llm::Usage{.PromptTokens = 12000, .CompletionTokens = 300, .TotalTokens = 12300},
                     .FinishReason = llm::kFinishToolCalls};
      e.Message = std::make_shared<const llm::Message>(std::move(m));
      break;
    }
    case 2: {
      e.Kind = session::kKindMessage;
      llm::Message m{.Role = llm::kRoleUser,
                     .Parts = {llm::Part{.Type = llm::kPartToolResult,
                                         .Result = llm::ToolResult{.CallID = "call_" + std::to_string(i - 1),
                                                                   .Name = "view_file",
                                                                   .Output = filler(3600, i)}}}};
      e.Message = std::make_shared<const llm::Message>(std::move(m));
      break;
    }
    case 3:
      e.Kind = session::kKindUsage;
      e.Usage = llm::Usage{.PromptTokens = 12000, .CompletionTokens = 300, .CachedTokens = 8000, .TotalTokens = 12300};
      e.RequestSize = 48000;
      break;
    default:
      e.Kind = session::kKindStatus;
      e.State = "working";
      break;
  }
  return e;
}

// A 100 MB session, written directly as lines (not through a Store, so
// the generation does not count towards the open's memory).
std::string writeSession(const std::string& id, bool compactions) {
  std::string d = benchDir().str() + "/home/sessions/" + id;
  auto store = Store::Create(d, Meta{.ID = id, .Workspace = benchDir().str() + "/work"});
  if (!store) std::abort();
  store->reset();
  std::ofstream out(d + "/events.jsonl", std::ios::binary | std::ios::trunc);
  size_t written = 0;
  for (int i = 0; i < kEvents; ++i) {
    std::string line = session::EncodeEventLine(sampleEvent(i, compactions));
    written += line.size();
    out << line;
  }
  std::fprintf(stderr, "session %s of %d events, %.1f MB\n", id.c_str(), kEvents, static_cast<double>(written) / (1 << 20));
  return d;
}

// The long session, with its compactions.
const std::string& bigSession() {
  static const std::string dir = writeSession("big", true);
  return dir;
}

// The same without compactions.
const std::string& flatSession() {
  static const std::string dir = writeSession("flat", false);
  return dir;
}

int64_t fileSize(const std::string& path) { return static_cast<int64_t>(fs::file_size(path)); }

// Resident memory of the process in bytes (peak and now), and resetting the peak.
int64_t peakRSS() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
int64_t currentRSS() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// range(0): 1 for the session with compactions, 0 for the one without.
void BM_OpenLargeSession(benchmark::State& state) {
  const std::string& dir = state.range(0) == 1 ? bigSession() : flatSession();
  const double file = static_cast<double>(fileSize(dir + "/events.jsonl"));
  int64_t peak = 0;
  int64_t before = 0;
  for (auto _ : state) {
    ::malloc_trim(0);  // give back what the previous iteration freed
    resetPeakRSS();
    before = currentRSS();
    auto store = Store::Open(dir, OpenMode::kReadOnly);
    if (!store || (*store)->Len() != kEvents) {
      state.SkipWithError("open failed");
      return;
    }
    peak = std::max(peak, peakRSS() - before);
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file));
  state.counters["file_MB"] = file / (1 << 20);
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_over_file"] = static_cast<double>(peak) / file;
}
BENCHMARK(BM_OpenLargeSession)->ArgName("compactions")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every event of the opened long session, as a viewer replaying the whole
// log gets them (most read back from the file), with the JSON each is sent as.
void BM_ReplayLargeSession(benchmark::State& state) {
  auto store = Store::Open(bigSession(), OpenMode::kReadOnly);
  if (!store) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& e : (*store)->SharedSince(0)) bytes += (*store)->EventJSON(*e)->size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReplayLargeSession)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: reading the same file in 1 MB pieces and doing nothing else.
void BM_ReadFileFloor(benchmark::State& state) {
  const std::string path = bigSession() + "/events.jsonl";
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    size_t total = 0;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) total += n;
    std::fclose(f);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * fileSize(path));
}
BENCHMARK(BM_ReadFileFloor)->Unit(benchmark::kMillisecond);

// A headless run that resumes the long session (a process of its own:
// start, settings, opening the session, restoring the engine's state), timed
// until the request reaches the model, and to the end of the run. Each run
// gets a fresh copy, as a run appends to the session it resumes. Its peak
// memory is read from the process while the model has its request: what the
// system reports at the end would count this benchmark's own memory, which
// the child shares until it runs kestro.
void BM_ResumeLargeSession(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& dir = bigSession();
  const double file = static_cast<double>(fileSize(dir + "/events.jsonl"));
  std::atomic<Clock::rep> first_request{0};
  std::atomic<int> pid{0};
  std::atomic<long> peak_kb{0};
  kestro::testing::ModelServer::Options options;
  options.on_request = [&](const kestro::testing::RecordedRequest&) {
    Clock::rep none = 0;
    if (!first_request.compare_exchange_strong(none, Clock::now().time_since_epoch().count())) return;
    std::ifstream status("/proc/" + std::to_string(pid.load()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::max(peak_kb.load(), std::stol(line.substr(6)));
    }
  };
  kestro::testing::ModelServer server(options);
  if (!server.Start()) std::abort();
  const std::string home = benchDir().str() + "/home";
  std::ofstream(home + "/.env") << "PROVIDER=openai_compatible\nBASE_URL=" << server.URL() << "\nAPI_KEY=k\nMODEL=m\n";
  fs::create_directories(benchDir().str() + "/work");
  double whole_ms = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string id = "resume-" + std::to_string(run++);
    fs::copy(dir, home + "/sessions/" + id, fs::copy_options::recursive);
    // A session being resumed was written long ago: the first flush of the
    // run must not wait for the copy to reach the disk.
    ::sync();
    server.Push(kestro::testing::Step::Text("hello"));
    first_request = 0;
    kestro::testing::RunOptions run_options;
    run_options.cwd = benchDir().str() + "/work";
    const auto start = Clock::now();
    auto running = kestro::testing::StartKestro({"--home", home, "--session", id, "-q", "-p", "hi"}, run_options);
    pid = running->pid();
    auto r = running->Wait();
    const auto end = Clock::now();
    if (r.exit_code != 0 || first_request == 0) {
      state.SkipWithError(("resume failed: " + r.err).c_str());
      return;
    }
    const auto to_request = Clock::time_point(Clock::duration(first_request.load())) - start;
    state.SetIterationTime(std::chrono::duration<double>(to_request).count());
    whole_ms += std::chrono::duration<double, std::milli>(end - start).count();
    fs::remove_all(home + "/sessions/" + id);
  }
  server.Stop();
  state.counters["whole_run_ms"] = whole_ms / static_cast<double>(state.iterations());
  state.counters["peak_MB"] = static_cast<double>(peak_kb.load()) / 1024;
  state.counters["peak_over_file"] = static_cast<double>(peak_kb.load()) * 1024 / file;
}
BENCHMARK(BM_ResumeLargeSession)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The whole `kestro show` of the large session (a process of its own:
// start, open, transcript, output) next to `cat` of its log.
void runShowOrCat(benchmark::State& state, bool show) {
  const std::string& dir = bigSession();
  for (auto _ : state) {
    // Both write to /dev/null, so that neither pays for a reader of its output.
    auto r = show ? kestro::testing::Run({"sh", "-c", "exec \"$0\" show big --home \"$1\" >/dev/null",
                                          kestro::testing::KestroBinary(), benchDir().str() + "/home"})
                  : kestro::testing::Run({"sh", "-c", "exec cat \"$0\" >/dev/null", dir + "/events.jsonl"});
    if (r.exit_code != 0) {
      state.SkipWithError(r.err.c_str());
      return;
    }
  }
}
void BM_ShowLargeSession(benchmark::State& state) { runShowOrCat(state, true); }
void BM_CatLargeSession(benchmark::State& state) { runShowOrCat(state, false); }
BENCHMARK(BM_ShowLargeSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CatLargeSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Appends: range(0) 1 for "usage" events (written, not flushed), 0 for
// messages (flushed one by one); range(1) subscribers following the log.
void BM_Append(benchmark::State& state) {
  const bool usage = state.range(0) == 1;
  const int subscribers = static_cast<int>(state.range(1));
  static int run = 0;
  const std::string dir = benchDir().str() + "/append-" + std::to_string(run++);
  auto created = Store::Create(dir, Meta{.ID = "append", .Workspace = "/w"});
  if (!created) {
    state.SkipWithError("create failed");
    return;
  }
  std::unique_ptr<Store> store = std::move(*created);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int64_t> delivered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < subscribers; ++r) {
    readers.emplace_back([&, sub = store->Subscribe(0)]() mutable {
      while (sub.Next(ctx)) delivered.fetch_add(1, std::memory_order_relaxed);
    });
  }
  Event e = sampleEvent(usage ? 3 : 1);
  for (auto _ : state) {
    auto stored = store->Append(e);
    if (!stored) {
      state.SkipWithError(stored.error().Message().c_str());
      break;
    }
  }
  cancel();
  for (auto& t : readers) t.join();
  state.SetItemsProcessed(state.iterations());
  if (subscribers > 0) state.counters["delivered"] = static_cast<double>(delivered.load());
}
BENCHMARK(BM_Append)
    ->ArgNames({"usage", "subscribers"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 100})
    ->Args({0, 100})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
