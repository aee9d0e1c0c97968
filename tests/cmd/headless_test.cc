/*
 * Covers the steps around a run without a screen: choosing the session, finding the events that
 * belong to one prompt, reporting progress and printing the result. The helpers status and message
 * build small event logs by hand, and seqs reduces a selection to its sequence numbers so that it
 * can be compared with an expected range. ownRun makes that selection from a RunMark, while
 * runFinished and lastStatus tell whether and how the run ended. LiveSink sends its progress
 * through ErrWriter, which keeps reports on lines of their own, even with several threads writing.
 */
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/output.h"
#include "cmd/session_pick.h"
#include "config/home.h"
#include "session/store.h"
#include "support/testutil.h"

namespace kestro::cmd {
namespace {

using kestro::testing::TempDir;

// Folders are compared exactly after cleaning: names that differ only in
// case are different folders here.
TEST(SameDir, CleansButKeepsCase) {
  // "/work/x/../proj" folds to "/work/proj", while a relative path stays different from an
  // absolute one with the same parts. The case rule holds for non-ASCII letters too.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/work/proj", "/work/proj/", true},
      {"/work/./proj", "/work/x/../proj", true},
      {"/Work/Proj", "/work/proj", false},
      {"/work/App", "/work/app", false},
      {"/work/ÄRGER", "/work/ärger", false},
      {"/work/proj", "/work/proj2", false},
      {"/work/proj", "work/proj", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameDir(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PickSession, ByFlags) {
  TempDir tmp;
  config::Home home{tmp.str()};
  session::Meta meta;
  // The one stored session, tied to /work/proj. The picks below are judged by whether they find
  // "old" or come up with another name.
  meta.ID = "old";
  meta.Workspace = "/work/proj";
  ASSERT_TRUE(session::Store::Create(home.SessionDir("old"), meta));

  // With no session flags a new session is chosen, even though this folder already has one.
  Options none;
  auto fresh = pickSession(none, home, "/work/proj");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->exists);
  EXPECT_NE(fresh->name, "old");

  Options bare;
  // The flag is set but its name is empty, so the session is looked up by folder. The trailing
  // slash in the first call does not matter, as folders are compared after cleaning.
  bare.sessionSet = true;
  EXPECT_EQ(pickSession(bare, home, "/work/proj/")->name, "old");
  EXPECT_TRUE(pickSession(bare, home, "/work/proj")->exists);
  EXPECT_FALSE(pickSession(bare, home, "/work/Proj")->exists);  // another folder
  auto elsewhere = pickSession(bare, home, "/elsewhere");
  EXPECT_NE(elsewhere->name, "old");
  EXPECT_FALSE(elsewhere->exists);

  // With a name given, the folder /x plays no part. An unknown name is accepted with exists false,
  // but "../up" makes the whole pick fail instead of being used as a session name.
  Options named = bare;
  named.session = "old";
  EXPECT_TRUE(pickSession(named, home, "/x")->exists);
  named.session = "new-one";
  EXPECT_FALSE(pickSession(named, home, "/x")->exists);
  named.session = "../up";
  EXPECT_FALSE(pickSession(named, home, "/x"));

  // newSession wins over sessionSet: the folder matches "old", yet another name comes back.
  Options forced = bare;
  forced.newSession = true;
  EXPECT_NE(pickSession(forced, home, "/work/proj")->name, "old");
}

session::Event status(int64_t seq, std::string state, std::string detail = "") {
  session::Event e;
  e.Seq = seq;
  e.Kind = session::kKindStatus;
  e.State = std::move(state);
  e.Detail = std::move(detail);
  return e;
}

session::Event message(int64_t seq, std::string role, std::string text) {
  session::Event e;
  e.Seq = seq;
  e.Kind = session::kKindMessage;
  // The parts are filled in before the move, because the event holds its message through a pointer
  // to const and it cannot be changed afterwards.
  llm::Message m{.Role = std::move(role)};
  m.Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = std::move(text)});
  e.Message = std::make_shared<const llm::Message>(std::move(m));
  return e;
}

std::vector<int64_t> seqs(const std::vector<session::Event>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.Seq);
  return out;
}

