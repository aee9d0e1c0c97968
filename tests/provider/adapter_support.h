// Helpers for the tests of the wire-format adapters: an in-memory blob
// loader, a small valid PNG, the recorded streams of the shared fixtures,
// stream replay through an adapter, and JSON comparison that ignores key
// order and number spelling.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/common.h"
#include "provider/provider.h"
#include "provider/test_server.h"
#include "provider/wire.h"
#include "sseutil/sse.h"
#include "support/testutil.h"

namespace kestro::provider::adaptertest {

// A 1x1 PNG.
inline const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
    "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80"
    "\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

class MapLoader : public BlobLoader {
 public:
  std::map<std::string, std::string> blobs;
  Result<std::string> Load(const std::string& id) override {
    auto it = blobs.find(id);
    if (it == blobs.end()) return Failf("blob {} not found", id);
    return it->second;
  }
};

inline llm::Media Media(std::string kind, std::string mime, std::string blob, int64_t size, std::string name = "") {
  return llm::Media{.Kind = std::move(kind), .MIME = std::move(mime), .Blob = std::move(blob), .Size = size,
                    .Name = std::move(name)};
}

inline llm::Part Text(std::string text, const char* type = llm::kPartText) {
  return llm::Part{.Type = type, .Text = std::move(text)};
}
inline llm::Part MediaPart(llm::Media m) { return llm::Part{.Type = llm::kPartMedia, .Media = std::move(m)}; }
inline llm::Part Call(std::string id, std::string name, std::string args, bool synthetic = false) {
  return llm::Part{.Type = llm::kPartToolCall,
                   .Call = llm::ToolCall{.ID = std::move(id), .Name = std::move(name), .Args = std::move(args),
                                         .Synthetic = synthetic}};
}
inline llm::Part ResultPart(llm::ToolResult r) { return llm::Part{.Type = llm::kPartToolResult, .Result = std::move(r)}; }
inline llm::Part ThoughtPart(std::string text, std::string sig) {
  return llm::Part{.Type = llm::kPartThought, .Thought = llm::Thought{std::move(text), std::move(sig)}};
}

inline llm::Message Msg(const char* role, std::vector<llm::Part> parts) {
  llm::Message m;
  m.Role = role;
  m.Parts = std::move(parts);
  return m;
}

inline json::Value ParseJSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().Message()) << "\n" << text.substr(0, 500);
  return v ? *v : json::Value();
}

// Whether a and b are the same JSON: object keys in any order, numbers by
// value.
inline bool SameJSON(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::kNumber: return a.AsDouble() == b.AsDouble();
    case json::Type::kArray:
      if (a.Items().size() != b.Items().size()) return false;
      for (size_t i = 0; i < a.Items().size(); i++) {
        if (!SameJSON(a.Items()[i], b.Items()[i])) return false;
      }
      return true;
    case json::Type::kObject:
      if (a.Members().size() != b.Members().size()) return false;
      for (const auto& m : a.Members()) {
        const json::Value* other = b.Find(m.key);
        if (other == nullptr || !SameJSON(m.value, *other)) return false;
      }
      return true;
    default: return a == b;
  }
}

#define EXPECT_SAME_JSON(actual, expected)                                                                      \
  EXPECT_TRUE(::kestro::provider::adaptertest::SameJSON((actual), (expected)))                                 \
      << "actual:   " << ::kestro::json::CompactSorted(actual) << "\nexpected: " << ::kestro::json::CompactSorted(expected)

// Removes the member at a dotted path ("messages.1.content"); a number
// indexes a list, "*" stands for every item of a list.
inline void Erase(json::Value& v, std::string_view path) {
  size_t dot = path.find('.');
  std::string_view head = path.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (v.IsArray()) {
    auto& items = v.MutableItems();
    for (size_t i = 0; i < items.size(); i++) {
      if (head != "*" && head != std::to_string(i)) continue;
      if (rest.empty()) continue;  // lists items are not erased
      Erase(items[i], rest);
    }
    return;
  }
  if (!v.IsObject()) return;
  if (rest.empty()) {
    std::erase_if(v.MutableMembers(), [&](const json::Value::Member& m) { return m.key == head; });
    return;
  }
  if (json::Value* child = v.FindMutable(head)) Erase(*child, rest);
}

