// The last check of a Gemini request body before it is sent: the parts
// nested in a functionResponse may only be inline media. Text found there is
// moved into the response's attachment_notes (where the service accepts it);
// anything else is refused, naming the offending part.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestro::provider {

// Checks and repairs body in place. Returns whether anything changed, or an
// error whose text names the path of the bad part, e.g.
// "contents[1].parts[0].functionResponse.parts[0].inlineData requires
// nonempty mimeType and data".
[[nodiscard]] Result<bool> repairGeminiToolResponseParts(json::Value& body);

// The same on an encoded body: the bytes unchanged when nothing needed a
// repair, else the repaired body encoded again (sorted keys, compact).
[[nodiscard]] Result<std::string> repairGeminiToolResponseParts(std::string_view body);

}  // namespace kestro::provider
