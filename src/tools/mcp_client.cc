/*
 * Talks JSON-RPC to one MCP server, either a local process over its standard input and output or a
 * remote one over HTTP. A call registers a numbered entry in the connection's waiting map, sends
 * its message and sleeps until that entry is filled, the connection ends or its context is done.
 * Both transports feed incoming messages to the same handler, which fills the entry and wakes the
 * callers. A connection is used for one run only: once it has ended, a new one with fresh ids and
 * flags replaces it, and callers still holding the old one keep it alive. The initialize handshake
 * must succeed before a start counts as successful.
 */
#include "tools/mcp_client.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>
#include <utility>

#include "base/path.h"
#include "provider/http.h"
#include "provider/provider.h"
#include "base/text.h"
#include "platform/append_file.h"
#include "tools/proc.h"
#include "tools/tool.h"

namespace kestro::tools {

namespace {

using namespace std::chrono_literals;

// The revision we speak; a server may answer with this or a later one.
constexpr char kProtocolVersion[] = "2025-06-18";
// The oldest revision whose tools we can use: its tool calls are the same.
constexpr char kOldestProtocolVersion[] = "2025-03-26";
// Counts the GETs made for one request, whether or not they brought messages, so a server that
// keeps closing its streams cannot hold a worker for ever.
constexpr int kMaxResumes = 5;
constexpr auto kDefaultStartupTimeout = 30s;
// One message is rarely more than a few megabytes (an image); a line
// beyond this is not a message we can use.
constexpr size_t kMaxLineBytes = 64 << 20;
// Bounds the loop over nextCursor in ListTools, which a server repeating its cursor would
// otherwise keep going without end.
constexpr int kMaxToolPages = 100;
constexpr int64_t kLoggedLineBytes = 300;
constexpr uint32_t kLogMode = 0600;
// How long a caller whose write failed waits for the exit hook, so that it can report the exit
// code instead of the write error.
constexpr auto kExitWait = 2s;

// params_json goes in unparsed, so it must be valid JSON; when it is empty the member is left out.
// Id 1 with method tools/list and no params gives {"jsonrpc":"2.0","id":1,"method":"tools/list"}.
std::string requestJSON(int64_t id, std::string_view method, std::string_view params_json) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Field("jsonrpc", "2.0").Field("id", id).Field("method", method);
  if (!params_json.empty()) w.Key("params").Raw(params_json);
  w.EndObject();
  return out;
}

// Without an id nobody waits for an answer: Send finds none in the message, and a failed POST of
// it is not reported to a caller.
std::string notificationJSON(std::string_view method, std::string_view params_json) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Field("jsonrpc", "2.0").Field("method", method);
  if (!params_json.empty()) w.Key("params").Raw(params_json);
  w.EndObject();
  return out;
}

// The text of a JSON-RPC error object.
std::string errorText(const json::Value& error) {
  // An error without a text message is shown whole as compact JSON. With message "Method not
  // found" and code -32601 the result is "Method not found (code -32601)".
  const json::Value* message = error.Find("message");
  const json::Value* code = error.Find("code");
  std::string text = message && message->IsString() ? message->AsString() : json::Compact(error);
  if (code && code->IsNumber()) text += fmt::format(" (code {})", code->NumberText());
  return text;
}

}  // namespace

// One run of the server process: its pending requests and what the reader
// has seen. Shared by the client, the callers waiting on it and, weakly, by
// the task's reader and exit hooks.
struct MCPClient::Connection {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Proc> proc;                                   // guarded by mu
  // An entry without a value is a request still waiting, one with a value has its answer, and a
  // missing one means the caller has left. Only request adds and removes entries.
  std::map<int64_t, std::optional<json::Value>> waiting;        // guarded by mu
  int64_t next_id = 0;                                          // guarded by mu
  // Set by Close or OnEnd and never cleared; a restart makes a new Connection instead.
  bool ended = false;                                           // guarded by mu
  int exit_code = 0;                                            // guarded by mu
  bool tools_changed = false;                                   // guarded by mu

  std::mutex log_mu;
  platform::AppendFile log;  // guarded by log_mu

  std::string partial;  // the reader thread's incomplete line

