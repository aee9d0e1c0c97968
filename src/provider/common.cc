/*
 * Prepares what the wire-format adapters put into a request and tidies what they read back from a
 * model. An attachment passes a chain of checks that ends in either its bytes or a text telling
 * the model why they are absent. Request JSON is merged with the extra members, checked for bad
 * number literals and only then written out. Apart from the id prefix and counter, which all
 * threads share, no state is kept between calls.
 */
#include "provider/common.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <random>

#include "base/text.h"
#include "llm/image.h"

namespace kestro::provider {
namespace {

std::string label(const llm::Media& m) {
  if (!m.Name.empty()) return m.Name;
  if (!m.Path.empty()) return m.Path;
  return m.Blob;
}

std::string reopenHint(const llm::Media& m) {
  if (m.Path.empty()) return "";
  return "; re-open it with view_file at " + m.Path;
}

// 3 bytes from the system's secure random source as 6 hexadecimal digits.
std::string randomHex() {
  unsigned char bytes[3];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  return fmt::format("{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2]);
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') i++;
  // A leading zero stands alone: for 01 the index stops at 1 of 2, so the final length check
  // refuses it.
  if (i < s.size() && s[i] == '0') {
    i++;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The writer takes number literals as given; a bad one would corrupt the body.
Status checkNumbers(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNumber:
      if (!validNumber(v.NumberText())) return Failf("invalid number literal {}", Quote(v.NumberText()));
      return Ok();
    case json::Type::kArray:
      for (const auto& item : v.Items()) {
        if (auto st = checkNumbers(item); !st) return st;
      }
      return Ok();
    case json::Type::kObject:
      for (const auto& member : v.Members()) {
        if (auto st = checkNumbers(member.value); !st) return st;
      }
      return Ok();
    default:
      return Ok();
  }
}

}  // namespace

std::string Base64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: encode in whole 3-byte groups.
  constexpr size_t kChunk = 3 << 20;
  size_t start = out.size();
  // EVP_EncodeBlock ends its output with a NUL, hence the extra byte: 5 input bytes give 8
  // characters, so out grows by 9 and the last resize drops one. Each further chunk overwrites the
  // NUL of the one before. The input must not point into out, since growing it may move its
  // storage.
  out.resize(start + Base64Len(bytes.size()) + 1);
  size_t written = start;
  for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - pos);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                                   static_cast<int>(n)));
  }
  out.resize(written);
}

MediaBytes mediaBytes(const llm::Media* media, const Request& request) {
  if (media == nullptr) return {"", "[empty attachment]"};
  const llm::Media& m = *media;
  std::string name = label(m);
  // The kind is tested before the blob is loaded, so an unsupported attachment costs no read.
  if (!request.Caps.Supports(m.Kind)) {
    return {"", fmt::format("[{} attachment {} omitted: the configured model does not accept {} input]", m.Kind,
                            Quote(name), m.Kind)};
  }
  if (m.Blob.empty() || request.Blobs == nullptr) {
    return {"", fmt::format("[{} attachment {} was removed to save context ({}, {} bytes){}]", m.Kind, Quote(name),
                            m.MIME, m.Size, reopenHint(m))};
  }
  auto bytes = request.Blobs->Load(m.Blob);
  if (!bytes) {
    return {"", fmt::format("[{} attachment {} could not be loaded: {}]", m.Kind, Quote(name), bytes.error())};
  }
  if (m.Kind == llm::kMediaImage) {
    if (auto st = llm::ValidateImageData(m.MIME, *bytes); !st) {
      return {"", fmt::format("[image attachment {} omitted: {}{}]", Quote(name), st.error(), reopenHint(m))};
    }
  }
  return {std::move(*bytes), ""};
}

MediaPayload mediaPayload(const llm::Media* media, const Request& request) {
  MediaBytes got = mediaBytes(media, request);
  // The placeholder decides, not the bytes: an empty non-image blob that loads leaves both fields
  // empty and still counts as data to send.
  if (!got.Placeholder.empty()) return {"", std::move(got.Placeholder)};
  return {Base64(got.Bytes), ""};
}

NormalisedArgs normaliseArgs(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  if (text.empty()) return {"{}", ""};
  // Trimmed valid JSON that opens with a brace is an object.
  if (text.front() == '{' && json::Valid(text)) return {std::string(text), ""};
  // A list such as [1] ends here: the call gets {} and the text [1] is kept as the error. Blank
  // input has already returned {} with no error.
  return {"{}", std::string(text)};
}

std::string newSynthID() {
  static const std::string prefix = randomHex();
  static std::atomic<uint64_t> counter{0};
  // fetch_add returns the old value, so the first id ends in 1. The prefix has a fixed width, so
  // ids stay distinct without a separator.
  return fmt::format("call_{}{}", prefix, counter.fetch_add(1) + 1);
}

void MergeExtraBody(json::Value& body, const json::Value& extra) {
  if (!extra.IsObject()) return;
  for (const auto& member : extra.Members()) {
    json::Value* existing = body.FindMutable(member.key);
    if (existing != nullptr && existing->IsObject() && member.value.IsObject()) {
      // If a member is {x:1, y:2} in body and {y:3} in extra, the recursion leaves {x:1, y:3};
      // replacing it would lose x.
      MergeExtraBody(*existing, member.value);
    } else {
      body.Set(member.key, member.value);
    }
  }
}

Result<std::string> EncodeBody(std::string_view format, json::Value body, const json::Value& extra) {
  if (!body.IsObject()) return Failf("encode {} request: the body is not a JSON object", format);
  // Merging comes before the check so that numbers brought in by extra are checked too.
  MergeExtraBody(body, extra);
  if (auto st = checkNumbers(body); !st) return Fail(Wrapf(st.error(), "encode {} request", format));
  return json::CompactSorted(body);
}

Result<std::vector<std::string>> EncodeValues(std::span<const json::Value> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const json::Value& v : values) {
    // The first bad literal discards the whole batch, and the error names no format, unlike that
    // of EncodeBody.
    if (auto st = checkNumbers(v); !st) return Fail(st.error());
    out.push_back(json::CompactSorted(v));
  }
  return out;
}

}  // namespace kestro::provider
