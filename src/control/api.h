// The JSON records of the control API, shared by the server and the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/live.h"

namespace kestro::control {

struct PromptRequest {
  std::string Text{};
  std::vector<std::string> Attachments{};  // absolute paths; omitted when empty

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<PromptRequest> FromJSON(const json::Value& v);
};

struct TextRequest {
  std::string Text{};

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<TextRequest> FromJSON(const json::Value& v);
};

struct CommandRequest {
  std::string Line{};

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<CommandRequest> FromJSON(const json::Value& v);
};

struct ErrorResponse {
  std::string Error{};

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<ErrorResponse> FromJSON(const json::Value& v);
};

struct UploadResponse {
  std::string Path{};  // absolute path of the stored file
  int64_t Size = 0;    // bytes written

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<UploadResponse> FromJSON(const json::Value& v);
};

struct StateResponse {
  std::string Session{};
  std::string Title{};
  std::string Workspace{};
  std::string Model{};
  engine::State State{};
  std::string Detail{};
  engine::Counters Counters{};
  int64_t CompactAt = 0;
  int64_t Tasks = 0;
  int64_t LastSeq = 0;
  int64_t PID = 0;
  std::string Role{};
  std::string Version{};

  void ToJSON(json::Writer& w) const;
  [[nodiscard]] static Result<StateResponse> FromJSON(const json::Value& v);
};

// The answer of the routes that only acknowledge: {"status": ...}.
inline constexpr char kStatusQueued[] = "queued";
inline constexpr char kStatusNoted[] = "noted";
inline constexpr char kStatusStopping[] = "stopping";
inline constexpr char kStatusResuming[] = "resuming";
inline constexpr char kStatusShuttingDown[] = "shutting down";

}  // namespace kestro::control
