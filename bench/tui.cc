// Terminal interface speed: one frame after a streamed text delta on a
// transcript of 5,000 blocks (the delta applied, the view composed and
// diffed against the last frame; target under 5 ms), the bytes a frame
// writes when only the spinner moved (target under 200), the first frame
// of a session of 5,000 messages (target under 300 ms) from the loaded
// events, from the fetch over loopback, and from the start of a real
// `kestro --ui cli` in a pseudo-terminal to the session on its screen, and
// the CPU time that interface spends over 10 s while nothing happens
// (target under 10 ms; /proc's utime+stime counts in 10 ms ticks, so the
// threads' schedstat nanoseconds are given too, with their wake-ups).
#include <benchmark/benchmark.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/client.h"
#include "control/server.h"
#include "engine/engine.h"
#include "session/store.h"
#include "support/model_server.h"
#include "support/testutil.h"
#include "tui/api.h"
#include "tui/model.h"
#include "tui/screen.h"

namespace {

namespace tui = kestro::tui;
namespace llm = kestro::llm;
namespace session = kestro::session;
namespace engine = kestro::engine;
using kestro::Context;
using kestro::Result;
using kestro::Status;

constexpr int kWidth = 160;
constexpr int kHeight = 50;
constexpr int kBlocks = 5000;
constexpr int kOpenWidth = 120;
constexpr int kOpenHeight = 40;
using Clock = std::chrono::steady_clock;

// An engine that has a session and nothing to say: the stream waits until
// the interface ends.
class QuietEngine final : public tui::API {
 public:
  Result<engine::CommandResult> Command(const Context&, std::string_view) override { return engine::CommandResult{}; }
  Result<std::vector<session::Event>> Events(const Context&, int64_t) override { return std::vector<session::Event>{}; }
  Status Note(const Context&, std::string_view) override { return {}; }
  Status Prompt(const Context&, std::string_view, const std::vector<std::string>&) override { return {}; }
  Status Resume(const Context&) override { return {}; }
  Result<kestro::control::StateResponse> State(const Context&) override { return kestro::control::StateResponse{}; }
  Status Stop(const Context&) override { return {}; }
  Status Stream(const Context& ctx, int64_t, const kestro::control::EventCallback&,
                const kestro::control::LiveCallback&) override {
    ctx.Wait();
    return {};
  }
};

session::Event message(int64_t seq, llm::Message m) {
  session::Event e;
  e.Seq = seq;
  e.Kind = session::kKindMessage;
  e.Message = std::make_shared<const llm::Message>(std::move(m));
  return e;
}

// A session whose transcript has kBlocks blocks: questions, answers with
// some Markdown, and tool calls with their results.
std::vector<session::Event> longSession() {
  std::vector<session::Event> events;
  int64_t seq = 0;
  int blocks = 0;
  for (int i = 0; blocks < kBlocks; i++) {
    events.push_back(message(++seq, llm::Message{.Role = llm::kRoleUser,
                                                 .Parts = {{.Type = llm::kPartText,
                                                            .Text = "Question " + std::to_string(i) +
                                                                    ": what does the parser do with `x`?"}}}));
    std::string id = "c" + std::to_string(i);
    events.push_back(message(
        ++seq, llm::Message{.Role = llm::kRoleAssistant,
                            .Parts = {{.Type = llm::kPartText,
                                       .Text = "It reads **tokens** one by one and builds the tree; `x` becomes a "
                                               "leaf.\n\n```\nparse(x)\n```\nThat is all there is to it, mostly."},
                                      {.Type = llm::kPartToolCall,
                                       .Call = llm::ToolCall{.ID = id, .Name = "view_file", .Args = R"({"path":"p.go"})"}}}}));
    events.push_back(message(++seq, llm::Message{.Role = llm::kRoleUser,
                                                 .Parts = {{.Type = llm::kPartToolResult,
                                                            .Result = llm::ToolResult{.CallID = id,
                                                                                      .Name = "view_file",
                                                                                      .Output = "line 1\nline 2\nline 3\nline 4\nline 5"}}}}));
    blocks += 3;
  }
  return events;
}

// Writes longSession() as the log of a new session in dir; false when the
// session cannot be created.
bool writeLongSession(const std::string& dir, session::Meta meta) {
  auto store = session::Store::Create(dir, std::move(meta));
  if (!store) return false;
  (void)(*store)->Close();
  std::ofstream log(dir + "/events.jsonl", std::ios::app);
  for (session::Event& e : longSession()) {
    e.Time = std::chrono::system_clock::now();
    log << session::EncodeEventLine(e);
  }
  return true;
}

struct Screen {
  QuietEngine api;
  std::unique_ptr<tui::App> app;
  tui::Renderer renderer;