  // A remote server: each message is a POST of its own, answered on a
  // worker that feeds the reply to OnLine; the session id comes from the
  // answer to initialize. Workers are joined by Close.
  const MCPServerConfig* remote = nullptr;  // set once before use; owned by the client
  std::unique_ptr<provider::Transport> http;
  // Remote exchanges run under this context, not the caller's, so a caller that gives up does not
  // abort its POST. Close cancels it through end_life.
  Context life;
  CancelFunc end_life;
  std::string session_id;        // guarded by mu
  bool initialized = false;      // guarded by mu
  std::string protocol_version;  // guarded by mu: the one agreed on
  bool get_started = false;      // guarded by mu
  // The thread sets done as its last act, so joining a worker whose flag is set does not wait for
  // any HTTP exchange.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Worker> workers;   // guarded by mu

  // Cancelling life first makes blocked HTTP calls and sleeps return, or the joins would last as
  // long as the server liked. Setting ended in the same locked step that takes the workers keeps
  // Spawn from adding one afterwards. The joins happen without mu because the workers lock it
  // themselves. It must not run on a worker, which would then join itself.
  void Close() {
    if (remote != nullptr) end_life();
    std::vector<Worker> all;
    {
      std::lock_guard lock(mu);
      all = std::move(workers);
      ended = true;
    }
    cv.notify_all();
    for (auto& w : all) w.thread.join();
  }

