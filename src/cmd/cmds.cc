/*
 * Implements the doctor, sessions and show subcommands, each of which parses its own flags, writes
 * its result to out and returns the exit status. Doctor prints the effective settings, then sends
 * one small request to the model endpoint and reports how it went. Sessions lists what is stored
 * under the home directory, and show renders one session's log as text. Text that may hold the API
 * key, such as the endpoint, goes through maskKey and maskURL before it is printed. Status 2
 * stands for a usage or configuration error, 1 for a failure in the work itself.
 */
#include "cmd/cmds.h"

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <ostream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/context.h"
#include "base/text.h"
#include "cmd/args.h"
#include "cmd/load_home.h"
#include "config/home.h"
#include "contextmgr/build.h"
#include "engine/engine.h"
#include "platform/files.h"
#include "platform/sandbox.h"
#include "provider/provider.h"
#include "render/transcript.h"
#include "session/ids.h"
#include "session/lock.h"
#include "session/store.h"
#include "tools/mcp.h"
#include "tools/proc.h"

namespace kestro::cmd {

namespace {

// --- doctor ---

constexpr auto kDoctorTimeout = std::chrono::seconds(90);
// Enough for the one-word answer that the request asks for, and a bound on the cost if the model
// says more.
constexpr int64_t kDoctorMaxOutputTokens = 64;
constexpr size_t kMaskedUpTo = 8;  // bytes of a key shown only as "****"

// Query parameters that never hold a secret and help to read an endpoint.
constexpr std::array<std::string_view, 6> kPlainQueryNames = {"alt", "api-version", "api_version", "version", "beta",
                                                              "stream"};

std::string_view yesNo(bool b) { return b ? "yes" : "no"; }

// Keeps the names and masks the values, so the shape of the query stays readable:
// "version=2&token=abcdefghijkl" becomes "version=2&token=abcd…kl".
std::string maskQuery(std::string_view query) {
  std::string out;
  for (const std::string& piece : Split(query, "&")) {
    if (!out.empty()) out += '&';
    size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      // A piece without "=" could be a bare key, so it is masked whole. An empty piece is kept
      // empty, because maskKey would turn it into "(not set)".
      out += piece.empty() ? piece : maskKey(piece);
      continue;
    }
    std::string_view name = std::string_view(piece).substr(0, eq);
    std::string_view value = std::string_view(piece).substr(eq + 1);
    bool plain = false;
    // The name is compared in lower case but otherwise as written, so "Stream" counts as plain
    // while a percent-encoded spelling does not and has its value masked.
    for (std::string_view p : kPlainQueryNames) plain = plain || ToLowerASCII(name) == p;
    out += name;
    out += '=';
    // An empty value stays empty for the same reason as an empty piece above.
    out += plain || value.empty() ? std::string(value) : maskKey(value);
  }
  return out;
}

// The hint doctor gives for a class of failure, or "" for none.
std::string_view hintFor(provider::ErrKind kind) {
  switch (kind) {
    case provider::ErrKind::kTooLarge:
    case provider::ErrKind::kContextLimit:
      return "  Hint: unexpected for a tiny request; check BASE_URL.\n";
    case provider::ErrKind::kAuth:
      return "  Hint: the API key was rejected. Check API_KEY, and provider.auth_style in config.json if your gateway "
             "expects a different header.\n";
    case provider::ErrKind::kBadRequest:
      return "  Hint: check MODEL and BASE_URL. For custom providers BASE_URL must be the exact request URL.\n";
    default:
      return "";
  }
}

// Each MCP server of the home with its tool count, or why it offers none;
// the servers were started when the registry was built.
std::string mcpReport(const std::string& home_root, const tools::Registry& registry,
                      const std::vector<std::string>& failures) {
  // A configuration that cannot be loaded is reported in the text instead of ending doctor, so the
  // remaining checks still run.
  auto config = tools::LoadMCPConfig(home_root);
  if (!config) return fmt::format("MCP servers: ! {}\n", config.error());
  if (config->Servers.empty()) return "";
  std::map<std::string, int> counts;
  for (const auto& name : registry.AllNames()) {
    // The cast yields null for tools that do not come from an MCP server, so these are passed
    // over; the others are counted under their server's name.
    if (auto* tool = dynamic_cast<const tools::MCPTool*>(registry.Get(name).get())) ++counts[tool->server()];
  }
  std::string text = "MCP servers:\n";
  for (const auto& server : config->Servers) {
    std::string state;
    // The colon and space belong to the prefix, so a server "files" does not pick up a failure of
    // "files2". The first matching failure is kept, without the prefix: "mcp server files: not
    // found" shows as "! not found".
    std::string prefix = fmt::format("mcp server {}: ", server.Name);
    for (const auto& failure : failures) {
      if (HasPrefix(failure, prefix) && state.empty()) state = "! " + failure.substr(prefix.size());
    }
    // Disabled wins over everything else, then a tool count above zero, then the failure. A server
    // with neither tools nor a failure shows "0 tools", as looking up a missing name in counts
    // gives 0.
    if (server.Disabled) {
      state = "disabled";
    } else if (counts[server.Name] > 0 || state.empty()) {
      state = fmt::format("{} tools", counts[server.Name]);
    }
    text += fmt::format("  {:<12} {}\n", server.Name, state);
  }
  return text;
}

// The sandbox of the agent's commands in this directory as a workspace:
// what the kernel offers and the mode in force.
std::string sandboxReport(const LoadedHome& loaded) {
  // Shows what the kernel supports first and the resulting mode second, next to the three settings
  // it depends on, so a mode that differs from the configured one can be traced to its cause.
  const config::PermissionsConfig& permissions = loaded.config.Permissions;
  platform::SandboxSupport support = platform::ProbeSandbox();
  std::string text = fmt::format("Sandbox:     Landlock {}, user namespaces {}\n",
                                 support.landlock_abi > 0 ? fmt::format("ABI {}", support.landlock_abi) : "missing",
                                 support.user_namespaces ? "allowed" : "not allowed");
  // If the current directory cannot be determined, an empty workspace is passed and the report
  // goes on.
  auto workspace = platform::CurrentDir();
  tools::CommandSandbox sandbox =
      tools::commandSandbox(permissions, loaded.home, workspace ? *workspace : std::string());
  text += fmt::format("  mode {} (permissions.sandbox = {}, sandbox_network = {}, sandbox_fallback = {})\n",
                      tools::describeSandbox(sandbox), Quote(permissions.Sandbox), Quote(permissions.SandboxNetwork),
                      Quote(permissions.SandboxFallback));
  // Refusal and Warning are independent texts; each gets a line of its own when it is set.
  if (!sandbox.Refusal.empty()) text += fmt::format("  ! {}\n", sandbox.Refusal);
  if (!sandbox.Warning.empty()) text += fmt::format("  ! {}\n", sandbox.Warning);
  return text;
}

// The effective settings, before any request is made.
std::string settingsReport(const LoadedHome& loaded, const std::string& endpoint) {
  // The endpoint and the key are masked here, so callers pass them in plain form. The text is
  // built without contacting the model endpoint.
  const config::Env& env = loaded.env;
  const config::Config& cfg = loaded.config;
  std::string text;
  text += fmt::format("Home:        {}\n", loaded.home.Root);
  text += fmt::format("Provider:    {}\n", env.Provider);
  text += fmt::format("Endpoint:    {}\n", maskURL(endpoint, env.APIKey));
  text += fmt::format("Model:       {}\n", env.Model);
  text += fmt::format("API key:     {}\n", maskKey(env.APIKey));
  text += fmt::format("Media input: vision={} audio={} pdf={} video={}\n", yesNo(env.Caps.Vision),
                      yesNo(env.Caps.Audio), yesNo(env.Caps.PDF), yesNo(env.Caps.Video));
  text += fmt::format("Context:     limit {} tokens, compact at {}, request body limit {}\n", env.ContextLimit,
                      env.CompactAt, HumanBytes(cfg.BodyLimitBytes()));
  // Builds the same kind of registry that the engine offers, so the names listed are those of
  // tools that did load; what went wrong comes back in failures.
  auto [registry, failures] = engine::DefaultRegistry(loaded.home.Root, cfg);
  text += fmt::format("Tools:       {}\n", Join(registry->Names(), ", "));
  for (const std::string& failure : failures) {
    // MCP failures are left to mcpReport, which prints them beside their server; without this test
    // they would appear twice.
    if (!tools::IsMCPWarning(failure)) text += fmt::format("  ! external tool not loaded: {}\n", failure);
  }
  text += mcpReport(loaded.home.Root, *registry, failures);
  if (!cfg.Tools.Disabled.empty()) text += fmt::format("Disabled:    {}\n", Join(cfg.Tools.Disabled, ", "));
  text += fmt::format("Commands:    run_command permission = {}\n", cfg.Permissions.RunCommand);
  text += sandboxReport(loaded) + "\n";
  return text;
}

// The smallest useful exchange: a system line and one user message, with the configured model and
// capabilities, so that a failure points at the settings and not at the content.
provider::Request connectivityRequest(const config::Env& env) {
  provider::Request request;
  request.System = "You are a connectivity check.";
  request.Messages.push_back(llm::Message{
      .Role = llm::kRoleUser, .Parts = {llm::Part{.Type = llm::kPartText, .Text = "Reply with the single word: ok"}}});
  request.Model = env.Model;
  request.MaxOutputTokens = kDoctorMaxOutputTokens;
  request.Caps = env.Caps;
  return request;
}

// --- sessions and show ---

// "YYYY-MM-DD HH:MM" in local time.
std::string localMinute(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  return fmt::format("{:%Y-%m-%d %H:%M}", fmt::localtime(secs));
}

// An integer flag; it shows no default when the default is 0.
class IntFlag : public FlagValue {
 public:
  // Keeps a plain pointer and does not own it, so the target must outlive the flag. Two flag names
  // may share one IntFlag, as --output and -o of show do.
  explicit IntFlag(int* target) : target_(target) {}
  Status Set(std::string_view text) override {
    // Parsed into a local first, so a bad value leaves the target as it was. As from_chars takes
    // no plus sign, one is removed before the call, and text left over after the number is an
    // error.
    int n = 0;
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return Failf("parse error");
    *target_ = n;
    return Ok();
  }
  std::string String() const override { return *target_ == 0 ? "" : std::to_string(*target_); }

