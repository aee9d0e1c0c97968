// A whole headless run, `kestro -q -p hi`, against a scripted model server
// that answers at once, next to curl sending the very same request: the
// process start, settings, session creation, control server, model call,
// result and exit that kestro adds around one HTTP exchange. Peak memory
// is the largest resident size of the runs of each program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/model_server.h"
#include "support/testutil.h"

namespace {

using namespace kestro;

struct Fixture {
  testing::TempDir tmp;
  testing::ModelServer server;
  std::string home;
  std::string body_file;

  Fixture() {
    if (!server.Start()) std::abort();
    home = tmp.str() + "/home";
    tmp.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=" + server.URL() + "\nAPI_KEY=k\nMODEL=m\n");
    tmp.Write("ws/.keep", "");
  }

  testing::RunResult kestro() {
    server.Push(testing::Step::Text("hello"));
    testing::RunOptions options;
    options.cwd = tmp.str() + "/ws";
    return testing::RunKestro({"--home", home, "-q", "-p", "hi"}, options);
  }

  // The request kestro sent, replayed by curl.
  testing::RunResult curl() {
    server.Push(testing::Step::Text("hello"));
    return testing::Run({"curl", "-sS", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
                         "-H", "Authorization: Bearer k", "--data-binary", "@" + body_file,
                         server.URL("/chat/completions")});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CurlSameRequest(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.body_file.empty()) {
    if (f.kestro().exit_code != 0) state.SkipWithError("kestro run failed");
    auto requests = f.server.Requests();
    f.body_file = f.tmp.Write("body.json", requests.back().body).string();
  }
  long peak = 0;
  for (auto _ : state) {
    auto r = f.curl();
    if (r.exit_code != 0) state.SkipWithError("curl failed");
    peak = std::max(peak, r.max_rss_kb);
  }
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
}
BENCHMARK(BM_CurlSameRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_KestroHeadlessRun(benchmark::State& state) {
  Fixture& f = fixture();
  long peak = 0;
  for (auto _ : state) {
    auto r = f.kestro();
    if (r.exit_code != 0) state.SkipWithError(r.err.c_str());
    peak = std::max(peak, r.max_rss_kb);
  }
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
}
BENCHMARK(BM_KestroHeadlessRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
