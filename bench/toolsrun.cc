// `kestro tools run` as a whole process against the command-line tools
// people reach for instead, in one run and on the same tree (/usr/include):
// search_text with a literal and with a regular expression against
// `rg -j1`, and find_files against `fdfind -j1`. Each side is one process
// start to exit (the external ones behind `sh -c`, for their `head`), so
// kestro's own start, settings, registry and tool environment count too.
//
// Needs the Debian packages ripgrep and fd-find (scripts/install-deps);
// without them their benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "support/testutil.h"

namespace {

using namespace kestro;

constexpr char kRoot[] = "/usr/include";
// The same skipped directories as search_text and find_files.
constexpr char kRgExcludes[] =
    "-g '!.git' -g '!node_modules' -g '!__pycache__' -g '!.venv' -g '!venv' -g '!.mypy_cache' -g '!.pytest_cache'";
constexpr char kFdExcludes[] =
    "-E .git -E node_modules -E __pycache__ -E .venv -E venv -E .mypy_cache -E .pytest_cache";

// An empty agent home: `tools run` needs no model settings.
const std::string& home() {
  static testing::TempDir dir;
  static const std::string path = dir.str();
  return path;
}

bool have(const char* program) { return std::system(fmt::format("command -v {} >/dev/null", program).c_str()) == 0; }

void runProcess(benchmark::State& state, const std::vector<std::string>& argv, bool expect_ok = true) {
  long peak = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    testing::RunResult r = testing::Run(argv);
    if (expect_ok && r.exit_code != 0) {
      state.SkipWithError((r.err + r.out.substr(0, 500)).c_str());
      return;
    }
    peak = std::max(peak, r.max_rss_kb);
    bytes = r.out.size();
  }
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

std::string jsonString(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

void BM_ToolsRunSearch(benchmark::State& state, const std::string& pattern) {
  runProcess(state, {testing::KestroBinary(), "tools", "run", "search_text", "--home", home(), "--workspace", kRoot,
                     "--args", "{\"pattern\":" + jsonString(pattern) + ",\"max_results\":1000}"});
}

// Equivalent options: one thread, sorted walk, no ignore files, hidden
// files searched, the same skipped directories and size limit, and the
// listing cut after 1000 lines as max_results does.
void BM_RgSearch(benchmark::State& state, const std::string& pattern) {
  if (!have("rg")) return state.SkipWithError("rg is not installed (Debian package ripgrep)");
  runProcess(state, {"sh", "-c",
                     fmt::format("rg -j1 --sort path -uu -n --no-heading --max-filesize 4M {} -e '{}' {} | "
                                 "head -n 1000",
                                 kRgExcludes, pattern, kRoot)},
             false);
}

void BM_ToolsRunFind(benchmark::State& state, const std::string& glob) {
  runProcess(state, {testing::KestroBinary(), "tools", "run", "find_files", "--home", home(), "--workspace", kRoot,
                     "--args", "{\"pattern\":" + jsonString(glob) + "}"});
}

void BM_FdFind(benchmark::State& state, const std::string& glob) {
  if (!have("fdfind")) return state.SkipWithError("fdfind is not installed (Debian package fd-find)");
  runProcess(state, {"sh", "-c",
                     fmt::format("fdfind -j1 -uu -t f -t l {} -g '{}' {} | head -n 200", kFdExcludes, glob, kRoot)},
             false);
}

// Reads the tree once so that whichever side runs first does not pay for
// the page cache.
const bool kWarm = [] {
  (void)std::system(fmt::format("cat $(find {} -type f) >/dev/null 2>&1", kRoot).c_str());
  return true;
}();

#define KESTRO_PAIR(name, ours, theirs, arg)                                                                   \
  BENCHMARK_CAPTURE(ours, name##_kestro, std::string(arg))->Unit(benchmark::kMillisecond)->UseRealTime();   \
  BENCHMARK_CAPTURE(theirs, name##_external, std::string(arg))->Unit(benchmark::kMillisecond)->UseRealTime()

KESTRO_PAIR(search_literal_nomatch, BM_ToolsRunSearch, BM_RgSearch, "zqxj_never_here_42");
KESTRO_PAIR(search_literal_many, BM_ToolsRunSearch, BM_RgSearch, "define");
KESTRO_PAIR(search_regex_nomatch, BM_ToolsRunSearch, BM_RgSearch, "[a-z]+_zqxj_[0-9]{3}");
KESTRO_PAIR(search_regex_many, BM_ToolsRunSearch, BM_RgSearch, "struct [a-z_]+ \\{");
// The only literal every match holds is on most lines: searching for it
// first would cost more than it saves.
KESTRO_PAIR(search_regex_common_literal, BM_ToolsRunSearch, BM_RgSearch, "e[0-9]{12}");
KESTRO_PAIR(find_nomatch, BM_ToolsRunFind, BM_FdFind, "*.nomatch");
KESTRO_PAIR(find_many, BM_ToolsRunFind, BM_FdFind, "*.h");

}  // namespace
