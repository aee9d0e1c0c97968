// Plain-socket HTTP for the control server's tests: requests are written
// byte for byte (odd Host and Origin headers, no Host at all), answers are
// parsed here, and event streams are read frame by frame.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestro::control::testing {

struct RawResponse {
  int status = 0;  // 0: no answer could be read
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;  // chunked bodies decoded

  std::string Header(const std::string& lower_name) const;
  bool HasHeader(const std::string& lower_name) const { return headers.contains(lower_name); }
};

// Sends `request` as written to 127.0.0.1:port and reads the answer until
// the connection ends (the request should ask for "Connection: close").
RawResponse Exchange(int port, const std::string& request);

// A request with the usual headers: Host 127.0.0.1:port, the bearer token
// when not empty, Connection: close, and a Content-Length for a body.
std::string Request(const std::string& method, const std::string& target, int port, const std::string& token,
                    const std::string& body = "", const std::vector<std::string>& extra_headers = {});

// One server-sent-events frame.
struct Frame {
  std::string id;
  std::string event;
  std::string data;
  bool comment = false;  // a ": ..." frame
};

// An open event stream.
class StreamClient {
 public:
  // Connects and sends the request head (GET target unless another method
  // is named); Status() tells the answer.
  StreamClient(int port, const std::string& target, const std::vector<std::string>& extra_headers = {},
               const std::string& method = "GET");
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Reads the answer's head; 0 when none came.
  int Status();
  const RawResponse& Head() const { return head_; }
  // The next frame; nullopt when the stream ended or nothing came within
  // the limit (a guard against hanging, not a measurement).
  std::optional<Frame> Next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next frame that is not a comment.
  std::optional<Frame> NextData(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the server ended the stream (reads and drops what still comes).
  bool WaitEnd(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Disconnect();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false at end or timeout
  bool decodeChunks();  // moves complete chunks from raw_ to text_; false at the last chunk

  int fd_ = -1;
  bool head_read_ = false;
  bool ended_ = false;
  RawResponse head_;
  std::string raw_;   // bytes read, not yet decoded
  std::string text_;  // decoded body, not yet taken as frames
};

// A bare connection, for seeing how the server treats clients that are
// slow, idle or too many.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends data; false when the connection is gone.
  bool Send(const std::string& data);
  // Reads what the server sends for up to `wait`; true once the server has
  // ended the connection.
  bool Closed(std::chrono::milliseconds wait);
  // Reads until the server ends the connection; false when it did not within
  // the limit (a guard against hanging, not a measurement).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything the server sent so far.
  const std::string& Received() const { return received_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

}  // namespace kestro::control::testing
