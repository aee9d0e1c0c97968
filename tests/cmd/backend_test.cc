// The remote back end of a headless run against a real owner: an engine
// hosted in this process with its control server, talking to the scripted
// model server.
#include "cmd/backend.h"

#include <string>

#include <gtest/gtest.h>

#include "support/model_server.h"
#include "support/testutil.h"

namespace kestro::cmd {
namespace {

using kestro::testing::ModelServer;
using kestro::testing::Step;
using kestro::testing::TempDir;

class RemoteBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    std::filesystem::create_directories(tmp_.path() / "ws");
    env_.Provider = "openai_compatible";
    env_.BaseURL = server_.URL();
    env_.APIKey = "k";
    env_.Model = "m";
  }

  std::unique_ptr<Host> NewHost() {
    auto host = Host::New(config::Home{tmp_.str()}, tmp_.str() + "/ws", "s1", kRoleHeadless, env_, config::Defaults());
    EXPECT_TRUE(host) << (host ? "" : host.error().Message());
    return host ? std::move(*host) : nullptr;
  }

  std::unique_ptr<Backend> Remote() {
    const std::string dir = config::Home{tmp_.str()}.SessionDir("s1");
    auto client = control::Client::Attach(dir);
    EXPECT_TRUE(client) << (client ? "" : client.error().Message());
    return remoteBackend(std::move(*client), dir, std::chrono::minutes(1));
  }

  TempDir tmp_;
  ModelServer server_;
  config::Env env_;
};

TEST_F(RemoteBackendTest, PromptIsAnsweredThroughTheOwner) {
  auto host = NewHost();
  ASSERT_TRUE(host);
  auto remote = Remote();
  server_.Push(Step::Text("remote answer"));
  RunMark mark{.since = remote->lastSeq(), .text = "hello"};
  EXPECT_EQ(mark.since, 1);  // the system prompt
  ASSERT_TRUE(remote->submit(Context::Background(), "hello", {}));
  ASSERT_TRUE(remote->waitIdle(Context::Background(), mark, Context::Background()));
  auto run = ownRun(remote->eventsSince(mark.since), mark);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(lastStatus(run)->State, "done");
  EXPECT_EQ(remote->counters().Requests, 1);
  host->close();
}

// The owner answered and went away before the run looked: the log on disk
// has the answer, so the run succeeds.
TEST_F(RemoteBackendTest, OwnerGoneAfterAnsweringIsReadFromTheLog) {
  auto host = NewHost();
  ASSERT_TRUE(host);
  auto remote = Remote();
  server_.Push(Step::Text("answered before exit"));
  RunMark mark{.since = remote->lastSeq(), .text = "quick"};
  ASSERT_TRUE(remote->submit(Context::Background(), "quick", {}));
  ASSERT_TRUE(host->eng()->WaitIdle(Context::Background()));
  host->close();

  ASSERT_TRUE(remote->waitIdle(Context::Background(), mark, Context::Background()));
  auto run = ownRun(remote->eventsSince(mark.since), mark);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run.back().State, "done");
  EXPECT_EQ(remote->counters(), engine::Counters{});  // nobody to ask

  // A prompt that never ran is not found there: the wait fails.
  auto never = remote->waitIdle(Context::Background(), RunMark{.since = mark.since, .text = "never sent"}, Context::Background());
  ASSERT_FALSE(never);
  EXPECT_TRUE(Is(never.error(), control::kErrNoEngine)) << never.error().Message();
}

}  // namespace
}  // namespace kestro::cmd
