/*
 * Turns the tools of configured MCP servers into tools of the registry and their answers into
 * results. RegisterMCP calls LoadMCP, which starts each enabled server, lists its tools, filters
 * them by allow list, schema and name, and wraps the rest in MCPTool objects that share the
 * server's client. A call then goes through MCPTool::Run to the client, and mcpResult converts the
 * answer, storing images and audio as files on the way. Trouble with one server or tool becomes a
 * warning and leaves the others in place.
 */
#include "tools/mcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "llm/types.h"
#include "platform/files.h"
#include "tools/files.h"
#include "tools/mime.h"
#include "tools/proc.h"

namespace kestro::tools {

namespace {

// Owner-only access; the folder mode also serves the server log folder.
constexpr uint32_t kMediaDirMode = 0700;
constexpr uint32_t kMediaFileMode = 0600;
constexpr size_t kHashSuffixLength = 9;  // '_' and eight hex digits

// Shared by all calls in the process and atomic, so two simultaneous calls of one tool get
// different file names.
std::atomic<uint64_t> media_seq{0};

// ASCII only: each byte of a multi-byte UTF-8 character fails the test, so callers turn "é" into
// two underscores.
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 32-bit FNV-1a. The bytes are read as unsigned, because a negative char would be sign-extended
// and change the hash.
uint32_t fnv1a(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Standard base64, padding optional, white space ignored; nullopt on any
// other character.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Each character adds six bits, and a byte leaves as soon as eight are waiting. "TWFu" starts
  // with 19 and 22: twelve bits, from which the upper eight give 77 ('M') and four stay. Old bits
  // shifted out of the top of acc do no harm, as they have been written already.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Fewer than eight leftover bits are dropped, so "TQ" and "TQ==" both give "M".
  return out;
}

// Replaces characters one for one and keeps dots: "a/b c.log" becomes "a_b_c.log". Empty text
// becomes "_" so that the path element is not missing.
std::string safeElement(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (!nameChar(c) && c != '.') c = '_';
  }
  return out.empty() ? "_" : out;
}

// A missing field and one of another type both read as empty, so callers need no separate checks
// on the server's JSON.
std::string stringField(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->IsString() ? f->AsString() : std::string();
}

// Image or audio bytes from a result, attached through a file in the
// scratch folder so they meet the checks of every attachment.
kestro::Result<llm::Media> attachData(const Env& env, std::string_view tool, const std::string& data_b64,
                                      const std::string& mime) {
  // The scratch folder lies under the home, so without a home there is nowhere to store the bytes.
  if (env.Home.Root.empty()) return Failf("no agent home is set");
  auto bytes = decodeBase64(data_b64);
  if (!bytes) return Failf("its data is not valid base64");
  // Images must match their declared type exactly, judged by their first 512 bytes. Audio skips
  // this comparison and goes on to mediaFromFile with the declared type.
  if (llm::KindForMIME(mime) == llm::kMediaImage) {
    std::string sniffed = SniffContentType(std::string_view(*bytes).substr(0, 512));
    if (sniffed != mime) return Failf("declared type {} does not match the content ({})", mime, sniffed);
  }
  std::string dir = JoinPath({env.Home.ScratchDir(), "mcp-media", safeElement(env.SessionID)});
  if (auto made = platform::MakeDirs(dir, kMediaDirMode); !made) return Fail(made.error());
  std::string path = JoinPath({dir, fmt::format("{}-{}", safeElement(tool), ++media_seq)});
  if (auto written = platform::WriteFileExclusive(path, *bytes, kMediaFileMode); !written) {
    return Fail(written.error());
  }
  return mediaFromFile(env, path, mime);
}

// One item of a result's content, appended to r.
void addContent(const Env& env, std::string_view tool, const json::Value& item, Result& r,
                std::vector<std::string>& texts) {
  // An unknown type matches no branch and adds nothing.
  std::string type = stringField(item, "type");
  if (type == "text") {
    texts.push_back(stringField(item, "text"));
  } else if (type == "image" || type == "audio") {
    std::string mime = stringField(item, "mimeType");
    auto media = attachData(env, tool, stringField(item, "data"), mime);
    if (media) {
      r.Media.push_back(std::move(*media));
    } else {
      // The failure becomes text instead of ending the conversion, so the remaining items still
      // arrive and the reader learns why one is missing.
      texts.push_back(fmt::format("(could not attach the {} ({}) the tool returned: {})", type, mime, media.error()));
    }
  } else if (type == "resource") {
    const json::Value* res = item.Find("resource");
    if (!res || !res->IsObject()) return;
    std::string uri = stringField(*res, "uri");
    if (const json::Value* text = res->Find("text"); text && text->IsString()) {
      texts.push_back(fmt::format("Resource {}:\n{}", uri, text->AsString()));
    } else {
      texts.push_back(fmt::format("Resource {} ({}): binary data not shown.", uri, stringField(*res, "mimeType")));
    }
  } else if (type == "resource_link") {
    std::string name = stringField(item, "name");
    texts.push_back(fmt::format("Resource link {}{}", stringField(item, "uri"), name.empty() ? "" : " (" + name + ")"));
  }
}

// The folder a sandboxed local server may write as its workspace: its
// working directory, which is kestro's own when mcp.json names none.
std::string serverDir(const MCPServerConfig& server, std::string_view home_root) {
  // A relative directory is taken from the agent home, not from the process's current directory.
  if (!server.Cwd.empty()) return IsAbsolutePath(server.Cwd) ? server.Cwd : JoinPath({home_root, server.Cwd});
  auto here = platform::Absolute(".");
  return here ? *here : std::string();
}

}  // namespace