  // Starts fn on a worker, joining those that have finished.
  void Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (ended) return;
    // A worker may get here itself when it answers a server's ping. Its own flag is still false at
    // that point, so it does not join its own thread.
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{done, std::jthread([fn = std::move(fn), done] {
                               fn();
                               done->store(true);
                             })});
  }

  // Also the base for the GET requests, which then change the method and drop the body and its
  // type. The session id and the revision are added only once known, so the first initialize
  // carries neither.
  provider::Built Post(const std::string& message) {
    provider::Built b;
    b.Method = "POST";
    b.URL = remote->URL;
    for (const auto& [k, v] : remote->Headers) b.Header.Set(k, v);
    b.Header.Set("Content-Type", "application/json");
    b.Header.Set("Accept", "application/json, text/event-stream");
    std::lock_guard lock(mu);
    if (!session_id.empty()) b.Header.Set("Mcp-Session-Id", session_id);
    if (initialized) b.Header.Set("MCP-Protocol-Version", protocol_version);
    b.Body = message;
    return b;
  }

  // Where an event stream stopped: the id of its last event and the delay
  // the server asked for before a reconnection.
  struct StreamEnd {
    // Stays false for a plain JSON answer, which makes Resume do nothing.
    bool stream = false;
    std::string last_id;
    std::chrono::milliseconds retry{1000};
  };

  // Reads the events of a stream, each message to OnLine. The fields are
  // parsed here, not by sseutil, because resuming needs "id" and "retry".
  void ReadEvents(provider::HttpResponse& response, StreamEnd& end) {
    std::string pending, data;
    bool has_data = false;
    char buf[16384];
    auto line = [&](std::string_view l) {
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) {
        // A blank line ends an event. One that carried only an id or a retry delay is not passed
        // on, but its values have already been kept in end. For the lines "id: 7", "data: {}" and
        // a blank one, last_id becomes "7" and OnLine receives "{}".
        if (has_data && !TrimSpace(data).empty()) OnLine(data);
        data.clear();
        has_data = false;
        return;
      }
      // Lines starting with a colon are comments in the event stream format, often sent just to
      // keep the connection open.
      if (l.front() == ':') return;
      size_t colon = l.find(':');
      std::string_view field = l.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "data") {
        // Several data lines of one event form one message, joined by newlines.
        if (has_data) data += '\n';
        data += value;
        has_data = true;
      } else if (field == "id") {
        end.last_id = value;
      } else if (field == "retry") {
        int ms = 0;
        // Characters other than digits are skipped, and digits count only while ms is below
        // 3600000. The result therefore stays below 36000000 and cannot overflow an int; an empty
        // value gives 0, an immediate reconnection.
        for (char c : value) ms = (c >= '0' && c <= '9' && ms < 3600000) ? ms * 10 + (c - '0') : ms;
        end.retry = std::chrono::milliseconds(ms);
      }
    };
    for (;;) {
      auto n = response.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      pending.append(buf, *n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        line(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      if (pending.size() > kMaxLineBytes) return;
    }
    // The stream may close right after a data line, without the blank line that ends the event.
    // What was collected is still handed over; OnLine logs and ignores it if it is not a whole
    // message.
    if (has_data) OnLine(data);
  }

  // Reads an answer: one JSON message, or an event stream of them.
  StreamEnd ReadAnswer(provider::HttpResponse& response) {
    StreamEnd end;
    const std::string* type = response.Header().Get("Content-Type");
    // Compared as a lower-case prefix, because parameters may follow, as in "text/event-stream;
    // charset=utf-8".
    if (type && HasPrefix(ToLowerASCII(*type), "text/event-stream")) {
      end.stream = true;
      ReadEvents(response, end);
      return end;
    }
    std::string body;
    char buf[16384];
    for (;;) {
      auto n = response.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
      // An oversized body is dropped unparsed. PostMessage then finds the request still waiting
      // and answers it with an error.
      if (body.size() > kMaxLineBytes) return end;
    }
    OnLine(body);
    return end;
  }

  // Also true when the caller has given up, which removes the entry, or when the connection has
  // ended: in each case there is no reason to go on resuming.
  bool Answered(int64_t id) {
    std::lock_guard lock(mu);
    auto it = waiting.find(id);
    return it == waiting.end() || it->second.has_value() || ended;
  }

  // A stream that closed before the answer came is resumed with a GET after
  // the delay the server asked for, from the last event it sent.
  void Resume(int64_t id, StreamEnd end) {
    for (int attempt = 0; attempt < kMaxResumes && end.stream && !Answered(id); ++attempt) {
      // False means life was cancelled, so Close is waiting to join this worker.
      if (!life.Sleep(end.retry)) return;
      provider::Built b = Post("");
      b.Method = "GET";
      b.Body.clear();
      b.Header.Del("Content-Type");
      b.Header.Set("Accept", "text/event-stream");
      if (!end.last_id.empty()) b.Header.Set("Last-Event-ID", end.last_id);
      auto response = http->Do(life, b);
      if (!response || (*response)->Status() != 200) return;
      StreamEnd next = ReadAnswer(**response);
      // A resumed stream that closed before sending an id must not lose the position reached
      // earlier, or the next GET would have no Last-Event-ID.
      if (next.last_id.empty()) next.last_id = end.last_id;
      end = next;
    }
  }

  // The POST of one message; a request that gets no answer is answered
  // with an error here, so its caller does not wait for ever.
  void PostMessage(const std::string& message, std::optional<int64_t> id) {
    provider::Built b = Post(message);
    auto response = http->Do(life, b);
    std::string failure;
    if (!response) {
      failure = response.error().Message();
    } else {
      // Stored before the body is read: reading the answer to initialize wakes its caller, whose
      // next message must already carry the session id.
      if (const std::string* sid = (*response)->Header().Get("Mcp-Session-Id")) {
        std::lock_guard lock(mu);
        session_id = *sid;
      }
      int status = (*response)->Status();
      if (status >= 200 && status < 300) {
        // 202 means the message was accepted and there is no answer to read, as for notifications.
        if (status != 202) {
          StreamEnd end = ReadAnswer(**response);
          if (id) Resume(*id, end);
        }
      } else {
        failure = fmt::format("HTTP status {}", status);
      }
    }
    if (!id) return;
    std::lock_guard lock(mu);
    auto it = waiting.find(*id);
    // Nothing to do when the caller has left or the real answer is in place, which must not be
    // overwritten.
    if (it == waiting.end() || it->second) return;
    std::string out;
    json::Writer w(out);
    w.BeginObject().Field("jsonrpc", "2.0").Field("id", *id).Key("error").BeginObject();
    // This takes the same path as an error sent by the server, so request reports a 404 as "HTTP
    // status 404 (code -32000)". An empty failure means the exchange succeeded but brought no
    // answer to this id.
    w.Field("code", int64_t{-32000}).Field("message", failure.empty() ? "the server sent no answer" : failure);
    w.EndObject().EndObject();
    it->second = *json::Parse(out);
    cv.notify_all();
  }

  // The stream of the server's own messages, where the server offers one.
  void Listen() {
    provider::Built b = Post("");
    b.Method = "GET";
    b.Body.clear();
    b.Header.Del("Content-Type");
    b.Header.Set("Accept", "text/event-stream");
    auto response = http->Do(life, b);
    if (!response || (*response)->Status() != 200) return;
    (void)ReadAnswer(**response);
  }

  // For a remote server Ok only means that a worker was asked to post the message; a later failure
  // reaches the caller as an error answer from PostMessage. For a local one it is the result of
  // the write. It locks mu, so callers must not hold it.
  [[nodiscard]] Status Send(const std::string& message) {
    if (remote != nullptr) {
      {
        std::lock_guard lock(mu);
        if (ended) return Failf("the connection is closed");
      }
      std::optional<int64_t> id;
      if (auto parsed = json::Parse(message); parsed) {
        // An id counts only together with a method. Our answer to a server's ping carries the
        // server's id, which may equal one of our own pending ids; taking it for a request would
        // let a failed POST end the wrong call.
        if (const json::Value* v = parsed->Find("id"); v && parsed->Find("method")) {
          if (auto n = v->AsInt64()) id = *n;
        }
      }
      Spawn([this, message, id] { PostMessage(message, id); });
      return Ok();
    }
    std::shared_ptr<Proc> p;
    {
      std::lock_guard lock(mu);
      if (ended) return Failf("the server exited (code {})", exit_code);
      // The pointer is copied so that the write happens without mu, which the reader needs to
      // deliver answers while a write blocks.
      p = proc;
    }
    if (!p) return Failf("the server is not running");
    return p->SendInput(message + "\n");
  }

  void Log(std::string_view text) {
    std::lock_guard lock(log_mu);
    if (log.IsOpen() && !text.empty()) (void)log.Append(text);
  }

  // Moves what the server wrote on standard error into the log.
  void DrainStderr() {
    std::shared_ptr<Proc> p;
    {
      std::lock_guard lock(mu);
      p = proc;
    }
    // proc is still empty if output arrives before startLocked has stored it; this call then moves
    // nothing.
    if (p) Log(p->Unread().Bytes);
  }

  // Chunks may split or join lines: "ab\ncd" passes "ab" to OnLine and keeps "cd" for the next
  // chunk. The erase comes after the loop because the lines are views into partial.
  void OnBytes(std::string_view bytes) {
    partial.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      OnLine(std::string_view(partial).substr(start, nl - start));
    }
    partial.erase(0, start);
    if (partial.size() > kMaxLineBytes) {
      Log(fmt::format("[kestro] dropped a line of more than {} bytes from the server's standard output\n",
                      kMaxLineBytes));
      partial.clear();
    }
    DrainStderr();
  }

  // Used by the local reader thread and by several remote workers at once, so shared state is
  // touched only under mu. A message with a method comes from the server itself, as a request if
  // it has a non-null id and otherwise as a notification; one without a method is an answer to us.
  void OnLine(std::string_view line) {
    line = TrimSpace(line);
    if (line.empty()) return;
    auto parsed = json::Parse(line);
    if (!parsed || !parsed->IsObject()) {
      Log(fmt::format("[kestro] ignored a line on standard output that is not a JSON-RPC message: {}\n",
                      oneLine(line, kLoggedLineBytes)));
      return;
    }
    const json::Value* method = parsed->Find("method");
    const json::Value* id = parsed->Find("id");
    if (method && method->IsString()) {
      if (id && !id->IsNull()) return AnswerRequest(method->AsString(), *id);
      if (method->AsString() == "notifications/tools/list_changed") {
        std::lock_guard lock(mu);
        tools_changed = true;
      }
      return;
    }
    if (!id || !id->IsNumber()) return;
    auto n = id->AsInt64();
    if (!n) return;
    {
      std::lock_guard lock(mu);
      // Looked up with find, since operator[] would create an entry for a late answer that nobody
      // would ever remove.
      auto it = waiting.find(*n);
      if (it == waiting.end()) return;  // answered after the caller gave up
      it->second = std::move(*parsed);
    }
    // All callers share one condition variable, so each must wake to check its own id.
    cv.notify_all();
  }

  // The server's own requests: ping is answered; we offer nothing else.
  void AnswerRequest(const std::string& method, const json::Value& id) {
    std::string out;
    json::Writer w(out);
    // The id is written back as the JSON value it came as, because JSON-RPC allows strings as well
    // as numbers.
    w.BeginObject().Field("jsonrpc", "2.0").Key("id").Write(id);
    if (method == "ping") {
      w.Key("result").BeginObject().EndObject();
    } else {
      w.Key("error").BeginObject().Field("code", int64_t{-32601}).Field("message", "Method not found").EndObject();
    }
    w.EndObject();
    (void)Send(out);
  }

  void OnEnd(int code) {
    {
      std::lock_guard lock(mu);
      ended = true;
      exit_code = code;
    }
    cv.notify_all();
    DrainStderr();
  }
};

