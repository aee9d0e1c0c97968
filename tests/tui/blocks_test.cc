// Transcript blocks made from session events, completed by later results,
// and how they are drawn.
#include "tui/blocks.h"

#include <gtest/gtest.h>

#include "tui/palette.h"
#include "tui/text.h"

namespace kestro::tui {
namespace {

// The message goes in as a shared pointer to const; an event of this kind whose Message is left
// null yields no blocks, as one of the cases below checks.
session::Event messageEvent(int64_t seq, llm::Message m) {
  session::Event e;
  e.Seq = seq;
  e.Kind = session::kKindMessage;
  e.Message = std::make_shared<const llm::Message>(std::move(m));
  return e;
}

llm::Message agent(std::vector<llm::Part> parts) {
  return llm::Message{.Role = llm::kRoleAssistant, .Parts = std::move(parts)};
}
llm::Message user(std::vector<llm::Part> parts) { return llm::Message{.Role = llm::kRoleUser, .Parts = std::move(parts)}; }

llm::Part text(std::string t) { return llm::Part{.Type = llm::kPartText, .Text = std::move(t)}; }
llm::Part info(std::string t) { return llm::Part{.Type = llm::kPartInfo, .Text = std::move(t)}; }
llm::Part call(std::string id, std::string name, std::string args) {
  return llm::Part{.Type = llm::kPartToolCall, .Call = llm::ToolCall{.ID = id, .Name = name, .Args = args}};
}
// A tool's output travels in a user message, and id is what ties it to the call made earlier: a
// result whose id matches no call turns into a note instead of completing a block.
llm::Part result(std::string id, std::string name, std::string output, bool err = false) {
  return llm::Part{.Type = llm::kPartToolResult,
                   .Result = llm::ToolResult{.CallID = id, .Name = name, .Output = output, .IsError = err}};
}

// Drops colour and style sequences so that rows can be compared as bare text. It skips from ESC to
// the next 'm', so it suits only sequences that end in that letter.
std::string plain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') i++;
      // The inner loop stops on the 'm' itself; the outer loop's own increment then steps past it.
      continue;
    }
    out += s[i];
  }
  return out;
}

// The part of a Block that the tests compare. The cached drawing is left out, so two blocks count
// as equal whether or not they have been drawn.
struct Shown {
  std::string kind, who, text;
  bool operator==(const Shown&) const = default;
};
// A tool block is represented by its tool's name, the others by their text.
std::vector<Shown> shown(const std::vector<Block>& blocks) {
  std::vector<Shown> out;
  for (const Block& b : blocks) out.push_back({b.kind, b.who, b.tool ? b.tool->name : b.text});
  return out;
}
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Shown;
// failures then print kind/who/text instead of raw bytes.
void PrintTo(const Shown& s, std::ostream* os) { *os << s.kind << "/" << s.who << "/" << s.text; }

// The message cases fix how parts combine: text parts join with a newline even when an info part
// stands between them, and the info part follows as a note of its own without its brackets. A text
// part that itself starts with "[info:" shows nothing, and neither does a thought.
TEST(BlocksForEvent, Kinds) {
  session::Event compaction{.Kind = session::kKindCompaction};
  compaction.Compaction = std::make_shared<const session::Compaction>(session::Compaction{.Reason = "too big"});
  struct Case {
    session::Event event;
    std::vector<Shown> want;
  } cases[] = {
      {compaction, {{"divider", "", "context compacted: too big"}}},
      {session::Event{.Kind = session::kKindPrune, .Blobs = {"a", "b"}},
       {{"divider", "", "2 attachment(s) removed from context"}}},
      {session::Event{.Kind = session::kKindStatus, .State = "error", .Detail = "boom"}, {{"error", "", "boom"}}},
      {session::Event{.Kind = session::kKindStatus, .State = "stopped"}, {{"warn", "", "stopped: "}}},
      {session::Event{.Kind = session::kKindStatus, .State = "paused", .Detail = "net"}, {{"warn", "", "paused: net"}}},
      {session::Event{.Kind = session::kKindStatus, .State = "idle"}, {}},
      {session::Event{.Kind = session::kKindTurn, .State = "start"}, {}},
      {session::Event{.Kind = session::kKindMessage}, {}},  // no message record
      {messageEvent(1, user({text("hi"), info("[info: a note]"), text("there")})),
       {{"text", "you", "hi\nthere"}, {"note", "", "a note"}}},
      {messageEvent(2, user({text("[info: context compacted] summary"), info("[info: kept]")})), {{"note", "", "kept"}}},
      {messageEvent(3, agent({text("  answer  "), llm::Part{.Type = llm::kPartThought}, call("c1", "view_file", "{}")})),
       {{"text", "agent", "answer"}, {"tool", "", "view_file"}}},
  };
  for (auto& c : cases) {
    // A new transcript for each case keeps the tool call of one from being matched by another.
    Transcript t;
    EXPECT_EQ(shown(t.BlocksForEvent(c.event)), c.want) << c.event.Kind << " " << c.event.State;
  }
}