 private:
  int* target_;
};

// The limit handed to the renderer for tool output unless --full is given, which passes 0 to turn
// truncation off.
constexpr int kShowToolOutputLimit = 600;
// 1 MiB: once a piece of the transcript has reached this size, the next event starts a new one.
constexpr size_t kShowPieceBytes = 1 << 20;

}  // namespace

// Shows the first four and last two bytes, enough to tell two keys apart: "abcdefghi" becomes
// "abcd…hi". With eight bytes or fewer that would reveal nearly the whole key, so such a key is
// replaced entirely. The real length is not shown in either case.
std::string maskKey(std::string_view key) {
  if (key.empty()) return "(not set)";
  if (key.size() <= kMaskedUpTo) return "****";
  return fmt::format("{}…{}", key.substr(0, 4), key.substr(key.size() - 2));
}

// Takes the URL apart and masks the user info and the query by their position, whatever they
// contain, then replaces remaining copies of key. The first part does not need to know the key, so
// it also covers credentials that were written into the URL by hand.
std::string maskURL(std::string_view url, std::string_view key) {
  std::string out;
  size_t scheme = url.find("://");
  // Without a scheme there is no telling where the host begins, so the text is copied and just the
  // replacement of the key below applies.
  if (scheme == std::string_view::npos) {
    out = std::string(url);
  } else {
    size_t host = scheme + 3;
    // The authority ends at the first of these characters, so an "@" in the path or query is not
    // mistaken for the end of the user info.
    size_t authority_end = url.find_first_of("/?#", host);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    std::string_view authority = url.substr(host, authority_end - host);
    out = std::string(url.substr(0, host));
    // The last "@" is the separator, since a password may contain one itself.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      size_t colon = info.find(':');
      // "bob:abcdefghij" keeps the user name and becomes "bob:abcd…ij". Without a colon the whole
      // info may be a token, so all of it is masked.
      out += colon == std::string_view::npos ? maskKey(info)
                                             : std::string(info.substr(0, colon + 1)) + maskKey(info.substr(colon + 1));
      authority.remove_prefix(at);  // from the '@' on
    }
    out += authority;
    std::string_view rest = url.substr(authority_end);
    size_t query = rest.find('?');
    size_t fragment = rest.find('#');
    // A "?" after the "#" is part of the fragment and starts no query.
    if (query != std::string_view::npos && (fragment == std::string_view::npos || query < fragment)) {
      size_t query_end = fragment == std::string_view::npos ? rest.size() : fragment;
      out += rest.substr(0, query + 1);
      out += maskQuery(rest.substr(query + 1, query_end - query - 1));
      // Adds the fragment, if there is one, with its "#"; without one query_end is the end of rest
      // and this adds nothing.
      out += rest.substr(query_end);
    } else {
      out += rest;
    }
  }
  // A key anywhere else (in the path of a custom endpoint, say).
  if (!key.empty()) out = ReplaceAll(out, key, maskKey(key));
  return out;
}

