// The background service of the real kestro binary: started by --ui web and
// --ui cli, reused by every later interface and headless run, outliving the
// terminal that started it, and ending on request, on a signal or when idle.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/model_server.h"
#include "support/testutil.h"
#include "support/tmux.h"

namespace kestro {
namespace {

using testing::ModelServer;
using testing::RunOptions;
using testing::Step;
using testing::TempDir;
using testing::WaitFor;

// The string value of a member of a flat JSON object, or "".
std::string member(const std::string& json, const std::string& name) {
  // A plain text search: it relies on there being no blank after the colon, no nested object and
  // no escaped quote in a value. From {"pid":42,"addr":"h:1"}, pid gives 42 and addr gives h:1.
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

// A pid of 0 or less would make kill address whole process groups. OwnerPid returns 0 when there
// is no lock, and this turns it into "not alive".
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A file that cannot be examined gives 0, so a comparison with 0600 fails instead of passing by
// chance.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Tests find the background process through its session folder: lock.json there names the pid,
// address and token, while service.log and events.jsonl tell what it did. A process started by
// Kestro() lives on after the call returns, so a test either ends it and waits with Ends, or
// leaves it to TearDown, which kills whatever a lock still names.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    tmp_.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=" + server_.URL() + "\nAPI_KEY=k\nMODEL=m\n");
    Settings(R"({"permissions":{"run_command":"allow"}})");
    tmp_.Write("ws/a.txt", "alpha\n");
    // The "browser" notes what it was asked to open.
    tmp_.Write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + tmp_.str() + "/opened'\n");
    // The script is started as a program through BROWSER, so it needs the execute permission.
    std::filesystem::permissions(tmp_.path() / "browser.sh", std::filesystem::perms::owner_all);
  }
  // No service outlives its test.
  void TearDown() override {
    // With an error code a missing sessions folder gives an empty loop instead of an exception, as
    // in a test that started no session.
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator(tmp_.path() / "home/sessions", ec)) {
      int pid = std::atoi(member(testing::ReadFile(dir.path() / "lock.json"), "pid").c_str());
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }

  void Settings(const std::string& json) { tmp_.Write("home/config.json", json); }
  std::string home() const { return tmp_.str() + "/home"; }
  std::string workspace() const { return tmp_.str() + "/ws"; }
  std::filesystem::path SessionDir(const std::string& s) const { return tmp_.path() / "home/sessions" / s; }
  std::string Lock(const std::string& s) const { return testing::ReadFile(SessionDir(s) / "lock.json"); }
  int OwnerPid(const std::string& s) const { return std::atoi(member(Lock(s), "pid").c_str()); }
  std::string Log(const std::string& s) const { return testing::ReadFile(SessionDir(s) / "service.log"); }
  std::string Events(const std::string& s) const { return testing::ReadFile(SessionDir(s) / "events.jsonl"); }

  // The options are taken by value, so the BROWSER entry added here does not reach the caller's
  // copy, which a test may use again.
  testing::RunResult Kestro(std::vector<std::string> args, RunOptions options = {}) const {
    args.insert(args.begin(), {"--home", home(), "-w", workspace()});
    options.env["BROWSER"] = tmp_.str() + "/browser.sh";
    return testing::RunKestro(args, options);
  }

  // Ends the process in the session's lock as a client would: POST
  // /api/shutdown with the lock's token.
  int Shutdown(const std::string& s) const {
    std::string lock = Lock(s);
    std::string addr = member(lock, "addr");
    httplib::Client client("127.0.0.1", std::atoi(addr.substr(addr.find(':') + 1).c_str()));
    auto res = client.Post("/api/shutdown", {{"Authorization", "Bearer " + member(lock, "token")}}, "", "");
    // No response at all gives -1, which cannot be mistaken for an HTTP status.
    return res ? res->status : -1;
  }