// Blocks reach the transcript in two steps: BlocksForEvent makes them and Add stores them. A
// result for a known call returns no block to add; it changes the tool block that is already
// stored.
TEST(Transcript, LaterResultCompletesTheToolBlock) {
  Transcript t;
  for (Block& b : t.BlocksForEvent(messageEvent(1, agent({call("c1", "run_command", R"({"command":"ls"})")})))) {
    t.Add(std::move(b));
  }
  ASSERT_EQ(t.blocks().size(), 1u);
  std::string before = plain(t.Render(60, "").All()[0]);
  EXPECT_EQ(before, R"(▸ run_command {"command":"ls"}  running…)");

  std::string ten;
  // Each line ends in a newline, and the last one must not count as an eleventh row: 4 rows are
  // shown, which leaves the 6 that the final row reports.
  for (int i = 1; i <= 10; i++) ten += "out " + std::to_string(i) + "\n";
  for (Block& b : t.BlocksForEvent(messageEvent(2, user({result("c1", "run_command", ten)})))) t.Add(std::move(b));
  // Nothing new appears; the block on screen changed.
  ASSERT_EQ(t.blocks().size(), 1u);
  // Same transcript and same width as the first Render, so the result must also have made the
  // earlier cached drawing out of date. The 6 rows are the tool line, 4 of output and the count of
  // the rest.
  std::vector<std::string> rows = t.Render(60, "").All();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(plain(rows[0]), R"(▸ run_command {"command":"ls"}  done)");
  EXPECT_EQ(plain(rows[1]), "    out 1");
  EXPECT_EQ(plain(rows[4]), "    out 4");
  EXPECT_EQ(plain(rows[5]), "    … (+6 more lines)");
  // plain() removes the styling, so the colour of the word is looked for in the raw row.
  EXPECT_NE(rows[0].find(palette::kOk.Render("done")), std::string::npos);

  // A failed call shows "error"; an unknown call becomes a note.
  for (Block& b : t.BlocksForEvent(messageEvent(3, agent({call("c2", "view_file", "{}")})))) t.Add(std::move(b));
  // Longer than a note may hold: the output is cut to 199 characters plus the ellipsis, 200 in
  // all, and the "ghost: " in front is not counted in that.
  std::string long_output(300, 'x');
  for (Block& b : t.BlocksForEvent(
           messageEvent(4, user({result("c2", "view_file", "no such file", true), result("zz", "ghost", long_output)})))) {
    t.Add(std::move(b));
  }
  // The command, the failed view_file call and the note; the failure itself added no block.
  ASSERT_EQ(t.blocks().size(), 3u);
  EXPECT_EQ(plain(t.blocks()[1].Lines(60)[0]), "▸ view_file {}  error");
  EXPECT_EQ(t.blocks()[2].kind, "note");
  EXPECT_EQ(t.blocks()[2].text, "ghost: " + std::string(199, 'x') + "…");
}

// The streamed text is passed to Render and never added, yet it gets the agent label, the Markdown
// styling and the blank row that separates blocks.
TEST(Transcript, StreamIsALastAgentBlockAndBlocksAreSpaced) {
  Transcript t;
  t.Add(Block{.kind = "text", .who = "you", .text = "question"});
  std::vector<std::string> rows = t.Render(40, "partial **answer**").All();
  std::vector<std::string> want = {"▌ you", "question", "", "▌ agent", "partial answer"};
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(plain(rows[i]), want[i]);
}

// Control bytes inside session text must appear as visible symbols, ESC as U+241B and BEL as
// U+2407, or they would act on the terminal. The rest of such a sequence stays as ordinary
// characters. This holds for system text and for agent text that goes through Markdown.
TEST(RenderBlock, KindsAndSafety) {
  struct Case {
    std::string kind, who, text, want;
  } cases[] = {
      {"warn", "", "careful", palette::kWarn.Render("⚠ careful")},
      {"note", "", "fyi", palette::kNote.Render("ⓘ fyi")},
      {"error", "", "bad", palette::kError.Render("✖ bad")},
      {"divider", "", "mid", palette::kDim.Render("── mid ──")},
      {"system", "", "plain \x1b]52;c;AAAA\x07", "plain \u241b]52;c;AAAA\u2407"},
      {"text", "agent", "# H\x1b[2J", palette::kAgent.Render("▌ agent") + "\n" + palette::kStrong.Render("H\u241b[2J")},
  };
  // The raw strings are compared, styling included. Width 40 keeps these cases from wrapping; the
  // width of 7 below fits "aaa bbb" exactly and drops the space at the break.
  for (const auto& c : cases) EXPECT_EQ(RenderBlock(c.kind, c.who, c.text, nullptr, 40), c.want) << c.kind;
  // Wrapped at the width.
  EXPECT_EQ(plain(RenderBlock("system", "", "aaa bbb ccc", nullptr, 7)), "aaa bbb\nccc");
}