// The settings are printed before anything is tried, so they can be read even when the client
// cannot be created or the request fails. Errors up to the sending give 2, a failed request gives
// 1.
int cmdDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto fs = homeFlagSet("doctor", err);
  if (!fs.flags.Parse(args)) return 2;
  auto loaded = loadHome(fs.home, err);
  if (!loaded) return 2;
  provider::Settings settings = loaded->env.ProviderSettings(loaded->config);
  // An endpoint that cannot be worked out is shown as empty, so that the rest of the settings
  // still get printed.
  std::string endpoint = provider::Endpoint(settings).value_or("");
  // Flushed because the request below may take up to 90 seconds, and the settings should be
  // visible meanwhile.
  out << settingsReport(*loaded, endpoint) << std::flush;

  auto client = provider::Client::New(settings);
  if (!client) {
    err << fmt::format("doctor: {}\n", client.error());
    return 2;
  }
  auto built = (*client)->adapter().Build(connectivityRequest(loaded->env));
  if (!built) {
    err << fmt::format("doctor: cannot build a request: {}\n", built.error());
    return 2;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDoctorTimeout);
  // The steady clock is not affected by changes of the system time. The time is taken before the
  // result is examined, since success and failure both report it.
  auto start = std::chrono::steady_clock::now();
  auto response = (*client)->Send(ctx, *built);
  cancel();
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string elapsed = FormatDuration(took);

  if (!response) {
    // The failure is part of the report and so goes to out, not err, followed by a hint when its
    // kind has one.
    provider::ErrorInfo info = provider::AsError(response.error());
    out << fmt::format("Connection:  FAILED ({}) after {}\n  {}\n", provider::KindName(info.Kind), elapsed,
                       response.error().Message())
        << hintFor(info.Kind);
    return 1;
  }
  std::string usage = ", no usage reported (token counts will be estimated as bytes/4)";
  // Some replies carry a usage record with nothing but zeros; that is treated like no record at
  // all.
  if (const auto& u = response->Usage; u && (u->PromptTokens != 0 || u->CompletionTokens != 0 || u->TotalTokens != 0)) {
    usage = fmt::format(", {} prompt / {} answer tokens", u->PromptTokens, u->CompletionTokens);
  }
  // The answer is shown but not compared with the requested word: a reply of any content proves
  // the connection.
  out << fmt::format("Connection:  OK in {}{}\nModel said:  {}\n", elapsed, usage,
                     Quote(TrimSpace(response->Message.Text())));
  return 0;
}

