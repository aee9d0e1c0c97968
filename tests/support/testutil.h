// Helpers shared by kestro's tests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file below the directory (parents created) and returns its path.
  std::filesystem::path Write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
// Writes a whole file, failing the current test when it cannot.
void WriteFile(const std::filesystem::path& path, std::string_view content);

// What a finished process left behind.
struct RunResult {
  int exit_code = -1;  // 128+N when killed by signal N
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the child's peak resident size
};

struct RunOptions {
  std::string stdin_data;
  std::optional<std::string> cwd;
  // Environment changes on top of the test's own environment; a value of
  // nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  int timeout_seconds = 60;
};

// Runs a program with arguments, captures both streams, waits for it.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the kestro binary built with the tests. HOME and KESTRO_HOME are
// unset unless the options set them, so a test never touches a real home.
RunResult RunKestro(const std::vector<std::string>& args, RunOptions options = {});

// A process started in the background; its output is collected until it
// ends. Dropping it kills the process if it is still running.
class Running {
 public:
  Running(const std::vector<std::string>& argv, RunOptions options);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the end (or the time limit, then kills it).
  RunResult Wait();

 private:
  int pid_ = 0;
  RunResult result_;
  std::thread thread_;
};

// RunKestro, without waiting.
std::unique_ptr<Running> StartKestro(const std::vector<std::string>& args, RunOptions options = {});

// The path of the built kestro binary, and of the source tree.
std::string KestroBinary();
std::filesystem::path SourceDir();

// The folder of shared fixtures beside the source tree (provider streams and
// the like), or nullopt when this checkout has none; tests then skip.
std::optional<std::filesystem::path> SharedFixtures();

}  // namespace kestro::testing
