// Checks that bytes declared as an image really are a decodable image of the
// declared type and of a size that is safe to decode, before they are
// attached to a conversation or sent to a model.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kestro::llm {

// The most pixels (width × height) an image may have to be decoded.
inline constexpr int64_t kMaxImagePixels = 64'000'000;

// Fails when the data starts with a UTF-16 byte-order mark (whatever the MIME
// type). For "image/png", "image/jpeg" and "image/gif" it also reads the
// header, checks that the bytes are of the declared format and within
// kMaxImagePixels (before any pixel memory is allocated), then decodes the
// whole image. Other MIME types are accepted unchecked. Decoder errors are
// kept as the cause of the returned error.
[[nodiscard]] Status ValidateImageData(std::string_view mime, std::string_view data);

}  // namespace kestro::llm
