// The two ways a headless run reaches its engine: hosting it in this
// process (with a control server, so that other interfaces can attach), or
// sending the prompt to the process that already owns the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/args.h"
#include "cmd/err_writer.h"
#include "cmd/output.h"
#include "config/config.h"
#include "config/env.h"
#include "config/home.h"
#include "control/client.h"
#include "control/server.h"
#include "engine/engine.h"

namespace kestro::cmd {

inline constexpr char kRoleHeadless[] = "headless";
inline constexpr char kRoleService[] = "service";

class Backend {
 public:
  virtual ~Backend() = default;
  // Releases what the back end holds.
  virtual void close() = 0;
  virtual engine::Counters counters() = 0;
  // The session events with a sequence number greater than seq.
  virtual std::vector<session::Event> eventsSince(int64_t seq) = 0;
  virtual int64_t lastSeq() = 0;
  // Starts printing live progress to err; the result stops it.
  virtual StopFunc progress(const Options& options, ErrWriter& err) = 0;
  // Stops the current turn and drops queued prompts.
  virtual void stop() = 0;
  // Ends, at once, what must not outlive a process that exits without
  // closing (the background tasks of an engine hosted here). Safe alongside
  // close.
  virtual void abort() = 0;
  [[nodiscard]] virtual Status submit(const Context& ctx, const std::string& text,
                                      const std::vector<std::string>& attachments) = 0;
  // Returns when the agent is done with the run's prompt and, while
  // for_tasks lasts, with the background tasks it left.
  [[nodiscard]] virtual Status waitIdle(const Context& ctx, const RunMark& mark, const Context& for_tasks) = 0;
};

// An engine hosted in this process with its control server.
class Host {
 public:
  // Creates the engine, starts it, then starts its control server (which
  // publishes its address in the session lock): a client that finds the
  // address finds a running engine.
  [[nodiscard]] static Result<std::unique_ptr<Host>> New(const config::Home& home, const std::string& workspace,
                                                         const std::string& session, const std::string& role,
                                                         const config::Env& env, const config::Config& cfg);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Closes the control server, then the engine. Closing again does nothing.
  void close();

  const std::shared_ptr<engine::Engine>& eng() const { return eng_; }
  control::Server& srv() const { return *srv_; }
  // Raised once an attached client asked the hosting process to shut down.
  const Context& quit() const { return quit_; }

 private:
  Host() = default;
  std::shared_ptr<engine::Engine> eng_;
  std::unique_ptr<control::Server> srv_;
  Context quit_;
  CancelFunc raise_quit_;
};

std::unique_ptr<Backend> localBackend(std::unique_ptr<Host> host);
// dir: the session directory, read when the owner has finished and gone
// before the run saw its result. max_wait: how long to wait for the
// owner's background tasks after the turn has ended (zero or less: not at
// all).
std::unique_ptr<Backend> remoteBackend(control::Client client, std::string dir, std::chrono::nanoseconds max_wait);

}  // namespace kestro::cmd
