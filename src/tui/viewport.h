// A scrollable view of rows of text: the transcript window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.h"

namespace kestro::tui {

// Rows in two parts: a shared head (not copied) and a tail.
struct Rows {
  std::shared_ptr<const std::vector<std::string>> head;
  std::vector<std::string> tail;

  // Every row, copied; for tests.
  std::vector<std::string> All() const;
};

// A view that sits at the bottom of long content needs only the rows that
// show: it can be given just the last rows and a function that gives them
// all, which it calls once something needs the rows above (scrolling up,
// the row count or offset, a taller window).
class Viewport {
 public:
  // Lines the mouse wheel scrolls per notch.
  static constexpr int kWheelDelta = 3;

  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }

  void SetContent(std::string_view content);
  void SetLines(std::vector<std::string> lines);
  // Rows in two parts: a shared head (not copied) and a tail.
  void SetRows(std::shared_ptr<const std::vector<std::string>> head, std::vector<std::string> tail);
  // The view at the bottom of content whose last rows are `last` (at least
  // Height() of them); `all` gives every row when they are needed.
  void SetLastRows(std::vector<std::string> last, std::function<Rows()> all);
  int TotalLines() const;

  int YOffset() const;
  void SetYOffset(int y);
  // Whether the last row is shown: the offset is at least the rows minus
  // the height (never below 0).
  bool AtBottom() const;
  // Whether only the last rows are known yet.
  bool Partial() const { return static_cast<bool>(all_); }
  void GotoBottom();
  void LineUp(int n);
  void LineDown(int n);

  // Scrolls on "pgup"/"pgdown" (a page), "ctrl+u" (half a page up),
  // "ctrl+b"/"ctrl+f" (a page, as in less), "up"/"down" (a row). Whether
  // the key was one of them.
  bool HandleKey(const KeyMsg& key);
  // The wheel scrolls; other mouse events are ignored.
  void HandleMouse(const MouseMsg& mouse);

  // Exactly Height() rows (blank ones below the content).
  std::string View() const;

 private:
  // Fetches every row when only the last ones are known; the view stays
  // at the bottom.
  void materialize() const;
  int knownLines() const { return static_cast<int>(headSize() + tail_.size()); }
  int maxOffset() const;
  size_t headSize() const { return head_ ? head_->size() : 0; }
  const std::string& row(size_t i) const;
  int width_ = 0;
  int height_ = 0;
  // The rows and the offset may be filled in by a const reader (the row
  // count, the offset) when only the last rows were given.
  mutable int y_ = 0;
  mutable std::shared_ptr<const std::vector<std::string>> head_;
  mutable std::vector<std::string> tail_;  // the last rows while all_ is set
  mutable std::function<Rows()> all_;
};

}  // namespace kestro::tui
