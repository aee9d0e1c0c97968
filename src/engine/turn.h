// The work of one prompt. A turn records the user's message, calls the
// model, runs the tools it asks for and records their results, and calls
// the model again, round after round, until it answers without asking for
// tools. The Engine methods of a turn (runPrompt, runTurn, modelRounds,
// runTools, recordUsage, takeNotes, autoTitle) live in turn.cc; this header
// holds what they share with the rest of the engine and needs no engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/live.h"
#include "llm/types.h"
#include "provider/provider.h"
#include "session/store.h"

namespace kestro::engine {

// The user message that asks the model to go on after a cut-off answer.
inline constexpr char kCutOffContinue[] =
    "[info: your previous response was cut off by the output token limit. Continue exactly where it stopped.]";
// The result of a call the user's stop came before.
inline constexpr char kNotRunOutput[] = "not run: the user interrupted the agent before this call started";
// Added to a failed call whose arguments were cut off with the answer.
inline constexpr char kCutOffArgsHint[] =
    "\n(Your response was cut off by the output token limit, so this call's arguments are incomplete. Retry with "
    "less content, for example write a large file in several parts.)";
// The detail of a "turn" end event written at the tool-call limit.
inline constexpr char kToolCallLimitDetail[] = "tool-call limit";
// The number of cut-off answers in one turn that fails it.
inline constexpr int kMaxCutOffs = 4;

// Session event records of a turn.
session::Event statusEvent(std::string_view state, std::string_view detail);
session::Event messageEvent(llm::Message message, int64_t turn, std::vector<int64_t> consumed = {});
session::Event turnEvent(std::string_view state, int64_t turn, std::string_view detail = {});

// Tool arguments on one line for a "tool_run" notification: runs of white
// space become one space; beyond 160 bytes the text is cut and "…" added.
std::string briefArgs(std::string_view raw);

// Turns the deltas of one streamed answer into live notifications, with a
// usage estimate (base plus a quarter of the streamed bytes as completion
// tokens) at most every 250 ms. One reporter serves one request; its
// callback runs on the thread that reads the stream, one delta at a time.
class StreamReporter {
 public:
  StreamReporter(LiveBus& bus, Counters base) : bus_(bus), base_(base) {}

  void sink(const provider::Delta& delta);
  void operator()(const provider::Delta& delta) { sink(delta); }

 private:
  LiveBus& bus_;
  Counters base_;
  int64_t chars_ = 0;
  bool published_ = false;
  std::chrono::steady_clock::time_point last_pub_{};
};

}  // namespace kestro::engine
