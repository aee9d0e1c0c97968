// kestro loads libcurl only when a command makes an HTTP request: commands
// that make none run without it, and the ones that do fail with a clear
// error when it cannot be loaded.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace kestro {
namespace {

using testing::RunKestro;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

TEST(LibcurlLoading, UnloadableLibcurlOnlyFailsTheCommandsThatNeedIt) {
  TempDir tmp;
  // A directory searched before the system's, whose "libcurl.so.4" is some
  // other library: it opens, but has none of libcurl's functions.
  std::filesystem::create_directories(tmp.path() / "lib");
  std::filesystem::create_symlink("/lib/x86_64-linux-gnu/libm.so.6", tmp.path() / "lib/libcurl.so.4");
  tmp.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=http://127.0.0.1:9/v1\nAPI_KEY=k\nMODEL=m\n");
  tmp.Write("ws/a.txt", "alpha\n");
  const std::string home = tmp.str() + "/home";
  RunOptions opts;
  opts.cwd = tmp.str() + "/ws";
  opts.env["LD_LIBRARY_PATH"] = tmp.str() + "/lib";

  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string want;  // in stdout when ok, else in stderr
  };
  const std::vector<Case> cases = {
      {{"--version"}, true, "kestro"},
      {{"tools", "run", "search_text", "--home", home, "--args", R"({"pattern":"alpha"})"}, true, "a.txt"},
      {{"--home", home, "-q", "-p", "hi"}, false, "cannot load libcurl (libcurl.so.4): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    RunResult r = RunKestro(c.args, opts);
    if (c.ok) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    } else {
      // A failure the command reports, not a crash.
      EXPECT_TRUE(r.exit_code == 1 || r.exit_code == 2) << r.exit_code << " " << r.err;
      EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("undefined symbol: curl_global_init"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace kestro
