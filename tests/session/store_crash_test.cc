// Crash safety with real processes: a child appends events in a loop and is
// killed with SIGKILL at random moments; after every kill the session opens
// with gap-free numbering and holds every event whose append had returned.
#include <signal.h>

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "session/store.h"
#include "support/testutil.h"

namespace kestro::session {
namespace {

namespace fs = std::filesystem;
using kestro::session::testing::ChildProcess;
using kestro::session::testing::kChildArgEnv;
using kestro::session::testing::Report;

std::string payload(int64_t seq) { return "payload-" + std::to_string(seq); }

// The child: appends forever to the session in the directory it is given
// and reports each Seq once Append has returned.
TEST(SessionChild, AppendLoop) {
  const char* dir = std::getenv(kChildArgEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child process";
  auto store = Store::Open(dir);
  if (!store) store = Store::Create(dir, Meta{.ID = "crash", .Workspace = "/w"});
  if (!store) {
    Report("error " + store.error().Message());
    std::_Exit(2);
  }
  for (;;) {
    const int64_t seq = (*store)->Len() + 1;
    Event e;
    e.Text = payload(seq);
    if (seq % 3 == 0) {
      e.Kind = kKindUsage;  // written without a flush
      e.Usage = llm::Usage{.PromptTokens = seq};
    } else {
      e.Kind = kKindMessage;
      e.Message = std::make_shared<const llm::Message>(llm::Message{
          .Role = llm::kRoleAssistant, .Parts = {llm::Part{.Type = llm::kPartText, .Text = std::string(seq % 7 * 500, 'x')}}});
    }
    auto stored = (*store)->Append(std::move(e));
    if (!stored) {
      Report("error " + stored.error().Message());
      std::_Exit(2);
    }
    Report(std::to_string(stored->Seq));
  }
}

// Reads the child's acknowledgements: `count` of them, or all until the
// reports end when count < 0. False on an error report or an early end.
bool readAcks(ChildProcess& child, int64_t& acked, int count) {
  for (int n = 0; count < 0 || n < count; ++n) {
    auto line = child.ReadLine();
    if (!line) return count < 0;
    if (line->starts_with("error")) {
      ADD_FAILURE() << "child: " << *line;
      return false;
    }
    acked = std::max<int64_t>(acked, std::stoll(*line));
  }
  return true;
}

void expectIntact(const std::vector<Event>& events, int64_t acked) {
  ASSERT_GE(static_cast<int64_t>(events.size()), acked);
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].Seq, static_cast<int64_t>(i) + 1);
    ASSERT_EQ(events[i].Text, payload(events[i].Seq)) << "event " << i;
  }
}

TEST(StoreCrashTest, KilledWriterNeverLosesAnAcknowledgedEvent) {
  kestro::testing::TempDir tmp;
  const std::string dir = (tmp.path() / "crash").string();
  const fs::path log = tmp.path() / "crash" / "events.jsonl";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kRounds = 10;
  int64_t acked = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      ChildProcess child("AppendLoop", dir);
      ASSERT_TRUE(readAcks(child, acked, 1 + static_cast<int>(rng() % 20)));
      ::usleep(rng() % 5000);
      child.Kill();
      ASSERT_TRUE(readAcks(child, acked, -1));
    }
    const std::string before = kestro::testing::ReadFile(log);
    // Inspection leaves the file as the crash left it; the next writer repairs it.
    auto store = Store::Open(dir, OpenMode::kReadOnly);
    ASSERT_TRUE(store) << store.error().Message();
    expectIntact((*store)->Events(), acked);
    store->reset();
    ASSERT_EQ(kestro::testing::ReadFile(log), before);
  }
  auto store = Store::Open(dir);
  ASSERT_TRUE(store) << store.error().Message();
  expectIntact((*store)->Events(), acked);
  const std::string repaired = kestro::testing::ReadFile(log);
  EXPECT_TRUE(repaired.empty() || repaired.back() == '\n');
}

}  // namespace
}  // namespace kestro::session
