// The fake-model program: a real process with a script, a request log and
// the ways it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/model_server.h"
#include "support/testutil.h"

extern char** environ;

namespace kestro {
namespace {

// fake-model running with pipes on its standard input and output; standard
// error goes to a file. Killed and reaped if a test forgets it.
class FakeModel {
 public:
  // Failures are reported with EXPECT because gtest's ASSERT macros return from the function and
  // cannot be used in a constructor.
  FakeModel(const std::vector<std::string>& args, const std::string& stderr_path) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv = {testing::FakeModelBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. Keeping out[1] open here would hide the end of the
    // program's output from ReadLine.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~FakeModel() {
    CloseStdin();
    if (stdout_ >= 0) close(stdout_);
    // Wait resets pid_ to -1, so a child already reaped is not signalled again. The check also
    // matters because kill with -1 addresses every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The first line of standard output, without its line feed; "" when the
  // program wrote none within a minute.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      // The 60000 ms limit starts again for each byte, and running out discards the part of the
      // line read so far.
      if (poll(&p, 1, 60000) <= 0) return "";
      // Reading single bytes leaves whatever follows the line feed in the pipe. End of output
      // returns the characters gathered so far.
      if (read(stdout_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit code, or 128+N when killed by signal N.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// A line ending in ":40123" gives 40123. A line without the prefix gives 0, which the callers'
// ASSERT_GT turns into a stop.
int PortOf(const std::string& listening_line) {
  const std::string prefix = "listening on http://127.0.0.1:";
  EXPECT_TRUE(listening_line.starts_with(prefix)) << listening_line;
  return listening_line.starts_with(prefix) ? std::stoi(listening_line.substr(prefix.size())) : 0;
}

// Two steps are scripted and one request is sent, so exactly one answer must be reported as unused
// at the end.
TEST(FakeModelTest, AnswersFromTheScriptLogsAndEndsWithItsInput) {
  testing::TempDir tmp;
  const auto script = tmp.Write("script.json", R"({"steps": [
    {"text": "Hello from the script", "usage": {"prompt": 3, "completion": 4}},
    {"text": "never asked for"}
  ]})");
  const std::string log = tmp.str() + "/requests.jsonl";
  FakeModel fake({"--script", script.string(), "--log", log}, tmp.str() + "/stderr.txt");
  const int port = PortOf(fake.ReadLine());
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/v1/chat/completions", {{"Authorization", "Bearer k"}}, R"({"model":"m"})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The text is streamed in three deltas by default, so only its opening is sought, without a
  // closing quote.
  EXPECT_NE(res->body.find(R"("content":"Hello )"), std::string::npos);
  EXPECT_TRUE(res->body.ends_with("data: [DONE]\n\n"));

  fake.CloseStdin();
  // Waiting for the exit comes before reading stderr and the log, so both files are complete by
  // then.
  EXPECT_EQ(fake.Wait(), 0);
  EXPECT_EQ(testing::ReadFile(tmp.str() + "/stderr.txt"), "fake-model: 1 scripted answer(s) left unused\n");

  const std::string lines = testing::ReadFile(log);
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  auto entry = json::Parse(lines);
  ASSERT_TRUE(entry.has_value()) << lines;
  EXPECT_EQ(entry->Find("method")->AsString(), "POST");
  EXPECT_EQ(entry->Find("target")->AsString(), "/v1/chat/completions");
  EXPECT_EQ(entry->Find("body")->AsString(), R"({"model":"m"})");
  EXPECT_EQ(entry->Find("format")->AsString(), "openai");
  EXPECT_EQ(entry->Find("headers")->Find("Authorization")->AsString(), "Bearer k");
}

TEST(FakeModelTest, TerminatesOnSignalWithAStalledStreamOpen) {
  testing::TempDir tmp;
  // Without "stall_ms" the stream is held until the server stops, so it is still open when the
  // signal arrives.
  const auto script = tmp.Write("script.json", R"([{"text": "held", "stall_after": 1}])");
  FakeModel fake({"--script", script.string(), "--ignore-stdin"}, tmp.str() + "/stderr.txt");
  const int port = PortOf(fake.ReadLine());
  ASSERT_GT(port, 0);
  fake.CloseStdin();  // ignored

  std::string received;
  std::mutex mu;
  std::condition_variable cv;
  // send blocks for as long as the stream is held, so it needs its own thread while the test
  // signals the program.
  std::thread client_thread([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(60));
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/messages";
    req.body = "{}";
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      std::lock_guard lock(mu);
      received.append(data, n);
      cv.notify_all();
      return true;
    };
    httplib::Response res;
    httplib::Error error;
    client.send(req, res, error);
  });
  {
    // Waiting for the first bytes makes sure the signal meets an open stream. This is EXPECT, not
    // ASSERT: returning early would destroy a joinable std::thread, which calls std::terminate.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return !received.empty(); }));
  }
  fake.Signal(SIGTERM);
  // Exit code 0 shows that the program handled SIGTERM; being killed by it would give 128 + 15 =
  // 143.
  EXPECT_EQ(fake.Wait(), 0);
  // After the join nothing else touches `received`, so the checks below read it without the lock.
  client_thread.join();
  EXPECT_TRUE(received.starts_with("event: message_start\n")) << received;
  // In this format ping is the second event, so its absence shows that the stall held after one.
  EXPECT_EQ(received.find("ping"), std::string::npos);
}

TEST(FakeModelTest, RefusesBadArgumentsAndScripts) {
  testing::TempDir tmp;
  // "colour" is not a member of a step. The same file also serves the bad port case, where the
  // port must be the complaint on the first line.
  const auto bad = tmp.Write("bad.json", R"([{"colour": "red"}])");
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{}, "fake-model: --script is required"},
      {{"--script"}, "fake-model: --script needs a value"},
      {{"--script", bad.string(), "--port", "x"}, "fake-model: bad port x"},
      {{"--bogus"}, "fake-model: unknown argument --bogus"},
      {{"--script", bad.string()}, "fake-model: " + bad.string() + ": script: steps[0].colour: unknown key"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testing::FakeModelBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::RunResult r = testing::Run(argv);
    EXPECT_EQ(r.exit_code, 2) << c.first_line;
    // Only the first line of stderr is compared, so the program may print more after it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kestro
