// The tool environment and the path policy that every file-touching tool
// applies before it opens anything.
//
// An Env is built once per engine (or once by `kestro tools run`) and then
// only read; tool calls on several threads share it, so its callbacks must be
// safe to call from any thread. The path functions only read the disk.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/home.h"
#include "llm/types.h"
#include "platform/files.h"
#include "tools/proc_fwd.h"

namespace kestro::tools {

// What the user is asked to allow.
struct ApprovalRequest {
  std::string Tool;    // the tool asking
  std::string Action;  // a short verb phrase ("run command")
  std::string Detail;  // what exactly will run
};

// The user's answer to an ApprovalRequest.
struct Approval {
  bool Approved = false;
  std::string Reason;  // why it was refused; may be empty
};

// The home's entries that the path policy guards (defined in paths.cc).
struct HomeGuards;

struct Env {
  std::string Workspace;  // absolute; relative paths are resolved against it
  config::Home Home;
  std::string SessionID;
  std::string SessionDir;  // filled in by the builders; no tool reads it
  llm::Capabilities Caps;
  config::Config Cfg;  // copied when the engine was built

  // Optional facilities; an empty function means this mode has none.
  // Stores attachment bytes in the session's blob store, returns the blob id.
  std::function<kestro::Result<std::string>(std::string_view data)> PutBlob;
  // Asks the user to allow an action; blocks until answered.
  std::function<Approval(const Context& ctx, const ApprovalRequest& request)> Approve;
  // A note delivered with the next model request.
  std::function<void(const std::string& text)> Notify;
  // A note that also wakes an idle agent.
  std::function<void(const std::string& text)> NotifyWake;

  // The engine's process manager, shared by run_command, terminal and the
  // external tools of one engine. Set by whoever builds the environment;
  // when left empty, procs() (tools/proc.h) creates one on first use under a
  // process-wide lock, which is why it is mutable. Read it through procs().
  mutable std::shared_ptr<Manager> Procs;

  // The home's guarded entries with their links resolved and their
  // identities, made on first use for the home of the moment and shared by
  // copies of this environment. Read it through guards().
  mutable std::shared_ptr<const HomeGuards> Guards;

  // The absolute, cleaned path a tool may use, or the reason it may not:
  // outside the allowed roots, one of the agent's credential files (never,
  // whatever the permissions) or, for writing, one of the agent's control
  // files (settings, instructions, tool manifests, commands). The checks
  // follow symbolic links, dangling ones included, to where they lead; the
  // answer is the cleaned path, not the resolved one. `write` is true for
  // tools that change the file.
  [[nodiscard]] kestro::Result<std::string> ResolvePath(std::string_view path, bool write) const;

  // The path as shown to the model: relative to the workspace with "/"
  // separators ("." for the workspace itself) when it lies inside, else
  // unchanged.
  std::string rel(std::string_view path) const;

  // Whether the (resolved) path is the home's .env file or lies in its
  // sessions directory. Names compare ignoring letter case, and the file
  // identity (device and inode) is compared too, so a hard link or a mount
  // of the same file counts.
  bool isSecret(std::string_view path) const;

  // Whether the (resolved) path is one of the home's files that steer the
  // agent: config.json, system_instruction.md, or anything below tools/ or
  // commands/. Compared like isSecret.
  bool isControlFile(std::string_view path) const;

  // The refusal ResolvePath gives for a resolved path, if any: a
  // credential file, or for writing a control file. `shown` names the path
  // in the message.
  [[nodiscard]] Status guard(std::string_view real, std::string_view shown, bool write) const;

  // The guarded entries of the current home (nullptr without a home).
  std::shared_ptr<const HomeGuards> guards() const;
};

// Refuses open files by identity for one tool call, which catches what no
// comparison of paths can: a hard link elsewhere to a file inside the home's
// sessions directory (or, for writing, inside tools/ or commands/). A file
// with a single link cannot be one, so only files with more links are
// looked up, in a list of those directories' multiply linked files made on
// first need. Used by one thread.
class FileGuard {
 public:
  FileGuard(const Env& env, bool write);

  // The refusal for the open file with this information, if any, in the
  // words ResolvePath uses; `shown` names it.
  [[nodiscard]] Status Check(const platform::FileInfo& info, std::string_view shown);

  // The sessions directory's identity, for walks that must not enter it.
  std::optional<platform::FileID> SessionsID() const;

 private:
  // The multiply linked files of the guarded directories; true for those
  // of the sessions directory.
  std::map<platform::FileID, bool> listLinked() const;

  const bool write_;
  const std::shared_ptr<const HomeGuards> guards_;
  std::optional<std::map<platform::FileID, bool>> linked_;  // listed on first need
};

// The path with every symbolic link of its existing part resolved. A link
// whose target does not exist is still followed (the result is where it
// points), so a file about to be created through it is judged by its real
// destination. Elements below the deepest existing one are appended as they
// are. Mount points are not links.
std::string evalExisting(std::string_view path);

// Whether path is root itself or lies below it, comparing cleaned paths
// exactly (Linux file names are case-sensitive). A relative and an absolute
// path never contain each other.
bool within(std::string_view root, std::string_view path);

}  // namespace kestro::tools
