// The wire-format adapters under load: building a request that carries a
// 20 MiB image (time and peak memory), and reading long streamed answers
// (events per second).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "base/error.h"
#include "provider/anthropic.h"
#include "provider/gemini.h"
#include "provider/openai.h"
#include "sseutil/sse.h"

namespace {

using namespace kestro;
using namespace kestro::provider;

// A valid PNG of noise, stored without compression, of about `bytes` bytes.
std::string noisePNG(size_t bytes) {
  const uint32_t width = 2560;
  // Each row takes four bytes per pixel plus the PNG filter byte, 10241 in all. For 20 MiB that is
  // 20971520 / 10241 = 2047 rows, rounded down. A size below one row would give height 0, which
  // libpng rejects.
  const uint32_t height = static_cast<uint32_t>(bytes / (width * 4 + 1));
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        // libpng hands over the encoded bytes in pieces; the io pointer set above is `out`, so the
        // file grows in memory.
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  // Level 0 stores the pixels as they are, which keeps the file size close to the row arithmetic
  // above.
  png_set_compression_level(png, 0);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(width * 4);
  // The fixed seed gives the same image in each run, so results stay comparable.
  std::mt19937 rng(42);
  for (uint32_t y = 0; y < height; y++) {
    for (auto& b : row) b = static_cast<png_byte>(rng());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Serves the same bytes for whatever reference is asked for, so the blob name in the request is
// arbitrary. Each Load returns a fresh copy of the image, and when Build calls it that copy counts
// towards Build's time and peak.
class OneBlob : public BlobLoader {
 public:
  explicit OneBlob(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::string> Load(const std::string&) override { return bytes_; }

 private:
  std::string bytes_;
};

// Reads a "VmHWM:" style line of /proc/self/status, in bytes.
size_t procStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // `key` must include the colon, as the number is read right after it. stoull skips the padding
    // and stops at " kB": "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152. A missing key or an
    // unreadable file gives 0.
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
  }
  return 0;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool resetPeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  // The text is buffered, so the kernel may only see it, and refuse it, at fclose; that result
  // therefore counts too. fclose stands first in the condition so that the file is closed even
  // when fputs failed.
  return std::fclose(f) == 0 && ok;
}

// Warm: the allocator keeps freed memory, as in a long-running engine, and
// the peak is not measured. Cold: every large block comes fresh from the
// system and goes back when freed (page faults included in the time), so
// the resident peak above the starting point is what one Build needs.
template <class A, bool kCold>
void BM_BuildLargeImage(benchmark::State& state) {
  // Static, so repeated calls of one instantiation share the image. Each adapter and mode pair is
  // its own instantiation and builds its own copy.
  static const std::string png = noisePNG(20 << 20);
  // Setting the threshold also turns off glibc's automatic adjustment. Otherwise freeing a large
  // mapped block could raise the threshold, and later blocks would come from the heap and stay
  // resident.
  if (kCold) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  OneBlob blobs(png);
  A adapter(Settings{}, "http://localhost/x");
  Request request;
  request.Model = "m";
  request.Caps.Vision = true;
  // The request holds only a pointer, so `blobs` must live as long as the request is used.
  request.Blobs = &blobs;
  llm::Message m;
  m.Role = llm::kRoleUser;
  m.Parts = {llm::Part{.Type = llm::kPartText, .Text = "what is this?"},
             llm::Part{.Type = llm::kPartMedia,
                       .Media = llm::Media{.Kind = "image", .MIME = "image/png", .Blob = "b",
                                           .Size = static_cast<int64_t>(png.size())}}};
  request.Messages = {m};

  size_t body_size = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Gives free heap pages back before the baseline is read. Pages left resident would be counted
    // in `before`, and Build could reuse them without raising the peak.
    if (kCold) malloc_trim(0);
    // The reset must come before Build and the baseline right after it, so that the later VmHWM
    // reading covers this iteration alone and not an earlier, higher peak.
    bool reset = resetPeak();
    size_t before = procStatus("VmRSS:");
    state.ResumeTiming();
    auto built = adapter.Build(request);
    // A body shorter than the PNG cannot hold the whole image, since base64 only makes it longer
    // (4 characters for 3 bytes). This stops a Build that drops the image from passing as a fast
    // one.
    if (!built || built->Body.size() < png.size()) {
      state.SkipWithError(built ? "the image is missing from the body" : built.error().Message().c_str());
      break;
    }
    body_size = built->Body.size();
    state.PauseTiming();
    size_t hwm = procStatus("VmHWM:");
    // Both sizes are unsigned, so the comparison keeps the subtraction from wrapping. The largest
    // growth of the iterations is kept; if the reset failed, nothing is recorded.
    if (kCold && reset && hwm > before) peak = std::max(peak, hwm - before);
    // The clock runs again before `built` goes out of scope, so freeing the body is part of the
    // measured time.
    state.ResumeTiming();
  }
  state.counters["png_MiB"] = static_cast<double>(png.size()) / (1 << 20);
  state.counters["body_MiB"] = static_cast<double>(body_size) / (1 << 20);
  if (kCold) {
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    // Peak growth in units of the finished body: 2.0 means that resident memory rose by twice the
    // body's size.
    state.counters["peak_per_body"] = body_size > 0 ? static_cast<double>(peak) / static_cast<double>(body_size) : 0;
  }
}

// The warm runs come first: the cold setting stays for the whole process.
BENCHMARK_TEMPLATE(BM_BuildLargeImage, OpenAIAdapter, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_TEMPLATE(BM_BuildLargeImage, AnthropicAdapter, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_TEMPLATE(BM_BuildLargeImage, GeminiAdapter, false)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_TEMPLATE(BM_BuildLargeImage, OpenAIAdapter, true)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_TEMPLATE(BM_BuildLargeImage, AnthropicAdapter, true)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_TEMPLATE(BM_BuildLargeImage, GeminiAdapter, true)->Unit(benchmark::kMillisecond)->Iterations(10);

// Events per generated stream, and the count the events rate is based on. The few framing events
// around them, such as pings and the closing usage, are not counted.
constexpr int kEvents = 20'000;

// Long answers shaped like the recorded ones: a few thousand text deltas,
// then a tool call whose arguments arrive in pieces, then usage.
std::string openAIStream() {
  std::string s;
  const std::string head =
      R"(data: {"id":"chatcmpl-AbC123","object":"chat.completion.chunk","created":1727000000,"model":"gpt-4o-2024-08-06","service_tier":"default","system_fingerprint":"fp_5f20662549","choices":[{"index":0,"delta":{)";
  for (int i = 0; i < kEvents; i++) {
    // Events 0 to 19899 are text, 19900 opens the tool call with its id and name, and 19901 to
    // 19999 bring 99 argument pieces that refer to it by index alone.
    if (i < kEvents - 100) {
      s += head + R"("content":" word)" + std::to_string(i) + R"("},"logprobs":null,"finish_reason":null}],"usage":null})" + "\n\n";
    } else if (i == kEvents - 100) {
      s += head + R"("tool_calls":[{"index":0,"id":"call_x","type":"function","function":{"name":"write_file","arguments":""}}]},"finish_reason":null}]})" "\n\n";
    } else {
      s += head + R"("tool_calls":[{"index":0,"function":{"arguments":"{\"k\":1}"}}]},"finish_reason":null}]})" "\n\n";
    }
  }
  // Usage comes in a chunk of its own with an empty choices list, so the adapter must cope with a
  // chunk that has no choice.
  s += R"(data: {"id":"chatcmpl-AbC123","choices":[],"usage":{"prompt_tokens":900,"completion_tokens":20000,"total_tokens":20900}})" "\n\n";
  s += "data: [DONE]\n\n";
  return s;
}

