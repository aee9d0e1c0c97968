/*
 * Checks how an event log becomes the context sent to a model, and how large that context is
 * estimated to be. Build replays the events into system text, messages, turn number and attachment
 * list, applying prunes and compactions and then repairing the message sequence; BuildRaw leaves
 * the repair out. The estimator then prices text by character count and media by kind and size.
 * TokenTally gives the same totals but remembers the count of each message between calls, keyed by
 * stamps and their source.
 */
#include "contextmgr/build.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace kestro::contextmgr {
namespace {

using namespace fixtures;
using Lines = std::vector<std::string>;
using session::Event;

TEST(BuildTest, EmptyEvents) {
  Context view = Build(std::vector<Event>{});
  EXPECT_EQ(view.System, "");
  EXPECT_TRUE(view.Messages.empty());
  EXPECT_EQ(view.Turn, 0);
  EXPECT_TRUE(view.Attachments.empty());
  EXPECT_TRUE(view.Fixes.empty());
}

// The last system text wins. The turn comes from message events, so the turn event numbered 9
// leaves Turn at 2.
TEST(BuildTest, StateAndMessages) {
  std::vector<Event> events = {
      SystemEvent("first"),
      MessageEvent(1, User({Text("hi")})),
      Event{.Kind = session::kKindTurn, .TurnNo = 9, .State = "start"},  // other kinds are ignored
      Event{.Kind = session::kKindNote, .Text = "[info: note]"},
      MessageEvent(2, Assistant({Text("hello")})),
      SystemEvent("second"),
  };
  Context view = Build(events);
  EXPECT_EQ(view.System, "second");
  EXPECT_EQ(view.Turn, 2);
  ASSERT_EQ(view.Messages.size(), 2u);
  EXPECT_EQ(view.Messages[0].Text(), "hi");
  EXPECT_EQ(view.Messages[1].Text(), "hello");
}

// Position is the index of the message and TurnNo the turn of its event, so both media of the
// first message have position 0. Media inside a tool result are listed along with direct media
// parts, a blob used twice is listed twice, and media with an empty blob are left out.
TEST(BuildTest, AttachmentsInMessageAndPartOrder) {
  std::vector<Event> events = {
      MessageEvent(1, User({Text("see"), MediaPart(Media("b1", llm::kMediaImage, 10, "/a.png", "a.png")),
                            MediaPart(Media("b2", llm::kMediaPDF, 20, "", "doc.pdf"))})),
      MessageEvent(1, Assistant({Call("c1")})),
      MessageEvent(2, User({Result("c1", "viewed", {Media("b3", llm::kMediaAudio, 30), Media("b1", llm::kMediaImage, 10)}),
                            MediaPart(Media("", llm::kMediaImage, 40))})),  // already without bytes
  };
  Context view = Build(events);
  std::vector<Attachment> want = {
      {.Blob = "b1", .Name = "a.png", .Path = "/a.png", .Size = 10, .Kind = "image", .TurnNo = 1, .Position = 0},
      {.Blob = "b2", .Name = "doc.pdf", .Size = 20, .Kind = "pdf", .TurnNo = 1, .Position = 0},
      {.Blob = "b3", .Size = 30, .Kind = "audio", .TurnNo = 2, .Position = 2},
      {.Blob = "b1", .Size = 10, .Kind = "image", .TurnNo = 2, .Position = 2},
  };
  EXPECT_EQ(view.Attachments, want);
  // The call is answered and nothing needs repair, so the raw build must list the same
  // attachments.
  EXPECT_EQ(BuildRaw(events).Attachments, want);
}

// The prune stands before both the compaction and the message it affects, yet it still applies:
// prunes count for the whole log, not just for what precedes them.
TEST(BuildTest, PruneClearsBlobsWithoutTouchingTheLog) {
  auto logged = MessageEvent(1, User({MediaPart(Media("b1")), Text("x"), MediaPart(Media("b2"))}));
  std::vector<Event> events = {
      PruneEvent({"b1"}),
      CompactionEvent(0, {.Summary = "s"}),
      logged,
  };
  Context view = Build(events);
  ASSERT_EQ(view.Messages.size(), 2u);
  const llm::Message& m = view.Messages[1];
  ASSERT_EQ(m.Parts.size(), 3u);
  ASSERT_TRUE(m.Parts[0].Media);
  EXPECT_EQ(m.Parts[0].Media->Blob, "");  // still there, as a reference without bytes
  EXPECT_EQ(m.Parts[0].Media->Size, 100);
  ASSERT_EQ(view.Attachments.size(), 1u);
  EXPECT_EQ(view.Attachments[0].Blob, "b2");
  // Position is 1 because the resume message made from the compaction takes index 0.
  EXPECT_EQ(view.Attachments[0].Position, 1);
  EXPECT_EQ(EstimateMediaTokens(*m.Parts[0].Media), 0);
  // The copy of this event in the list shares the same message object, so clearing the blob in
  // place would show up here. Build has to change a copy.
  EXPECT_EQ(logged.Message->Parts[0].Media->Blob, "b1");
}

// Pruning also reaches media nested in tool results. The pruned entry keeps its slot with an empty
// blob, so the indexes of its neighbours do not shift.
TEST(BuildTest, PruneClearsResultMedia) {
  std::vector<Event> events = {
      MessageEvent(1, Assistant({Call("a")})),
      MessageEvent(1, User({Result("a", "ok", {Media("b1"), Media("b2")})})),
      PruneEvent({"b2"}),
  };
  Context view = Build(events);
  ASSERT_EQ(view.Messages.size(), 2u);
  EXPECT_EQ(view.Messages[1].Parts[0].Result->Media[0].Blob, "b1");
  EXPECT_EQ(view.Messages[1].Parts[0].Result->Media[1].Blob, "");
  ASSERT_EQ(view.Attachments.size(), 1u);
  EXPECT_EQ(view.Attachments[0].Blob, "b1");
}

// A compaction discards the messages before it, here "old", but not the system text or the turn.
// The placeholder has a turn and no message: it adds nothing to Messages, yet its 7 beats the
// later turns 3 and 4, since Turn is the highest seen rather than the last.
TEST(BuildTest, CompactionStartsWithResumeMessage) {
  // The store's context query: system, the turn placeholder, then the log
  // from the latest compaction on.
  std::vector<Event> events = {
      SystemEvent("sys"),
      Event{.Kind = session::kKindMessage, .TurnNo = 7},
      MessageEvent(1, User({Text("old")})),
      CompactionEvent(3, {.Summary = "  did things \n", .KeptPrompts = {"do it"}}),
      MessageEvent(4, User({Text("new"), MediaPart(Media("b1"))})),
  };
  Context view = Build(events);
  EXPECT_EQ(view.Turn, 7);
  ASSERT_EQ(view.Messages.size(), 2u);
  EXPECT_EQ(view.Messages[0], ResumeMessage({.Summary = "  did things \n", .KeptPrompts = {"do it"}}));
  EXPECT_EQ(view.Messages[1].Text(), "new");
  ASSERT_EQ(view.Attachments.size(), 1u);
  EXPECT_EQ(view.Attachments[0].Position, 1);
  EXPECT_EQ(view.Attachments[0].TurnNo, 4);
}

// Each compaction starts the messages afresh, so "between" and the first summary both disappear
// and only the second resume message remains.
TEST(BuildTest, LatestCompactionWins) {
  std::vector<Event> events = {
      CompactionEvent(1, {.Summary = "first"}),
      MessageEvent(1, User({Text("between")})),
      CompactionEvent(2, {.Summary = "second"}),
      MessageEvent(2, User({Text("after")})),
  };
  Context view = Build(events);
  ASSERT_EQ(view.Messages.size(), 2u);
  EXPECT_NE(view.Messages[0].Text().find("second"), std::string::npos);
  EXPECT_EQ(view.Messages[1].Text(), "after");
}

TEST(BuildTest, EventsWithoutPayloads) {
  // A hand-edited log: every optional payload may be missing.
  std::vector<Event> events = {
      Event{.Kind = session::kKindSystem},
      Event{.Kind = session::kKindMessage, .TurnNo = 3},
      Event{.Kind = session::kKindPrune},
      MessageEvent(1, User({Text("before")})),
      Event{.Kind = session::kKindCompaction, .TurnNo = 2},
      MessageEvent(2, User({llm::Part{.Type = llm::kPartMedia}, Text("go")})),
      MessageEvent(2, Assistant({llm::Part{.Type = llm::kPartToolCall}, llm::Part{.Type = llm::kPartThought}})),
      MessageEvent(2, User({llm::Part{.Type = llm::kPartToolResult}, Text("next")})),
      Event{.Kind = session::kKindUsage},
      Event{.Kind = "unknown"},
  };
  Context view = Build(events);
  EXPECT_EQ(view.Turn, 3);
  // Four messages remain: the resume message, then the three of turn 2. A compaction without a
  // record still discards "before" and acts like an empty record.
  ASSERT_EQ(view.Messages.size(), 4u);
  EXPECT_EQ(view.Messages[0], ResumeMessage({}));
  EXPECT_EQ(view.Messages[3].Text(), "next");
  // The result part without a payload counts as an orphan. The call part without one gets no
  // substitute answer, or a second fix would be listed.
  EXPECT_EQ(view.Fixes, Lines{"dropped 1 orphaned tool result(s)"});
  EXPECT_TRUE(view.Attachments.empty());
  // The estimator must cope with the same payload-less parts; the resume text alone makes the
  // total positive.
  EXPECT_GT(EstimateTokens(view.System, view.Messages, {}), 0);
}

// Attachments have to match what is really sent, so media that repair throws away must vanish from
// the list as well, whether they sat in an orphaned result or in a message with an unsupported
// role.
TEST(BuildTest, AttachmentsOfPartsDroppedByRepairAreNotListed) {
  std::vector<Event> events = {
      MessageEvent(1, User({Text("look"), MediaPart(Media("keep"))})),
      MessageEvent(1, llm::Message{.Role = "system", .Parts = {MediaPart(Media("other-role"))}}),
      MessageEvent(1, Assistant({Call("a")})),
      MessageEvent(1, User({Result("a", "ok", {Media("answered")}), Result("x", "stray", {Media("orphan")}),
                            MediaPart(Media("beside"))})),
      MessageEvent(2, User({Result("y", "late", {Media("late")})})),
  };
  Context raw = BuildRaw(events);
  // The six are keep, other-role, answered, orphan, beside and late.
  EXPECT_EQ(raw.Attachments.size(), 6u);
  EXPECT_TRUE(raw.Fixes.empty());
  EXPECT_EQ(raw.Messages.size(), 5u);

  Context view = Build(events);
  std::vector<std::string> blobs;
  std::vector<int64_t> positions;
  for (const Attachment& a : view.Attachments) {
    blobs.push_back(a.Blob);
    positions.push_back(a.Position);
  }
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(blobs, (Lines{"keep", "answered", "beside"}));
  // Positions still count the messages before repair: 3 is the index of the tool result message in
  // the raw list, while the repaired list has only three messages. Do not use Position as an index
  // into view.Messages after a repair.
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 3, 3}));
  // The first fix is the stray result "x" beside a valid answer, the second the message holding
  // only "y". Dropping the system-role message is not reported.
  EXPECT_EQ(view.Fixes, (Lines{"dropped an orphaned tool result", "dropped 1 orphaned tool result(s)"}));
  EXPECT_EQ(view.Messages.size(), 3u);
}

