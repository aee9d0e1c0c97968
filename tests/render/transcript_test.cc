/*
 * Pins the exact output of the transcript renderer by comparing it with literal lines, markers and
 * indents included. The builders at the top make message parts and events; the tests start with
 * single messages, go on to whole event lists through Transcript, and end with the helpers that
 * pick the final answer and the last lines. One test renders the same events in bulk, one by one
 * and as text, and requires all three to agree. The tests share no state, so a change in wording
 * or spacing shows up in each test that spells out that line.
 */
#include "render/transcript.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::render {
namespace {

using Lines = std::vector<std::string>;
using session::Event;

llm::Part text(std::string t) { return llm::Part{.Type = llm::kPartText, .Text = std::move(t)}; }
llm::Part info(std::string t) { return llm::Part{.Type = llm::kPartInfo, .Text = std::move(t)}; }
// The ID is the same "c1" that result() puts in CallID, so a call and a result built here belong
// together.
llm::Part call(std::string name, std::string args) {
  return llm::Part{.Type = llm::kPartToolCall, .Call = llm::ToolCall{.ID = "c1", .Name = std::move(name), .Args = std::move(args)}};
}
llm::Part result(std::string output, bool is_error = false, std::vector<llm::Media> media = {}) {
  return llm::Part{.Type = llm::kPartToolResult,
                   .Result = llm::ToolResult{.CallID = "c1", .Name = "view", .Output = std::move(output),
                                             .IsError = is_error, .Media = std::move(media)}};
}

// The event holds its message through a shared pointer to const, so copies of the event share one
// message. A message event that skips this builder has a null pointer, which later tests rely on.
Event messageEvent(int64_t seq, std::string role, std::vector<llm::Part> parts) {
  Event e;
  e.Seq = seq;
  e.Kind = session::kKindMessage;
  e.Message = std::make_shared<const llm::Message>(llm::Message{.Role = std::move(role), .Parts = std::move(parts)});
  return e;
}

Event statusEvent(int64_t seq, std::string state, std::string detail = "") {
  Event e;
  e.Seq = seq;
  e.Kind = session::kKindStatus;
  e.State = std::move(state);
  e.Detail = std::move(detail);
  return e;
}

TEST(TranscriptTest, Messages) {
  // Text parts are split at line feeds and stay unindented, while a call gets a marker and an
  // indent. Runs of whitespace in the arguments shrink to one space: the two spaces after the
  // colon become one, and the line feed before the brace becomes a space.
  const Lines agent = {"▌agent", "first", "second", "  ▸ view_file {\"path\": \"a b\" }"};
  EXPECT_EQ(Message(llm::Message{.Role = llm::kRoleAssistant,
                                 .Parts = {text("first\nsecond"), call("view_file", "{\"path\":  \"a b\"\n}")}},
                    600, false, false),
            agent);
  // Only the first line of a notice is indented; "more" starts at the margin.
  EXPECT_EQ(Message(llm::Message{.Role = llm::kRoleUser, .Parts = {text("hi"), info("[info: note]\nmore")}}, 600, false,
                    false),
            (Lines{"▌you", "hi", "  [info: note]", "more"}));
  // Tool results and notices continue the agent's block.
  EXPECT_EQ(Message(llm::Message{.Role = llm::kRoleUser, .Parts = {result("ok"), info("[info: x]")}}, 600, false, false),
            (Lines{"  ◂ view: ok", "  [info: x]"}));
  // Without parts there is no heading either, so an empty message leaves no trace.
  EXPECT_EQ(Message(llm::Message{.Role = llm::kRoleUser}, 600, false, false), Lines{});
}

TEST(TranscriptTest, ToolResultOutput) {
  const std::string out601(601, 'x');
  auto one = [](const llm::Part& p, int limit) {
    return Message(llm::Message{.Role = llm::kRoleUser, .Parts = {p}}, limit, false, false);
  };
  // One character over the limit: 600 are kept and the suffix reports 601 - 600 = 1.
  EXPECT_EQ(one(result(out601), 600), Lines{"  ◂ view: " + std::string(600, 'x') + "… (+1 chars)"});
  // A limit of 0 turns cutting off.
  EXPECT_EQ(one(result(out601), 0), Lines{"  ◂ view: " + out601});
  // Trailing line feeds are dropped, and lines after the first are indented by six spaces.
  EXPECT_EQ(one(result("a\nb\n\n"), 600), (Lines{"  ◂ view: a", "      b"}));
  EXPECT_EQ(one(result("bad", true), 600), Lines{"  ◂ error view: bad"});
  // Cutting never splits a character.
  EXPECT_EQ(one(result("ab\xc3\xa9"), 3), Lines{"  ◂ view: ab… (+2 chars)"});
  llm::Media shot{.Kind = "image", .MIME = "image/png", .Size = 10, .Path = "/p/shot.png"};
  EXPECT_EQ(one(result("seen", false, {shot}), 600), (Lines{"  ◂ view: seen", "    📎 image: /p/shot.png"}));
}

TEST(TranscriptTest, MediaAndThoughts) {
  // The size is 2048 / 1024 = 2 KB. The last part has a signature but no text, so it adds no line
  // even when thoughts are shown.
  llm::Message m{.Role = llm::kRoleAssistant,
                 .Parts = {llm::Part{.Type = llm::kPartMedia,
                                     .Media = llm::Media{.Kind = "image", .MIME = "image/png", .Size = 2048, .Name = "a.png"}},
                           llm::Part{.Type = llm::kPartThought, .Thought = llm::Thought{.Text = "  think\n\thard "}},
                           llm::Part{.Type = llm::kPartThought, .Thought = llm::Thought{.Signature = "sig"}}}};
  EXPECT_EQ(Message(m, 600, false, false), (Lines{"▌agent", "  📎 image: a.png (2 KB)"}));
  // The third argument turns thoughts on. A thought is put on one line, with inner whitespace
  // reduced to single spaces and the ends trimmed.
  EXPECT_EQ(Message(m, 600, true, false), (Lines{"▌agent", "  📎 image: a.png (2 KB)", "  💭 think hard"}));
  llm::Message long_thought{.Role = llm::kRoleAssistant,
                            .Parts = {llm::Part{.Type = llm::kPartThought, .Thought = llm::Thought{.Text = std::string(401, 'y')}}}};
  // Thoughts have their own cap of 400, whatever limit is passed, and end in a bare ellipsis
  // without a count. Index 0 is the heading.
  EXPECT_EQ(Message(long_thought, 600, true, false)[1], "  💭 " + std::string(400, 'y') + "…");
}

TEST(TranscriptTest, MediaName) {
  // The name wins over the path, and the MIME type is the last resort.
  EXPECT_EQ(MediaName(llm::Media{.MIME = "image/png", .Name = "n", .Path = "p"}), "n");
  EXPECT_EQ(MediaName(llm::Media{.MIME = "image/png", .Path = "p"}), "p");
  EXPECT_EQ(MediaName(llm::Media{.MIME = "image/png"}), "image/png");
}

TEST(TranscriptTest, EventKinds) {
  Event compaction;
  compaction.Seq = 3;
  compaction.Kind = session::kKindCompaction;
  // The summary is trimmed as a whole before its lines are indented by three spaces, so the blank
  // first line and the outer spaces vanish.
  compaction.Compaction = std::make_shared<const session::Compaction>(
      session::Compaction{.Summary = "\n  line one\nline two  \n", .Reason = "auto"});
  Event prune;
  prune.Seq = 4;
  prune.Kind = session::kKindPrune;
  prune.Blobs = {"a", "b"};
  prune.Detail = "too old";
  Event usage;
  usage.Seq = 5;
  usage.Kind = session::kKindUsage;
  usage.Usage = llm::Usage{.PromptTokens = 10, .CompletionTokens = 2, .ThoughtTokens = 1, .Estimated = true};
  Event system;
  system.Seq = 6;
  system.Kind = session::kKindSystem;
  // Five letters but 6 bytes, since é takes two; the expected size below is 6.
  system.Text = "héllo";
  const std::vector<Event> events = {
      messageEvent(1, llm::kRoleUser, {text("q")}),
      statusEvent(2, "idle"),
      compaction,
      prune,
      usage,
      system,
      statusEvent(7, "error", "model failed\nbadly"),
      statusEvent(8, "stopped"),
  };
  // Without debug, the idle status, the token usage and the system prompt are left out, while
  // error and stopped still show. A line feed in the error detail splits the notice, so the
  // closing dashes land on the second line.
  EXPECT_EQ(Transcript(events, 600, false, 0, false),
            (Lines{"▌you", "q", "── context compacted (auto) ──", "   line one", "   line two",
                   "── 2 attachment(s) removed from context: too old ──", "── error: model failed", "badly ──",
                   "── stopped ──"}));
  // The since value is exclusive: 4 drops the prune event with that number and starts at 5.
  EXPECT_EQ(Transcript(events, 600, false, 4, true),
            (Lines{"   tokens: prompt 10, answer 2, thoughts 1 (estimated)", "── system prompt snapshot (6 chars) ──",
                   "── error: model failed", "badly ──", "── stopped ──"}));
  EXPECT_EQ(Transcript(events, 600, false, 0, true)[2], "── idle ──");
}

// The kind alone does not prove that the matching record is set, so the renderer has to check
// before it reads one. The since value of -1 keeps events numbered 0 from being filtered out. The
// heading remains because the last message does have parts, though none of them can be shown.
TEST(TranscriptTest, EventsWithoutTheirRecordsRenderNothing) {
  Event bare_message;
  bare_message.Kind = session::kKindMessage;
  Event bare_compaction;
  bare_compaction.Kind = session::kKindCompaction;
  Event bare_usage;
  bare_usage.Kind = session::kKindUsage;
  Event unknown;
  unknown.Kind = "future";
  auto parts_without_payloads = messageEvent(
      1, llm::kRoleAssistant,
      {llm::Part{.Type = llm::kPartToolCall}, llm::Part{.Type = llm::kPartToolResult}, llm::Part{.Type = llm::kPartMedia},
       llm::Part{.Type = llm::kPartThought}, llm::Part{.Type = "other"}});
  EXPECT_EQ(Transcript({bare_message, bare_compaction, bare_usage, unknown, parts_without_payloads}, 600, true, -1, true),
            Lines{"▌agent"});
}

// Rendered one event at a time (as `show` does while it reads the log), in
// lines or as text with a line feed after each, the transcript is the same.
TEST(TranscriptTest, TextFormHasTheSameLines) {
  Event usage;
  usage.Seq = 5;
  usage.Kind = session::kKindUsage;
  usage.Usage = llm::Usage{.PromptTokens = 10, .CompletionTokens = 2};
  Event system;
  system.Seq = 6;
  system.Kind = session::kKindSystem;
  system.Text = "s";
  const std::vector<Event> events = {
      messageEvent(1, llm::kRoleUser, {text(""), text("two\n\nlines\n")}),
      messageEvent(2, llm::kRoleAssistant, {call("view\nfile", "{\"p\": 1}"), text("ok")}),
      messageEvent(3, llm::kRoleUser, {result(std::string(700, 'x')), info("note")}),
      statusEvent(4, "error", "a\nb"),
      usage,
      system,
  };
  struct Case {
    int limit;
    int64_t since;
    bool debug;
  };
  // Since 2 skips the first two events, and since 6 skips all of them, so the lines are empty and
  // the text must stay as it was.
  for (const Case c : {Case{600, 0, false}, Case{0, 0, true}, Case{600, 2, true}, Case{10, 6, false}}) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " since " << c.since << " debug " << c.debug);
    const Lines lines = Transcript(events, c.limit, false, c.since, c.debug);
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    // Text already in the buffer must survive, because AppendEventText adds to it and does not
    // replace it.
    std::string text = "kept\n";
    Lines each;
    for (const Event& e : events) {
      // The per-event functions take no since value, so the loop filters by the same exclusive
      // rule as Transcript.
      if (e.Seq <= c.since) continue;
      AppendEventText(text, e, c.limit, false, c.debug);
      for (std::string& line : EventLines(e, c.limit, false, c.debug)) each.push_back(std::move(line));
    }
    EXPECT_EQ(text, "kept\n" + joined);
    EXPECT_EQ(each, lines);
  }
}