// Recognises warnings by the prefixes that LoadMCP and RegisterMCP write; changing the wording
// there means changing it here.
bool IsMCPWarning(std::string_view warning) {
  return HasPrefix(warning, "mcp server ") || HasPrefix(warning, "mcp.json ");
}

std::string MCPToolName(std::string_view server, std::string_view tool) {
  std::string name = std::string(server) + "__" + std::string(tool);
  for (char& c : name) {
    if (!nameChar(c)) c = '_';
  }
  if (name.size() <= kMaxToolNameLength) return name;
  // The hash covers the raw names, so long names that differ only in replaced characters still get
  // different input. The NUL marks the border: "a__b" with "c" and "a" with "b__c" would otherwise
  // look alike.
  std::string full = std::string(server) + '\0' + std::string(tool);
  // Leaves exactly enough space for the suffix: a limit of 64 would keep 55 characters and add 9.
  // The name is pure ASCII by now, so the cut cannot split a character.
  name.resize(kMaxToolNameLength - kHashSuffixLength);
  return name + fmt::format("_{:08x}", fnv1a(full));
}

// Accepts only schemas that describe an object. {"properties":{}} gains "type":"object", a blank
// schema becomes an object without properties, and "type":"array" is an error.
kestro::Result<std::string> mcpSchema(std::string_view input_schema) {
  if (TrimSpace(input_schema).empty()) return std::string(R"({"type":"object","properties":{}})");
  auto schema = json::Parse(input_schema);
  if (!schema) return Failf("its input schema is not valid JSON: {}", schema.error());
  if (!schema->IsObject()) return Failf("its input schema is {}, not an object", json::TypeName(*schema));
  const json::Value* type = schema->Find("type");
  if (type == nullptr) {
    schema->Set("type", json::Value::String("object"));
  } else if (!type->IsString() || type->AsString() != "object") {
    return Failf("its input schema does not describe an object (\"type\": \"object\")");
  }
  return json::Compact(*schema);
}

Result mcpResult(const Env& env, std::string_view tool, const json::Value& result) {
  Result r;
  std::vector<std::string> texts;
  bool has_text = false;
  if (const json::Value* content = result.Find("content"); content && content->IsArray()) {
    for (const json::Value& item : content->Items()) {
      if (item.IsObject()) addContent(env, tool, item, r, texts);
    }
    has_text = !texts.empty();
  }
  // Structured content is only a fallback for missing text. A result with just an attached image
  // still gets it, while a note about a failed attachment counts as text and suppresses it.
  if (!has_text) {
    if (const json::Value* structured = result.Find("structuredContent"); structured && !structured->IsNull()) {
      texts.push_back(json::Compact(*structured));
    }
  }
  r.Output = decode(Join(texts, "\n"));
  if (const json::Value* is_error = result.Find("isError"); is_error && is_error->AsBool()) r.IsError = true;
  // A single empty text item also ends up here: it counts as text above but leaves the output
  // empty.
  if (r.Output.empty() && r.Media.empty()) {
    r.Output = r.IsError ? fmt::format("Tool {} failed without saying why.", tool)
                         : fmt::format("Tool {} finished with no output.", tool);
  }
  return r;
}

MCPTool::MCPTool(std::shared_ptr<MCPClient> client, MCPToolInfo info, std::string name)
    : client_(std::move(client)), info_(std::move(info)), name_(std::move(name)) {
  auto schema = mcpSchema(info_.InputSchema);
  // LoadMCP has checked the schema beforehand; the fallback covers a tool constructed with an
  // unchecked one.
  schema_ = schema ? *schema : R"({"type":"object","properties":{}})";
}

llm::ToolSpec MCPTool::Spec() const {
  // The server may have changed the tool since the registry was built.
  MCPToolInfo info = client_->Current(info_.Name).value_or(info_);
  std::string description =
      info.Description.empty() ? fmt::format("Tool {} of MCP server {}.", info.Name, server()) : info.Description;
  // A changed schema that mcpSchema refuses is replaced by the one kept at construction. The name
  // stays name_ in every case, since the tool is registered under it.
  auto schema = mcpSchema(info.InputSchema);
  return {name_, std::move(description), schema ? *schema : schema_};
}

