#include "provider/http.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "base/text.h"
#include "platform/descriptors.h"
#include "platform/environment.h"
#include "provider/curl_api.h"
#include "provider/errors.h"
#include "provider/provider.h"

namespace kestro::provider {
namespace {

// Loopback destinations never go through a proxy.
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";
// Longest single wait for socket activity; cancellation wakes a wait early.
constexpr std::chrono::milliseconds kMaxPollWait{1000};
// Body bytes held for the reader before the transfer pauses. A compressed
// body can inflate a thousandfold within one perform call: without a pause
// a small gzip body would be held whole, however far past every limit of
// the reader it goes.
constexpr size_t kMaxBuffered = 1 << 20;

// The no_proxy list handed to libcurl: setting CURLOPT_NOPROXY overrides the
// environment's, so the user's list is merged in (libcurl reads no_proxy
// before NO_PROXY). "*" alone keeps its meaning of "no proxy at all".
std::string noProxyList() {
  auto user = platform::GetEnv("no_proxy");
  if (!user || user->empty()) user = platform::GetEnv("NO_PROXY");
  std::string list(user ? TrimSpace(*user) : std::string_view());
  if (list == "*") return list;
  if (list.empty()) return std::string(kLoopbackNoProxy);
  return list + "," + std::string(kLoopbackNoProxy);
}

// libcurl creates the multi handle's wake-up socket pair without
// close-on-exec and offers no hook for it.
CURLM* newMulti(const CurlApi& curl) {
  CURLM* multi = nullptr;
  platform::CloseOnExecNewSockets([&] { multi = curl.multi_init(); });
  return multi;
}

curl_socket_t openSocketCloexec(void*, curlsocktype, curl_sockaddr* address) {
  return platform::OpenSocketCloseOnExec(address->family, address->socktype, address->protocol);
}

bool isSchemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool endsURL(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// "Couldn't connect" -> "couldn't connect"; leaves acronyms ("SSL ...") alone.
std::string lowerFirst(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

}  // namespace

std::string ScrubURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t sep = text.find("://", i);
    if (sep == std::string_view::npos || sep == 0 || !isSchemeByte(text[sep - 1])) {
      size_t next = sep == std::string_view::npos ? text.size() : sep + 3;
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    out.append(text.substr(i, sep + 3 - i));
    size_t j = sep + 3;
    size_t auth_end = j;
    while (auth_end < text.size() && !endsURL(text[auth_end]) && text[auth_end] != '/' && text[auth_end] != '?' &&
           text[auth_end] != '#') {
      auth_end++;
    }
    std::string_view authority = text.substr(j, auth_end - j);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    size_t k = auth_end;
    while (k < text.size() && !endsURL(text[k]) && text[k] != '?' && text[k] != '#') out.push_back(text[k++]);
    while (k < text.size() && !endsURL(text[k])) k++;  // drop query and fragment
    i = k;
  }
  return out;
}

struct Transport::Conn {
  explicit Conn(const CurlApi& api) : curl(api) {}
  const CurlApi& curl;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Conn() {
    if (easy != nullptr) curl.easy_cleanup(easy);
    if (multi != nullptr) curl.multi_cleanup(multi);
  }
};

// One request in flight: drives its transfer from the calling thread and
// serves the body as a ByteSource.
class CurlTransfer : public HttpResponse {
 public:
  CurlTransfer(Transport& transport, std::unique_ptr<Transport::Conn> conn, const Context& ctx, const Built& request)
      : transport_(transport),
        conn_(std::move(conn)),
        curl_(conn_->curl),
        ctx_(ctx),
        method_(request.Method),
        url_(request.URL) {}

  ~CurlTransfer() override {
    wake_.Reset();
    if (added_) curl_.multi_remove_handle(conn_->multi, conn_->easy);
    curl_.slist_free_all(header_list_);
    transport_.release(std::move(conn_));
  }

  kestro::Status Start(const Built& request, const std::string& no_proxy, std::chrono::nanoseconds header_timeout);
  // The error for a header that must not be sent, if the request has one.
  std::optional<kestro::Error> refusedHeader(const Headers& headers) const;

  int Status() const override { return status_; }
  const Headers& Header() const override { return headers_; }
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  void headerLine(std::string_view line);

