// What a headless run shows: live progress on the error stream while the
// agent works, and the result of its own prompt at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/args.h"
#include "cmd/err_writer.h"
#include "engine/live.h"
#include "session/event.h"

namespace kestro::cmd {

// The prompt a run submitted, to find its turn among the session's events:
// other clients may queue prompts on the same session in between.
struct RunMark {
  int64_t since = 0;  // the newest sequence number before the submission
  std::string text{};
  std::vector<std::string> attachments{};
};

// The events of the run's own prompt, from its "working" status to its
// final status (or to the end when it has not ended yet). When no prompt
// among the events can be recognised as the run's, every event is kept.
std::vector<session::Event> ownRun(const std::vector<session::Event>& events, const RunMark& mark);
// Whether the events hold the run's prompt and its final status.
bool runFinished(const std::vector<session::Event>& events, const RunMark& mark);

// The newest "status" event whose state is neither "working" nor "warning";
// nullptr when there is none.
const session::Event* lastStatus(const std::vector<session::Event>& events);

// The result to the output stream: the events as JSON lines with --json,
// the transcript (or its last --output N lines) with --output, else the
// final answer.
void printResult(const Options& options, std::ostream& out, const std::vector<session::Event>& events);

// Prints live notifications on the error stream: streamed text with -v,
// tool starts, retries and pauses. err is borrowed and must outlive the
// sink.
class LiveSink {
 public:
  LiveSink(const Options& options, ErrWriter& err) : verbose_(options.verbose), err_(err) {}
  void operator()(const engine::Live& live);

 private:
  bool verbose_;
  ErrWriter& err_;
};

using LiveSource = std::function<void(const std::function<void(const engine::Live&)>& sink)>;
using StopFunc = std::function<void()>;

// Runs the source on a thread that prints to err. The returned function
// performs `stop` and waits for the thread, once however often it is called.
StopFunc pumpLive(const Options& options, ErrWriter& err, LiveSource source, StopFunc stop);

}  // namespace kestro::cmd