MCPClient::MCPClient(MCPServerConfig config, std::string home_root, std::string log_path, std::string client_version,
                     std::shared_ptr<const platform::SandboxPolicy> sandbox)
    : config_(std::move(config)),
      home_root_(std::move(home_root)),
      log_path_(std::move(log_path)),
      client_version_(std::move(client_version)),
      sandbox_(std::move(sandbox)),
      procs_(NewManager()) {}

// Workers use a raw pointer to the connection and read config_ through it, so Close must join them
// before the members go away.
MCPClient::~MCPClient() {
  if (auto conn = connection()) conn->Close();
  procs_->KillAll();
  // The manager's destructor waits for the server's workers.
}

// Returns a shared copy, so a restart that swaps conn_ does not destroy the connection a caller is
// using. mu_ is released before any connection's mu is taken, and the two are not held together
// anywhere here.
std::shared_ptr<MCPClient::Connection> MCPClient::connection() const {
  std::lock_guard lock(mu_);
  return conn_;
}

bool MCPClient::ToolsChanged() const {
  auto conn = connection();
  if (!conn) return false;
  std::lock_guard lock(conn->mu);
  return conn->tools_changed;
}

Status MCPClient::Start(const Context& ctx) {
  std::lock_guard lock(start_mu_);
  return startLocked(ctx);
}