// Text only: content block 0 is opened, filled by kEvents deltas and closed, with the stop reason
// and final token count after it.
std::string anthropicStream() {
  std::string s =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":"
      "\"assistant\",\"content\":[],\"model\":\"claude\",\"usage\":{\"input_tokens\":900,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
      "\"text\",\"text\":\"\"}}\n\n";
  for (int i = 0; i < kEvents; i++) {
    // Pings fall at 0, 1000 and so on up to 19000, 20 in all, so the parser also meets events that
    // carry no content.
    if (i % 1000 == 0) s += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
         "\"text_delta\",\"text\":\" word" + std::to_string(i) + "\"}}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":"
       "{\"output_tokens\":20000}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

// Each event is a complete response object with running usage: the first reports 1 output and 901
// total tokens, the last 20000 and 20900. Lines end in CRLF here, unlike the other two streams, so
// the blank line between events is "\r\n\r\n".
std::string geminiStream() {
  std::string s;
  for (int i = 0; i < kEvents; i++) {
    s += "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\" word" + std::to_string(i) +
         "\"}],\"role\":\"model\"},\"index\":0}],\"usageMetadata\":{\"promptTokenCount\":900,\"candidatesTokenCount\":" +
         std::to_string(i + 1) + ",\"totalTokenCount\":" + std::to_string(i + 901) +
         "},\"modelVersion\":\"gemini-2.5-flash\",\"responseId\":\"ezh8aaKTCYSnqtsP\"}\r\n\r\n";
  }
  return s;
}

template <class A>
void BM_ParseStream(benchmark::State& state, std::string (*make)()) {
  // Built once, outside the timed loop. The adapter is reused between passes, while the source is
  // made anew for each, since parsing reads it to its end.
  const std::string stream = make();
  A adapter(Settings{}, "http://localhost/x");
  int64_t events = 0;
  for (auto _ : state) {
    sseutil::StringSource source(stream, 16 * 1024);
    int64_t deltas = 0;
    auto r = adapter.ParseStream(source, [&](const Delta&) { deltas++; });
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Message.Parts.data());
    // Adds the nominal event count, not the number of deltas. kIsRate then divides the sum by the
    // elapsed time: 10 passes in 0.5 s would show 400,000 events per second.
    events += kEvents;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

// BENCHMARK registers functions that take only the state, so these wrappers bind each adapter to
// the stream in its own wire format.
void BM_ParseOpenAI(benchmark::State& state) { BM_ParseStream<OpenAIAdapter>(state, openAIStream); }
void BM_ParseAnthropic(benchmark::State& state) { BM_ParseStream<AnthropicAdapter>(state, anthropicStream); }
void BM_ParseGemini(benchmark::State& state) { BM_ParseStream<GeminiAdapter>(state, geminiStream); }
BENCHMARK(BM_ParseOpenAI)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAnthropic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseGemini)->Unit(benchmark::kMillisecond);

}  // namespace
