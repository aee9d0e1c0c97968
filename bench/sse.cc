// Server-sent-event parsing speed on a stream shaped like a model's answer:
// small JSON chunks, one per event, with the odd comment line.
#include <benchmark/benchmark.h>

#include <string>

#include "base/error.h"
#include "sseutil/sse.h"

namespace {

constexpr int kEvents = 50'000;

std::string recordedLookingStream() {
  std::string s;
  for (int i = 0; i < kEvents; i++) {
    if (i % 1000 == 0) s += ": keep-alive\n\n";
    s += "data: {\"id\":\"chatcmpl-123\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
         "\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok";
    s += std::to_string(i);
    s += " \"},\"finish_reason\":null}]}\r\n\r\n";
  }
  s += "data: [DONE]\n\n";
  return s;
}

void BM_ReadEvents(benchmark::State& state) {
  const std::string stream = recordedLookingStream();
  const size_t chunk = static_cast<size_t>(state.range(0));
  int64_t events = 0;
  for (auto _ : state) {
    kestro::sseutil::StringSource source(stream, chunk);
    kestro::sseutil::Reader reader(source);
    for (;;) {
      auto ev = reader.Next();
      if (!ev || !*ev) break;
      benchmark::DoNotOptimize((*ev)->Data.data());
      events++;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

// Reads as libcurl delivers them (16 KiB) and in small network-sized pieces.
BENCHMARK(BM_ReadEvents)->Arg(16 * 1024)->Arg(1400);

}  // namespace