  Screen() {
    app = std::make_unique<tui::App>(api, [](tui::Msg) {});
    app->Update(tui::WindowSizeMsg{kWidth, kHeight});
    kestro::control::StateResponse st;
    st.Session = "bench";
    st.State = engine::kStateWorking;
    app->Update(tui::LoadedMsg{st, longSession()});
    renderer.Frame(app->View(), kWidth, kHeight);
  }
  ~Screen() { app->Shutdown(); }
  size_t Frame() { return renderer.Frame(app->View(), kWidth, kHeight).size(); }
};

void BM_TextDeltaFrame(benchmark::State& state) {
  Screen screen;
  size_t bytes = 0;
  for (auto _ : state) {
    screen.app->Update(tui::LiveMsg{engine::Live{.Kind = engine::kLiveText, .Text = "more words of the answer "}});
    bytes += screen.Frame();
  }
  state.counters["blocks"] = static_cast<double>(screen.app->transcript().blocks().size());
  state.counters["bytes/frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TextDeltaFrame)->Unit(benchmark::kMillisecond);

void BM_SpinnerOnlyFrame(benchmark::State& state) {
  Screen screen;
  size_t bytes = 0;
  for (auto _ : state) {
    screen.app->Update(tui::SpinnerTickMsg{});
    bytes += screen.Frame();
  }
  state.counters["bytes/frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SpinnerOnlyFrame)->Unit(benchmark::kMicrosecond);

// Opening a session: the loaded state and events become blocks, the view
// is laid out at the window's size and the first frame is drawn. The copy
// of the events (made by the fetch in real use) is not timed.
void BM_OpenLongSession(benchmark::State& state) {
  const std::vector<session::Event> events = longSession();
  QuietEngine api;
  kestro::control::StateResponse st;
  st.Session = "bench";
  st.State = engine::kStateIdle;
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<session::Event> copy = events;
    const auto start = Clock::now();
    tui::App app(api, [](tui::Msg) {});
    tui::Renderer renderer;
    app.Update(tui::WindowSizeMsg{kOpenWidth, kOpenHeight});
    app.Update(tui::LoadedMsg{st, std::move(copy)});
    bytes = renderer.Frame(app.View(), kOpenWidth, kOpenHeight).size();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    app.Shutdown();
  }
  state.counters["messages"] = static_cast<double>(events.size());
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OpenLongSession)->Unit(benchmark::kMillisecond)->UseManualTime();

// The owner never runs a prompt here.
class IdleModel final : public engine::Model {
 public:
  Result<kestro::provider::Built> Build(const kestro::provider::Request&) override {
    return kestro::provider::Built{};
  }
  std::string Format() const override { return "none"; }
  Result<kestro::provider::Response> Send(const Context&, const kestro::provider::Built&,
                                          const kestro::provider::DeltaCallback&) override {
    return kestro::Fail(kestro::Error("no model"));
  }
};

// The long session as a log on disk, hosted by an engine with its control
// server in this process.
struct Owner {
  kestro::testing::TempDir dir;
  std::shared_ptr<engine::Engine> eng;
  std::unique_ptr<kestro::control::Server> server;

  Owner() {
    const std::string sessions = dir.str() + "/sessions";
    if (!writeLongSession(sessions + "/long", session::Meta{.ID = "long"})) std::abort();
    engine::Options o;
    o.Home.Root = dir.str() + "/home";
    o.Workspace = dir.str();
    o.SessionRoot = sessions;
    o.SessionID = "long";
    o.Model = std::make_shared<IdleModel>();
    auto e = engine::Engine::New(std::move(o));
    if (!e) std::abort();
    eng = *e;
    auto s = kestro::control::Server::Serve(eng, {});
    if (!s) std::abort();
    server = std::move(*s);
  }
  ~Owner() {
    server->Close();
    (void)eng->Close();
  }
};

// The same, from the interface's first calls: the state and the events
// fetched over loopback from the owner's control server, then the blocks,
// the layout and the first frame.
void BM_OpenLongSessionOverHTTP(benchmark::State& state) {
  Owner owner;
  auto client = kestro::control::Client::Attach(owner.dir.str() + "/sessions/long");
  if (!client) {
    state.SkipWithError("attach failed");
    return;
  }
  auto api = tui::ClientAPI(*client);
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    tui::App app(*api, [](tui::Msg) {});
    tui::Renderer renderer;
    app.Update(tui::WindowSizeMsg{kOpenWidth, kOpenHeight});
    for (tui::Msg& msg : app.Init().RunNow()) app.Update(msg);
    bytes = renderer.Frame(app.View(), kOpenWidth, kOpenHeight).size();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (app.LoadErr()) state.SkipWithError("load failed");
    app.Shutdown();
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OpenLongSessionOverHTTP)->Unit(benchmark::kMillisecond)->UseManualTime();

// CPU time of a process and its threads so far: utime+stime from
// /proc/PID/stat (clock ticks, so 10 ms steps), and the nanoseconds on CPU
// of its live threads from their schedstat.
struct CPU {
  double stat_ms = 0;
  double sched_ms = 0;
  long wakeups = 0;  // voluntary context switches of the live threads
};

CPU cpuOf(int pid) {
  CPU out;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: state is field 3,
  // utime field 14, stime field 15.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i >= 14) ticks += std::stod(field);
  }
  out.stat_ms = ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    if (sched >> ns) out.sched_ms += ns / 1e6;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) out.wakeups += std::stol(line.substr(24));
    }
  }
  return out;
}

