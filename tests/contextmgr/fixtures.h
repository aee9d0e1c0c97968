// Small builders for messages and events used by the context tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "llm/types.h"
#include "session/event.h"

namespace kestro::contextmgr::fixtures {

inline llm::Part Text(std::string text) { return llm::Part{.Type = llm::kPartText, .Text = std::move(text)}; }
// Info parts hold notes; the policy tests rely on them not counting as something the user typed.
inline llm::Part Info(std::string text) { return llm::Part{.Type = llm::kPartInfo, .Text = std::move(text)}; }

// Path comes before name here, while the struct is filled name first, so take care not to swap the
// two strings. An empty blob makes a reference without bytes. Inside this namespace the function
// hides the type of the same name, hence the llm:: prefix.
inline llm::Media Media(std::string blob, std::string kind = llm::kMediaImage, int64_t size = 100,
                        std::string path = "", std::string name = "") {
  return llm::Media{.Kind = std::move(kind), .MIME = "application/octet-stream", .Blob = std::move(blob),
                    .Size = size, .Name = std::move(name), .Path = std::move(path)};
}
inline llm::Part MediaPart(llm::Media media) { return llm::Part{.Type = llm::kPartMedia, .Media = std::move(media)}; }

inline llm::Part Call(std::string id, std::string name = "tool", std::string args = "{}") {
  return llm::Part{.Type = llm::kPartToolCall,
                   .Call = llm::ToolCall{.ID = std::move(id), .Name = std::move(name), .Args = std::move(args)}};
}
// The id must equal that of an earlier Call for the result to count as its answer; otherwise
// repair treats it as an orphan. The fixed name matches the default of Call and adds 4 characters
// to token estimates.
inline llm::Part Result(std::string id, std::string output = "ok", std::vector<llm::Media> media = {}) {
  return llm::Part{.Type = llm::kPartToolResult,
                   .Result = llm::ToolResult{.CallID = std::move(id), .Name = "tool", .Output = std::move(output),
                                             .Media = std::move(media)}};
}

inline llm::Message User(std::vector<llm::Part> parts) {
  return llm::Message{.Role = llm::kRoleUser, .Parts = std::move(parts), .PartsPresent = true};
}
inline llm::Message Assistant(std::vector<llm::Part> parts) {
  return llm::Message{.Role = llm::kRoleAssistant, .Parts = std::move(parts), .PartsPresent = true};
}

// The payload is shared and const, so copies of an event point to one message. Tests for missing
// payloads build the Event by hand instead.
inline session::Event MessageEvent(int64_t turn, llm::Message message) {
  return session::Event{.Kind = session::kKindMessage, .TurnNo = turn,
                        .Message = std::make_shared<const llm::Message>(std::move(message))};
}
inline session::Event SystemEvent(std::string text) {
  return session::Event{.Kind = session::kKindSystem, .Text = std::move(text)};
}
// Carries no turn, as a prune applies by blob id alone.
inline session::Event PruneEvent(std::vector<std::string> blobs) {
  return session::Event{.Kind = session::kKindPrune, .Blobs = std::move(blobs)};
}
inline session::Event CompactionEvent(int64_t turn, session::Compaction record) {
  return session::Event{.Kind = session::kKindCompaction, .TurnNo = turn,
                        .Compaction = std::make_shared<const session::Compaction>(std::move(record))};
}

}  // namespace kestro::contextmgr::fixtures
