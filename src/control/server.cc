/*
 * Runs an engine's control API on a loopback port chosen by the system. Serve makes a token,
 * starts the accept loop on its own thread and then publishes address and token in the session
 * lock. API requests pass Gate before their handler touches the engine, while other paths go to
 * the page handler after a host check. Long answers are produced piece by piece after the handler
 * has returned, so they depend on the server's own contexts, not the request's. Close lets streams
 * drain, waits a bounded time, then cuts what is left; shutdown actions run on separate threads so
 * that they may close the server.
 */
#include "control/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/api.h"
#include "control/gate.h"
#include "control/http_server.h"
#include "control/stream.h"
#include "platform/append_file.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "tools/mime.h"

namespace kestro::control {

namespace {

constexpr size_t kMaxBody = 4 << 20;                 // JSON request bodies
constexpr int kMaxUploadMB = 200;
// 200 << 20 is 209715200 bytes; an upload of exactly that size is still accepted.
constexpr int64_t kMaxUpload = int64_t{kMaxUploadMB} << 20;
// Descriptors kept for everything else the process opens (the session's
// files, tools, provider connections) when the connection cap is set.
constexpr size_t kSpareDescriptors = 256;
constexpr auto kGrace = std::chrono::seconds(2);  // for requests in progress when the server closes
constexpr int kUploadNameTries = 1000;

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T>
std::string JSONText(const T& value) {
  std::string out;
  json::Writer w(out);
  value.ToJSON(w);
  out += '\n';
  return out;
}

void JSONHeaders(httplib::Response& res, int status) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
}

void SetJSON(httplib::Response& res, int status, const std::string& body) {
  JSONHeaders(res, status);
  res.set_content(body, "application/json");
}

void WriteError(httplib::Response& res, int status, std::string_view message) {
  SetJSON(res, status, JSONText(ErrorResponse{std::string(message)}));
}

void WriteStatus(httplib::Response& res, int status, std::string_view text) {
  std::string body;
  json::Writer(body).BeginObject().Field("status", text).EndObject();
  body += '\n';
  SetJSON(res, status, body);
}

void WritePlain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// A body the handler did not read would be taken for the next request on
// the connection: such an answer ends the connection instead.
void CloseIfBody(const httplib::Request& req, httplib::Response& res) {
  const std::string length = req.get_header_value("Content-Length");
  if ((!length.empty() && length != "0") || req.has_header("Transfer-Encoding")) res.set_header("Connection", "close");
}

// A decimal 64-bit integer, or nullopt.
std::optional<int64_t> ParseInt(std::string_view text) {
  // The whole text must be a number: "42" gives 42, while "42x", "+42", an empty text and a value
  // beyond 64 bits give nullopt.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

struct Body {
  std::string text;
  bool complete = false;
  bool too_large = false;
};

// Returning false from the callback stops the reader, so a body over the limit has too_large set
// and complete false. A body that is incomplete without too_large ended early.
Body ReadBody(const httplib::ContentReader& reader, size_t limit) {
  Body body;
  body.complete = reader([&](const char* data, size_t n) {
    if (body.text.size() + n > limit) {
      body.too_large = true;
      return false;
    }
    body.text.append(data, n);
    return true;
  });
  return body;
}

// The request body as a T, or the 400 answer written and nullopt.
template <class T>
std::optional<T> Decode(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  // Three outcomes exclude each other: too large, cut short, or complete and then parsed. The
  // first keeps the error that decoded starts with.
  Body body = ReadBody(reader, kMaxBody);
  Result<T> decoded = Fail(Error("request body too large"));
  if (!body.too_large && !body.complete) decoded = Fail(Error("the request body ended early"));
  if (!body.too_large && body.complete) {
    if (auto v = json::Parse(body.text)) decoded = T::FromJSON(*v);
    else decoded = Fail(v.error());
  }
  if (decoded) return std::move(*decoded);
  // After a complete read the connection stands at the next request and can be kept, even when the
  // JSON was bad.
  if (!body.complete) CloseIfBody(req, res);
  WriteError(res, 400, "bad request body: " + decoded.error().Message());
  return std::nullopt;
}

// The last element of an uploaded file's name; directories written with
// either separator are dropped.
std::string UploadBase(std::string_view name) { return PathBase(ReplaceAll(name, "\\", "/")); }

// Every character but ASCII letters, digits, '-', '.' and '_' becomes '_'.
std::string SanitizeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t size = 1;
    char32_t r = DecodeRune(name, i, size);
    bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '.' ||
                r == '_';
    out += keep ? static_cast<char>(r) : '_';
    i += size;
  }
  return out;
}

