/*
 * Formats and edits text: quoting, durations, byte sizes, trimming, splitting and replacing, plus
 * integer arithmetic that clamps instead of wrapping. Code that must see whole characters steps
 * through the input with DecodeRune, which reports a bad byte as U+FFFD with size 1, so loops
 * still advance on input that is not UTF-8. FormatDuration fills a buffer from its end with
 * PutFraction and PutInt, so its units are written last to first. SaturatingMinutes builds on
 * SaturatingMul.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kestro {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Printable as Go's strconv.IsPrint: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Other spaces (U+00A0) are not printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // The range relies on the order of the utf8proc enum: unassigned comes before the letters, and
  // separators, controls and private use come after the symbols.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Goes from the highest digit down, keeping leading zeros: 0x1B with two digits gives "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexDigits[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Writes the digits of v in front of position w of buf (filled backwards).
size_t PutInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, so zero needs its own digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the prec lowest digits of v as a fraction, dropping trailing zeros
// (and the dot when nothing is left), and returns v without those digits.
uint64_t PutFraction(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Once a nonzero digit is seen, later zeros are kept. For v = 1500 and prec = 3 the digits
    // come as 0, 0, 5: only "5" is written, then the dot, and 1 is returned.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Byte length of the white-space rune that ends s, or 0. Every white-space
// rune is at most three bytes long.
size_t TrailingSpaceLen(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto c = static_cast<unsigned char>(s[s.size() - n]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the rune starts further back
    size_t size;
    char32_t r = DecodeRune(s, s.size() - n, size);
    // The size must equal n: a space rune followed by a stray continuation byte does not end the
    // string, so nothing may be trimmed.
    return size == n && IsSpaceRune(r) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t size;
    char32_t r = DecodeRune(s, i, size);
    // A genuine U+FFFD in the input decodes with size 3, so size 1 means an invalid byte, which is
    // shown by its raw value.
    if (size == 1 && r == 0xFFFD) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.data() + i, size);
    } else {
      AppendEscapedRune(out, r);
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  // The longest result, for the minimum value, is "-2562047h47m16.854775808s", 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic is defined for the minimum value too.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      // The second byte of the UTF-8 pair goes in first because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFraction(buf, w, u, prec);
    w = PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 62.5 s this writes ".5" and leaves u = 62; then 62 % 60 gives the seconds and 62 / 60
    // the minutes, for "1m2.5s".
    u = PutFraction(buf, w, u, 9);
    w = PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      // Runs even when the minutes are 0 but hours remain, which gives "1h0m0s".
      w = PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = PutInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string HumanBytes(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = 1024 * 1024;
  // fmt rounds the exact binary value half to even, as the notation wants.
  if (n >= 10 * kMB) return fmt::format("{:.0f} MB", static_cast<double>(n) / kMB);
  if (n >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMB);
  // Negative sizes fail both tests above and end here, so they are printed in bytes whatever their
  // magnitude.
  if (n < kKB) return fmt::format("{} B", n);
  // Whole kilobytes only: 1536 is 1.5 and prints "2 KB", and 2560 is 2.5 and also prints "2 KB".
  return fmt::format("{:.0f} KB", static_cast<double>(n) / kKB);
}

// The result is a view into the caller's storage, not a copy. An invalid byte is not white space
// and stops the trimming.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t size;
    char32_t r = DecodeRune(s, 0, size);
    if (!IsSpaceRune(r)) break;
    s.remove_prefix(size);
  }
  while (size_t n = TrailingSpaceLen(s)) s.remove_suffix(n);
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // With an empty separator an empty s gives no parts; with any other separator it gives one empty
  // part.
  if (sep.empty()) {
    // Like Go: one element per UTF-8 sequence (an invalid byte stands alone).
    for (size_t i = 0; i < s.size();) {
      size_t size;
      DecodeRune(s, i, size);
      parts.emplace_back(s.substr(i, size));
      i += size;
    }
    return parts;
  }
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size()) {
    parts.emplace_back(s.substr(start, pos - start));
  }
  // The rest is added even when empty, so "a," split at "," gives "a" and "".
  parts.emplace_back(s.substr(start));
  return parts;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences lie outside A to Z and pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at start forever without moving it, so the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start)).append(to);
    // Searching resumes after the match in s, so inserted text is not scanned again: "aaa" with
    // "aa" replaced by "b" gives "ba".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of a picks the limit.
  return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  // A zero operand cannot overflow, so comparing signs is enough to pick the limit.
  return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::chrono::nanoseconds SaturatingMinutes(int64_t minutes) {
  constexpr int64_t kNanosPerMinute = 60'000'000'000;
  // The largest count that fits is 153,722,867 minutes, about 292 years; anything above becomes
  // the int64_t maximum in nanoseconds.
  return std::chrono::nanoseconds(SaturatingMul(minutes, kNanosPerMinute));
}

}  // namespace kestro