// The whole text is compared because the model reads it literally. Summary and prompts are trimmed
// at their ends, but a line break inside a prompt stays. Reason, token count and blob count do not
// appear in the text.
TEST(BuildTest, ResumeMessageText) {
  session::Compaction full{.Summary = "\n  Built the parser.\n\n",
                           .KeptPrompts = {"  first request ", "second\nline"},
                           .Reason = "ignored",
                           .TokensBefore = 5,
                           .RemovedBlobs = 2,
                           .RemovedPaths = {"/w/a.png", "b.pdf"}};
  llm::Message m = ResumeMessage(full);
  EXPECT_EQ(m.Role, llm::kRoleUser);
  ASSERT_EQ(m.Parts.size(), 1u);
  EXPECT_EQ(m.Parts[0].Type, llm::kPartText);
  EXPECT_EQ(m.Parts[0].Text,
            "[info: context compacted]\n"
            "The earlier conversation was compacted to stay within the context limit. Attachments and tool "
            "outputs from before this point are no longer in context; re-open files with view_file if you need "
            "the originals.\n\n"
            "## Summary of the earlier work\n"
            "Built the parser.\n"
            "\n## Attachments you can re-open\n"
            "- /w/a.png\n"
            "- b.pdf\n"
            "\n## Recent user requests (verbatim)\n"
            "1. first request\n"
            "2. second\nline\n"
            "\nContinue the work from where it left off.");

  // Without paths or prompts, their headings are left out too.
  EXPECT_EQ(ResumeMessage({.Summary = "S"}).Parts[0].Text,
            "[info: context compacted]\n"
            "The earlier conversation was compacted to stay within the context limit. Attachments and tool "
            "outputs from before this point are no longer in context; re-open files with view_file if you need "
            "the originals.\n\n"
            "## Summary of the earlier work\n"
            "S\n"
            "\nContinue the work from where it left off.");
}

