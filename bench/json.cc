// JSON reading speed on event-log-like text: about 1 MB of JSONL records,
// parsed line by line the way a session log is read back.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

// Appends whole records until the log holds at least `bytes` bytes. The size is tested before each
// record, so the result ends on a complete line and may run over by up to one record. Nothing is
// random: equal sizes give equal logs, so the three benchmarks work on the same input.
std::string MakeLog(size_t bytes) {
  std::string log;
  kestro::json::Writer w(log);
  for (int i = 0; log.size() < bytes; ++i) {
    std::string text;
    // One to seven copies of the sentence pair, so record lengths vary: i = 6 gives seven copies
    // and i = 7 drops back to one. The quotes, tab and multi-byte UTF-8 make the text need
    // escaping and non-ASCII handling.
    for (int j = 0; j < 1 + i % 7; ++j) {
      text += "Reading src/base/json.cc: the parser keeps numbers as written, \"quotes\" and\ttabs, ";
      text += "caf\xc3\xa9 \xe2\x86\x92 na\xc3\xafve. ";
    }
    w.BeginObject()
        .Field("seq", int64_t{i})
        .Field("at", "2026-12-15T02:48:27.123456789Z")
        .Field("kind", i % 3 == 0 ? "tool_result" : "message")
        .Key("message")
        .BeginObject()
        .Field("role", i % 2 == 0 ? "assistant" : "user")
        .Key("parts")
        .BeginArray()
        .BeginObject()
        .Field("type", "text")
        .Field("text", text)
        .EndObject()
        .BeginObject()
        .Field("type", "tool_call")
        .RawField("args", R"({"path":"src/base/json.cc","offset":120,"limit":2000,"ratio":0.75,"flags":[true,false,null]})")
        .EndObject()
        .EndArray()
        .Key("usage")
        .BeginObject()
        .Field("prompt_tokens", int64_t{12000 + i})
        .Field("output_tokens", int64_t{350})
        .EndObject()
        .EndObject()
        .EndObject();
    // The writer appends to this same string, so the newline goes in directly. Lines() finds a
    // record only by this terminator.
    log.push_back('\n');
  }
  return log;
}

// The views point into `log`, which must outlive them and stay unmodified. Text after the last
// newline is dropped: "a\nb" yields only "a".
std::vector<std::string_view> Lines(const std::string& log) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.emplace_back(log.data() + start, nl - start);
  }
  return lines;
}

void BM_ParseLines(benchmark::State& state) {
  const std::string log = MakeLog(1 << 20);
  const std::vector<std::string_view> lines = Lines(log);
  for (auto _ : state) {
    for (std::string_view line : lines) {
      auto v = kestro::json::Parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
}
BENCHMARK(BM_ParseLines);

void BM_ValidLines(benchmark::State& state) {
  const std::string log = MakeLog(1 << 20);
  const std::vector<std::string_view> lines = Lines(log);
  for (auto _ : state) {
    for (std::string_view line : lines) benchmark::DoNotOptimize(kestro::json::Valid(line));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
}
BENCHMARK(BM_ValidLines);

void BM_CompactRecord(benchmark::State& state) {
  const std::string log = MakeLog(1 << 20);
  const std::vector<std::string_view> lines = Lines(log);
  std::vector<kestro::json::Value> values;
  // Parsed before the timed loop, so that only Compact is measured. The result is dereferenced
  // unchecked, which relies on MakeLog writing valid JSON on each line.
  for (std::string_view line : lines) values.push_back(*kestro::json::Parse(line));
  for (auto _ : state) {
    for (const auto& v : values) benchmark::DoNotOptimize(kestro::json::Compact(v));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
}
BENCHMARK(BM_CompactRecord);

}  // namespace
