// The line-diff renderer: keeps the last frame drawn and writes only the
// rows that changed, each cut to the screen's width so that the terminal
// never wraps a row by itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::tui {

class Renderer {
 public:
  // The bytes that turn the screen from the last frame into `view` (rows
  // separated by line feeds; rows past `height` are not shown). "" when
  // nothing changed.
  std::string Frame(std::string_view view, int width, int height);
  // Forgets the last frame: the next one clears the screen and is drawn
  // whole (after a resize, when the terminal may have moved things).
  void Invalidate();

 private:
  std::vector<std::string> last_;
  bool whole_ = true;
};

}  // namespace kestro::tui