// The recorded streams, or nullopt when this checkout has none.
inline std::optional<std::filesystem::path> StreamsDir() {
  auto dir = testing::SharedFixtures();
  if (!dir) return std::nullopt;
  auto streams = *dir / "provider-streams";
  if (!std::filesystem::is_directory(streams)) return std::nullopt;
  return streams;
}

#define SKIP_WITHOUT_STREAMS()                                                                               \
  auto streams_dir = ::kestro::provider::adaptertest::StreamsDir();                                          \
  if (!streams_dir) GTEST_SKIP() << "the shared fixtures (../shared/fixtures/provider-streams beside the "    \
                                    "source tree) are not in this checkout"

inline std::string Fixture(const std::filesystem::path& dir, const std::string& name) {
  return testing::ReadFile(dir / name);
}

inline std::vector<std::string> FixtureNames(const std::filesystem::path& dir, std::string_view prefix,
                                             std::string_view suffix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a stream produced: the answer or the error, and every delta.
struct Replay {
  Result<Response> response;
  std::vector<Delta> deltas;

  // Deltas of one kind, concatenated.
  std::string Joined(std::string_view kind) const {
    std::string out;
    for (const auto& d : deltas) {
      if (d.Kind == kind) out += d.Text;
    }
    return out;
  }
};

inline Replay ReplayStream(const Adapter& adapter, std::string data, size_t chunk = 0) {
  sseutil::StringSource source(std::move(data), chunk);
  Replay r{Failf("not run"), {}};
  r.response = adapter.ParseStream(source, [&r](const Delta& d) { r.deltas.push_back(d); });
  return r;
}

// The message as JSON text with synthetic call ids blanked (and the native
// copy, which may hold them, left out), so replays of one stream compare.
inline std::string Comparable(const llm::Message& m) {
  llm::Message copy = m;
  for (auto& p : copy.Parts) {
    if (p.Call && p.Call->Synthetic) {
      p.Call->ID.clear();
      copy.Native.reset();
    }
  }
  return llm::ToJSONString(copy);
}

// Replays data whole and in small pieces; every way must give the same
// message and deltas. Returns the whole replay.
inline Replay ReplayAllWays(const Adapter& adapter, const std::string& data) {
  Replay whole = ReplayStream(adapter, data);
  for (size_t chunk : {1, 7, 64}) {
    SCOPED_TRACE(::testing::Message() << "chunk size " << chunk);
    Replay split = ReplayStream(adapter, data, chunk);
    EXPECT_EQ(split.response.has_value(), whole.response.has_value());
    if (split.response && whole.response) {
      EXPECT_EQ(Comparable(split.response->Message), Comparable(whole.response->Message));
    }
    EXPECT_EQ(split.deltas.size(), whole.deltas.size());
  }
  return whole;
}

// The ErrorInfo of a failed result.
template <class T>
ErrorInfo InfoOf(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return ErrorInfo{};
  const ErrorInfo* info = As<ErrorInfo>(r.error());
  EXPECT_NE(info, nullptr) << r.error().Message();
  return info != nullptr ? *info : ErrorInfo{};
}

// Sends an empty request with an adapter of type A through a real socket to
// a server that answers with `first`, promises more and drops the
// connection. Returns the deltas seen and the error Send ended with.
template <class A>
std::pair<ErrorInfo, std::vector<Delta>> SendBrokenStream(const Settings& settings, std::string first) {
  testing::TestServer server;
  server.server().Post("/stream", [first](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(first.size() + 100000, "text/event-stream",
                             [first](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               return sink.write(first.data(), first.size());
                             });
  });
  server.Start();
  Client client(std::make_unique<A>(settings, server.URL("/stream")), std::chrono::seconds(30));
  auto built = client.adapter().Build(Request{});
  EXPECT_TRUE(built.has_value());
  std::vector<Delta> deltas;
  auto r = client.Send(Context::Background(), *built, [&](const Delta& d) { deltas.push_back(d); });
  return {InfoOf(r), deltas};
}

inline size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

inline std::vector<llm::ToolCall> Calls(const Response& r) { return r.Message.ToolCalls(); }

inline std::vector<const llm::Thought*> Thoughts(const Response& r) {
  std::vector<const llm::Thought*> out;
  for (const auto& p : r.Message.Parts) {
    if (p.Type == llm::kPartThought && p.Thought) out.push_back(&*p.Thought);
  }
  return out;
}

}  // namespace kestro::provider::adaptertest
