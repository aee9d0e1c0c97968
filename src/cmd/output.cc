#include "cmd/output.h"

#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.h"
#include "render/transcript.h"

namespace kestro::cmd {

namespace {

constexpr int kTranscriptToolLimit = 600;

bool isFinal(const session::Event& e) {
  return e.Kind == session::kKindStatus && (e.State == "done" || e.State == "error" || e.State == "stopped");
}

bool startsRun(const session::Event& e) {
  return e.Kind == session::kKindStatus && e.State == "working" && e.Detail.empty();
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether a recorded prompt is the one submitted: the recorded copy has had
// invalid UTF-8 repaired on its way into the log, so both are compared
// repaired.
bool sameText(std::string_view recorded, std::string_view submitted) {
  return recorded == submitted || RepairUTF8(recorded) == RepairUTF8(submitted);
}

// How surely a run is the one the run's prompt started, from its first
// user message (nullptr: it ended before recording one, as a prompt whose
// attachment could not be read does).
enum class Match { kNo, kMaybe, kSure };

Match matchRun(const llm::Message* message, const RunMark& mark) {
  if (message == nullptr) return Match::kMaybe;
  if (message->Role != llm::kRoleUser || message->Parts.empty()) return Match::kNo;
  const llm::Part& first = message->Parts.front();
  if (!blank(mark.text)) {
    return first.Type == llm::kPartText && sameText(first.Text, mark.text) ? Match::kSure : Match::kNo;
  }
  // Attachments only: the engine may record the path in a resolved form.
  if (first.Type != llm::kPartMedia || !first.Media || mark.attachments.empty()) return Match::kNo;
  return first.Media->Path == mark.attachments.front() ? Match::kSure : Match::kMaybe;
}

struct Span {
  size_t begin = 0, end = 0;  // [begin, end)
  bool finished = false;
  bool found = false;
};

// The run whose user message is surely the run's own; failing that, the
// first that may be.
Span findOwnRun(const std::vector<session::Event>& events, const RunMark& mark) {
  Span fallback;
  for (size_t i = 0; i < events.size(); i++) {
    if (!startsRun(events[i])) continue;
    Span span{.begin = i, .end = events.size(), .found = true};
    const llm::Message* first_message = nullptr;
    for (size_t j = i + 1; j < events.size(); j++) {
      const session::Event& e = events[j];
      if (e.Kind == session::kKindMessage && e.Message && first_message == nullptr) first_message = e.Message.get();
      if (isFinal(e)) {
        span.end = j + 1;
        span.finished = true;
        break;
      }
    }
    if (first_message == nullptr && !span.finished) continue;  // not far enough to tell
    Match match = matchRun(first_message, mark);
    if (match == Match::kSure) return span;
    if (match == Match::kMaybe && !fallback.found) fallback = span;
  }
  return fallback;
}

}  // namespace

std::vector<session::Event> ownRun(const std::vector<session::Event>& events, const RunMark& mark) {
  Span span = findOwnRun(events, mark);
  if (!span.found) return events;
  return std::vector<session::Event>(events.begin() + static_cast<std::ptrdiff_t>(span.begin),
                                     events.begin() + static_cast<std::ptrdiff_t>(span.end));
}

bool runFinished(const std::vector<session::Event>& events, const RunMark& mark) {
  Span span = findOwnRun(events, mark);
  return span.found && span.finished;
}

const session::Event* lastStatus(const std::vector<session::Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Kind == session::kKindStatus && it->State != "working" && it->State != "warning") return &*it;
  }
  return nullptr;
}

void printResult(const Options& options, std::ostream& out, const std::vector<session::Event>& events) {
  if (options.jsonOut) {
    for (const auto& e : events) out << session::EncodeEventLine(e);
  } else if (options.outputSet) {
    auto lines = render::Transcript(events, kTranscriptToolLimit, false, 0, false);
    for (const auto& line : render::LastLines(std::move(lines), options.outputN)) out << line << '\n';
  } else if (std::string answer = render::FinalAnswer(events); !answer.empty()) {
    out << answer << '\n';
  }
  out.flush();
}

void LiveSink::operator()(const engine::Live& live) {
  if (live.Kind == engine::kLiveText) {
    if (verbose_) err_.Text(live.Text);
  } else if (live.Kind == engine::kLiveRetry) {
    if (!live.Detail.empty()) err_.Lines(fmt::format("  ⟳ {}\n", live.Detail));
  } else if (live.Kind == engine::kLiveState) {
    if (live.State == engine::kStatePaused || live.State == engine::kStateCompacting) {
      err_.Lines(fmt::format("  ⏸ {} {}\n", live.State, live.Detail));
    }
  } else if (live.Kind == engine::kLiveToolRun) {
    err_.Lines(fmt::format("  ▸ {} {}\n", live.Name, live.Detail));
  }
}

StopFunc pumpLive(const Options& options, ErrWriter& err, LiveSource source, StopFunc stop) {
  if (options.quiet) return [] {};
  // The printer thread is joined by the first call of the stop function,
  // or when its last copy goes away.
  struct Pump {
    StopFunc stop;
    std::thread thread;
    std::once_flag once;
    void finish() {
      std::call_once(once, [this] {
        stop();
        thread.join();
      });
    }
    ~Pump() { finish(); }
  };
  auto pump = std::make_shared<Pump>();
  pump->stop = std::move(stop);
  pump->thread = std::thread([source = std::move(source), sink = LiveSink(options, err)]() mutable {
    source([&sink](const engine::Live& live) { sink(live); });
  });
  return [pump] { pump->finish(); };
}

}  // namespace kestro::cmd
