#include "config/values.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "base/text.h"

namespace kestro::config {

namespace {

// A non-negative decimal literal split into its digits: "12.5" -> "12", "5".
struct Decimal {
  std::string_view whole;
  std::string_view fraction;
};

bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts "12", "12.", ".5", "12.50" and an optional leading "+"; nothing
// else (no sign "-", no exponent, no "inf").
bool splitDecimal(std::string_view s, Decimal& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  size_t dot = s.find('.');
  out.whole = s.substr(0, dot);
  out.fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (out.whole.empty() && out.fraction.empty()) return false;
  return isDigits(out.whole) && isDigits(out.fraction);
}

using Wide = unsigned __int128;
constexpr Wide kMaxInt64 = static_cast<Wide>(std::numeric_limits<int64_t>::max());

// whole.fraction * scale, truncated, where scale = 10^scale_digits; nullopt
// when the result does not fit an int64.
std::optional<int64_t> scaledTruncated(const Decimal& d, int scale_digits) {
  Wide value = 0;
  for (char c : d.whole) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kMaxInt64) return std::nullopt;
  }
  for (int i = 0; i < scale_digits; ++i) {
    unsigned digit = static_cast<size_t>(i) < d.fraction.size() ? static_cast<unsigned>(d.fraction[i] - '0') : 0;
    value = value * 10 + digit;
    if (value > kMaxInt64) return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

}  // namespace

Result<int64_t> parseTokens(std::string_view text) {
  std::string cleaned;
  for (char c : TrimSpace(text)) {
    if (c != '_') cleaned += c;
  }
  cleaned = ToLowerASCII(cleaned);
  int scale_digits = 0;
  if (HasSuffix(cleaned, "k")) {
    cleaned.pop_back();
    scale_digits = 3;
  } else if (HasSuffix(cleaned, "m")) {
    cleaned.pop_back();
    scale_digits = 6;
  }
  Decimal d;
  std::optional<int64_t> value;
  if (splitDecimal(cleaned, d)) value = scaledTruncated(d, scale_digits);
  if (!value) return Failf("{} is not a token count (examples: 128000, 128k, 1m)", Quote(cleaned));
  return *value;
}

Result<int64_t> percentOf(std::string_view percent_text, int64_t window) {
  Decimal d;
  if (!splitDecimal(percent_text, d)) return Failf("not a percentage");
  // P scaled to an integer by 10^n; digits past 17 cannot change the result
  // for any 64-bit window in practice and would overflow 128 bits.
  int n = static_cast<int>(std::min<size_t>(d.fraction.size(), 17));
  if (d.whole.size() > 3) return Failf("not a percentage");
  auto scaled = scaledTruncated(d, n);
  Wide pow10 = 1;
  for (int i = 0; i < n; ++i) pow10 *= 10;
  if (!scaled || *scaled == 0 || static_cast<Wide>(*scaled) > 100 * pow10) return Failf("not a percentage");
  if (window < 0) window = 0;
  Wide result = static_cast<Wide>(window) * static_cast<Wide>(*scaled) / (100 * pow10);
  return static_cast<int64_t>(result);
}

Result<bool> parseBool(std::string_view text) {
  std::string v = ToLowerASCII(TrimSpace(text));
  if (v.empty() || v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  if (v == "1" || v == "y" || v == "yes" || v == "on" || v == "true") return true;
  return Failf("not a boolean: {}", Quote(text));
}

}  // namespace kestro::config
