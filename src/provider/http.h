// The HTTP transport of the model client, on libcurl.
//
// Each request is performed in the calling thread with libcurl's multi
// interface: Do waits for the response headers, and the returned response is
// a pull-based ByteSource whose Read drives the transfer until bytes arrive.
// Cancelling the request's Context wakes a waiting call at once; it then
// fails with the context's cause.
//
// Proxies come from the usual environment variables (http_proxy,
// https_proxy, all_proxy, no_proxy), except that loopback addresses never
// go through a proxy. Redirects are not followed. Connections are kept per
// Transport and reused by later requests. Sockets are close-on-exec.
//
// Bodies are decompressed (gzip and the other encodings libcurl knows) and
// pass to the reader as they are read: the transfer pauses while about
// 1 MiB waits unread, so the reader's limits bound what is held however far
// a small compressed body would inflate. A header whose name is not a token
// or whose value holds a control character is never sent.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/headers.h"
#include "sseutil/sse.h"

namespace kestro::provider {

struct Built;

// A response whose headers have arrived. Read gives the body. A response
// is used by one thread and must not outlive the Transport that made it;
// destroying it early abandons the transfer.
class HttpResponse : public sseutil::ByteSource {
 public:
  virtual int Status() const = 0;
  virtual const Headers& Header() const = 0;
};

class Transport {
 public:
  struct Options {
    // Time allowed from the start of a request until its response headers
    // have arrived; the body has no overall limit.
    std::chrono::nanoseconds response_header_timeout = std::chrono::seconds(120);
  };

  Transport();
  explicit Transport(Options options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and waits for the response headers. The request (its
  // body in particular) and ctx must outlive the response. Errors: a
  // transport failure (the text names the method and the URL without its
  // query or user information), ctx's cause once ctx is cancelled, or an
  // ErrorInfo of kind other for a request that cannot be made at all (a
  // header that must not be sent among them).
  // Thread-safe: concurrent requests use separate connections.
  [[nodiscard]] Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, const Built& request);

  struct Conn;  // a libcurl multi handle with its easy handle; its
                // connection cache is what gets reused

 private:
  friend class CurlTransfer;
  std::unique_ptr<Conn> acquire();
  void release(std::unique_ptr<Conn> conn);

  const Options options_;
  const std::string no_proxy_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
};

// text with the user information ("user:pass@") and the query and fragment
// of every URL in it removed, so error messages never leak credentials.
std::string ScrubURLs(std::string_view text);

}  // namespace kestro::provider
