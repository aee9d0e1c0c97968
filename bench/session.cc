// Session store speed: opening a large session (100,000 events, about
// 100 MB) against a plain read of the same file, `kestro show` of it next to
// `cat` of its log, and appending events with and without subscribers
// following the log.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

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
// results, usage records; about kTargetBytes / kEvents bytes on average.
Event sampleEvent(int i) {
  Event e;
  e.Seq = i + 1;
  e.Time = std::chrono::system_clock::now();
  e.TurnNo = i / 20 + 1;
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

// The 100 MB session, written once directly as lines (not through a Store,
// so the generation does not count towards the open's memory).
const std::string& bigSession() {
  static const std::string dir = [] {
    std::string d = benchDir().str() + "/home/sessions/big";
    auto store = Store::Create(d, Meta{.ID = "big", .Workspace = "/w"});
    if (!store) std::abort();
    store->reset();
    std::ofstream out(d + "/events.jsonl", std::ios::binary | std::ios::trunc);
    size_t written = 0;
    for (int i = 0; i < kEvents; ++i) {
      std::string line = session::EncodeEventLine(sampleEvent(i));
      written += line.size();
      out << line;
    }
    std::fprintf(stderr, "session of %d events, %.1f MB\n", kEvents, static_cast<double>(written) / (1 << 20));
    return d;
  }();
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

void BM_OpenLargeSession(benchmark::State& state) {
  const std::string& dir = bigSession();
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
BENCHMARK(BM_OpenLargeSession)->Unit(benchmark::kMillisecond)->Iterations(3);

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