// The connection limits for opts. The cap leaves room below the limit on
// open descriptors (raised for it where the system allows): a process out of
// descriptors could not even answer the requests it accepted.
ConnectionLimits LimitsFor(const Options& opts) {
  ConnectionLimits limits;
  limits.Head = opts.HeadTimeout;
  limits.Idle = opts.IdleTimeout;
  const uint64_t descriptors = platform::RaiseOpenFileLimit(opts.MaxConnections + kSpareDescriptors);
  // With 2048 connections wanted, 2304 descriptors are asked for. If 1024 are granted, 768 are
  // left for connections; at 512 or fewer the spare share would take too much, so half is used,
  // for example 200 of 400. At least one connection is allowed in the end.
  const uint64_t room = descriptors > 2 * kSpareDescriptors ? descriptors - kSpareDescriptors : descriptors / 2;
  limits.MaxConnections = std::max<size_t>(1, std::min<uint64_t>(opts.MaxConnections, room));
  return limits;
}

}  // namespace

struct Server::Impl {
  using ApiHandler = std::function<void(const httplib::Request&, httplib::Response&, const Context&)>;
  using ApiBodyHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&, const Context&)>;

  // The parameters are moved from, so LimitsFor must read the member through this->opts. That
  // works because opts is declared before srv and members are initialised in the order of
  // declaration.
  Impl(std::shared_ptr<engine::Engine> eng, Options opts, std::string token)
      : eng(std::move(eng)), opts(std::move(opts)), token(std::move(token)), srv(LimitsFor(this->opts)) {
    std::tie(life, end_life) = Context::WithCancel(Context::Background());
    std::tie(drain, begin_drain) = Context::WithCancel(Context::Background());
  }
  ~Impl();

  Status Start();
  void Close();

  // Records the moment of the latest sign of a client; Clients turns it into an idle time.
  void Touch() { last_seen.store(UnixNanos()); }

  // Routing and the gates.
  void Routes();
  bool Gate(const httplib::Request& req, httplib::Response& res, bool query_token);
  httplib::Server::Handler Api(bool query_token, ApiHandler handler);
  httplib::Server::HandlerWithContentReader ApiBody(ApiBodyHandler handler);
  void UI(const httplib::Request& req, httplib::Response& res);

  void HandleState(httplib::Response& res);
  void HandleEvents(const httplib::Request& req, httplib::Response& res);
  void HandleStream(const httplib::Request& req, httplib::Response& res);
  void HandlePrompt(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void HandleNote(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void HandleCommand(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                     const Context& ctx);
  void HandleUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void HandleBlob(const httplib::Request& req, httplib::Response& res);

  // Answers with body and runs OnShutdown once the answer is written.
  void AnswerThenShutdown(httplib::Response& res, int status, std::string body);
  void StartShutdownAction();
  bool OnActionThread();
  void JoinActions();

  // Constant after Start.
  const std::shared_ptr<engine::Engine> eng;
  const Options opts;
  const std::string token;
  int port = 0;
  Context life;  // ends when the server closes: streams and requests stop
  CancelFunc end_life;
  Context drain;  // ends when closing begins: streams write what the store holds, then end
  CancelFunc begin_drain;
  HttpServer srv;

  // Raised when a stream begins to write and lowered under streams_mu, so that Close, waiting on
  // streams_cv, cannot miss the change to zero.
  std::atomic<int64_t> streams{0};
  std::mutex streams_mu;
  std::condition_variable streams_cv;  // notified when a stream ends
  std::atomic<int64_t> last_seen{0};
  std::atomic<int64_t> upload_n{0};

  // The thread that runs the accept loop; it joins the connection threads
  // once the listener is closed.
  std::thread serving;
  std::mutex serve_mu;
  std::condition_variable serve_cv;
  bool serve_done = false;  // guarded by serve_mu

  std::mutex close_mu;
  std::condition_variable close_cv;
  bool close_started = false;  // guarded by close_mu
  bool close_done = false;     // guarded by close_mu

  std::mutex actions_mu;
  std::vector<std::thread> actions;  // guarded by actions_mu: OnShutdown runs
};

Server::Impl::~Impl() {
  Close();
  // Close leaves the actions to their owner when it runs on one of them.
  std::vector<std::thread> left;
  {
    std::lock_guard lock(actions_mu);
    // The threads are taken out under the lock and joined without it, because an action that calls
    // Close needs actions_mu itself in OnActionThread.
    left.swap(actions);
  }
  for (auto& t : left) {
    // The last owner let go of the server from inside its own shutdown
    // action: that thread cannot wait for itself, and it holds nothing of
    // the server once this destructor returns.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

// Routes and port are set before the serving thread exists, so connection threads read them
// without a lock. On failure no serving thread is left behind.
Status Server::Impl::Start() {
  Routes();
  Touch();

  int bound = -1;
  platform::CloseOnExecNewSockets([&] { bound = srv.bind_to_any_port("127.0.0.1"); });
  if (bound <= 0) return Failf("start control server: cannot listen on 127.0.0.1:0");
  port = bound;
  // Failing leaves the library's narrow backlog, which only slows bursts.
  (void)platform::WidenListenBacklog(srv.ListenerFd());

  serving = std::thread([this] {
    srv.listen_after_bind();
    std::lock_guard lock(serve_mu);
    serve_done = true;
    serve_cv.notify_all();
  });
  // stop() only reaches a server that runs: wait for that before anyone
  // can ask for it.
  while (!srv.is_running()) {
    std::unique_lock lock(serve_mu);
    if (serve_cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return serve_done; })) {
      lock.unlock();
      serving.join();
      return Failf("start control server: the listener stopped at once");
    }
  }
  return Ok();
}

// The first caller does the work and later ones wait for it, so for each caller the server is
// closed on return. The order matters: drain lets streams finish while they can still write, the
// end of life stops the rest, and joining the serving thread comes last.
void Server::Impl::Close() {
  {
    std::unique_lock lock(close_mu);
    if (close_started) {
      close_cv.wait(lock, [&] { return close_done; });
    } else {
      close_started = true;
      // The lock is released for the slow part, so callers that arrive meanwhile see close_started
      // and wait on close_cv.
      lock.unlock();
      // One deadline serves both waits below: if the streams take 1.5 seconds of the two, requests
      // in progress have half a second left.
      const auto deadline = std::chrono::steady_clock::now() + kGrace;
      begin_drain();
      srv.stop();
      // Idle keep-alive connections would otherwise wait out their timeout.
      srv.CutIdle();
      {
        std::unique_lock streams_lock(streams_mu);
        streams_cv.wait_until(streams_lock, deadline, [&] { return streams.load() == 0; });
      }
      // Ends the contexts made from life too, which tells a command still running in a handler to
      // stop.
      end_life();
      if (serving.joinable()) {
        bool drained = false;
        {
          std::unique_lock serve_lock(serve_mu);
          drained = serve_cv.wait_until(serve_lock, deadline, [&] { return serve_done; });
        }
        // A peer that is slow to send or take data could hold its connection thread, and so the
        // join below, for much longer than the grace period.
        if (!drained) srv.CutAll();
        serving.join();
      }
      lock.lock();
      close_done = true;
      close_cv.notify_all();
    }
  }
  // An action that closes the server cannot join its own thread; it leaves the list alone, and a
  // later Close from another thread or the destructor deals with it.
  if (!OnActionThread()) JoinActions();
}

void Server::Impl::StartShutdownAction() {
  if (!opts.OnShutdown) return;
  std::lock_guard lock(actions_mu);
  // The action gets a thread of its own because this runs on a connection thread, which Close
  // waits for: an OnShutdown that calls Close here would wait for itself. The lambda holds a copy
  // of the function and no pointer to the server, so it can outlive it.
  actions.emplace_back([action = opts.OnShutdown] { action(); });
}

bool Server::Impl::OnActionThread() {
  std::lock_guard lock(actions_mu);
  return std::any_of(actions.begin(), actions.end(),
                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
}

void Server::Impl::JoinActions() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(actions_mu);
    done.swap(actions);
  }
  for (auto& t : done) t.join();
}