// Two prompts on one session: each run finds its own turn, whichever came first.
TEST(OwnRun, FindsThePromptsOwnTurn) {
  std::vector<session::Event> events = {
      status(10, "working"),     message(11, "user", "first"), message(12, "assistant", "one"),
      status(13, "done"),        status(14, "working"),        message(15, "user", "second"),
      status(16, "warning", "x"), message(17, "assistant", "two"), status(18, "error", "boom"),
  };
  // The prompt "first" is event 11, but its run begins at the "working" status before it, 10, and
  // ends at "done", 13.
  EXPECT_EQ(seqs(ownRun(events, RunMark{.since = 9, .text = "first"})), (std::vector<int64_t>{10, 11, 12, 13}));
  auto second = ownRun(events, RunMark{.since = 9, .text = "second"});
  // The warning at 16 does not end the run; the error at 18 does.
  EXPECT_EQ(seqs(second), (std::vector<int64_t>{14, 15, 16, 17, 18}));
  EXPECT_EQ(lastStatus(second)->State, "error");
  EXPECT_TRUE(runFinished(events, RunMark{.text = "second"}));

  // The log holds the prompt with its invalid bytes repaired.
  std::vector<session::Event> repaired = {status(30, "working"), message(31, "user", "four \xEF\xBF\xBD bytes"),
                                          status(32, "done")};
  // A lone \xff is not valid UTF-8, and EF BF BD encodes the replacement character U+FFFD.
  // Comparing the mark's raw bytes with the log would miss this run.
  EXPECT_TRUE(runFinished(repaired, RunMark{.text = "four \xff bytes"}));

  // Not finished yet: the run so far, and not finished.
  std::vector<session::Event> running(events.begin(), events.begin() + 7);
  EXPECT_EQ(seqs(ownRun(running, RunMark{.text = "second"})), (std::vector<int64_t>{14, 15, 16}));
  EXPECT_FALSE(runFinished(running, RunMark{.text = "second"}));
  // The selection does hold statuses, "working" and "warning", but neither is an outcome, so the
  // result is null.
  EXPECT_EQ(lastStatus(ownRun(running, RunMark{.text = "second"})), nullptr);

  // A prompt refused before its message was recorded.
  std::vector<session::Event> refused = {status(1, "working"), status(2, "error", "cannot attach")};
  // There is no user message to match here, yet the "working" and "error" pair still counts as
  // this prompt's finished run.
  EXPECT_TRUE(runFinished(refused, RunMark{.attachments = {"/x.png"}}));
  // An attachment recorded under its resolved path still finds the run,
  // though a run of the same text would win.
  session::Event media = message(21, "user", "");
  // Replaces the message made by the helper, which holds an empty text part, with one that has a
  // media part alone.
  llm::Message m{.Role = "user"};
  m.Parts.push_back(llm::Part{.Type = llm::kPartMedia, .Media = llm::Media{.Path = "/real/x.png"}});
  media.Message = std::make_shared<const llm::Message>(std::move(m));
  std::vector<session::Event> attached = {status(20, "working"), media, status(22, "done")};
  EXPECT_EQ(seqs(ownRun(attached, RunMark{.attachments = {"/link/x.png"}})), (std::vector<int64_t>{20, 21, 22}));
  // The mark now carries text that the recorded message lacks, so the attachment alone does not
  // make the run count as finished.
  EXPECT_FALSE(runFinished(attached, RunMark{.text = "words", .attachments = {"/link/x.png"}}));

  // Nothing recognisable: everything.
  EXPECT_EQ(ownRun({message(3, "assistant", "a")}, RunMark{.text = "q"}).size(), 1u);
}