// An image costs a flat 1000 whatever its size. A PDF costs one token per 200 bytes with a floor
// of 500, so 100199 bytes still give 500 and 100200 give 501. Audio and video cost one per 1000
// bytes with a floor of 300. An unknown kind or an empty blob costs nothing.
TEST(EstimateTest, MediaTokens) {
  struct Case {
    llm::Media media;
    int64_t want;
  } cases[] = {
      {Media("b", llm::kMediaImage, 5'000'000), 1000},
      {Media("b", llm::kMediaPDF, 1'000'000), 5000},
      {Media("b", llm::kMediaPDF, 50'000), 500},
      {Media("b", llm::kMediaPDF, 100'199), 500},
      {Media("b", llm::kMediaPDF, 100'200), 501},
      {Media("b", llm::kMediaAudio, 2'000'000), 2000},
      {Media("b", llm::kMediaAudio, 10), 300},
      {Media("b", llm::kMediaVideo, 100'000), 300},
      {Media("b", llm::kMediaVideo, 3'000'999), 3000},
      {Media("b", "hologram", 1'000'000), 0},
      {Media("", llm::kMediaImage), 0},
      {Media("", llm::kMediaPDF, 1'000'000), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateMediaTokens(c.media), c.want) << c.media.Kind << " " << c.media.Size;
  }
}

TEST(EstimateTest, Tokens) {
  llm::Part thought{.Type = llm::kPartThought, .Thought = llm::Thought{.Text = "hmm!", .Signature = "ignored"}};
  // Call ids and the thought's signature are not counted. The result's 4 characters are its tool
  // name, and its second image is free because it has no blob.
  std::vector<llm::Message> messages = {
      User({Text("12345678"), MediaPart(Media("b", llm::kMediaPDF, 1'000'000))}),  // 8 chars, 5000
      Assistant({thought, Call("id", "name", "{\"a\":1}")}),  // 4 + 4 + 7 chars
      User({Result("id", "output", {Media("i", llm::kMediaImage), Media("", llm::kMediaImage)})}),  // 4 + 6, 1000
  };
  std::vector<llm::ToolSpec> tools = {{.Name = "tool", .Description = "does", .Schema = "{}"}};  // 10 chars
  // 3 + 10 + 8 + 15 + 10 = 46 chars -> 11 tokens.
  EXPECT_EQ(EstimateTokens("sys", messages, tools), 6000 + 11);
  // Characters are summed first and divided by 4 once, rounding down. Rounding each piece of the
  // sum above separately would give 9 instead of 11.
  EXPECT_EQ(EstimateTokens("", {}, {}), 0);
  EXPECT_EQ(EstimateTokens("abc", {}, {}), 0);
  EXPECT_EQ(EstimateTokens("abcd", {}, {}), 1);

  // Output: text, call name and args, thought; results do not count.
  EXPECT_EQ(EstimateOutputTokens(messages[1].Parts), 15 / 4);
  EXPECT_EQ(EstimateOutputTokens({Text("12345678"), Result("id", "long output text")}), 2);

  llm::Usage usage = EstimateUsage("sys", messages, tools, Assistant({Text("0123456789abcdef")}));
  EXPECT_EQ(usage, (llm::Usage{.PromptTokens = 6011, .CompletionTokens = 4, .TotalTokens = 6015, .Estimated = true}));

  // A tally gives the same, and counts again only what has new stamps: a
  // message changed under a stamp it counted before keeps its old count,
  // unless the stamps come from another source.
  TokenTally tally;
  // Both pointers hold the same value, so only their identity can tell the two sources apart.
  const auto source = std::make_shared<const char>(0), other = std::make_shared<const char>(0);
  const std::vector<uint64_t> stamps = {7, 8, 9};
  EXPECT_EQ(tally.Usage("sys", messages, stamps, source, tools, Assistant({Text("0123456789abcdef")})), usage);
  std::vector<llm::Message> changed = messages;
  changed[2] = User({Text("1234")});
  // Stamp 9 was counted before under this source, so the old 10 characters and 1000 image tokens
  // are used again.
  EXPECT_EQ(tally.Estimate("sys", changed, stamps, source, tools), 6000 + 11);
  // A new source makes every stamp unknown: 3 + 10 + 8 + 15 + 4 = 40 characters give 10 tokens,
  // and the image is gone.
  EXPECT_EQ(tally.Estimate("sys", changed, stamps, other, tools), 5000 + 10);
  // Only the third stamp is new here, which is enough to bring the image and its text back into
  // the sum.
  EXPECT_EQ(tally.Estimate("sys", messages, std::vector<uint64_t>{7, 8, 10}, other, tools), 6000 + 11);
  // Without stamps nothing can be reused, so the changed message is counted as it is now.
  EXPECT_EQ(tally.Estimate("sys", changed, {}, nullptr, tools), 5000 + 10);
  EXPECT_EQ(tally.Estimate("", {}, {}, nullptr, {}), 0);
}

}  // namespace
}  // namespace kestro::contextmgr
