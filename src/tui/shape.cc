/*
 * Shapes text for narrow places in the interface by counting code points, lines or cells. OneLine,
 * FirstLines and WrapIndent work on text, with WrapIndent leaving the wrapping to Wrap; FmtTokens
 * and Bar turn numbers into short labels. The functions keep no state between calls, so they can
 * be used in any order.
 */
#include "tui/shape.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "tui/text.h"

namespace kestro::tui {

namespace {

bool isWhite(char32_t r) {
  switch (r) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string OneLine(std::string_view s, int limit) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 1;
    char32_t r = DecodeRune(s, i, size);
    if (isWhite(r)) {
      gap = !out.empty();
    } else {
      // The blank for a run is written only when a visible character follows it, so trailing white
      // space leaves nothing to trim.
      if (gap) {
        out += ' ';
        count++;
        gap = false;
      }
      out.append(s.substr(i, size));
      count++;
    }
    i += size;
  }
  // The cut counts code points, not bytes or cells: with limit 5, "abcdef" becomes "abcd…".
  if (limit > 0 && count > static_cast<size_t>(limit)) {
    std::string cut;
    size_t kept = 0;
    size_t j = 0;
    while (j < out.size() && kept < static_cast<size_t>(limit - 1)) {
      size_t size = 1;
      DecodeRune(out, j, size);
      cut.append(out, j, size);
      j += size;
      kept++;
    }
    return cut + "…";
  }
  return out;
}

std::string FirstLines(std::string_view s, int n) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::vector<std::string> lines = Split(s, "\n");
  if (lines.size() <= static_cast<size_t>(std::max(n, 0))) return std::string(s);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out += '\n';
    out += lines[static_cast<size_t>(i)];
  }
  out += fmt::format("\n… (+{} more lines)", lines.size() - static_cast<size_t>(n));
  return out;
}

std::string WrapIndent(std::string_view s, int width, std::string_view prefix) {
  const int room = std::max(20, width - static_cast<int>(RuneCount(prefix)));
  std::string out;
  bool first = true;
  for (std::string_view line : Split(s, "\n")) {
    if (!first) out += '\n';
    first = false;
    out += prefix;
    out += Wrap(line, room);
  }
  return out;
}

std::string FmtTokens(int64_t n) {
  // From 10,000 to 999,999 the division truncates, below that the format rounds: 15,999 gives
  // "15k", but 9,999 gives "10.0k".
  if (n > 999'999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n >= 10'000) return fmt::format("{}k", n / 1000);
  if (n >= 1'000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1e3);
  return fmt::format("{}", n);
}

std::string Bar(int n, double f) {
  // std::clamp passes NaN through, and converting NaN to int is undefined, so it is replaced
  // first.
  if (std::isnan(f)) f = 0;
  f = std::clamp(f, 0.0, 1.0);
  // Rounds half up: n = 10 and f = 0.25 give floor(3.0), so 3 full cells and 7 light ones.
  int filled = static_cast<int>(std::floor(f * n + 0.5));
  filled = std::clamp(filled, 0, std::max(n, 0));
  std::string out = "▕";
  for (int i = 0; i < filled; i++) out += "█";
  for (int i = filled; i < n; i++) out += "░";
  out += "▏";
  return out;
}

}  // namespace kestro::tui
