/*
 * Splits a view into rows, compares each by index with the row kept from the last call, and
 * returns cursor moves and text for the differences.
 */
#include "tui/screen.h"

#include <fmt/format.h>

#include "tui/text.h"

namespace kestro::tui {

std::string Renderer::Frame(std::string_view view, int width, int height) {
  std::vector<std::string> rows;
  size_t start = 0;
  while (static_cast<int>(rows.size()) < height) {
    size_t nl = view.find('\n', start);
    rows.push_back(CutToWidth(view.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
                              width));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  if (whole_) out += "\x1b[2J";
  for (size_t i = 0; i < rows.size(); i++) {
    if (!whole_ && i < last_.size() && last_[i] == rows[i]) continue;
    out += fmt::format("\x1b[{};1H", i + 1);
    out += rows[i];
    // The style is reset before the erase, so the cleared cells do not take the row's last
    // background.
    out += "\x1b[0m\x1b[K";
  }
  if (!whole_) {
    // Going from 5 rows to 3 blanks screen rows 4 and 5.
    for (size_t i = rows.size(); i < last_.size(); i++) out += fmt::format("\x1b[{};1H\x1b[K", i + 1);
  }
  last_ = std::move(rows);
  whole_ = false;
  return out;
}

void Renderer::Invalidate() {
  whole_ = true;
  last_.clear();
}

}  // namespace kestro::tui
