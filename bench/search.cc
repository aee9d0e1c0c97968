// The search tools against the command-line tools people reach for instead,
// in one run: search_text against ripgrep (rg -j1) and find_files against fd
// (fdfind -j1 -uu), on a generated tree of 50,000 files and on
// /usr/include; and view_file on a 1 GB file (the first 2000 lines) and on a
// 200 MB file that is one single line (peak memory).
//
// The generated files stay in /tmp between runs (made once, when absent).
// The external tools need the Debian packages ripgrep and fd-find
// (scripts/install-deps); without them their benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "tools/search.h"
#include "tools/files.h"

namespace {

namespace fs = std::filesystem;
using kestro::Context;
namespace tools = kestro::tools;

constexpr char kTree[] = "/tmp/kestro-bench-tree";
constexpr char kSystemHeaders[] = "/usr/include";
constexpr char kHugeFile[] = "/tmp/kestro-bench-1g.txt";
constexpr char kOneLineFile[] = "/tmp/kestro-bench-oneline.txt";
constexpr int64_t kHugeBytes = 1LL << 30;
constexpr int64_t kOneLineBytes = 200LL << 20;

constexpr char kNoMatch[] = "zqxj_never_here_42";
// The same skipped directories, as the external tools' options.
constexpr char kRgExcludes[] =
    "-g '!.git' -g '!node_modules' -g '!__pycache__' -g '!.venv' -g '!venv' -g '!.mypy_cache' -g '!.pytest_cache'";
constexpr char kFdExcludes[] =
    "-E .git -E node_modules -E __pycache__ -E .venv -E venv -E .mypy_cache -E .pytest_cache";

// 50 directories of 20 sub-directories of 50 source files, 1 to 3 KB each.
void ensureTree() {
  const std::string done = std::string(kTree) + "/.complete";
  if (fs::exists(done)) return;
  fs::remove_all(kTree);
  int n = 0;
  for (int d = 0; d < 50; ++d) {
    for (int s = 0; s < 20; ++s) {
      std::string dir = fmt::format("{}/mod{:02}/part{:02}", kTree, d, s);
      fs::create_directories(dir);
      for (int f = 0; f < 50; ++f, ++n) {
        const char* ext = f % 5 == 0 ? "h" : f % 7 == 0 ? "txt" : "c";
        std::ofstream out(fmt::format("{}/file{:03}.{}", dir, f, ext));
        out << "// Generated file " << n << "\n#include <stdio.h>\n\n";
        for (int fn = 0; fn < 4 + n % 8; ++fn) {
          out << "static int func_" << n << "_" << fn << "(int value) {\n"
              << "  int scaled = value * " << fn + 3 << ";\n"
              << "  if (scaled > " << n % 997 << ") {\n"
              << "    printf(\"large %d\\n\", scaled);\n"
              << "    return scaled - " << fn << ";\n"
              << "  }\n"
              << "  return scaled + " << n % 13 << ";\n"
              << "}\n\n";
        }
      }
    }
  }
  std::ofstream(done) << "ok\n";
}

void ensureFile(const char* path, int64_t bytes, bool lines) {
  if (fs::exists(path) && static_cast<int64_t>(fs::file_size(path)) == bytes) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  if (lines) {
    for (int i = 0; block.size() < (1 << 20); ++i) {
      block += fmt::format("{:08} a line of an enormous log file, about a hundred bytes long, give or take.\n", i);
    }
  } else {
    block.assign(1 << 20, 'x');
  }
  for (int64_t left = bytes; left > 0;) {
    auto n = static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    out.write(block.data(), n);
    left -= n;
  }
}

tools::Env envFor(const std::string& workspace) {
  tools::Env env;
  env.Workspace = workspace;
  return env;
}

std::string jsonString(std::string_view s) {
  std::string out;
  kestro::json::AppendQuoted(out, s);
  return out;
}

// Reads every file of the tree once, so that whichever tool runs first
// does not pay for filling the page cache.
void warm(const char* root) {
  auto tool = tools::NewSearchTextTool();
  tools::Env env = envFor(root);
  (void)tool->Run(Context::Background(), env, "{\"pattern\":\"warm-up that matches nothing\"}");
}

const char* rootOf(const std::string& which) {
  static const bool tree_ready = (ensureTree(), warm(kTree), true);
  static const bool headers_ready = (warm(kSystemHeaders), true);
  (void)tree_ready;
  (void)headers_ready;
  return which == "tree" ? kTree : kSystemHeaders;
}

bool have(const char* program) { return std::system(fmt::format("command -v {} >/dev/null", program).c_str()) == 0; }

void runShell(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) == -1) state.SkipWithError("cannot run the shell");
  }
}

// --- search_text against rg ---

