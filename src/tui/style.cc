/*
 * Turns a Style into one SGR sequence and puts it around text, repeating it wherever the text
 * would lose it.
 */
#include "tui/style.h"

#include <fmt/format.h>

namespace kestro::tui {

namespace {
constexpr std::string_view kReset = "\x1b[0m";
}  // namespace

std::string Style::Open() const {
  // Bold with fg 12 collects "1" and "38;5;12", giving "\x1b[1;38;5;12m".
  std::string codes;
  auto add = [&](std::string_view code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (bold) add("1");
  if (faint) add("2");
  if (italic) add("3");
  if (fg >= 0) add(fmt::format("38;5;{}", fg));
  if (codes.empty()) return "";
  return "\x1b[" + codes + "m";
}

std::string Style::Render(std::string_view s) const {
  const std::string open = Open();
  if (open.empty() || s.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2 * open.size() + 8);
  out += open;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\n') {
      out += kReset;
      out += '\n';
      out += open;
      i++;
      continue;
    }
    // A reset ends every attribute, the outer ones too, so the outer style is reopened here. Only
    // the exact bytes of kReset are recognised.
    if (s.compare(i, kReset.size(), kReset) == 0) {
      out += kReset;
      out += open;
      i += kReset.size();
      continue;
    }
    out += s[i];
    i++;
  }
  out += kReset;
  return out;
}

}  // namespace kestro::tui