Status MCPClient::startLocked(const Context& ctx) {
  if (auto old = connection()) {
    std::shared_ptr<Proc> p;
    {
      std::lock_guard lock(old->mu);
      p = old->proc;
    }
    // The old process's exit hook points at the old connection, so its end cannot mark the new one
    // as ended.
    if (p) p->Kill();
  }
  if (auto old = connection(); old && old->remote) old->Close();
  auto conn = std::make_shared<Connection>();
  if (!config_.URL.empty()) {
    conn->remote = &config_;
    conn->http = std::make_unique<provider::Transport>();
    std::tie(conn->life, conn->end_life) = Context::WithCancel(Context::Background());
    {
      std::lock_guard lock(mu_);
      conn_ = conn;
    }
    return initialize(ctx, conn);
  }
  if (!log_path_.empty()) {
    // An existing log is appended to, so the output from before a restart is kept. If neither
    // opening nor creating works, the server runs without a log.
    auto log = platform::AppendFile::OpenExisting(log_path_);
    if (!log) log = platform::AppendFile::Create(log_path_, kLogMode);
    if (log) conn->log = std::move(*log);
  }
  StartOptions options;
  options.Sandbox = sandbox_;
  options.Argv.push_back(config_.Command);
  for (const auto& arg : config_.Args) options.Argv.push_back(arg);
  // A relative folder is taken from the home root: with "/home/k" and "srv" the server runs in
  // "/home/k/srv".
  if (!config_.Cwd.empty()) options.Cwd = IsAbsolutePath(config_.Cwd) ? config_.Cwd : JoinPath({home_root_, config_.Cwd});
  for (const auto& [key, value] : config_.Env) options.Env.push_back(key + "=" + value);
  // The connection owns the process and the process keeps these hooks; a shared pointer in them
  // would form a cycle that keeps both alive.
  std::weak_ptr<Connection> weak = conn;
  options.Stdout = [weak](std::string_view bytes) {
    if (auto c = weak.lock()) c->OnBytes(bytes);
  };
  options.Note = [weak](const ProcInfo& info) {
    if (auto c = weak.lock()) c->OnEnd(info.ExitCode);
    return std::string();
  };
  auto started = procs_->Start(std::move(options));
  if (!started) return Fail(started.error());
  {
    std::lock_guard lock(conn->mu);
    conn->proc = *started;
  }
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  auto initialised = initialize(ctx, conn);
  // Without the kill, a process that failed the handshake would go on running. Its exit also marks
  // the connection ended, which makes the next CallTool start the server again.
  if (!initialised) (*started)->Kill();
  return initialised;
}