void Server::Impl::AnswerThenShutdown(httplib::Response& res, int status, std::string body) {
  JSONHeaders(res, status);
  // Taken before body is moved into the provider below.
  const size_t length = body.size();
  // The releaser runs when the answer has been written (or failed to be).
  res.set_content_provider(
      length, "application/json",
      [body = std::move(body)](size_t offset, size_t n, httplib::DataSink& sink) {
        // The library may ask again from a later offset; the size is clamped to what is left of
        // the body.
        return sink.write(body.data() + offset, std::min(n, body.size() - offset));
      },
      [this](bool) { StartShutdownAction(); });
}

// Checks host, then origin, then token, and writes the refusal itself: the caller returns at once
// on false. A request without an Origin header, as programs other than browsers usually send, goes
// on to the token check.
bool Server::Impl::Gate(const httplib::Request& req, httplib::Response& res, bool query_token) {
  if (!HostAllowed(req.get_header_value("Host"), port)) {
    WriteError(res, 403, "forbidden host");
  } else if (const std::string origin = req.get_header_value("Origin");
             !origin.empty() && !OriginAllowed(origin, port)) {
    WriteError(res, 403, "forbidden origin");
  } else {
    const std::string auth = req.get_header_value("Authorization");
    std::string presented;
    // Seven is the length of "Bearer ". A bearer header takes precedence, so a wrong one is not
    // made good by a token in the query.
    if (HasPrefix(auth, "Bearer ")) presented = auth.substr(7);
    // Browsers cannot set headers on an event stream or an image request.
    else if (query_token) presented = req.get_param_value("token");
    if (TokenMatches(presented, token)) {
      // Refused requests do not count as client activity.
      Touch();
      return true;
    }
    WriteError(res, 401, "missing or wrong token");
  }
  // The refusal comes before any handler has read the body.
  CloseIfBody(req, res);
  return false;
}

