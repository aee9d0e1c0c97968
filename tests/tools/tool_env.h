// A workspace and an agent home on real disk, and the environment the file
// and search tools get in them; shared by the tests of those tools.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "config/config.h"
#include "support/testutil.h"
#include "tools/paths.h"
#include "tools/tool.h"

namespace kestro::tools::testing {

namespace fs = std::filesystem;

// A valid 1x1 PNG image.
inline const std::string kTinyPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
    "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80"
    "\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

// The JSON text of an argument object; values are JSON texts already
// ("\"x\"", "3", "true"). Use Str for strings.
inline std::string ArgsJSON(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  for (const auto& [k, v] : values) {
    if (out.size() > 1) out += ",";
    json::AppendQuoted(out, k);
    out += ":" + v;
  }
  return out + "}";
}

inline std::string Str(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

class ToolEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.str();
    ws_ = root_ + "/ws";
    fs::create_directories(ws_);
    env_.Workspace = ws_;
    env_.Home.Root = root_ + "/home";
    ASSERT_TRUE(env_.Home.Init().status.has_value());
    env_.Cfg = config::Defaults();
    env_.Caps.Vision = true;
    env_.PutBlob = [this](std::string_view data) -> kestro::Result<std::string> {
      std::string id = "blob" + std::to_string(blobs_.size() + 1);
      blobs_[id] = std::string(data);
      return id;
    };
  }

  // Writes a file below the workspace (parents created); returns its path.
  std::string Write(const std::string& rel, const std::string& content) { return tmp_.Write("ws/" + rel, content).string(); }
  std::string Path(const std::string& rel) const { return ws_ + "/" + rel; }
  std::string Read(const std::string& rel) const { return kestro::testing::ReadFile(Path(rel)); }

  Result Call(const Tool& tool, const std::map<std::string, std::string>& args) {
    return tool.Run(Context::Background(), env_, ArgsJSON(args));
  }

  static uint32_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  kestro::testing::TempDir tmp_;
  std::string root_, ws_;
  Env env_;
  std::map<std::string, std::string> blobs_;
};

}  // namespace kestro::tools::testing
