/*
 * Turns the JSON text of a home's mcp.json into a list of server settings sorted by name, or into
 * one error that joins the problems found. LoadMCPConfig reads the file and passes its text to
 * DecodeMCPConfig, which runs decodeServer on the members of "mcpServers". The strict JSON
 * readers, getStrings and the later checks share one vector of problems, and a single entry in it
 * refuses the whole configuration. MCPServerConfig::Asks answers from the decoded settings alone.
 */
#include "tools/mcp_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/syserror.h"

namespace kestro::tools {

namespace {

constexpr int64_t kMaxConfigBytes = 4 << 20;
constexpr int64_t kMaxStartupTimeoutSeconds = 600;

// A string-to-string object such as "env" or "headers".
void getStrings(json::StrictObject& o, std::string_view key, std::map<std::string, std::string>& out,
                std::vector<std::string>& problems) {
  // A null result leaves the map as it was and adds no problem here.
  const json::Value* v = o.TakeObject(key);
  if (v == nullptr) return;
  for (const auto& [name, value] : v->Members()) {
    if (value.IsString()) {
      out[name] = value.AsString();
    } else {
      // Nothing is converted: "env": {"PORT": 8080} is a problem, while "8080" in quotes is
      // accepted. The loop goes on, so other bad entries are reported too.
      problems.push_back(fmt::format("{}.{}: expected a string, got {}", o.PathOf(key), name, json::TypeName(value)));
    }
  }
}

// Empty passes because it stands for a setting that was not given; Asks then falls back to the
// next level.
bool validPermission(std::string_view p) { return p.empty() || p == "allow" || p == "ask"; }

// The settings of one server; problems are added with their keys.
MCPServerConfig decodeServer(const std::string& name, const json::Value& value, std::vector<std::string>& problems) {
  const std::string path = "mcpServers." + name;
  MCPServerConfig s;
  s.Name = name;
  // Earlier servers may have left problems in the shared vector, so only growth beyond this count
  // belongs to this server.
  size_t before = problems.size();
  json::StrictObject o(value, path, problems);
  std::string type;
  o.Get("type", type);
  o.Get("command", s.Command);
  o.Get("args", s.Args);
  getStrings(o, "env", s.Env, problems);
  o.Get("cwd", s.Cwd);
  o.Get("url", s.URL);
  getStrings(o, "headers", s.Headers, problems);
  o.Get("disabled", s.Disabled);
  o.Get("tools", s.Tools);
  o.Get("permission", s.Permission);
  getStrings(o, "toolPermissions", s.ToolPermissions, problems);
  o.Get("startupTimeoutSeconds", s.StartupTimeoutSeconds);
  o.Get("sandbox", s.Sandbox);
  // Must follow the last read: a key nobody has taken by now counts as unknown, so a new setting
  // has to be read above this line.
  o.Finish();
  // The checks below compare fields with each other and would add misleading follow-up problems if
  // a field had failed to decode.
  if (problems.size() != before) return s;

  // For server "web", key "url" gives "mcpServers.web.url: ..." and an empty key gives
  // "mcpServers.web: ...".
  auto problem = [&](std::string_view key, std::string text) {
    problems.push_back(fmt::format("{}{}: {}", path, key.empty() ? "" : "." + std::string(key), text));
  };
  if (name.empty()) problem("", "a server needs a name");
  bool local = !s.Command.empty();
  bool remote = !s.URL.empty();
  if (local && remote) problem("", "give either \"command\" (a local server) or \"url\" (a remote one), not both");
  if (!local && !remote) problem("", "give \"command\" (a local server) or \"url\" (a remote one)");
  // A command of spaces alone is not empty, so it counts as local above and is caught only here.
  if (local && TrimSpace(s.Command).empty()) problem("command", "must not be blank");
  if (remote && !HasPrefix(s.URL, "http://") && !HasPrefix(s.URL, "https://")) {
    problem("url", fmt::format("{} is not an http:// or https:// address", Quote(s.URL)));
  }
  if (local && !s.Headers.empty()) problem("headers", "only a remote server (\"url\") takes headers");
  if (remote && (!s.Args.empty() || !s.Env.empty() || !s.Cwd.empty())) {
    problem("", "\"args\", \"env\" and \"cwd\" are for a local server (\"command\")");
  }
  if (!type.empty()) {
    // With neither command nor url, each known type matches, so the missing address is not
    // reported a second time as a type mismatch.
    bool matches = (type == "stdio" && !remote) || ((type == "http" || type == "streamable-http") && !local);
    if (type == "sse") {
      problem("type", "the old HTTP+SSE transport is not supported; use the server's Streamable HTTP address");
    } else if (type != "stdio" && type != "http" && type != "streamable-http") {
      problem("type", fmt::format("must be \"stdio\", \"http\" or \"streamable-http\", got {}", Quote(type)));
    } else if (!matches) {
      problem("type", fmt::format("{} does not match the server's {}", Quote(type), local ? "command" : "url"));
    }
  }
  if (!validPermission(s.Permission)) {
    problem("permission", fmt::format("must be \"allow\" or \"ask\", got {}", Quote(s.Permission)));
  }
  for (const auto& [tool, permission] : s.ToolPermissions) {
    if (!validPermission(permission)) {
      problem("toolPermissions." + tool, fmt::format("must be \"allow\" or \"ask\", got {}", Quote(permission)));
    }
  }
  // Zero is accepted as the unset value; 600 passes, -1 and 601 do not.
  if (s.StartupTimeoutSeconds < 0 || s.StartupTimeoutSeconds > kMaxStartupTimeoutSeconds) {
    problem("startupTimeoutSeconds", fmt::format("must be between 1 and {}, got {}", kMaxStartupTimeoutSeconds,
                                                 s.StartupTimeoutSeconds));
  }
  return s;
}

}  // namespace

// A non-empty entry for the tool beats the server's setting. With Permission "ask" and {"read":
// "allow"}, "read" does not ask and "write" does. With nothing set the answer is false.
bool MCPServerConfig::Asks(std::string_view tool) const {
  auto it = ToolPermissions.find(std::string(tool));
  if (it != ToolPermissions.end() && !it->second.empty()) return it->second == "ask";
  return Permission == "ask";
}

kestro::Result<MCPConfig> DecodeMCPConfig(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  std::vector<std::string> problems;
  json::StrictObject top(*parsed, "", problems);
  const json::Value* servers = top.TakeObject("mcpServers");
  top.Finish();
  MCPConfig config;
  if (servers != nullptr) {
    for (const auto& [name, value] : servers->Members()) {
      config.Servers.push_back(decodeServer(name, value, problems));
    }
  }
  // Sorting also puts equal names side by side, which the duplicate check below relies on.
  std::sort(config.Servers.begin(), config.Servers.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (size_t i = 1; i < config.Servers.size(); ++i) {
    if (config.Servers[i].Name == config.Servers[i - 1].Name) {
      problems.push_back(fmt::format("mcpServers.{}: named twice", config.Servers[i].Name));
    }
  }
  if (!problems.empty()) return Fail(Error(Join(problems, "; ")));
  return config;
}

std::string MCPConfigPath(std::string_view home_root) { return JoinPath({home_root, "mcp.json"}); }

kestro::Result<MCPConfig> LoadMCPConfig(std::string_view home_root) {
  const std::string path = MCPConfigPath(home_root);
  auto text = platform::ReadFile(path, kMaxConfigBytes);
  if (!text) {
    // Only a missing file counts as empty; one that exists but cannot be read is an error, so its
    // servers do not vanish silently.
    if (Is(text.error(), platform::kErrNotExist)) return MCPConfig{};
    return Fail(Wrap(text.error(), path));
  }
  auto config = DecodeMCPConfig(*text);
  if (!config) return Failf("{}: {}", path, config.error());
  return config;
}

}  // namespace kestro::tools