httplib::Server::Handler Server::Impl::Api(bool query_token, ApiHandler handler) {
  return [this, query_token, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!Gate(req, res, query_token)) return;
    // This context ends when the handler returns or the server closes, whichever is first. A
    // content provider runs after that, so HandleStream uses life and drain instead.
    auto [ctx, cancel] = Context::WithCancel(life);
    handler(req, res, ctx);
    cancel();
  };
}

httplib::Server::HandlerWithContentReader Server::Impl::ApiBody(ApiBodyHandler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
    // Routes that take a body accept the token in the header alone, not in the address.
    if (!Gate(req, res, false)) return;
    auto [ctx, cancel] = Context::WithCancel(life);
    handler(req, res, reader, ctx);
    cancel();
  };
}

// Checks the host but asks for no token: the page has to load before its script can read the token
// from the address. The body is not read here, so a request that has one ends its connection.
void Server::Impl::UI(const httplib::Request& req, httplib::Response& res) {
  CloseIfBody(req, res);
  if (!HostAllowed(req.get_header_value("Host"), port)) return WritePlain(res, 403, "forbidden host");
  if (!opts.UI) return WritePlain(res, 404, "not found");
  opts.UI(req, res);
}

// The library tries patterns in the order they were added, so the catch-all routes at the end must
// stay after the API routes.
void Server::Impl::Routes() {
  using Req = httplib::Request;
  using Res = httplib::Response;
  using Reader = httplib::ContentReader;
  srv.Get("/api/state", Api(false, [this](const Req&, Res& res, const Context&) { HandleState(res); }));
  srv.Get("/api/events", Api(false, [this](const Req& req, Res& res, const Context&) { HandleEvents(req, res); }));
  // True lets this route, like the blob route below, take its token from the query.
  srv.Get("/api/stream", Api(true, [this](const Req& req, Res& res, const Context&) { HandleStream(req, res); }));
  srv.Get("/api/blob/([^/]+)", Api(true, [this](const Req& req, Res& res, const Context&) { HandleBlob(req, res); }));
  srv.Post("/api/prompt", ApiBody([this](const Req& req, Res& res, const Reader& reader, const Context&) {
    HandlePrompt(req, res, reader);
  }));
  srv.Post("/api/note", ApiBody([this](const Req& req, Res& res, const Reader& reader, const Context&) {
    HandleNote(req, res, reader);
  }));
  srv.Post("/api/command", ApiBody([this](const Req& req, Res& res, const Reader& reader, const Context& ctx) {
    HandleCommand(req, res, reader, ctx);
  }));
  srv.Post("/api/stop", ApiBody([this](const Req& req, Res& res, const Reader& reader, const Context&) {
    // The body means nothing here but is read anyway, so that its bytes are not left on the
    // connection ahead of the next request.
    if (!ReadBody(reader, kMaxBody).complete) CloseIfBody(req, res);
    eng->Stop();
    WriteStatus(res, 200, kStatusStopping);
  }));
  srv.Post("/api/resume", ApiBody([this](const Req& req, Res& res, const Reader& reader, const Context&) {
    if (!ReadBody(reader, kMaxBody).complete) CloseIfBody(req, res);
    eng->Resume();
    WriteStatus(res, 200, kStatusResuming);
  }));
  srv.Post("/api/shutdown", ApiBody([this](const Req& req, Res& res, const Reader& reader, const Context&) {
    if (!ReadBody(reader, kMaxBody).complete) CloseIfBody(req, res);
    std::string body;
    json::Writer(body).BeginObject().Field("status", kStatusShuttingDown).EndObject();
    AnswerThenShutdown(res, 200, body + "\n");
  }));
  srv.Post("/api/upload", ApiBody([this](const Req& req, Res& res, const Reader& reader, const Context&) {
    HandleUpload(req, res, reader);
  }));

  // Everything else, API paths with another method included, is the page's.
  auto ui = [this](const Req& req, Res& res) { UI(req, res); };
  auto ui_with_body = [this](const Req& req, Res& res, const Reader&) { UI(req, res); };
  srv.Get(".*", ui);
  srv.Post(".*", ui_with_body);
  srv.Put(".*", ui_with_body);
  srv.Patch(".*", ui_with_body);
  srv.Delete(".*", ui_with_body);
  srv.Options(".*", ui);
}

