/*
 * Runs child processes for the tests and gathers what they leave behind, beside small helpers for
 * files and temporary directories. Run and Running share one path: spawn starts the child on three
 * pipes, and finish pumps those pipes until the outputs close or the deadline passes, then reaps
 * the child and fills a RunResult. Run does this on the calling thread, while Running hands finish
 * to a thread of its own. The kestro variants first pass through kestroArgv, which shields the
 * real home. Pipe ends have one owner at a time: Pipe, then Spawned, then pump, which closes them.
 */
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <utility>

extern char** environ;

namespace kestro::testing {

namespace fs = std::filesystem;

// create_directory returns false when the name is already taken, so a collision only leads to
// another random number. After 100 failures the constructor throws.
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("kestro-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      // Resolving symbolic links here lets tests compare this path with one a child reports for
      // its working directory.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are added on the visit, before the iterator's next step descends into that
    // directory. Links are left out because fs::permissions follows them and would change a target
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// `relative` must not begin with a slash: joining an absolute path would discard path_ and write
// outside the directory.
fs::path TempDir::Write(const std::string& relative, const std::string& content) const {
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the check flushes the buffer, so an error that shows only then still fails the
  // test.
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps these descriptors out of children. A child that inherited a write end
    // would hold the pipe open, and its reader would never see the end.
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() { CloseBoth(); }
  void Close(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  void CloseBoth() { Close(0); Close(1); }
};

// Only the first '=' separates, so "X=a=b" gives X the value "a=b". The changes go in last and
// therefore win over inherited values.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Feeds stdin and drains stdout/stderr until both close or the time is up.
void pump(int in_fd, const std::string& input, int out_fd, int err_fd, RunResult& result,
          std::chrono::steady_clock::time_point deadline, pid_t pid) {
  size_t written = 0;
  if (input.empty() && in_fd >= 0) {
    close(in_fd);
    in_fd = -1;
  }
  // A blocking write of large input could wait for a child that is itself blocked on a full output
  // pipe. Non-blocking writes take what fits and return to draining.
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    // The remaining time is worked out anew each round, so steady output cannot extend the
    // deadline. Less than a millisecond truncates to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      // A hang-up also sets revents, so output still buffered after the child exits is read before
      // read returns 0 and the descriptor is closed.
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fd);
        if (fd == out_fd) out_fd = -1;
        else err_fd = -1;
      }
    }
  }
  // Leaving the loop early, or a child that never read all its input, can leave descriptors open
  // here.
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
}

}  // namespace

namespace {

// A started child with its ends of the three pipes; pid 0 when it did not start.
struct Spawned {
  pid_t pid = 0;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  std::string error;
};

Spawned spawn(const std::vector<std::string>& argv, const RunOptions& options) {
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so 0, 1 and 2 survive the exec while the original pipe
  // descriptors close.
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = buildEnvironment(options.env);
  std::vector<char*> env;
  // These pointers refer into env_strings, which must stay alive and unchanged until posix_spawnp
  // returns.
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  Spawned spawned;
  int rc = posix_spawnp(&spawned.pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno. On this early return
  // the Pipe destructors close all six ends.
  if (rc != 0) {
    spawned.pid = 0;
    spawned.error = std::string("spawn failed: ") + std::strerror(rc);
    return spawned;
  }
  // The parent has to drop its copies of the child's ends. With out.fd[1] still open here, pump
  // would never see the end of stdout.
  in.Close(0);
  out.Close(1);
  err.Close(1);
  // Swapping in -1 passes ownership to Spawned, so the Pipe destructors leave these three open.
  spawned.in_fd = std::exchange(in.fd[1], -1);
  spawned.out_fd = std::exchange(out.fd[0], -1);
  spawned.err_fd = std::exchange(err.fd[0], -1);
  return spawned;
}

RunResult finish(const Spawned& spawned, const RunOptions& options) {
  RunResult result;
  // exit_code keeps its -1, and the spawn error takes the place of the child's stderr.
  if (spawned.pid == 0) {
    result.err = spawned.error;
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  pump(spawned.in_fd, options.stdin_data, spawned.out_fd, spawned.err_fd, result, deadline, spawned.pid);
  int status = 0;
  rusage usage{};
  // wait4 reaps this one child and reports its own resource use, so earlier children do not affect
  // max_rss_kb.
  while (wait4(spawned.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.exit_code = decodeStatus(status);
  result.max_rss_kb = usage.ru_maxrss;
  return result;
}

std::vector<std::string> kestroArgv(const std::vector<std::string>& args, RunOptions& options) {
  // Never let a test fall back to the real user's home.
  options.env.try_emplace("KESTRO_HOME", std::nullopt);
  // try_emplace leaves an entry the caller has set, including a nullopt that removes the variable.
  options.env.try_emplace("HOME", "/nonexistent/kestro-test-home");
  std::vector<std::string> argv{KestroBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  return finish(spawn(argv, options), options);
}

Running::Running(const std::vector<std::string>& argv, RunOptions options) {
  Spawned spawned = spawn(argv, options);
  pid_ = spawned.pid;
  // pid_ is set before the thread starts, and the thread writes only result_, so Signal can read
  // pid_ meanwhile.
  thread_ = std::thread([this, spawned, options = std::move(options)] { result_ = finish(spawned, options); });
}

Running::~Running() {
  // Once Wait has joined, the child is reaped and its pid may belong to another process, so no
  // signal is sent.
  if (!thread_.joinable()) return;
  if (pid_ > 0) kill(pid_, SIGKILL);
  thread_.join();
}

void Running::Signal(int sig) const {
  // The check matters because kill with pid 0 would signal the test's whole process group.
  if (pid_ > 0) kill(pid_, sig);
}

RunResult Running::Wait() {
  // result_ may be read only after the join. Later calls skip it and return the same result.
  if (thread_.joinable()) thread_.join();
  return result_;
}

std::unique_ptr<Running> StartKestro(const std::vector<std::string>& args, RunOptions options) {
  // This must come before the move below, since kestroArgv also adds the home settings to options.
  auto argv = kestroArgv(args, options);
  return std::make_unique<Running>(argv, std::move(options));
}

std::string KestroBinary() { return KESTRO_BINARY; }

fs::path SourceDir() { return KESTRO_SOURCE_DIR; }

RunResult RunKestro(const std::vector<std::string>& args, RunOptions options) {
  auto argv = kestroArgv(args, options);
  return Run(argv, options);
}

std::optional<fs::path> SharedFixtures() {
  // A source tree at /work/kestro looks for /work/shared/fixtures.
  fs::path dir = SourceDir().parent_path() / "shared" / "fixtures";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

}  // namespace kestro::testing