// A home without sessions is a normal result with status 0; a folder that cannot be listed gives
// 1.
int cmdSessions(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto fs = homeFlagSet("sessions", err);
  if (!fs.flags.Parse(args)) return 2;
  auto root = config::ResolveHome(fs.home);
  if (!root) {
    err << fmt::format("kestro sessions: {}\n", root.error());
    return 2;
  }
  config::Home home{*root};
  auto list = session::List(home.SessionsDir());
  if (!list) {
    err << fmt::format("kestro sessions: {}\n", list.error());
    return 1;
  }
  if (list->empty()) {
    out << fmt::format("No sessions in {}.\n", home.SessionsDir());
    return 0;
  }
  std::string text;
  for (const session::Meta& meta : *list) {
    std::string running;
    // The ID becomes part of a path in the next step, so it is checked first. A session with an
    // invalid ID is still listed, but without a look at its lock.
    if (session::ValidateID(meta.ID)) {
      if (auto owner = session::ReadLock(home.SessionDir(meta.ID))) running = fmt::format(" [running, pid {}]", owner->PID);
    }
    // Two lines for each session, with the ID padded to 28 columns; a longer ID is not cut and
    // just shifts the rest of its line.
    text += fmt::format("{:<28} {}  {}{}\n    {}\n", meta.ID, localMinute(meta.UpdatedAt),
                        meta.Title.empty() ? "(no prompt yet)" : meta.Title, running, meta.Workspace);
  }
  out << text;
  return 0;
}

