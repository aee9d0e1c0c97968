// Model providers: the neutral request and response records, the adapter
// interface of a wire format, and the Client that sends a built request and
// reads the streamed answer through its adapter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/types.h"
#include "provider/errors.h"
#include "provider/headers.h"
#include "provider/settings.h"
#include "sseutil/sse.h"

namespace kestro::provider {

class Transport;

// Source of attachment bytes (the session store implements it). Load may be
// called from any thread that builds a request.
class BlobLoader {
 public:
  virtual ~BlobLoader() = default;
  [[nodiscard]] virtual Result<std::string> Load(const std::string& blob_id) = 0;
};

// A provider-neutral request.
struct Request {
  std::string System;  // empty = none
  std::vector<llm::Message> Messages;
  // When set, the messages to send in place of Messages: a view of a long
  // conversation shared with its owner instead of copied for every request.
  std::shared_ptr<const std::vector<llm::Message>> SharedMessages;
  std::vector<llm::ToolSpec> Tools;
  std::string Model;
  int64_t MaxOutputTokens = 0;  // 0 or less = no cap
  std::optional<double> Temperature;
  llm::Capabilities Caps;
  BlobLoader* Blobs = nullptr;  // borrowed; may be null
  bool ForbidToolCalls = false;  // tools are described but must not be called

  // Optional: a stamp for each message to send, from the owner of a view
  // that keeps its messages unchanged. Two messages with the same nonzero
  // stamp are equal, so an adapter that encoded one before may reuse that
  // encoding without comparing the two. Ignored unless there is one per
  // message.
  std::shared_ptr<const std::vector<uint64_t>> MessageStamps;
  // Who drew the stamps: they are unique only among those of one source,
  // and an adapter compares messages in full when the source changes.
  std::shared_ptr<const void> StampSource;

  // The messages to send: SharedMessages if set, else Messages.
  const std::vector<llm::Message>& MessagesToSend() const { return SharedMessages ? *SharedMessages : Messages; }
  // MessageStamps when it holds one per message to send, else empty.
  std::span<const uint64_t> StampsToSend() const {
    if (!MessageStamps || MessageStamps->size() != MessagesToSend().size()) return {};
    return *MessageStamps;
  }
};

// A ready HTTP request.
struct Built {
  std::string Method = "POST";
  std::string URL;
  Headers Header;
  std::string Body;
  std::string Format;  // "gemini", "openai" or "anthropic"
};

using DeltaKind = std::string;
inline constexpr char kDeltaText[] = "text";          // the next piece of answer text
inline constexpr char kDeltaThought[] = "thought";    // the next piece of reasoning
inline constexpr char kDeltaToolCall[] = "tool_call"; // the name of a tool call just begun

// A streaming progress notification.
struct Delta {
  DeltaKind Kind;
  std::string Text;
};

using DeltaCallback = std::function<void(const Delta&)>;

struct Response {
  llm::Message Message;             // role "assistant"
  std::optional<llm::Usage> Usage;  // the same value as Message.Usage
};

// One wire format. Implementations are immutable and safe to use from
// several threads at once.
class Adapter {
 public:
  virtual ~Adapter() = default;
  [[nodiscard]] virtual Result<Built> Build(const Request& request) const = 0;
  virtual std::string Format() const = 0;
  // Reads the streamed answer from body, reporting progress to on_delta
  // (never empty). Errors the server reports inside the stream come back
  // classified (classifyHTTP).
  [[nodiscard]] virtual Result<Response> ParseStream(sseutil::ByteSource& body, const DeltaCallback& on_delta) const = 0;
  // Takes back the body of a request whose send has ended, so that a later
  // Build may write into its memory. Does nothing unless overridden.
  virtual void Recycle(std::string /*body*/) const {}
};

// Makes the adapter of a wire format, given the settings and the endpoint
// URL; the adapter calls authHeaders(format, settings) for every Build.
[[nodiscard]] Result<std::unique_ptr<Adapter>> NewAdapter(const std::string& format, const Settings& settings,
                                                        const std::string& endpoint);

// Sends built requests and reads their streamed answers. The response
// headers must arrive within 120 seconds; after that the stall time-out
// guards the body. Immutable after construction; any number of threads may
// call Send at once.
class Client {
 public:
  // The client for the settings: format, endpoint and adapter, or the first
  // configuration error.
  [[nodiscard]] static Result<std::unique_ptr<Client>> New(const Settings& settings);

  // A client around a given adapter (tests, custom wiring).
  Client(std::unique_ptr<Adapter> adapter, std::chrono::nanoseconds stall_timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Adapter& adapter() const { return *adapter_; }
  std::chrono::nanoseconds stall_timeout() const { return stall_timeout_; }

  // Sends the request and parses the streamed answer. on_delta may be
  // empty. Every error carries an ErrorInfo (see errors.h). A successful
  // status with a JSON or HTML document in place of the stream fails with
  // classifyNotStream; a stream labelled so but starting like one is read.
  [[nodiscard]] Result<Response> Send(const Context& ctx, const Built& built, const DeltaCallback& on_delta = {}) const;

 private:
  std::unique_ptr<Transport> http_;
  std::unique_ptr<Adapter> adapter_;
  std::chrono::nanoseconds stall_timeout_;
};

}  // namespace kestro::provider