void Server::Impl::HandleState(httplib::Response& res) {
  StateResponse s;
  s.Session = eng->SessionID();
  // Without a store the title stays empty and LastSeq is 0; without a lock, further down, the role
  // stays empty. The answer is 200 all the same.
  if (session::Store* store = eng->Store()) {
    s.Title = store->Meta().Title;
    s.LastSeq = store->Len();
  }
  s.Workspace = eng->Workspace();
  s.Model = eng->Model();
  std::tie(s.State, s.Detail) = eng->State();
  s.Counters = eng->Counters();
  s.CompactAt = eng->CompactAtTokens();
  s.Tasks = eng->RunningTasks();
  s.PID = platform::CurrentPid();
  if (session::Lock* lock = eng->Lock()) s.Role = lock->Info().Role;
  s.Version = opts.Version;
  SetJSON(res, 200, JSONText(s));
}

void Server::Impl::HandleEvents(const httplib::Request& req, httplib::Response& res) {
  // A missing or malformed number counts as 0.
  const int64_t since = ParseInt(req.get_param_value("since")).value_or(0);
  session::Store* store = eng->Store();
  if (store == nullptr) return SetJSON(res, 200, "[]\n");
  JSONHeaders(res, 200);
  // Event by event, so that the answer never holds the session whole.
  auto body = std::make_shared<EventArray>(*store, store->SharedSince(since));
  res.set_chunked_content_provider("application/json", [body](size_t, httplib::DataSink& sink) {
    if (!body->WriteNext([&](std::string_view piece) { return sink.write(piece.data(), piece.size()); })) return false;
    if (body->Done()) sink.done();
    return true;
  });
}