Result MCPTool::Run(const Context& ctx, const Env& env, std::string_view args) const {
  // Asking comes first, so a refused call returns before the server is contacted.
  if (client_->config().Asks(info_.Name)) {
    if (auto refused = askToRun(ctx, env, name_, args)) return std::move(*refused);
  }
  // Must precede the lookup below, which is meant to see the refreshed list.
  client_->RefreshTools(ctx);
  if (!client_->Current(info_.Name)) {
    return ErrorResult(fmt::format("tool {} is no longer offered by MCP server {}.", name_, server()));
  }
  MCPCallOutcome outcome = client_->CallTool(ctx, info_.Name, args);
  // No result means the call itself failed; a failure reported by the tool arrives as a result
  // with isError set.
  if (!outcome.Result) return ErrorResult(outcome.Failure);
  return mcpResult(env, name_, *outcome.Result);
}

MCPTools LoadMCP(const Context& ctx, std::string_view home_root, std::string_view log_dir,
                 const config::PermissionsConfig& permissions) {
  MCPTools out;
  if (home_root.empty()) return out;
  auto config = LoadMCPConfig(home_root);
  if (!config) {
    out.warnings.push_back(fmt::format("mcp.json not loaded: {}", config.error()));
    return out;
  }
  std::string logs(log_dir);
  if (logs.empty()) logs = JoinPath({home_root, "scratchpad", "mcp-logs"});
  // Spans all servers, so when two tools map to one name the server listed first keeps it.
  std::set<std::string, std::less<>> names;
  for (const auto& server : config->Servers) {
    MCPServerState state{server.Name};
    // Records the server's state as well as the warning, so each use must be followed by continue;
    // otherwise the state would be added twice.
    auto fail = [&](std::string error) {
      out.warnings.push_back(fmt::format("mcp server {}: {}", server.Name, error));
      state.Error = std::move(error);
      out.servers.push_back(state);
    };
    if (server.Disabled) {
      state.Disabled = true;
      out.servers.push_back(state);
      continue;
    }
    std::shared_ptr<const platform::SandboxPolicy> policy;
    // Only a server without a URL gets a policy; for the others it stays null.
    if (server.Sandbox && server.URL.empty()) {
      CommandSandbox sandbox = commandSandbox(permissions, config::Home{std::string(home_root)}, serverDir(server, home_root));
      if (!sandbox.Refusal.empty()) {
        fail(fmt::format("not started: {} (or give the server \"sandbox\": false in mcp.json)", sandbox.Refusal));
        continue;
      }
      policy = sandbox.Policy;
    }
    (void)platform::MakeDirs(logs, kMediaDirMode);
    // Each MCPTool made below shares this client, which keeps it alive after the loop moves on.
    auto client = std::make_shared<MCPClient>(server, std::string(home_root),
                                              JoinPath({logs, "mcp-" + safeElement(server.Name) + ".log"}),
                                              KESTRO_VERSION, std::move(policy));
    if (auto started = client->Start(ctx); !started) {
      fail(fmt::format("{} (error output: {})", started.error(), client->log_path()));
      continue;
    }
    auto listed = client->ListTools(ctx);
    if (!listed) {
      fail(listed.error().Message());
      continue;
    }
    // An empty list in the configuration allows every tool the server offers.
    std::set<std::string, std::less<>> allowed(server.Tools.begin(), server.Tools.end());
    for (auto& info : *listed) {
      if (!allowed.empty() && !allowed.contains(info.Name)) continue;
      if (auto schema = mcpSchema(info.InputSchema); !schema) {
        out.warnings.push_back(fmt::format("mcp server {}: tool {} left out: {}", server.Name, Quote(info.Name),
                                           schema.error()));
        continue;
      }
      std::string name = MCPToolName(server.Name, info.Name);
      if (names.contains(name) || IsBuiltinName(name)) {
        out.warnings.push_back(fmt::format("mcp server {}: tool {} left out: the name {} is taken", server.Name,
                                           Quote(info.Name), name));
        continue;
      }
      // Has to happen before the next statement, which moves name away.
      names.insert(name);
      out.tools.push_back(std::make_shared<MCPTool>(client, std::move(info), std::move(name)));
      ++state.Tools;
    }
    out.servers.push_back(state);
  }
  // Sorting makes the tool order independent of the order of servers in mcp.json and of their
  // listings.
  std::sort(out.tools.begin(), out.tools.end(), [](const auto& a, const auto& b) { return a->Spec().Name < b->Spec().Name; });
  return out;
}

std::vector<std::string> RegisterMCP(Registry& registry, std::string_view home_root, std::string_view log_dir,
                                     const config::PermissionsConfig& permissions) {
  MCPTools loaded = LoadMCP(Context::Background(), home_root, log_dir, permissions);
  for (auto& tool : loaded.tools) {
    std::string name = tool->Spec().Name;
    // LoadMCP compares only with built-in names and its own; this catches whatever else is
    // registered, and the earlier tool stays.
    if (registry.Get(name)) {
      loaded.warnings.push_back(
          fmt::format("mcp server {}: tool {} left out: the name {} is taken", tool->server(), Quote(tool->info().Name), name));
      continue;
    }
    registry.Register(tool);
  }
  // A member of a local object is not moved implicitly on return, so the explicit move saves a
  // copy.
  return std::move(loaded.warnings);
}

}  // namespace kestro::tools