TEST(TranscriptTest, FinalAnswer) {
  EXPECT_EQ(FinalAnswer({}), "");
  const auto tools_only = messageEvent(3, llm::kRoleAssistant, {call("x", "{}")});
  const auto results = messageEvent(4, llm::kRoleUser, {result("done")});
  EXPECT_EQ(FinalAnswer({messageEvent(1, llm::kRoleUser, {text("q")}), tools_only, results}), "");
  // The search passes over the later message that only calls a tool and returns to the one
  // numbered 2. Its text parts on both sides of the call are joined, without the outer whitespace.
  EXPECT_EQ(FinalAnswer({messageEvent(2, llm::kRoleAssistant, {text("  earlier "), call("x", "{}"), text("answer\n")}),
                         tools_only, results}),
            "earlier answer");
  Event bare;
  bare.Kind = session::kKindMessage;
  // A message event with no message is skipped, not taken as an empty answer.
  EXPECT_EQ(FinalAnswer({messageEvent(1, llm::kRoleAssistant, {text("a")}), bare}), "a");
}

TEST(TranscriptTest, LastLines) {
  const Lines lines = {"a", "b", "c"};
  EXPECT_EQ(LastLines(lines, 2), (Lines{"b", "c"}));
  EXPECT_EQ(LastLines(lines, 3), lines);
  EXPECT_EQ(LastLines(lines, 5), lines);
  // Zero and negative counts mean no limit, so they return the whole list and not an empty one.
  EXPECT_EQ(LastLines(lines, 0), lines);
  EXPECT_EQ(LastLines(lines, -1), lines);
}

}  // namespace
}  // namespace kestro::render
