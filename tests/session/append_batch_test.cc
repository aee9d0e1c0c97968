// Events appended together (Store::AppendAll): one write, one flush, and a
// log that still opens after the writer died in the middle of the write.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/event.h"
#include "session/store.h"
#include "support/testutil.h"

namespace kestro::session {
namespace {

namespace fs = std::filesystem;

Event note(std::string text, int64_t seq) {
  Event e;
  e.Kind = kKindNote;
  e.Text = std::move(text);
  e.Seq = seq;
  e.Time = SystemTime{std::chrono::seconds(1'800'000'000)};
  return e;
}

std::vector<std::string> texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Text);
  return out;
}

TEST(AppendBatchTest, EventsAreNumberedInOrderAndReadBack) {
  testing::TempDir tmp;
  const std::string dir = (tmp.path() / "s").string();
  {
    auto store = Store::Create(dir, Meta{.ID = "s", .Workspace = "/w"});
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->Append(note("a", 0)));
    auto appended = (*store)->AppendAll({note("b", 0), note("c", 0)});
    ASSERT_TRUE(appended) << appended.error().Message();
    ASSERT_EQ(appended->size(), 2u);
    EXPECT_EQ((*appended)[0].Seq, 2);
    EXPECT_EQ((*appended)[1].Seq, 3);
    ASSERT_TRUE((*store)->Close());
  }
  auto again = Store::Open(dir, OpenMode::kReadOnly);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(texts((*again)->Events()), (std::vector<std::string>{"a", "b", "c"}));
}

// The writer is killed part of the way through a batch: a file-size limit
// stops its write at a chosen byte and the next write raises SIGXFSZ, whose
// default action ends the process, as a crash would, before any flush.
TEST(AppendBatchTest, LogOpensAfterACrashInTheMiddleOfABatch) {
  struct Case {
    const char* name;
    size_t into_batch;  // bytes of the batch that reach the file
    std::vector<std::string> want;
  };
  const std::string second(4000, 'c');
  const size_t first_line = EncodeEventLine(note("b", 2)).size();
  const std::vector<Case> cases = {
      {"cut in the first event", first_line / 2, {"a"}},
      {"cut after the first event", first_line, {"a", "b"}},
      {"cut in the second event", first_line + 100, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string dir = (tmp.path() / "s").string();
    {
      auto store = Store::Create(dir, Meta{.ID = "s", .Workspace = "/w"});
      ASSERT_TRUE(store) << store.error().Message();
      ASSERT_TRUE((*store)->Append(note("a", 0)));
      ASSERT_TRUE((*store)->Close());
    }
    const auto before = static_cast<size_t>(fs::file_size(tmp.path() / "s" / "events.jsonl"));

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = Store::Open(dir);
      if (!store) ::_exit(3);
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(SIGXFSZ, SIG_DFL);
      rlimit size{};
      ::getrlimit(RLIMIT_FSIZE, &size);
      size.rlim_cur = before + c.into_batch;
      ::setrlimit(RLIMIT_FSIZE, &size);
      (void)(*store)->AppendAll({note("b", 0), note(second, 0)});
      ::_exit(4);  // not reached: the write past the limit ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(fs::file_size(tmp.path() / "s" / "events.jsonl"), before + c.into_batch);

    auto store = Store::Open(dir);
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(texts((*store)->Events()), c.want);
    auto next = (*store)->Append(note("d", 0));
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->Seq, static_cast<int64_t>(c.want.size()) + 1);
    ASSERT_TRUE((*store)->Close());
    auto reread = Store::Open(dir, OpenMode::kReadOnly);
    ASSERT_TRUE(reread) << reread.error().Message();
    std::vector<std::string> want = c.want;
    want.push_back("d");
    EXPECT_EQ(texts((*reread)->Events()), want);
  }
}

}  // namespace
}  // namespace kestro::session
