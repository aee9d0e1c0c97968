// The program loop of a full-screen interface, in the model/update/view
// style: one thread (the caller of Run) owns the model and the screen;
// terminal input, window-size changes, timers, the results of commands and
// messages that other threads Send arrive as messages, one at a time, at
// Model::Update. After the messages that are waiting have been handled the
// view is drawn (at most 60 times a second) through the line-diff renderer;
// with no messages nothing runs, so an idle interface costs no CPU.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kestro::platform {
class Terminal;
}  // namespace kestro::platform

namespace kestro::tui {

// A message: any value; an empty std::any is no message.
using Msg = std::any;

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// Something for the program to do after an update: run functions on
// workers (each result is delivered as a message), deliver a message after
// a delay, or quit. Commands combine with Batch.
class Cmd {
 public:
  Cmd() = default;
  // Runs fn on a worker thread of the program; its result, when not empty,
  // is the next message.
  static Cmd Async(std::function<Msg()> fn);
  // Delivers msg on the loop after the delay.
  static Cmd After(std::chrono::milliseconds delay, Msg msg);
  static Cmd Quit();
  static Cmd Batch(std::vector<Cmd> cmds);

  bool empty() const { return !quit_ && !async_ && !timer_ && batch_.empty(); }
  bool Quits() const;

  // Runs the command's functions on the calling thread and returns their
  // messages, for driving a model without a terminal (tests, benchmarks).
  // Timers are left out.
  std::vector<Msg> RunNow() const;

 private:
  friend class Program;
  std::function<Msg()> async_;
  bool timer_ = false;
  std::chrono::milliseconds delay_{0};
  Msg timed_;
  bool quit_ = false;
  std::vector<Cmd> batch_;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

struct ProgramOptions {
  int in_fd = 0;
  int out_fd = 1;
  bool alt_screen = true;
  bool mouse = true;  // button and wheel reports in SGR form (and drag motion)
  bool bracketed_paste = true;
  // Runs on the loop thread once the loop has ended, before the workers are
  // joined: where the model cancels what its workers wait for.
  std::function<void()> on_exit;
};

class Program {
 public:
  Program(Model& model, ProgramOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a Quit command or a stop signal; the terminal is restored on
  // every way out, and every worker is joined before Run returns (the model
  // must make them end, for example by cancelling their context).
  [[nodiscard]] Status Run();
  // Queues a message for the loop. Safe from any thread, also before Run
  // and after it ended (the message is then dropped).
  void Send(Msg msg);

 private:
  struct Timer {
    std::chrono::steady_clock::time_point at;
    Msg msg;
  };
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void execute(Cmd cmd);
  void reapWorkers();
  std::vector<Msg> takeQueued();

  Model& model_;
  const ProgramOptions options_;
  bool quit_ = false;                      // loop thread only
  std::vector<Timer> timers_;              // loop thread only
  std::list<Worker> workers_;              // loop thread only

  std::mutex mu_;
  std::deque<Msg> queue_;                  // guarded by mu_
  platform::Terminal* terminal_ = nullptr;  // guarded by mu_; set while Run runs
};

}  // namespace kestro::tui
