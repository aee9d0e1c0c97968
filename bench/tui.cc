// Terminal interface speed: one frame after a streamed text delta on a
// transcript of 5,000 blocks (the delta applied, the view composed and
// diffed against the last frame; target under 5 ms), and the bytes a frame
// writes when only the spinner moved (target under 200).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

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

}  // namespace
