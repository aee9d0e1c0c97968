/*
 * Keeps header fields in order and finds them by name without regard to case. Names are put in
 * canonical form when stored, yet lookups still fold case, because a name with a disallowed byte
 * is stored as given. Set and Add do not validate, so callers must use ValidHeaderName and
 * HasControlChar themselves.
 */
#include "provider/headers.h"

#include <algorithm>

namespace kestro::provider {
namespace {

// The bytes allowed in a header name (RFC 9110 token characters).
bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps "A" (0x41) to "a" (0x61), while the neighbours "@" and "[" become 0x60
  // and 0x7b, just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Only a hyphen starts a new word, so "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); });
}

bool HasControlChar(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

void Headers::Set(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.Name, key); });
  if (first == fields_.end()) {
    fields_.push_back({std::move(key), std::move(value)});
    return;
  }
  first->Name = std::move(key);
  first->Value = std::move(value);
  // The comparison uses first->Name because key has been moved from.
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return equalFold(f.Name, first->Name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.push_back({CanonicalHeaderKey(name), std::move(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.Name, name); });
}

// The pointer leads into the list, so it must not be kept across a later Set, Add or Del.
const std::string* Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.Name, name)) return &f.Value;
  }
  return nullptr;
}

}  // namespace kestro::provider
