// Building the model's view, which every model round pays: Build plus the
// token estimate for a long session of 2,000 messages and about 20 MB of
// text, with attachments, a prune and the usual non-message events.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "contextmgr/build.h"
#include "contextmgr/policy.h"

namespace {

namespace llm = kestro::llm;
namespace session = kestro::session;
namespace contextmgr = kestro::contextmgr;
using session::Event;

// Has to stay a multiple of four: the rounds are counted as kMessages / 4, so a remainder would
// leave the view short and trip the size check in BM_BuildAndEstimate.
constexpr int kMessages = 2'000;
constexpr size_t kTargetBytes = 20u << 20;

// Cycles through the word list starting at word salt % 8, so texts with neighbouring salts differ
// from their first word on. The salt must not be negative, as it becomes an index.
std::string filler(size_t bytes, int salt) {
  static const char* const kWords[] = {"the", "context", "view", "is", "rebuilt", "caf\xc3\xa9", "src/a.cc", "{x:1}"};
  std::string out;
  // The longest word with its space is 9 bytes, so the loop overshoots by at most 8 and the string
  // never has to grow.
  out.reserve(bytes + 16);
  for (int i = salt; out.size() < bytes; ++i) {
    out += kWords[static_cast<size_t>(i) % std::size(kWords)];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

// Pads the decimal number with zeros to 64 characters, so different numbers give different IDs of
// the same length.
std::string blobID(int i) {
  std::string id = std::to_string(i);
  return std::string(64 - id.size(), '0') + id;
}

// Only the description of an image: no pixels are made, and the size is just a stated figure.
llm::Media image(int i) {
  return llm::Media{.Kind = llm::kMediaImage, .MIME = "image/png", .Blob = blobID(i), .Size = 400'000,
                    .Name = "shot" + std::to_string(i) + ".png", .Path = "/w/shots/" + std::to_string(i) + ".png"};
}

// Rounds of four messages: a prompt (sometimes with an image), an answer
// with a tool call, the tool's result (most of the bytes; sometimes an
// image), and a closing answer. A usage and a status event follow each.
std::vector<Event> sampleEvents() {
  // Each round's share of the target less room for its other texts: 20,971,520 / 500 is 41,943,
  // less 3,000 leaves 38,943 bytes. The prompt, thought, call text and answer take 2,700 of that
  // room.
  const size_t result_bytes = kTargetBytes / (kMessages / 4) - 3000;
  std::vector<Event> events;
  events.push_back(Event{.Kind = session::kKindSystem, .Text = filler(6000, 0)});
  for (int round = 0; round < kMessages / 4; ++round) {
    // Two rounds share a turn: rounds 0 and 1 are turn 1, and round 499 is turn 250.
    const int64_t turn = round / 2 + 1;
    const std::string id = "call_" + std::to_string(round);
    llm::Message prompt{.Role = llm::kRoleUser, .Parts = {llm::Part{.Type = llm::kPartText, .Text = filler(800, round)}}};
    if (round % 10 == 0) prompt.Parts.push_back(llm::Part{.Type = llm::kPartMedia, .Media = image(round)});
    llm::Message call{.Role = llm::kRoleAssistant,
                      .Parts = {llm::Part{.Type = llm::kPartThought, .Thought = llm::Thought{.Text = filler(300, round)}},
                                llm::Part{.Type = llm::kPartText, .Text = filler(400, round)},
                                llm::Part{.Type = llm::kPartToolCall,
                                          .Call = llm::ToolCall{.ID = id, .Name = "view_file",
                                                                .Args = R"({"path":"src/a.cc","offset":1})"}}},
                      .FinishReason = llm::kFinishToolCalls};
    llm::ToolResult result{.CallID = id, .Name = "view_file", .Output = filler(result_bytes, round)};
    // The offset keeps these IDs apart from the prompt images, which use the bare round number.
    if (round % 7 == 0) result.Media.push_back(image(100'000 + round));
    llm::Message results{.Role = llm::kRoleUser,
                         .Parts = {llm::Part{.Type = llm::kPartToolResult, .Result = std::move(result)}}};
    llm::Message answer{.Role = llm::kRoleAssistant,
                        .Parts = {llm::Part{.Type = llm::kPartText, .Text = filler(1200, round)}}};
    // The order here is the order in the log, so a result comes after the call whose ID it
    // carries. The messages are moved from and must not be used after this loop.
    for (llm::Message* m : {&prompt, &call, &results, &answer}) {
      events.push_back(Event{.Kind = session::kKindMessage, .TurnNo = turn,
                             .Message = std::make_shared<const llm::Message>(std::move(*m))});
      events.push_back(Event{.Kind = session::kKindUsage, .TurnNo = turn,
                             .Usage = llm::Usage{.PromptTokens = 1000, .TotalTokens = 1000}});
    }
    events.push_back(Event{.Kind = session::kKindStatus, .State = "working"});
  }
  // Goes in right after the system event and names the prompt images of rounds 0 and 10.
  events.insert(events.begin() + 1, Event{.Kind = session::kKindPrune, .Blobs = {blobID(0), blobID(10)}});
  return events;
}

// Built on the first call and then shared, so the benchmarks all work on the same log.
const std::vector<Event>& events() {
  static const std::vector<Event> all = sampleEvents();
  return all;
}

const std::vector<llm::ToolSpec>& tools() {
  static const std::vector<llm::ToolSpec> specs(20, llm::ToolSpec{.Name = "tool", .Description = filler(600, 1),
                                                                  .Schema = R"({"type":"object"})"});
  return specs;
}

// Sums the text, tool output and thoughts of the messages, about 19.9 MB here; the system prompt,
// call arguments and tool specs are not counted. Called after the timing loop, so the sum costs
// the measurement nothing.
void report(benchmark::State& state) {
  size_t bytes = 0;
  for (const Event& e : events()) {
    if (!e.Message) continue;
    for (const llm::Part& p : e.Message->Parts) {
      bytes += p.Text.size();
      if (p.Result) bytes += p.Result->Output.size();
      if (p.Thought) bytes += p.Thought->Text.size();
    }
  }
  state.counters["text_MB"] = static_cast<double>(bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// What the engine does before each request.
void BM_BuildAndEstimate(benchmark::State& state) {
  for (auto _ : state) {
    contextmgr::Context view = contextmgr::Build(events());
    int64_t tokens = contextmgr::EstimateTokens(view.System, view.Messages, tools());
    // Guards the figures: the system, usage, status and prune events must add no message, and none
    // of the 2,000 may be lost.
    if (view.Messages.size() != kMessages) state.SkipWithError("unexpected view");
    benchmark::DoNotOptimize(tokens);
    benchmark::DoNotOptimize(contextmgr::ExpiredByAge(view.Attachments, view.Turn, {.KeepTurns = 4}));
  }
  report(state);
}
BENCHMARK(BM_BuildAndEstimate)->Unit(benchmark::kMillisecond);

void BM_BuildRaw(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(contextmgr::BuildRaw(events()));
  report(state);
}
BENCHMARK(BM_BuildRaw)->Unit(benchmark::kMillisecond);

void BM_EstimateTokens(benchmark::State& state) {
  // Built once before the loop, so only the estimate is timed; set against BM_BuildAndEstimate, it
  // shows how much of that time is the estimate's.
  const contextmgr::Context view = contextmgr::Build(events());
  for (auto _ : state) benchmark::DoNotOptimize(contextmgr::EstimateTokens(view.System, view.Messages, tools()));
  report(state);
}
BENCHMARK(BM_EstimateTokens)->Unit(benchmark::kMicrosecond);

}  // namespace