void Server::Impl::HandleStream(const httplib::Request& req, httplib::Response& res) {
  session::Store* store = eng->Store();
  if (store == nullptr) return WriteError(res, 500, "the engine has no session");
  int64_t since = ParseInt(req.get_param_value("since")).value_or(0);
  // A reconnecting browser resumes after the last event it saw.
  if (auto last = ParseInt(req.get_header_value("Last-Event-ID")); last && *last > since) since = *last;
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // Asks an nginx proxy to pass frames on at once instead of collecting them.
  res.set_header("X-Accel-Buffering", "no");
  // The library sends HEAD requests to the GET handlers; such a request gets the headers and must
  // not open a stream.
  if (req.method == "HEAD") {
    res.set_header("Content-Type", "text/event-stream");
    return;
  }
  res.set_chunked_content_provider("text/event-stream", [this, store, since](size_t, httplib::DataSink& sink) {
    streams++;
    bool written = true;
    {
      // The inner block destroys the stream, and with it the subscription it was given, before the
      // count drops: once Close sees zero streams, none still uses the store through this object.
      EventStream stream(*store, since, eng->SubscribeLive(kLiveQueue), life, drain, opts.PingInterval);
      stream.Run(
          [&](std::string_view frame) { return written = sink.write(frame.data(), frame.size()); },
          [&] { return sink.is_writable(); }, [this] { Touch(); });
    }
    {
      std::lock_guard streams_lock(streams_mu);
      streams--;
    }
    streams_cv.notify_all();
    // The closing chunk is sent only if the last write went through. Otherwise the false returned
    // below tells the library to give up on the connection.
    if (written) sink.done();
    return written;
  });
}

void Server::Impl::HandlePrompt(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
  std::optional<PromptRequest> prompt = Decode<PromptRequest>(req, res, reader);
  if (!prompt) return;
  // Attachments alone make a valid prompt; text of nothing but white space does not.
  if (TrimSpace(prompt->Text).empty() && prompt->Attachments.empty()) {
    return WriteError(res, 400, "the prompt is empty");
  }
  // A refusal by the engine is answered with 409 and its message. Success is 202 because the
  // prompt has been handed over, not finished.
  if (auto ok = eng->Submit(std::move(prompt->Text), std::move(prompt->Attachments)); !ok) {
    return WriteError(res, 409, ok.error().Message());
  }
  WriteStatus(res, 202, kStatusQueued);
}

void Server::Impl::HandleNote(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  std::optional<TextRequest> note = Decode<TextRequest>(req, res, reader);
  if (!note) return;
  // Trimming serves the emptiness test alone; the engine gets the note as it was sent.
  if (TrimSpace(note->Text).empty()) return WriteError(res, 400, "the note is empty");
  if (auto ok = eng->Note(note->Text); !ok) return WriteError(res, 500, ok.error().Message());
  WriteStatus(res, 202, kStatusNoted);
}

void Server::Impl::HandleCommand(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader, const Context& ctx) {
  std::optional<CommandRequest> command = Decode<CommandRequest>(req, res, reader);
  if (!command) return;
  engine::CommandResult result = eng->HandleCommand(ctx, command->Line);
  // The client must see the result before the server goes away, so the action waits for the answer
  // to be written. Without an OnShutdown the result is sent like any other.
  if (result.Shutdown && opts.OnShutdown) return AnswerThenShutdown(res, 200, JSONText(result));
  SetJSON(res, 200, JSONText(result));
}

