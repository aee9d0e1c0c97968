/*
 * Styles a small part of Markdown for the transcript. FormatMarkdown walks the lines and keeps one
 * flag for being inside a fence; lines that are neither code nor heading go to InlineMarkdown,
 * which pairs marks within that line only.
 */
#include "tui/markdown.h"

#include "base/text.h"
#include "tui/palette.h"

namespace kestro::tui {

std::string FormatMarkdown(std::string_view text) {
  std::string src = ReplaceAll(text, "\r\n", "\n");
  std::string out;
  bool code = false;
  bool first = true;
  size_t start = 0;
  for (;;) {
    size_t nl = src.find('\n', start);
    std::string_view line =
        std::string_view(src).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (TrimSpace(line).starts_with("```")) {
      code = !code;
    } else {
      // The break goes before each kept line except the first, so a dropped fence leaves no empty
      // row: "a", a fence and "b" give "a" and "  b".
      if (!first) out += '\n';
      first = false;
      if (code) {
        out += palette::kCode.Render("  " + std::string(line));
      } else if (line.starts_with('#')) {
        size_t i = line.find_first_not_of('#');
        std::string_view title = i == std::string_view::npos ? std::string_view() : TrimSpace(line.substr(i));
        out += palette::kStrong.Render(title);
      } else {
        out += InlineMarkdown(line);
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string InlineMarkdown(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '`') {
      size_t end = line.find('`', i + 1);
      if (end != std::string_view::npos) {
        out += palette::kCode.Render(line.substr(i + 1, end - i - 1));
        i = end + 1;
        continue;
      }
    } else if (line.compare(i, 2, "**") == 0) {
      size_t end = line.find("**", i + 2);
      if (end != std::string_view::npos) {
        // The first closing mark is taken, so the inner text holds no further "**" and the
        // recursion goes one level deep, to style code.
        out += palette::kStrong.Render(InlineMarkdown(line.substr(i + 2, end - i - 2)));
        i = end + 2;
        continue;
      }
    }
    out += line[i];
    i++;
  }
  return out;
}

}  // namespace kestro::tui