  // One round of work: perform, collect completion, and wait for activity
  // (at most `wait`) when nothing new arrived.
  kestro::Status step(std::chrono::milliseconds wait);
  // Lets a transfer that onBody paused deliver again; buffered bytes may
  // arrive (or pause it again) before this returns.
  kestro::Status resume();
  kestro::Error transferError() const;
  kestro::Error failure(std::string_view reason) const;

  Transport& transport_;
  std::unique_ptr<Transport::Conn> conn_;
  const CurlApi& curl_;
  Context ctx_;
  std::string method_;
  std::string url_;
  CancelRegistration wake_;
  curl_slist* header_list_ = nullptr;
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  Headers headers_;
  bool headers_done_ = false;
  std::string body_;  // received, not yet read: body_[body_pos_, end)
  size_t body_pos_ = 0;
  bool paused_ = false;  // onBody refused bytes until the reader catches up
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

kestro::Status CurlTransfer::Start(const Built& request, const std::string& no_proxy,
                                   std::chrono::nanoseconds header_timeout) {
  // Checked here as well as when the settings load: a control character
  // would end the header line early, and whatever follows it would reach
  // the server as headers or a request of its own.
  if (auto refused = refusedHeader(request.Header)) return Fail(*refused);
  CURL* easy = conn_->easy;
  curl_.easy_reset(easy);
  bool ok = true;
  auto add_header = [&](const std::string& line) {
    curl_slist* longer = curl_.slist_append(header_list_, line.c_str());
    if (longer == nullptr) {
      ok = false;
    } else {
      header_list_ = longer;
    }
  };
  // An empty value is written "Name;", which libcurl sends as "Name:".
  for (const auto& field : request.Header.Fields()) {
    add_header(field.Value.empty() ? field.Name + ";" : field.Name + ": " + field.Value);
  }
  add_header("Expect:");  // no 100-continue round trip for large bodies
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_.easy_setopt(easy, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocketCloexec);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_USERAGENT, "kestro");
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_HTTPHEADER, header_list_);
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  if (request.Method == "POST" || !request.Body.empty()) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    set(CURLOPT_POSTFIELDS, request.Body.data());
  }
  if (request.Method != "POST" && request.Method != "GET") set(CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  if (!ok) return Fail(NewError(ErrKind::kOther, 0, failure("cannot set up the request").Message()));

  if (curl_.multi_add_handle(conn_->multi, easy) != CURLM_OK) {
    return Fail(NewError(ErrKind::kOther, 0, failure("cannot start the request").Message()));
  }
  added_ = true;
  wake_ = ctx_.OnCancel([&curl = curl_, multi = conn_->multi] { curl.multi_wakeup(multi); });

  auto deadline = std::chrono::steady_clock::now() + header_timeout;
  while (!headers_done_) {
    if (finished_) {
      // A URL that libcurl cannot use will never work: not worth a retry.
      if (result_ == CURLE_URL_MALFORMAT || result_ == CURLE_UNSUPPORTED_PROTOCOL) {
        return Fail(NewError(ErrKind::kOther, 0, transferError().Message()));
      }
      return Fail(result_ != CURLE_OK ? transferError() : failure("no response headers"));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(failure("timeout awaiting response headers"));
    if (auto st = step(std::min(left + std::chrono::milliseconds(1), kMaxPollWait)); !st) return st;
  }
  return Ok();
}

std::optional<kestro::Error> CurlTransfer::refusedHeader(const Headers& headers) const {
  for (const auto& field : headers.Fields()) {
    if (!ValidHeaderName(field.Name)) {
      return NewError(ErrKind::kOther, 0,
                      failure(fmt::format("refusing to send header {}: not a valid header name", Quote(field.Name)))
                          .Message());
    }
    if (HasControlChar(field.Value)) {
      return NewError(ErrKind::kOther, 0,
                      failure(fmt::format("refusing to send header {}: its value holds a control character",
                                          Quote(field.Name)))
                          .Message());
    }
  }
  return std::nullopt;
}

Result<size_t> CurlTransfer::Read(char* buf, size_t n) {
  for (;;) {
    if (body_pos_ < body_.size()) {
      size_t take = std::min(n, body_.size() - body_pos_);
      std::memcpy(buf, body_.data() + body_pos_, take);
      body_pos_ += take;
      if (body_pos_ == body_.size()) {
        body_.clear();
        body_pos_ = 0;
      }
      return take;
    }
    if (paused_) {
      if (auto st = resume(); !st) return Fail(st.error());
      continue;
    }
    if (finished_) {
      if (result_ != CURLE_OK) return Fail(transferError());
      return size_t{0};
    }
    if (auto st = step(kMaxPollWait); !st) return Fail(st.error());
  }
}

kestro::Status CurlTransfer::step(std::chrono::milliseconds wait) {
  if (ctx_.Done()) return Fail(ctx_.Cause().value_or(kestro::Error("context canceled", &kErrCanceled)));
  size_t had = body_.size();
  bool had_headers = headers_done_;
  int running = 0;
  CURLMcode mc = curl_.multi_perform(conn_->multi, &running);
  if (mc != CURLM_OK) return Fail(failure(lowerFirst(curl_.multi_strerror(mc))));
  int queued = 0;
  while (CURLMsg* msg = curl_.multi_info_read(conn_->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == conn_->easy) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
  if (finished_ || body_.size() > had || headers_done_ != had_headers) return Ok();
  mc = curl_.multi_poll(conn_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  if (mc != CURLM_OK) return Fail(failure(lowerFirst(curl_.multi_strerror(mc))));
  return Ok();
}

kestro::Status CurlTransfer::resume() {
  paused_ = false;
  CURLcode rc = curl_.easy_pause(conn_->easy, CURLPAUSE_CONT);
  if (rc != CURLE_OK) return Fail(failure(lowerFirst(curl_.easy_strerror(rc))));
  return Ok();
}

size_t CurlTransfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  if (t->body_.size() - t->body_pos_ >= kMaxBuffered) {
    // libcurl keeps these bytes and offers them again after resume.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->body_.append(data, size * count);
  return size * count;
}

size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
  static_cast<CurlTransfer*>(self)->headerLine(std::string_view(data, size * count));
  return size * count;
}

void CurlTransfer::headerLine(std::string_view line) {
  if (headers_done_) return;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (HasPrefix(line, "HTTP/")) {
    headers_ = Headers();
    status_ = 0;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++) {
        status_ = status_ * 10 + (line[i] - '0');
      }
    }
    return;
  }
  if (line.empty()) {
    headers_done_ = status_ >= 200 || status_ < 100;  // an interim 1xx response is followed by the real one
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') return;  // obsolete line folding: ignored
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers_.Add(TrimSpace(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
}

kestro::Error CurlTransfer::transferError() const {
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_.easy_strerror(result_));
  return failure(lowerFirst(ScrubURLs(text)));
}

kestro::Error CurlTransfer::failure(std::string_view reason) const {
  return Errorf("{} {}: {}", ToLowerASCII(method_), ScrubURLs(url_), reason);
}

Transport::Transport() : Transport(Options{}) {}

Transport::Transport(Options options) : options_(options), no_proxy_(noProxyList()) {}

Transport::~Transport() = default;

std::unique_ptr<Transport::Conn> Transport::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  auto curl = Curl();
  if (!curl) return nullptr;
  auto conn = std::make_unique<Conn>(**curl);
  conn->multi = newMulti(**curl);
  conn->easy = (*curl)->easy_init();
  if (conn->multi == nullptr || conn->easy == nullptr) return nullptr;
  return conn;
}

void Transport::release(std::unique_ptr<Conn> conn) {
  constexpr size_t kMaxIdle = 4;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

Result<std::unique_ptr<HttpResponse>> Transport::Do(const Context& ctx, const Built& request) {
  if (auto curl = Curl(); !curl) {
    return Fail(Wrapf(curl.error(), "{} {}", ToLowerASCII(request.Method), ScrubURLs(request.URL)));
  }
  auto conn = acquire();
  if (!conn) {
    return Fail(NewError(ErrKind::kOther, 0,
                         fmt::format("{} {}: cannot create an HTTP handle", ToLowerASCII(request.Method),
                                     ScrubURLs(request.URL))));
  }
  auto transfer = std::make_unique<CurlTransfer>(*this, std::move(conn), ctx, request);
  if (auto st = transfer->Start(request, no_proxy_, options_.response_header_timeout); !st) return Fail(st.error());
  return std::unique_ptr<HttpResponse>(std::move(transfer));
}

}  // namespace kestro::provider