// The arguments do not pass through normalizeArgs, so unlike in a run a bare --output is not
// turned into "all" here. A count of 0 or less, like no flag, shows the whole transcript.
int cmdShow(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string home_flag;
  int output = 0;
  bool full = false;
  bool debug = false;
  FlagSet fs("show", err);
  fs.String("home", &home_flag, "", "agent home directory");
  IntFlag output_flag(&output);
  fs.Var("output", &output_flag, "show only the last N lines");
  fs.Var("o", &output_flag, "shorthand for --output");
  fs.Bool("full", &full, false, "do not truncate tool output");
  fs.Bool("debug", &debug, false, "include usage, status and system events");
  // Lets the flags stand on either side of the session name, as in "show demo --full".
  auto names = parseInterspersed(fs, args);
  if (!names) return 2;
  if (names->size() != 1) {
    err << "usage: kestro show SESSION [--output N] [--full] [--debug]\n";
    return 2;
  }
  auto root = config::ResolveHome(home_flag);
  if (!root) {
    err << fmt::format("kestro show: {}\n", root.error());
    return 2;
  }
  const std::string& name = names->front();
  // A name is checked before it becomes a path: "../x" must not reach
  // outside the sessions folder.
  if (auto valid = session::ValidateID(name); !valid) {
    err << fmt::format("kestro show: {}\n", valid.error());
    return 1;
  }
  // Each event is rendered as it is read, and all is written at the end
  // (a log found corrupt on the way prints nothing). The text is held in
  // pieces: one buffer grown to a long transcript's size would be copied
  // and faulted in again at every doubling. With --output only the last
  // lines are kept.
  const int limit = full ? 0 : kShowToolOutputLimit;
  // Starts with one empty piece, so that back() is valid from the first event on.
  std::vector<std::string> pieces(1);
  std::deque<std::string> last;
  auto render_event = [&](const session::Event& e) {
    if (output <= 0) {
      // The size is tested before appending, so a piece can grow past 1 MiB by one event. The
      // reserve of 2 MiB leaves room for that: an event of up to 1 MiB fits without moving the
      // buffer.
      if (pieces.back().size() >= kShowPieceBytes) pieces.emplace_back().reserve(2 * kShowPieceBytes);
      render::AppendEventText(pieces.back(), e, limit, false, debug);
      return;
    }
    for (std::string& line : render::EventLines(e, limit, false, debug)) {
      // A sliding window: with --output 2, the lines a, b, c leave b and c. Memory stays bounded
      // by the requested lines, however long the log is.
      last.push_back(std::move(line));
      if (last.size() > static_cast<size_t>(output)) last.pop_front();
    }
  };
  // Read-only: the session may be running in another process, and showing
  // it must not touch its files.
  const std::string dir = config::Home{*root}.SessionDir(name);
  // Set in debug mode alone; whether it holds a value later decides if the context line is
  // printed.
  std::optional<contextmgr::Context> view;
  if (debug) {
    // The model's view needs the store; the events it left in the log are
    // read back a run at a time as they are rendered.
    auto store = session::Store::Open(dir, session::OpenMode::kReadOnly);
    if (!store) {
      err << fmt::format("kestro show: {}\n", store.error());
      return 1;
    }
    session::Sub events = (*store)->Subscribe(0);
    // The length is read once and bounds the loop. Next gets a context that is never cancelled, so
    // asking for more events than the log holds could wait forever.
    for (int64_t i = 0, n = (*store)->Len(); i < n; ++i) {
      auto e = events.Next(Context::Background());
      if (!e) {
        err << fmt::format("kestro show: {}\n", e.error());
        return 1;
      }
      render_event(**e);
    }
    // Built from the events that the store keeps for the model, which need not be all those
    // rendered above. Without --debug no store is opened, and ReadEvents feeds the same callback
    // straight from the log.
    view = contextmgr::Build((*store)->ContextEvents());
  } else if (auto read = session::ReadEvents(dir, render_event); !read) {
    err << fmt::format("kestro show: {}\n", read.error());
    return 1;
  }
  // With --output the pieces are still empty at this point, so the kept lines become the whole
  // text; otherwise last is empty and nothing is added.
  for (const std::string& line : last) pieces.back() += line + "\n";
  if (view) {
    // Added after the kept lines, so it does not count towards N.
    pieces.back() += fmt::format("\n[context: {} message(s), {} inline attachment(s), turn {}]\n",
                                 view->Messages.size(), view->Attachments.size(), view->Turn);
  }
  // The first write to out: the error returns above leave it untouched, so a partial transcript is
  // not printed.
  for (const std::string& piece : pieces) out << piece;
  return 0;
}

}  // namespace kestro::cmd