Status MCPClient::initialize(const Context& ctx, const std::shared_ptr<Connection>& conn) {
  auto limit = config_.StartupTimeoutSeconds > 0 ? std::chrono::seconds(config_.StartupTimeoutSeconds)
                                                 : kDefaultStartupTimeout;
  auto [init_ctx, cancel] = Context::WithTimeout(ctx, limit);
  std::string params;
  json::Writer w(params);
  w.BeginObject().Field("protocolVersion", kProtocolVersion).Key("capabilities").BeginObject().EndObject();
  w.Key("clientInfo").BeginObject().Field("name", "kestro").Field("version", client_version_).EndObject();
  w.EndObject();
  auto result = request(init_ctx, conn, "initialize", params);
  // Must be read before cancel(), which makes init_ctx done in every case. Only the startup limit
  // leaves init_ctx done and ctx not; when ctx itself ended, the request's own error is reported.
  bool timed_out = init_ctx.Done() && !ctx.Done();
  cancel();
  if (!result) {
    if (timed_out) {
      return Failf("initialize: no answer within {}", FormatDuration(limit));
    }
    return Fail(Wrap(result.error(), "initialize"));
  }
  const json::Value* version = result->Find("protocolVersion");
  // Revisions are written year first, so comparing them as text puts them in order: 2025-06-18
  // passes, as does the oldest revision itself.
  if (!version || !version->IsString() || version->AsString() < kOldestProtocolVersion) {
    return Failf("initialize: the server speaks protocol revision {}, kestro needs {} or later",
                 version && version->IsString() ? version->AsString() : "(none)", kOldestProtocolVersion);
  }
  {
    // Set before the next Send, so that already the initialized notification carries the agreed
    // revision in its header.
    std::lock_guard lock(conn->mu);
    conn->initialized = true;
    conn->protocol_version = version->AsString();
  }
  if (auto sent = conn->Send(notificationJSON("notifications/initialized", "")); !sent) return sent;
  // The raw pointer is valid because Close joins this worker. With a shared one the worker could
  // become the last owner and destroy the connection on its own thread.
  if (conn->remote) conn->Spawn([c = conn.get()] { c->Listen(); });
  return Ok();
}

kestro::Result<json::Value> MCPClient::request(const Context& ctx, const std::shared_ptr<Connection>& conn,
                                               std::string_view method, std::string_view params_json) {
  int64_t id = 0;
  {
    // The entry must exist before the message goes out: the answer can arrive on another thread
    // before Send returns, and OnLine drops answers to unknown ids.
    std::lock_guard lock(conn->mu);
    id = ++conn->next_id;
    conn->waiting[id] = std::nullopt;
  }
  auto forget = [&] {
    std::lock_guard lock(conn->mu);
    conn->waiting.erase(id);
  };
  if (auto sent = conn->Send(requestJSON(id, method, params_json)); !sent) {
    forget();
    // A write fails when the server has just gone: its exit says more.
    std::unique_lock lock(conn->mu);
    if (conn->cv.wait_for(lock, kExitWait, [&] { return conn->ended; })) {
      return Failf("the server exited (code {})", conn->exit_code);
    }
    return Fail(sent.error());
  }
  // Taking mu for a moment closes the gap between a waiter's check of its condition and its
  // falling asleep; a notification sent in that gap would be lost. The handle must live until the
  // wait is over.
  auto wake = ctx.OnCancel([conn] {
    { std::lock_guard lock(conn->mu); }
    conn->cv.notify_all();
  });
  std::unique_lock lock(conn->mu);
  conn->cv.wait(lock, [&] { return conn->waiting[id].has_value() || conn->ended || ctx.Done(); });
  // An answer that has arrived wins even if ctx is done or the server has gone by now. Without
  // one, one of those two holds and the branch below returns, so message is set after it.
  std::optional<json::Value> message = std::move(conn->waiting[id]);
  conn->waiting.erase(id);
  bool ended = conn->ended;
  int exit_code = conn->exit_code;
  // Released here because the Send of the cancellation locks mu again.
  lock.unlock();
  if (!message) {
    if (ctx.Done()) {
      std::string params;
      json::Writer(params).BeginObject().Field("requestId", id).Field("reason", ctx.Err()->Message()).EndObject();
      (void)conn->Send(notificationJSON("notifications/cancelled", params));
      return Fail(*ctx.Err());
    }
    if (ended) return Failf("the server exited (code {})", exit_code);
  }
  if (const json::Value* error = message->Find("error")) return Failf("{}", errorText(*error));
  const json::Value* result = message->Find("result");
  if (!result || !result->IsObject()) return Failf("the server's answer has no result object");
  return *result;
}