  // Both must hold: the process is gone and its lock file is removed. A process that was simply
  // killed would leave the file behind.
  bool Ends(int pid, const std::string& s) const {
    return WaitFor([&] { return !alive(pid) && !std::filesystem::exists(SessionDir(s) / "lock.json"); });
  }

  TempDir tmp_;
  ModelServer server_;
};

TEST_F(Service, WebStartsAServiceThatOutlivesItAndServesEveryLaterRun) {
  server_.Push(Step::Text("Hello from the service."));
  auto first = Kestro({"-s", "w", "--ui", "web", "-p", "first prompt"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The lock can be read at once, because the command returns after the service is up. The pid is
  // kept to show later that the same process answers.
  const int pid = OwnerPid("w");
  const std::string addr = member(Lock("w"), "addr");
  // The token stands after the #, a part of the address that browsers do not send to a server.
  const std::string url = "http://" + addr + "/#token=" + member(Lock("w"), "token");
  EXPECT_EQ(first.out, "Session w is running (pid " + std::to_string(pid) + ").\nOpen: " + url +
                           "\nLeave it running in the background; stop it with: kestro --session w --ui cli  then "
                           "/quit\n");
  EXPECT_TRUE(alive(pid));
  EXPECT_NE(Log("w").find(" kestro service for session w at " + addr + " (pid " + std::to_string(pid) + ")\n"),
            std::string::npos)
      << Log("w");
  EXPECT_EQ(modeOf(SessionDir("w") / "service.log"), 0600u);

  // The browser is given a private file that leads to the page, never the
  // token itself.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(tmp_.path() / "opened"); }));
  const std::filesystem::path page = SessionDir("w") / "open-web.html";
  // The script prints each argument on a line of its own, so this one line also shows that the
  // browser got a single argument.
  EXPECT_EQ(testing::ReadFile(tmp_.path() / "opened"), page.string() + "\n");
  EXPECT_EQ(modeOf(page), 0600u);
  EXPECT_NE(testing::ReadFile(page).find("url=" + url + "\""), std::string::npos) << testing::ReadFile(page);

  // The prompt was sent before the address was printed, and answered.
  ASSERT_TRUE(WaitFor([&] { return Events("w").find("Hello from the service.") != std::string::npos; }));

  // A second page and a headless run find the same service.
  auto again = Kestro({"-s", "w", "--ui", "web"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The same pid as before shows that no second service was started.
  EXPECT_NE(again.out.find("(pid " + std::to_string(pid) + ")"), std::string::npos) << again.out;
  server_.Push(Step::Text("Second answer."));
  auto headless = Kestro({"-s", "w", "-p", "second prompt"});
  EXPECT_EQ(headless.exit_code, 0) << headless.err;
  EXPECT_EQ(headless.out, "Second answer.\n");
  EXPECT_NE(headless.err.find("session w is already running (pid " + std::to_string(pid) + ")"), std::string::npos)
      << headless.err;

  EXPECT_EQ(Shutdown("w"), 200);
  // The log is read after the process has ended, when its last lines are sure to be written.
  ASSERT_TRUE(Ends(pid, "w"));
  EXPECT_NE(Log("w").find("quit requested by a client\n"), std::string::npos) << Log("w");
}

TEST_F(Service, EndsWhenIdleOrOnASignalButNeverWithIdleLimitZero) {
  RunOptions fast;
  fast.env["KESTRO_SERVICE_TIME_SCALE"] = "60";  // a minute lasts a second

  Settings(R"({"service":{"idle_exit_minutes":1}})");
  ASSERT_EQ(Kestro({"-s", "idle", "--ui", "web"}, fast).exit_code, 0);
  const int idle_pid = OwnerPid("idle");
  ASSERT_TRUE(alive(idle_pid));
  ASSERT_TRUE(Ends(idle_pid, "idle"));
  // The message counts in scaled time: it says one minute although about a second has passed.
  EXPECT_NE(Log("idle").find("idle for 1m0s with nobody attached; exiting\n"), std::string::npos) << Log("idle");

  // Another session name gets a service of its own, started under the settings just written.
  Settings(R"({"service":{"idle_exit_minutes":0}})");
  ASSERT_EQ(Kestro({"-s", "stay", "--ui", "web"}, fast).exit_code, 0);
  const int pid = OwnerPid("stay");
  std::this_thread::sleep_for(std::chrono::seconds(4));  // four idle "minutes"
  // With the limit of 1 used above, the service would have left after the first of these seconds.
  ASSERT_TRUE(alive(pid));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(Ends(pid, "stay"));
  EXPECT_NE(Log("stay").find("signal received, shutting down\n"), std::string::npos) << Log("stay");
}

TEST_F(Service, ServeAloneNeedsASession) {
  // Kestro() would do as well; the point is that no session is named, and the error has to be the
  // whole of standard error.
  auto r = testing::RunKestro({"--serve", "--home", home(), "-w", workspace()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "kestro --serve needs --session NAME\n");
}

TEST_F(Service, TerminalInterfaceDetachesReattachesAndOutlivesItsTerminal) {
  if (!testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  // The agent is still working when the user detaches.
  server_.Push(Step::ToolCall("run_command", R"({"command":"sleep 2; echo slept"})", "c1"));
  server_.Push(Step::Text("All done while you were away."));
  // The text is run by a shell, so the paths are quoted. It is used three times, with a prompt,
  // with a trailer and bare.
  const std::string ui = "'" + testing::KestroBinary() + "' --home '" + home() + "' -w '" + workspace() +
                         "' -s t --ui cli";
  {
    testing::Tmux tmux(tmp_.str());
    ASSERT_EQ(tmux.Start("ui", 100, 30, workspace(), ui + " -p 'take your time'").exit_code, 0);
    // Waits until the tool call is on the screen, so that the terminal closes during the two
    // seconds the command sleeps.
    ASSERT_TRUE(tmux.Shows("ui", "run_command")) << tmux.Screen("ui");
  }  // the terminal closes under the working agent: a hang-up for everything in it
  const int pid = OwnerPid("t");
  // The final answer needs a second model request after the command ends, so finding it shows that
  // the agent went on working with no terminal.
  ASSERT_TRUE(WaitFor([&] { return Events("t").find("All done while you were away.") != std::string::npos; }));
  EXPECT_TRUE(alive(pid));

  testing::Tmux tmux(tmp_.str());
  // The trailer prints the interface's exit status, and the sleep keeps the window open so that
  // the screen can still be read.
  ASSERT_EQ(tmux.Start("ui", 100, 30, workspace(), ui + "; echo EXIT=$?; sleep 600").exit_code, 0);
  ASSERT_TRUE(tmux.Shows("ui", "All done while you were away.")) << tmux.Screen("ui");
  // An unchanged pid means the interface attached to the running service and did not start a new
  // one.
  EXPECT_EQ(OwnerPid("t"), pid);
  // /exit leaves the service running, while /quit, sent further down, ends it.
  tmux.Keys("ui", {"/exit", "Enter"});
  ASSERT_TRUE(tmux.Shows("ui",
                         "Detached. Session t keeps running in the background; reattach with: kestro --session t "
                         "--ui cli\nEXIT=0"))
      << tmux.Screen("ui");
  EXPECT_TRUE(alive(pid));

  // The first window is taken up by its sleep, so the next interface gets a window of its own.
  ASSERT_EQ(tmux.Command({"new-window", "-t", "ui", "-n", "again", ui}).exit_code, 0);
  ASSERT_TRUE(tmux.Shows("ui:again", "All done while you were away.")) << tmux.Screen("ui:again");
  tmux.Keys("ui:again", {"/quit", "Enter"});
  ASSERT_TRUE(Ends(pid, "t")) << tmux.Screen("ui:again");
  EXPECT_NE(Log("t").find("quit requested by a client\n"), std::string::npos) << Log("t");
}

}  // namespace
}  // namespace kestro