// The real binary: a headless run that owns a session of 5,000 messages
// and waits for a background task (so it stays, idle), and `kestro --ui
// cli` started on it in a pseudo-terminal of 120x40.
class RealSession {
 public:
  RealSession() {
    if (!model_.Start()) return;
    tmp_.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=" + model_.URL() + "\nAPI_KEY=k\nMODEL=m\n");
    tmp_.Write("home/config.json", R"({"permissions":{"run_command":"allow"}})");
    tmp_.Write("ws/a.txt", "alpha\n");
    const std::string dir = home() + "/sessions/long";
    if (!writeLongSession(dir, session::Meta{.ID = "long", .Workspace = ws()})) return;
    model_.Push(kestro::testing::Step::ToolCall("run_command", R"({"command":"sleep 600","background":true})", "bg"));
    model_.Push(kestro::testing::Step::Text("Started the task."));
    kestro::testing::RunOptions in_ws;
    in_ws.cwd = ws();
    owner_ = kestro::testing::StartKestro({"--home", home(), "-w", ws(), "-s", "long", "-p", "start"}, in_ws);
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < give_up) {
      if (kestro::testing::ReadFile(dir + "/events.jsonl").find("Started the task.") != std::string::npos) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~RealSession() {
    if (owner_) {
      owner_->Signal(SIGTERM);
      owner_->Wait();
    }
  }
  bool ready() const { return ready_; }

  // The interface, its output read all the time (so that it never blocks
  // on a full terminal); `shown` is set once a frame showed the loaded
  // session.
  struct UI {
    int pid = -1;
    int master = -1;
    std::atomic<bool> shown = false;
    std::jthread reader;

    // Waits for the loaded session's frame; false after 30 s.
    bool WaitShown() const {
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (!shown) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
    }
    // Detaches with Ctrl-C and waits for the process.
    ~UI() {
      if (pid <= 0) return;
      (void)!::write(master, "\x03", 1);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (reader.joinable()) reader.join();
      ::close(master);
    }
  };

  std::unique_ptr<UI> Start() const {
    auto ui = std::make_unique<UI>();
    winsize size{.ws_row = kOpenHeight, .ws_col = kOpenWidth, .ws_xpixel = 0, .ws_ypixel = 0};
    const std::string binary = kestro::testing::KestroBinary();
    const std::string h = home();
    const std::string w = ws();
    ui->pid = ::forkpty(&ui->master, nullptr, nullptr, &size);
    if (ui->pid == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      if (::chdir(w.c_str()) != 0) ::_exit(127);
      ::execl(binary.c_str(), binary.c_str(), "--home", h.c_str(), "-w", w.c_str(), "-s", "long", "--ui", "cli",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ui->reader = std::jthread([master = ui->master, shown = &ui->shown] {
      std::string seen;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return;
        if (*shown) continue;
        seen.append(buf, static_cast<size_t>(n));
        // The status line of the loaded session and the last block drawn.
        if (seen.find("waiting for background tasks") != std::string::npos &&
            seen.find("Started the task.") != std::string::npos) {
          *shown = true;
        }
      }
    });
    return ui;
  }

 private:
  std::string home() const { return tmp_.str() + "/home"; }
  std::string ws() const { return tmp_.str() + "/ws"; }

  kestro::testing::TempDir tmp_;
  kestro::testing::ModelServer model_;
  std::unique_ptr<kestro::testing::Running> owner_;
  bool ready_ = false;
};

RealSession& realSession() {
  static RealSession session;
  return session;
}

// From starting `kestro --ui cli` to the terminal showing the loaded
// session: the process start, the attach, the fetch, the blocks and the
// first frame.
void BM_OpenInTerminal(benchmark::State& state) {
  RealSession& real = realSession();
  if (!real.ready()) {
    state.SkipWithError("the owner did not start");
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    auto ui = real.Start();
    if (!ui->WaitShown()) state.SkipWithError("the interface did not show the session");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_OpenInTerminal)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Once the interface shows the session and has settled, its CPU time is
// read across 10 s in which nothing arrives.
void BM_IdleInterfaceCPU(benchmark::State& state) {
  RealSession& real = realSession();
  if (!real.ready()) {
    state.SkipWithError("the owner did not start");
    return;
  }
  for (auto _ : state) {
    auto ui = real.Start();
    if (!ui->WaitShown()) state.SkipWithError("the interface did not show the session");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // settles
    const CPU before = cpuOf(ui->pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const CPU after = cpuOf(ui->pid);
    state.counters["cpu_ms_per_10s"] = after.stat_ms - before.stat_ms;
    state.counters["sched_ms_per_10s"] = after.sched_ms - before.sched_ms;
    state.counters["wakeups_per_10s"] = static_cast<double>(after.wakeups - before.wakeups);
  }
}
BENCHMARK(BM_IdleInterfaceCPU)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
