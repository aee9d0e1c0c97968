// The terminal interface of a session: a pure client of the engine that
// owns the session. It loads the state and the event log, follows the event
// stream, shows the transcript with a header, a status line, a composer and
// a footer, and sends prompts, notes and slash commands. Leaving it never
// stops the agent.
//
// Thread contract: Init, Update and View run on the program loop only.
// Every engine call runs in a command (on a program worker) or on the
// stream worker, and comes back as a message through `send`; Shutdown ends
// both and may be called again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/api.h"
#include "engine/commands.h"
#include "engine/live.h"
#include "session/event.h"
#include "tui/api.h"
#include "tui/blocks.h"
#include "tui/program.h"
#include "tui/spinner.h"
#include "tui/textinput.h"
#include "tui/viewport.h"

namespace kestro::tui {

// The messages of the interface.
struct ErrMsg {
  Error err;
};
struct StreamEndMsg {
  std::optional<Error> err;
};
struct LoadedMsg {
  control::StateResponse state;
  std::vector<session::Event> events;
};
struct ReplyMsg {
  std::string text{};
  std::string warn{};
  engine::CommandResult res{};
};
struct LiveMsg {
  engine::Live live;
};
struct EventMsg {
  session::Event event;
};
struct StateMsg {
  control::StateResponse state;
  // How many live state notifications the interface had taken when it
  // asked: a reply overtaken by a later one must not undo it.
  uint64_t live_states = 0;
};
struct SpinnerTickMsg {};

// The working states: "working", "compacting", "paused".
bool Busy(const std::string& state);

class App final : public Model {
 public:
  // api must outlive the App; send injects a message into the loop from
  // any thread.
  App(API& api, std::function<void(Msg)> send);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  // Cancels the context (ending the stream worker and calls in flight) and
  // joins the stream worker.
  void Shutdown();

  const std::optional<Error>& LoadErr() const { return load_err_; }
  bool NewSessionAsked() const { return banner_ == kNewMarker; }

  // For tests.
  const Transcript& transcript() const { return transcript_; }
  const std::string& banner() const { return banner_; }
  const std::string& activity() const { return activity_; }
  const std::vector<std::string>& attached() const { return attach_; }
  const control::StateResponse& state() const { return st_; }
  const Viewport& viewport() const { return vp_; }
  bool stuck() const { return stuck_; }
  bool quitting() const { return quitting_; }
  const std::string& streamed() const { return stream_; }
  int64_t seq() const { return seq_; }

  static constexpr char kNewMarker[] = "new";

 private:
  Cmd load();
  void startStream(int64_t since);
  Cmd refreshState();
  Cmd doStop();
  Cmd ensureTicking();
  Cmd handleKey(const KeyMsg& key);
  Cmd submit();
  Cmd detach();
  Cmd afterComposerEdit();
  void applyEvent(const session::Event& event);
  void applyLive(const engine::Live& live);
  void setState(const control::StateResponse& state);
  void applyState(const StateMsg& msg);
  void layout();
  void rebuild();
  void add(Block block);
  bool busy() const { return Busy(st_.State); }
  std::string header() const;
  std::string statusLine() const;
  std::string footer() const;

  API& api_;
  Context ctx_;
  CancelFunc cancel_;
  const std::function<void(Msg)> send_;
  Viewport vp_;
  TextInput ta_;
  Spinner sp_;
  int w_ = 0;
  int h_ = 0;
  bool rdy_ = false;
  control::StateResponse st_;
  engine::Counters counters_;
  std::string activity_;
  Transcript transcript_;
  int64_t seq_ = 0;
  std::string stream_;
  std::vector<std::string> attach_;
  std::string banner_;
  bool stuck_ = true;
  bool quitting_ = false;
  std::optional<Error> load_err_;

  bool ticking_ = false;  // a spinner tick is scheduled
  uint64_t live_states_ = 0;  // live state notifications taken
  std::chrono::steady_clock::time_point last_refresh_{};
  std::jthread stream_worker_;
};

// Runs the interface on the terminal until the user detaches or a command
// ends it. True when the user asked for a new session. A load failure is
// returned: "the engine is not running: ..." around kErrNoEngine.
[[nodiscard]] Result<bool> Run(API& api);

}  // namespace kestro::tui
