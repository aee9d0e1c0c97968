// The background service: a kestro process started with --serve that owns
// one session with no terminal, hosts its engine and control server, and
// keeps working while interfaces come and go.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/args.h"
#include "cmd/headless.h"
#include "cmd/load_home.h"
#include "config/home.h"
#include "control/client.h"

namespace kestro::cmd {

// The body of "kestro --serve": hosts the session until a signal, a client's
// shutdown request, or idleness with nobody attached. Every line goes to
// err, which the starting client points at the session's service.log.
// Exit codes: 0 ended as asked, 1 the engine could not be hosted, 2 bad
// settings or no --session.
int runService(const Options& options, std::ostream& err);

// A client of the process that owns the session: the owner already running
// (a service or a headless run), or a service started now, detached, with
// its output in the session's service.log. A service started now runs
// commands in the sandbox mode given (permissions.sandbox after --sandbox).
[[nodiscard]] Result<control::Client> ensureService(const Context& ctx, const config::Home& home,
                                                    const std::string& workspace, const std::string& session,
                                                    const std::string& sandbox);

// What --ui cli and --ui web do first, within 30 seconds: ensureService,
// then the run's prompt (if any) sent to the owner. On failure the message
// is written to err and nullopt returned (the run then ends with code 1).
std::optional<control::Client> openInterface(const LoadedHome& loaded, const RunTarget& target, std::ostream& err);

}  // namespace kestro::cmd