TEST(LiveSink, PrintsProgress) {
  std::ostringstream err_text;
  ErrWriter err(err_text);
  Options verbose;
  verbose.verbose = true;
  LiveSink sink(verbose, err);
  // The text ends without a newline, so the tool report after it must first break the line. The
  // same happens between "Retrying" and the retry report.
  sink(engine::Live{.Kind = engine::kLiveText, .Text = "Let me look"});
  sink(engine::Live{.Kind = engine::kLiveToolRun, .Name = "view_file", .Detail = "a.txt"});
  sink(engine::Live{.Kind = engine::kLiveText, .Text = "Retrying"});
  sink(engine::Live{.Kind = engine::kLiveRetry, .Detail = "HTTP 503; retrying in 2s"});
  // This retry, the "working" state and the usage event add nothing to the expected output.
  sink(engine::Live{.Kind = engine::kLiveRetry, .Text = "reset_stream"});
  sink(engine::Live{.Kind = engine::kLiveState, .State = "paused", .Detail = "network down"});
  sink(engine::Live{.Kind = engine::kLiveState, .State = "working"});
  sink(engine::Live{.Kind = engine::kLiveUsage});
  EXPECT_EQ(err_text.str(),
            "Let me look\n  ▸ view_file a.txt\nRetrying\n  ⟳ HTTP 503; retrying in 2s\n  ⏸ paused network down\n");

  std::ostringstream quiet_text;
  ErrWriter quiet(quiet_text);
  LiveSink plain(Options{}, quiet);
  plain(engine::Live{.Kind = engine::kLiveText, .Text = "hidden"});
  EXPECT_EQ(quiet_text.str(), "");
}

// Reports from several threads come out whole, and a report after streamed
// text that left its line open starts on a new line.
TEST(ErrWriter, WholeReportsOnFreshLines) {
  std::ostringstream text;
  ErrWriter err(text);
  // Text leaves the line open, so the first Lines call has to add a newline. The second finds the
  // line closed and adds none, which would otherwise leave a blank line.
  err.Text("answer one");
  err.Lines("kestro: done\n");
  err.Lines("next\n");
  EXPECT_EQ(text.str(), "answer one\nkestro: done\nnext\n");

  std::ostringstream many;
  ErrWriter shared(many);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the
    // writer is shared by reference.
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 200; ++i) shared.Lines(std::string(50, static_cast<char>('a' + t)) + "\n");
    });
  }
  // Joining comes before the stream is read, since the threads write to it, and before the locals
  // they refer to go away.
  for (auto& t : threads) t.join();
  std::istringstream lines(many.str());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // A report is 50 copies of one letter, so two reports mixed together would show as a wrong
    // length or a second letter. Four threads with 200 reports give the 800 lines counted below.
    ASSERT_EQ(line.size(), 50u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
  }
  EXPECT_EQ(count, 800);
}

TEST(PrintResult, Forms) {
  std::vector<session::Event> events = {status(1, "working"), message(2, "user", "q"),
                                        message(3, "assistant", "  the answer\n"), status(4, "done")};
  std::ostringstream answer, json_out;
  printResult(Options{}, answer, events);
  // The plain form prints the assistant's text with its outer whitespace trimmed and one newline
  // added.
  EXPECT_EQ(answer.str(), "the answer\n");
  Options as_json;
  as_json.jsonOut = true;
  as_json.outputSet = true;
  printResult(as_json, json_out, events);
  const std::string lines = json_out.str();
  // The JSON form writes one line per event, so the four events give four newlines.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
  EXPECT_TRUE(lines.starts_with(R"({"seq":1,)")) << lines;
  std::ostringstream nothing;
  // With no assistant message the plain form prints nothing, not even a newline; the error status
  // does not appear in this stream.
  printResult(Options{}, nothing, {status(1, "error", "x")});
  EXPECT_EQ(nothing.str(), "");
}

}  // namespace
}  // namespace kestro::cmd
