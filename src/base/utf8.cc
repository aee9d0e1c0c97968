#include "base/utf8.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace kestro {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Length of the ASCII run at the start of [p, end), eight bytes at a time.
size_t AsciiPrefix(const char* p, const char* end) {
  const char* start = p;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & kHighBits) break;
    p += 8;
  }
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return static_cast<size_t>(p - start);
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the sequence starting at s[i] (whose first byte is >= 0x80).
// Returns 0 for an invalid byte, else the sequence length with `r` set.
// Overlong forms, surrogates and values above U+10FFFF are invalid.
size_t DecodeMultiByte(std::string_view s, size_t i, char32_t& r) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t avail = s.size() - i;
  unsigned char c0 = p[0];
  if (c0 < 0xC2 || c0 > 0xF4) return 0;
  if (c0 < 0xE0) {
    if (avail < 2 || !IsContinuation(p[1])) return 0;
    r = (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  // The second byte's range depends on the lead byte: that rules out
  // overlong forms, surrogates and runes past U+10FFFF in one check.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (avail < 2 || p[1] < lo || p[1] > hi) return 0;
  if (c0 < 0xF0) {
    if (avail < 3 || !IsContinuation(p[2])) return 0;
    r = (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (avail < 4 || !IsContinuation(p[2]) || !IsContinuation(p[3])) return 0;
  r = (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
      (p[3] & 0x3F);
  return 4;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    i += AsciiPrefix(s.data() + i, s.data() + s.size());
    if (i == s.size()) break;
    char32_t r;
    size_t n = DecodeMultiByte(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string RepairUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    size_t ascii = AsciiPrefix(s.data() + i, s.data() + s.size());
    out.append(s.data() + i, ascii);
    i += ascii;
    if (i == s.size()) break;
    char32_t r;
    size_t n = DecodeMultiByte(s, i, r);
    if (n == 0) {
      AppendRune(out, kReplacement);
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Find the lead byte of the sequence that the cut falls into; cut before it
  // only when that sequence is valid and reaches past the cut. Stray bytes
  // are single "runes" and may be cut anywhere.
  size_t floor = max_bytes >= 3 ? max_bytes - 3 : 0;
  for (size_t j = max_bytes; j > floor;) {
    --j;
    auto c = static_cast<unsigned char>(s[j]);
    if (IsContinuation(c)) continue;
    char32_t r;
    size_t n = c < 0x80 ? 1 : DecodeMultiByte(s, j, r);
    return (n > 0 && j + n > max_bytes) ? s.substr(0, j) : s.substr(0, max_bytes);
  }
  return s.substr(0, max_bytes);
}

char32_t DecodeRune(std::string_view s, size_t i, size_t& size) {
  if (i >= s.size()) {
    size = 0;
    return kReplacement;
  }
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    size = 1;
    return c;
  }
  char32_t r;
  size = DecodeMultiByte(s, i, r);
  if (size == 0) {
    size = 1;
    return kReplacement;
  }
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto fold = [](char32_t r) {
    auto c = static_cast<utf8proc_int32_t>(r);
    return utf8proc_tolower(utf8proc_toupper(c));
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na = 0, nb = 0;
    char32_t ra = DecodeRune(a, i, na), rb = DecodeRune(b, j, nb);
    if (ra != rb && fold(ra) != fold(rb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace kestro
