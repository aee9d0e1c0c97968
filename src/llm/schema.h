// Checks a tool call's arguments against the tool's JSON Schema before the
// tool runs. Only a small subset of JSON Schema is understood: "type",
// "enum", "properties", "required", "additionalProperties", "items",
// "minItems", "maxItems", "minimum" and "maximum". Everything else in a
// schema is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::llm {

// Returns the problems found in `args` (JSON text from the model), in order:
// for an object, missing required arguments first, then its keys in byte
// order. An empty list means the call may run. An empty or broken schema
// never blocks a call; empty, blank or null arguments count as {}.
std::vector<std::string> ValidateArgs(std::string_view args, std::string_view schema);

}  // namespace kestro::llm
