// run_command speed: 500 MB of output through a task against the same
// command piped into cat by bash, the peak memory a task costs (the VmHWM
// delta of one call), the overhead of starting a trivial command against
// spawning bash directly, and what the kernel sandbox adds to it.
#include "tools/command.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "tools/proc.h"

namespace {

namespace fs = std::filesystem;
using kestro::Context;
namespace platform = kestro::platform;
namespace tools = kestro::tools;

constexpr const char* kBigOutput = "head -c 500000000 /dev/zero | tr '\\0' a";

// A workspace removed with everything in it when the program ends.
class BenchDir {
 public:
  explicit BenchDir(std::string tmpl = "/tmp/kestro-bench-XXXXXX") { path_ = ::mkdtemp(tmpl.data()); }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

tools::Env makeEnv(const std::string& dir) {
  tools::Env e;
  e.Workspace = dir;
  e.Home.Root = dir;
  e.SessionID = "bench";
  e.Cfg.Permissions.RunCommand = "allow";
  e.Procs = tools::NewManager();
  return e;
}

tools::Env& benchEnv() {
  static BenchDir dir;
  static tools::Env env = makeEnv(dir.path());
  return env;
}

// The same with the workspace-write sandbox and the network cut. The home
// lies in the current directory, outside the writable temporary folder, so
// keeping it read-only needs no mount namespace.
tools::Env& sandboxedEnv() {
  static BenchDir workspace;
  static BenchDir home(fs::absolute("kestro-bench-home-XXXXXX").string());
  static tools::Env env = [] {
    tools::Env e = makeEnv(workspace.path());
    e.Home.Root = home.path();
    e.Cfg.Permissions.Sandbox = "workspace-write";
    e.Cfg.Permissions.SandboxNetwork = "deny";
    return e;
  }();
  return env;
}

std::string jsonArgs(const std::string& command) {
  std::string out = "{\"command\":\"";
  for (char c : command) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\",\"wait_seconds\":600}";
}

// The peak resident set size in KiB, and a way to start a new peak.
long vmHWM() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void resetHWM() { std::ofstream("/proc/self/clear_refs") << "5"; }

long vmRSS() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// CPU time used so far by this process and its reaped children, in ms. On a
// busy machine it compares the two ways more steadily than wall time.
double cpuMs() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru {};
    ::getrusage(who, &ru);
    for (const timeval& tv : {ru.ru_utime, ru.ru_stime}) total += tv.tv_sec * 1e3 + tv.tv_usec / 1e3;
  }
  return total;
}

// Adds the counter cpu_ms: CPU time per iteration, all processes included.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state), start_(cpuMs()) {}
  ~CpuCounter() {
    if (state_.iterations() > 0)
      state_.counters["cpu_ms"] = (cpuMs() - start_) / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  double start_;
};

// Runs bash with the line as a child and drains its output, as a terminal
// would not: this is the cost of the shell and the pipeline alone.
void runDirect(const std::string& line) {
  platform::SpawnOptions options;
  options.argv = {"bash", "-c", line};
  options.env = platform::Environ();
  options.null_stdin = true;
  auto child = platform::ChildProcess::Start(options);
  if (!child) std::abort();
  (void)(*child)->CopyOutput(platform::ChildProcess::Stream::kOutput, [](std::string_view) {});
  auto code = (*child)->Wait();
  if (!code || *code != 0) std::abort();
}

void runTool(benchmark::State& state, const std::string& command, const tools::Env& env = benchEnv()) {
  tools::RunCommandTool tool;
  tools::Result r = tool.Run(Context::Background(), env, jsonArgs(command));
  if (r.IsError) state.SkipWithError(r.Output.substr(0, 200).c_str());
  benchmark::DoNotOptimize(r);
}

void BM_BigOutputBashIntoCat(benchmark::State& state) {
  CpuCounter cpu(state);
  for (auto _ : state) runDirect(std::string(kBigOutput) + " | cat > /dev/null");
  state.SetBytesProcessed(state.iterations() * 500000000LL);
}
BENCHMARK(BM_BigOutputBashIntoCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BigOutputRunCommand(benchmark::State& state) {
  long peak_delta = 0;
  CpuCounter cpu(state);
  for (auto _ : state) {
    state.PauseTiming();
    resetHWM();
    long before = vmRSS();
    state.ResumeTiming();
    runTool(state, kBigOutput);
    state.PauseTiming();
    peak_delta = std::max(peak_delta, vmHWM() - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 500000000LL);
  state.counters["peak_delta_MiB"] = static_cast<double>(peak_delta) / 1024.0;
}
BENCHMARK(BM_BigOutputRunCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SpawnBashTrue(benchmark::State& state) {
  CpuCounter cpu(state);
  for (auto _ : state) runDirect("true");
}
BENCHMARK(BM_SpawnBashTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SpawnRunCommandTrue(benchmark::State& state) {
  CpuCounter cpu(state);
  for (auto _ : state) runTool(state, "true");
}
BENCHMARK(BM_SpawnRunCommandTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Landlock alone: the home lies outside every writable folder and the
// network stays open, so no namespace is made.
void BM_SpawnRunCommandTrueSandboxed(benchmark::State& state) {
  tools::Env env = sandboxedEnv();
  env.Cfg.Permissions.SandboxNetwork = "allow";
  CpuCounter cpu(state);
  for (auto _ : state) runTool(state, "true", env);
}
BENCHMARK(BM_SpawnRunCommandTrueSandboxed)->Unit(benchmark::kMicrosecond)->UseRealTime();

// With the network cut: a user and a network namespace too, where allowed.
void BM_SpawnRunCommandTrueSandboxedNoNetwork(benchmark::State& state) {
  CpuCounter cpu(state);
  for (auto _ : state) runTool(state, "true", sandboxedEnv());
}
BENCHMARK(BM_SpawnRunCommandTrueSandboxedNoNetwork)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
