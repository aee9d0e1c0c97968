/*
 * Speaks HTTP/1.1 over plain loopback sockets, so that a test decides the bytes sent and sees how
 * the connection ends. Exchange handles one request: it collects bytes until the connection ends,
 * then parses head and body. StreamClient works piecemeal: fill appends to raw_, Status cuts the
 * head off it, decodeChunks moves chunk contents to text_, and Next cuts frames from there. The
 * head has to be gone before chunks are decoded, so Next and WaitEnd call Status first.
 * RawConnection parses nothing and just records the bytes and the end.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace kestro::control::testing {

namespace {

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; otherwise SIGPIPE could kill the test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 may have, so the cast
  // to unsigned char comes first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses the status line and headers of `head` (without the blank line).
void ParseHead(const std::string& head, RawResponse& r) {
  size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, so 12 characters are the least that hold it;
  // a shorter line leaves status at 0.
  if (status_line.size() >= 12) r.status = std::atoi(status_line.substr(9, 3).c_str());
  // pos stays on the CRLF before the next header, so each line starts at pos + 2. A head with only
  // a status line has no CRLF and skips the loop.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace(Lower(line.substr(0, colon)), value);
    }
    pos = next;
  }
}

// Decodes a complete chunked body; what cannot be decoded is returned as is.
std::string Dechunk(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) return raw;
    // For "5\r\nhello\r\n0\r\n\r\n", eol is 1, the data starts at 3, and pos moves to 10, where
    // size 0 ends the loop. strtoul reads hex and stops at a chunk extension's semicolon.
    size_t len = std::strtoul(raw.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (len == 0) break;
    out += raw.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return out;
}

}  // namespace

std::string RawResponse::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

RawResponse Exchange(int port, const std::string& request) {
  RawResponse r;
  int fd = Connect(port);
  if (fd < 0) return r;
  // The timeout applies to each recv, not to the whole exchange. When it strikes, the loop below
  // ends and whatever has arrived is parsed.
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!SendAll(fd, request)) {
    ::close(fd);
    return r;
  }
  std::string all;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  // Without the blank line the head is incomplete, and status stays 0.
  if (end == std::string::npos) return r;
  ParseHead(all.substr(0, end), r);
  r.body = all.substr(end + 4);
  if (Lower(r.Header("transfer-encoding")) == "chunked") r.body = Dechunk(r.body);
  return r;
}

std::string Request(const std::string& method, const std::string& target, int port, const std::string& token,
                    const std::string& body, const std::vector<std::string>& extra_headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  for (const auto& h : extra_headers) req += h + "\r\n";
  // A POST without a body still announces a length of 0.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  return req;
}

StreamClient::StreamClient(int port, const std::string& target, const std::vector<std::string>& extra_headers,
                           const std::string& method) {
  fd_ = Connect(port);
  if (fd_ < 0) return;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : extra_headers) req += h + "\r\n";
  // Unlike Request, this sends no "Connection: close" and adds no token; a caller passes an
  // Authorization header in extra_headers.
  req += "\r\n";
  if (!SendAll(fd_, req)) Disconnect();
}

StreamClient::~StreamClient() { Disconnect(); }

void StreamClient::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting fd_ makes a second call harmless: the destructor cannot close a descriptor number
  // that has since been reused.
  fd_ = -1;
}

bool StreamClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  // A negative timeout would make poll wait forever, so a passed deadline returns first. Only the
  // end of the connection sets ended_, which lets callers tell it from a timeout.
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  return true;
}

int StreamClient::Status() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!head_read_) {
    size_t end = raw_.find("\r\n\r\n");
    if (end != std::string::npos) {
      ParseHead(raw_.substr(0, end), head_);
      // Body bytes that came along with the head stay in raw_ for decodeChunks. head_read_ makes
      // later calls return the stored status.
      raw_.erase(0, end + 4);
      head_read_ = true;
      break;
    }
    if (!fill(deadline)) break;
  }
  return head_.status;
}

bool StreamClient::decodeChunks() {
  while (true) {
    size_t eol = raw_.find("\r\n");
    if (eol == std::string::npos) return true;
    size_t len = std::strtoul(raw_.substr(0, eol).c_str(), nullptr, 16);
    if (len == 0 && eol > 0) {
      ended_ = true;
      return false;
    }
    // A chunk moves only once its closing CRLF is there: "5\r\nhello\r\n" needs 1 + 2 + 5 + 2 = 10
    // bytes. Until then it stays in raw_ for the next fill.
    if (raw_.size() < eol + 2 + len + 2) return true;
    text_ += raw_.substr(eol + 2, len);
    raw_.erase(0, eol + 2 + len + 2);
  }
}

std::optional<Frame> StreamClient::Next(std::chrono::milliseconds limit) {
  // Waiting for the head has its own 20 seconds in Status; limit starts counting afterwards.
  if (Status() != 200) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Decoding comes before reading, because earlier reads may already hold whole frames. For the
    // same reason ended_ is checked only after the search, so frames received before the end are
    // still delivered.
    decodeChunks();
    size_t end = text_.find("\n\n");
    if (end != std::string::npos) {
      std::string block = text_.substr(0, end);
      text_.erase(0, end + 2);
      Frame f;
      size_t pos = 0;
      while (pos <= block.size()) {
        size_t nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.starts_with(":")) f.comment = true;
        else if (line.starts_with("id: ")) f.id = line.substr(4);
        else if (line.starts_with("event: ")) f.event = line.substr(7);
        else if (line.starts_with("data: ")) f.data = line.substr(6);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      return f;
    }
    if (ended_ || !fill(deadline)) return std::nullopt;
  }
}

std::optional<Frame> StreamClient::NextData(std::chrono::milliseconds limit) {
  while (true) {
    // Each comment frame starts the limit afresh, so the total wait can exceed it.
    std::optional<Frame> f = Next(limit);
    if (!f || !f->comment) return f;
  }
}

bool StreamClient::WaitEnd(std::chrono::milliseconds limit) {
  Status();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    decodeChunks();
    if (ended_) break;
    // fill returns false for a timeout and for the end alike; ended_ tells them apart.
    if (!fill(deadline) && !ended_) return false;
  }
  return true;
}

// A failed connect counts as closed, so Send returns false and Closed returns true at once.
RawConnection::RawConnection(int port) : fd_(Connect(port)) { closed_ = fd_ < 0; }

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::string& data) { return !closed_ && SendAll(fd_, data); }

bool RawConnection::Closed(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // Clamping to 0 keeps poll from waiting forever, and lets a wait of 0 still check once for
    // pending data.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // End of stream and errors such as a reset both count as closed; EAGAIN and EINTR just lead
      // to another try.
      closed_ = true;
    }
    // Past the deadline one read is the last, so a server that keeps sending cannot hold the loop.
    if (left.count() <= 0) break;
  }
  return closed_;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds limit) { return Closed(limit); }

}  // namespace kestro::control::testing
