#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contextmgr/build.h"
#include "contextmgr/repair.h"
#include "fixtures.h"
#include "session/store.h"
#include "support/testutil.h"

namespace kestro::contextmgr {
namespace {

using namespace fixtures;
using session::Event;
using session::Store;

void expectSameView(const Context& got, const Context& want, const std::string& step) {
  SCOPED_TRACE(step);
  EXPECT_EQ(got.System, want.System);
  EXPECT_EQ(got.Turn, want.Turn);
  EXPECT_EQ(got.Attachments, want.Attachments);
  EXPECT_EQ(got.Fixes, want.Fixes);
  ASSERT_EQ(got.Messages.size(), want.Messages.size());
  for (size_t i = 0; i < got.Messages.size(); ++i) EXPECT_EQ(got.Messages[i], want.Messages[i]) << "message " << i;
}

std::string blobID(int i) {
  std::string id = std::to_string(i);
  return std::string(64 - id.size(), 'a') + id;
}

// The events of step i of a long scripted session: prompts (some with an
// image), answers calling a tool, results (some with media, some answering
// nothing), notes, usage records, now and then a new system prompt, a
// prune of earlier images and a compaction.
std::vector<Event> scriptStep(int i) {
  const int64_t turn = i / 4 + 1;
  const std::string call = "call_" + std::to_string(i);
  switch (i % 23) {
    case 5:
      return {SystemEvent("system prompt " + std::to_string(i))};
    case 9:
      return {PruneEvent({blobID(i - 9), blobID(i - 8)})};
    case 14:
      return {CompactionEvent(turn, session::Compaction{.Summary = "summary " + std::to_string(i),
                                                        .KeptPrompts = {"prompt"},
                                                        .RemovedPaths = {"/w/a.png"}}),
              SystemEvent("after compaction " + std::to_string(i))};
    case 17:  // a result that answers no call, and a message event without a message
      return {MessageEvent(turn, User({Result("nobody")})), Event{.Kind = session::kKindMessage, .TurnNo = turn}};
    default:
      break;
  }
  switch (i % 4) {
    case 0:
      return {MessageEvent(turn, User({Text("prompt " + std::to_string(i)), MediaPart(Media(blobID(i)))})),
              Event{.Kind = session::kKindTurn, .TurnNo = turn, .State = "start"}};
    case 1:
      return {MessageEvent(turn, Assistant({Text("looking"), Call(call)}))};
    case 2:
      return {MessageEvent(turn, User({Result("call_" + std::to_string(i - 1), "out", {Media(blobID(i))})})),
              Event{.Kind = session::kKindUsage, .Usage = llm::Usage{.PromptTokens = 10}}};
    default:
      return {MessageEvent(turn, Assistant({Text("done " + std::to_string(i))})),
              Event{.Kind = session::kKindNote, .Text = "[info: a note]"}};
  }
}

// After every append, the view the cache keeps up to date is the view built
// from the log from scratch, through compactions, prunes, system prompt
// changes and repairs (interrupted results added at the end and taken back
// once the answer follows); and after a crash left a torn line and a
// dangling call, the reopened log with its repair is followed as well. A
// view handed out is never changed by the later ones: every third one is
// held on to, with a copy of what it was, while the log moves on; the
// others are let go, so that the cache extends its view in place.
TEST(ViewCacheTest, FollowsALongSessionLikeARebuild) {
  testing::TempDir tmp;
  const std::string dir = tmp.str() + "/s";
  auto created = Store::Create(dir, session::Meta{.ID = "s", .Workspace = "/w"});
  ASSERT_TRUE(created) << created.error().Message();
  std::unique_ptr<Store> store = std::move(*created);
  ViewCache cache;

  std::shared_ptr<const Context> held;
  Context held_copy;
  int checks = 0;
  std::map<uint64_t, llm::Message> stamped;  // each stamp with the message it was first given to
  size_t messages_seen = 0;
  TokenTally tally;  // kept along with the view
  auto check = [&](const std::string& step) {
    std::shared_ptr<const Context> view = cache.Build(*store);
    ASSERT_NE(view, nullptr);
    expectSameView(*view, Build(store->SharedContextEvents()), step);
    expectSameView(cache.BuildRaw(*store), BuildRaw(store->SharedContextEvents()), step + " (raw)");
    EXPECT_EQ(cache.Turn(*store), view->Turn) << step;
    // A stamp always stands for the same message.
    const std::vector<uint64_t>& stamps = view->Stamps.values();
    ASSERT_EQ(stamps.size(), view->Messages.size()) << step;
    for (size_t i = 0; i < stamps.size(); ++i) {
      auto [first, added] = stamped.try_emplace(stamps[i], view->Messages[i]);
      if (!added) {
        EXPECT_EQ(first->second, view->Messages[i]) << step << ": stamp of message " << i << " reused";
      }
    }
    messages_seen += stamps.size();
    EXPECT_EQ(tally.Estimate(view->System, view->Messages, stamps, view->Stamps.source(), {}),
              EstimateTokens(view->System, view->Messages, {}))
        << step;
    // An empty log leaves nothing to follow and is built anew every time.
    if (step != "empty") EXPECT_EQ(cache.Build(*store), view) << step << ": the same log gave another view";
    if (held) expectSameView(*held, held_copy, step + " (held view)");
    if (++checks % 3 == 0) {
      held = view;
      held_copy = *view;
      EXPECT_TRUE(held_copy.Stamps.values().empty()) << step << ": a copy, which may be changed, kept the stamps";
    } else if (checks % 3 == 1) {
      held.reset();
    }
  };
  check("empty");
  for (int i = 0; i < 120; ++i) {
    for (Event& e : scriptStep(i)) {
      ASSERT_TRUE(store->Append(std::move(e)));
      check("step " + std::to_string(i));
    }
  }

  // A crash in the middle of a tool call: the call is in the log, its result
  // is a torn line.
  ASSERT_TRUE(store->Append(MessageEvent(99, Assistant({Call("dangling")}))));
  check("dangling call");
  ASSERT_TRUE(store->Close());
  store.reset();
  {
    std::ofstream log(dir + "/events.jsonl", std::ios::app | std::ios::binary);
    log << R"({"seq":9999,"kind":"message","message":{"role":"us)";
  }
  auto reopened = Store::Open(dir);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  store = std::move(*reopened);
  check("reopened");
  ASSERT_TRUE(store->Append(MessageEvent(99, InterruptedResults({llm::ToolCall{.ID = "dangling", .Name = "tool"}}))));
  check("repaired");
  for (int i = 120; i < 160; ++i) {
    for (Event& e : scriptStep(i)) {
      ASSERT_TRUE(store->Append(std::move(e)));
      check("after the crash, step " + std::to_string(i));
    }
  }
  // Messages the view kept from one build to the next kept their stamps:
  // most of the messages handed out were handed out before.
  EXPECT_LT(stamped.size() * 4, messages_seen) << stamped.size() << " stamps for " << messages_seen << " messages";
}

// A cache moved to another session with as many events as the one it
// followed builds the other session's view.
TEST(ViewCacheTest, AnotherStoreIsNotMistakenForTheOneFollowed) {
  testing::TempDir tmp;
  auto first = Store::Create(tmp.str() + "/a", session::Meta{.ID = "a"});
  auto second = Store::Create(tmp.str() + "/b", session::Meta{.ID = "b"});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->Append(MessageEvent(1, User({Text("in a")}))));
  ASSERT_TRUE((*second)->Append(MessageEvent(1, User({Text("in b")}))));
  ViewCache cache;
  ASSERT_EQ(cache.Build(**first)->Messages.at(0).Text(), "in a");
  ASSERT_TRUE((*second)->Append(MessageEvent(1, Assistant({Text("reply in b")}))));
  const Context view = *cache.Build(**second);
  ASSERT_EQ(view.Messages.size(), 2u);
  EXPECT_EQ(view.Messages[0].Text(), "in b");
}

}  // namespace
}  // namespace kestro::contextmgr