kestro::Result<std::vector<MCPToolInfo>> MCPClient::ListTools(const Context& ctx) {
  auto conn = connection();
  if (!conn) return Failf("the server is not running");
  {
    // Cleared before the first page is asked for, so a change announced during the listing sets it
    // again and leads to another refresh.
    std::lock_guard lock(conn->mu);
    conn->tools_changed = false;
  }
  std::vector<MCPToolInfo> tools;
  std::string cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    std::string params;
    if (!cursor.empty()) json::Writer(params).BeginObject().Field("cursor", cursor).EndObject();
    auto result = request(ctx, conn, "tools/list", params);
    if (!result) return Fail(Wrap(result.error(), "tools/list"));
    const json::Value* list = result->Find("tools");
    if (!list || !list->IsArray()) return Failf("tools/list: the answer has no list of tools");
    for (const json::Value& item : list->Items()) {
      const json::Value* name = item.Find("name");
      // An entry without a name could not be called, so it is left out rather than failing the
      // whole list.
      if (!name || !name->IsString()) continue;
      MCPToolInfo info;
      info.Name = name->AsString();
      if (const json::Value* d = item.Find("description"); d && d->IsString()) info.Description = d->AsString();
      if (const json::Value* s = item.Find("inputSchema")) info.InputSchema = json::Compact(*s);
      tools.push_back(std::move(info));
    }
    const json::Value* next = result->Find("nextCursor");
    if (!next || !next->IsString() || next->AsString().empty()) {
      // listed_ is replaced only when the last page is in. An error on any page returns earlier
      // and leaves the previous list for Current.
      std::lock_guard lock(mu_);
      listed_ = tools;
      return tools;
    }
    cursor = next->AsString();
  }
  return Failf("tools/list: more than {} pages", kMaxToolPages);
}

MCPCallOutcome MCPClient::CallTool(const Context& ctx, std::string_view tool, std::string_view args) {
  std::string restarted;
  auto conn = connection();
  bool running = false;
  if (conn) {
    std::lock_guard lock(conn->mu);
    running = !conn->ended && (conn->proc || conn->remote);
  }
  if (!running) {
    std::lock_guard lock(start_mu_);
    if (auto started = startLocked(ctx); !started) {
      return {std::nullopt, fmt::format("MCP server {} is not running and could not be started again: {}.",
                                        config_.Name, started.error())};
    }
    conn = connection();
  }
  std::string params;
  json::Writer w(params);
  // The arguments go in as they are and must be JSON object text; blank ones become {}.
  w.BeginObject().Field("name", tool).Key("arguments").Raw(TrimSpace(args).empty() ? "{}" : args).EndObject();
  auto result = request(ctx, conn, "tools/call", params);
  if (result) return {std::move(*result), ""};
  if (Is(result.error(), kErrDeadlineExceeded)) {
    return {std::nullopt, fmt::format("The call timed out; MCP server {} was told to cancel it.", config_.Name)};
  }
  if (IsCancellation(result.error())) {
    return {std::nullopt, fmt::format("The call was cancelled; MCP server {} was told so.", config_.Name)};
  }
  bool ended = false;
  {
    // The error alone does not tell a server that died from one that refused the call, so the
    // connection is asked. The failed call is not repeated here.
    std::lock_guard lock(conn->mu);
    ended = conn->ended;
  }
  if (ended) {
    return {std::nullopt, fmt::format("MCP server {} failed during the call: {}. It will be started again on the "
                                      "next call.{}",
                                      config_.Name, result.error(),
                                      log_path_.empty() ? "" : " Its error output is in " + log_path_ + ".")};
  }
  return {std::nullopt, fmt::format("MCP server {} answered with an error: {}.", config_.Name, result.error())};
}

void MCPClient::RefreshTools(const Context& ctx) {
  if (ToolsChanged()) (void)ListTools(ctx);
}

// Gives nullopt as well before the first complete listing. It returns a copy because another
// thread may replace listed_ once mu_ is released.
std::optional<MCPToolInfo> MCPClient::Current(std::string_view tool) const {
  std::lock_guard lock(mu_);
  if (!listed_) return std::nullopt;
  for (const auto& info : *listed_) {
    if (info.Name == tool) return info;
  }
  return std::nullopt;
}

Status MCPClient::Ping(const Context& ctx) {
  auto conn = connection();
  if (!conn) return Failf("the server is not running");
  // request accepts only an object as the result, so an answer without one makes the ping fail.
  auto result = request(ctx, conn, "ping", "{}");
  if (!result) return Fail(result.error());
  return Ok();
}

}  // namespace kestro::tools