// Stores the raw request body under the name given in the query and answers with the file's
// absolute path. Failures found before the body is read end the connection; later ones remove the
// partial file first.
void Server::Impl::HandleUpload(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
  // "C:\docs\a b.txt" gives "a b.txt" here and, once sanitized, a file such as "1-a_b.txt".
  const std::string name = UploadBase(req.get_param_value("name"));
  if (name == "." || name == "/") {
    CloseIfBody(req, res);
    return WriteError(res, 400, "?name= is required");
  }
  const std::string dir = JoinPath({eng->HomeScratch(), "uploads", eng->SessionID()});
  Result<std::string> abs_dir = platform::Absolute(dir);
  if (abs_dir) {
    if (auto made = platform::MakeDirs(*abs_dir, 0700); !made) abs_dir = Fail(made.error());
  }
  if (!abs_dir) {
    CloseIfBody(req, res);
    return WriteError(res, 500, abs_dir.error().Message());
  }

  // Never over an existing file: a name taken (by an earlier run of the
  // server) moves on to the next number.
  const std::string clean = SanitizeName(name);
  std::string path;
  Result<platform::AppendFile> file = Fail(Error("no free upload name"));
  for (int i = 0; i < kUploadNameTries; ++i) {
    // The atomic counter gives uploads running at the same time different numbers. The number in
    // front also means that a name like ".." becomes "3-..", an ordinary file name.
    path = JoinPath({*abs_dir, fmt::format("{}-{}", upload_n.fetch_add(1) + 1, clean)});
    file = platform::AppendFile::Create(path, 0600);
    // Only a taken name is worth another try; success and other errors end the loop. If all 1000
    // tries meet taken names, the last of those errors is reported.
    if (file || !Is(file.error(), platform::kErrExist)) break;
  }
  if (!file) {
    CloseIfBody(req, res);
    return WriteError(res, 500, file.error().Message());
  }

  int64_t size = 0;
  bool too_large = false;
  std::optional<Error> failure;
  // After a failure the rest of the body is still read, so that the client,
  // which is still sending, gets to read the answer.
  const bool complete = reader([&](const char* data, size_t n) {
    if (too_large || failure) return true;
    // Tested before the write, so the file never grows past the limit, and size counts only bytes
    // that were appended.
    if (size + static_cast<int64_t>(n) > kMaxUpload) {
      too_large = true;
    } else if (auto ok = file->Append(std::string_view(data, n)); !ok) {
      failure = ok.error();
    } else {
      size += static_cast<int64_t>(n);
    }
    return true;
  });
  if (!complete && !failure) failure = Error("read upload: the request body ended early");
  // The file is closed on each path, and a failed close fails the upload, but an earlier error is
  // the one reported.
  if (auto closed = file->Close(); !closed && !failure) failure = closed.error();
  if (too_large || failure) {
    (void)platform::RemoveFile(path);
    // If the body was not read to its end, its remaining bytes would be taken for a new request.
    if (!complete) res.set_header("Connection", "close");
    if (too_large) return WriteError(res, 413, fmt::format("upload exceeds {} MB", kMaxUploadMB));
    return WriteError(res, 500, failure->Message());
  }
  SetJSON(res, 200, JSONText(UploadResponse{path, size}));
}

void Server::Impl::HandleBlob(const httplib::Request& req, httplib::Response& res) {
  session::Store* store = eng->Store();
  Result<std::string> data = Fail(Error("no session"));
  if (store != nullptr) data = store->Load(req.matches[1].str());
  // A missing session and a failed load get the same answer.
  if (!data) return WriteError(res, 404, "no such attachment");
  // The type is worked out from the stored bytes, as the request carries nothing but the blob's
  // key.
  std::string type = tools::SniffContentType(*data);
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  // An address that holds the token must not stay in a browser's cache.
  const bool token_in_address = req.has_param("token");
  res.set_header("Cache-Control", token_in_address ? "no-store" : "private, max-age=3600");
  // Only raster images are shown inline: an SVG or an HTML page could run
  // script in the page's origin.
  if (!HasPrefix(type, "image/") || type == "image/svg+xml") {
    type = "application/octet-stream";
    res.set_header("Content-Disposition", "attachment");
  }
  res.set_content(*data, type);
}

Result<std::unique_ptr<Server>> Server::Serve(std::shared_ptr<engine::Engine> eng, Options opts) {
  Result<std::string> token = NewToken();
  if (!token) return Fail(token.error());
  auto impl = std::make_unique<Impl>(std::move(eng), std::move(opts), std::move(*token));
  if (auto started = impl->Start(); !started) return Fail(started.error());
  // Published only after Start has succeeded, so a client that finds the address in the lock meets
  // a server that is already listening.
  if (session::Lock* lock = impl->eng->Lock()) lock->SetEndpoint(fmt::format("127.0.0.1:{}", impl->port), impl->token);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs in order to delete it.
Server::~Server() = default;

std::string Server::Addr() const { return fmt::format("127.0.0.1:{}", impl_->port); }

int Server::Port() const { return impl_->port; }

const std::string& Server::Token() const { return impl_->token; }

// Gives the number of open streams and the time since the last accepted request or stream
// activity. The two values are read one after the other, not as one snapshot.
std::pair<int64_t, std::chrono::nanoseconds> Server::Clients() const {
  return {impl_->streams.load(), std::chrono::nanoseconds(UnixNanos() - impl_->last_seen.load())};
}

void Server::Close() { impl_->Close(); }

}  // namespace kestro::control