void BM_SearchText(benchmark::State& state, const std::string& which, const std::string& pattern) {
  const char* root = rootOf(which);
  auto tool = tools::NewSearchTextTool();
  tools::Env env = envFor(root);
  const std::string call = "{\"pattern\":" + jsonString(pattern) + ",\"max_results\":1000}";
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = tool->Run(Context::Background(), env, call);
    bytes = r.Output.size();
    if (r.IsError) state.SkipWithError(r.Output.c_str());
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_Ripgrep(benchmark::State& state, const std::string& which, const std::string& pattern) {
  if (!have("rg")) return state.SkipWithError("rg is not installed (Debian package ripgrep)");
  const char* root = rootOf(which);
  // Equivalent options: one thread, sorted walk, no ignore files, hidden
  // files searched, the same skipped directories and size limit, and the
  // listing cut after 1000 lines as max_results does.
  runShell(state, fmt::format("rg -j1 --sort path -uu -n --no-heading --max-filesize 4M {} -e '{}' {} | head -n 1000 "
                              ">/dev/null",
                              kRgExcludes, pattern, root));
}

// --- find_files against fd ---

void BM_FindFiles(benchmark::State& state, const std::string& which, const std::string& glob) {
  const char* root = rootOf(which);
  auto tool = tools::NewFindFilesTool();
  tools::Env env = envFor(root);
  const std::string call = "{\"pattern\":" + jsonString(glob) + "}";
  for (auto _ : state) {
    auto r = tool->Run(Context::Background(), env, call);
    if (r.IsError) state.SkipWithError(r.Output.c_str());
  }
}

void BM_Fd(benchmark::State& state, const std::string& which, const std::string& glob) {
  if (!have("fdfind")) return state.SkipWithError("fdfind is not installed (Debian package fd-find)");
  const char* root = rootOf(which);
  runShell(state, fmt::format("fdfind -j1 -uu -t f -t l {} -g '{}' {} | head -n 200 >/dev/null", kFdExcludes, glob, root));
}

// --- view_file on huge files ---

void BM_ViewFileHead(benchmark::State& state) {
  ensureFile(kHugeFile, kHugeBytes, true);
  auto tool = tools::NewViewFileTool();
  tools::Env env = envFor("/tmp");
  const std::string call = "{\"path\":" + jsonString(kHugeFile) + "}";
  for (auto _ : state) {
    auto r = tool->Run(Context::Background(), env, call);
    if (r.IsError) state.SkipWithError(r.Output.c_str());
  }
}

// A line of /proc/self/status in kB ("VmHWM:").
int64_t statusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

void BM_ViewFileOneLine(benchmark::State& state) {
  ensureFile(kOneLineFile, kOneLineBytes, false);
  auto tool = tools::NewViewFileTool();
  tools::Env env = envFor("/tmp");
  const std::string call = "{\"path\":" + jsonString(kOneLineFile) + "}";
  int64_t peak_growth_kb = 0;
  for (auto _ : state) {
    // Resets the high-water mark of resident memory to the current size.
    std::ofstream("/proc/self/clear_refs") << "5";
    int64_t before = statusKB("VmRSS:");
    auto r = tool->Run(Context::Background(), env, call);
    if (r.IsError) state.SkipWithError(r.Output.c_str());
    peak_growth_kb = std::max(peak_growth_kb, statusKB("VmHWM:") - before);
  }
  state.counters["peak_growth_MB"] = static_cast<double>(peak_growth_kb) / 1024;
  state.counters["peak_rss_MB"] = static_cast<double>(statusKB("VmHWM:")) / 1024;
}

#define KESTRO_PAIR(name, ours, theirs, which, arg)                                                     \
  BENCHMARK_CAPTURE(ours, name##_kestro, std::string(which), std::string(arg))->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(theirs, name##_external, std::string(which), std::string(arg))->Unit(benchmark::kMillisecond)->UseRealTime()

KESTRO_PAIR(search_tree_nomatch, BM_SearchText, BM_Ripgrep, "tree", kNoMatch);
KESTRO_PAIR(search_tree_many, BM_SearchText, BM_Ripgrep, "tree", "return");
KESTRO_PAIR(search_include_nomatch, BM_SearchText, BM_Ripgrep, "include", kNoMatch);
KESTRO_PAIR(search_include_many, BM_SearchText, BM_Ripgrep, "include", "define");
KESTRO_PAIR(find_tree_nomatch, BM_FindFiles, BM_Fd, "tree", "*.nomatch");
KESTRO_PAIR(find_tree_many, BM_FindFiles, BM_Fd, "tree", "*.c");
KESTRO_PAIR(find_include_nomatch, BM_FindFiles, BM_Fd, "include", "*.nomatch");
KESTRO_PAIR(find_include_many, BM_FindFiles, BM_Fd, "include", "*.h");

BENCHMARK(BM_ViewFileHead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViewFileOneLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