TEST(Block, DrawingIsCachedPerWidthAndToolVersion) {
  auto tool = std::make_shared<ToolBlock>(ToolBlock{.name = "x", .args = "{}"});
  Block b{.kind = "tool", .tool = tool};
  const std::string* first = &b.Lines(40)[0];
  EXPECT_EQ(plain(*first), "▸ x {}  running…");
  // Changing a field is not enough: the cached drawing is reused until version changes, so code
  // that alters a ToolBlock must raise version too.
  tool->done = true;
  EXPECT_EQ(plain(b.Lines(40)[0]), "▸ x {}  running…");  // not told: still the drawing it had
  tool->version++;
  EXPECT_EQ(plain(b.Lines(40)[0]), "▸ x {}  done");
  EXPECT_EQ(b.drawing.width, 40);
  // A block keeps one drawing, so asking for another width replaces the one for 40.
  b.Lines(20);
  EXPECT_EQ(b.drawing.width, 20);
}

// The prefix and the closing bracket are removed independently, which is why "plain]" loses its
// bracket without having had a prefix.
TEST(TrimInfo, Forms) {
  EXPECT_EQ(TrimInfo("  [info: note text]  "), "note text");
  EXPECT_EQ(TrimInfo("plain]"), "plain");
  EXPECT_EQ(TrimInfo("[info:]"), "");
}

TEST(Transcript, LastRowsAreTheEndOfAllRowsAndDrawOnlyWhatShows) {
  // Blocks of 2, 3 and 1 rows (a text with its label, a tool with output,
  // a note), twenty times over: 179 rows with the spacing.
  Transcript t;
  // Each round gives 6 rows, 120 in all, and the 60 blocks have 59 blank rows between them, which
  // makes 179.
  for (int i = 0; i < 20; i++) {
    t.Add(Block{.kind = "text", .who = "you", .text = "question " + std::to_string(i)});
    auto tool = std::make_shared<ToolBlock>(ToolBlock{.name = "x", .output = "a\nb", .done = true});
    t.Add(Block{.kind = "tool", .tool = tool});
    t.Add(Block{.kind = "note", .text = "fyi"});
  }
  struct Case {
    int count;
    std::string stream;
    bool all;
  };
  // 179 is the exact boundary at which everything is returned. 170 is just what the last 19 rounds
  // fill (19 × 9 − 1), so the first block can still stay undrawn.
  for (const Case& c : std::vector<Case>{{0, "", false},
                                         {1, "", false},
                                         {5, "", false},
                                         {7, "more **text**\nand a line", false},
                                         {170, "", false},
                                         {179, "", true},
                                         {500, "", true},
                                         {3, "x", false}}) {
    SCOPED_TRACE(c.count);
    // The copy has its own drawing state, so the valid flags counted below come from this one
    // RenderLast call.
    Transcript fresh = t;  // t itself is never drawn
    LastRows last = fresh.RenderLast(40, c.stream, c.count);
    Transcript whole = t;
    std::vector<std::string> every = whole.Render(40, c.stream).All();
    EXPECT_EQ(last.all, c.all);
    // RenderLast may return more rows than asked for, but never fewer unless the transcript itself
    // is shorter.
    ASSERT_GE(last.rows.size(), std::min(every.size(), static_cast<size_t>(c.count)));
    ASSERT_LE(last.rows.size(), every.size());
    // The size check above must come first: with more rows than the whole has, this subtraction
    // would point before its beginning.
    EXPECT_TRUE(std::equal(last.rows.begin(), last.rows.end(), every.end() - static_cast<ptrdiff_t>(last.rows.size())));
    if (c.all) EXPECT_EQ(last.rows.size(), every.size());
    // Only the blocks at the bottom that fill the rows were drawn (each
    // has a row at least).
    if (!c.all) {
      const auto drawn = std::count_if(fresh.blocks().begin(), fresh.blocks().end(),
                                       [](const Block& b) { return b.drawing.valid; });
      // With at least one row in each block, count blocks always suffice; the bound allows one
      // more. For a count of 5 that is at most 6 of the 60.
      EXPECT_LE(drawn, c.count + 1);
      EXPECT_FALSE(fresh.blocks()[0].drawing.valid);
    }
  }
}

}  // namespace
}  // namespace kestro::tui
