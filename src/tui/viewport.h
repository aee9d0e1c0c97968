// A scrollable view of rows of text: the transcript window.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.h"

namespace kestro::tui {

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
  int TotalLines() const { return static_cast<int>(headSize() + tail_.size()); }

  int YOffset() const { return y_; }
  void SetYOffset(int y);
  // Whether the last row is shown: the offset is at least the rows minus
  // the height (never below 0).
  bool AtBottom() const;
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
  int maxOffset() const;
  size_t headSize() const { return head_ ? head_->size() : 0; }
  const std::string& row(size_t i) const;
  int width_ = 0;
  int height_ = 0;
  int y_ = 0;
  std::shared_ptr<const std::vector<std::string>> head_;
  std::vector<std::string> tail_;
};

}  // namespace kestro::tui
