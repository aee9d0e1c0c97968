// The summary of a session kept in its meta.json.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace kestro::session {

struct Meta {
  std::string ID{};
  std::string Title{};
  std::string Workspace{};
  std::string Provider{};
  std::string Model{};
  SystemTime CreatedAt{};
  SystemTime UpdatedAt{};
  int64_t Version = 0;

  // The content of meta.json: JSON indented with two spaces, in field order,
  // without a final line feed.
  std::string ToFileText() const;
  [[nodiscard]] static Result<Meta> FromJSON(const json::Value& v);
  friend bool operator==(const Meta&, const Meta&) = default;
};

// Reads meta.json text; any JSON or type error is returned.
[[nodiscard]] Result<Meta> ParseMeta(std::string_view text);

}  // namespace kestro::session
