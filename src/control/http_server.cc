#include "control/http_server.h"

#include <algorithm>
#include <cstring>

#include "control/threads.h"
#include "platform/sockets.h"

namespace kestro::control {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration toClock(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Clock::duration>(d); }

}  // namespace

// One connection as the library reads and writes it. Reads are buffered (the
// library reads a request head byte by byte) and limited: while a head is
// read, by the head's deadline and size; afterwards, per read. A connection
// whose read failed or timed out is broken: it serves nothing more.
class HttpServer::Connection final : public httplib::Stream {
 public:
  Connection(socket_t sock, const ConnectionLimits& limits)
      : socket_(sock), limits_(limits), peer_(socket_.Peer()), local_(socket_.Local()) {}

  // Waits for the next request to begin and starts its head's deadline;
  // false when none comes in time or the connection ended.
  bool AwaitRequest() {
    in_head_ = true;
    head_bytes_ = 0;
    head_deadline_ = Clock::now() + toClock(limits_.Head);
    if (pos_ < len_) return true;
    return socket_.WaitReadable(std::min(head_deadline_, Clock::now() + toClock(limits_.Idle)));
  }
  // The head of the current request has been read.
  void HeadRead() { in_head_ = false; }
  bool Broken() const { return broken_; }
  void Cut() { socket_.Shutdown(); }

  bool is_readable() const override { return pos_ < len_ || socket_.WaitReadable(deadline()); }
  bool is_writable() const override { return !broken_ && socket_.PeerConnected(); }

  ssize_t read(char* ptr, size_t size) override {
    if (broken_) return -1;
    if (pos_ == len_) {
      ssize_t got = socket_.Read(buf_, sizeof buf_, deadline());
      if (got <= 0) {
        broken_ = true;
        return got;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(got);
    }
    const size_t n = std::min(size, len_ - pos_);
    if (in_head_) {
      head_bytes_ += n;
      if (head_bytes_ > limits_.HeadBytes) {
        broken_ = true;
        return -1;
      }
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (broken_ || !socket_.Write(std::string_view(ptr, size), limits_.WriteStall)) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.IP;
    port = peer_.Port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_.IP;
    port = local_.Port;
  }
  socket_t socket() const override { return socket_.fd(); }

 private:
  Clock::time_point deadline() const { return in_head_ ? head_deadline_ : Clock::now() + toClock(limits_.BodyRead); }

  platform::ConnectedSocket socket_;
  const ConnectionLimits& limits_;
  const platform::SocketAddress peer_;
  const platform::SocketAddress local_;
  bool in_head_ = true;
  bool broken_ = false;
  size_t head_bytes_ = 0;
  Clock::time_point head_deadline_{};
  char buf_[4096];
  size_t pos_ = 0;  // next unread byte of buf_
  size_t len_ = 0;  // bytes in buf_
};

HttpServer::HttpServer(ConnectionLimits limits) : limits_(limits) {
  new_task_queue = [max = limits_.MaxConnections] { return new ConnectionThreads(max); };
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  if (ConnectionThreads::Refused()) {
    platform::ConnectedSocket closed(sock);
    return false;
  }
  Connection conn(sock, limits_);
  if (!enter(&conn)) return false;
  bool ok = true;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!waiting(&conn) || !conn.AwaitRequest()) break;
    bool closed = false;
    ok = process_request(conn, left == 1, closed, [&](httplib::Request& req) {
      serving(&conn);
      conn.HeadRead();
      // Answers go over the loopback interface: compressing them only costs
      // time (the library's brotli took five seconds for a long event list).
      req.headers.erase("Accept-Encoding");
    });
    if (!ok || closed || conn.Broken()) break;
  }
  leave(&conn);
  return ok;
}

bool HttpServer::enter(Connection* conn) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  connections_.emplace(conn, false);
  return true;
}

void HttpServer::leave(Connection* conn) {
  std::lock_guard lock(mu_);
  connections_.erase(conn);
}

bool HttpServer::waiting(Connection* conn) {
  std::lock_guard lock(mu_);
  connections_[conn] = false;
  return !closing_;
}

void HttpServer::serving(Connection* conn) {
  std::lock_guard lock(mu_);
  connections_[conn] = true;
}

void HttpServer::CutIdle() {
  std::lock_guard lock(mu_);
  closing_ = true;
  for (auto& [conn, busy] : connections_) {
    if (!busy) conn->Cut();
  }
}

void HttpServer::CutAll() {
  std::lock_guard lock(mu_);
  closing_ = true;
  for (auto& [conn, busy] : connections_) conn->Cut();
}

}  // namespace kestro::control
