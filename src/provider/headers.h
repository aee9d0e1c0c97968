// HTTP header fields of model requests and responses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::provider {

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper case, the rest lower case ("x-api-key" -> "X-Api-Key").
// A name holding a space or any other byte that is not allowed in a header
// name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether name can be sent as a header name: one or more token characters
// (no space, colon or control character).
bool ValidHeaderName(std::string_view name);

// Whether text holds a control character (a byte below 0x20, tab included,
// or 0x7f). In a header value a line feed or carriage return would end the
// header early and let the rest pass for more headers or a request of its
// own.
bool HasControlChar(std::string_view text);

// An ordered list of header fields. Names are stored canonicalised and
// compared without regard to case.
class Headers {
 public:
  struct Field {
    std::string Name;
    std::string Value;
    friend bool operator==(const Field&, const Field&) = default;
  };

  // Gives name this one value: the first field of that name is replaced in
  // place and any later ones are removed; a new name is appended.
  void Set(std::string_view name, std::string value);
  // Appends a field even when the name is already present.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The value of the first field of that name, or nullptr.
  const std::string* Get(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

}  // namespace kestro::provider
