#include "tui/viewport.h"

#include <algorithm>

#include "base/text.h"

namespace kestro::tui {

void Viewport::SetSize(int width, int height) {
  width_ = width;
  height_ = std::max(0, height);
  SetYOffset(y_);
}

void Viewport::SetContent(std::string_view content) {
  std::vector<std::string> lines = Split(content, "\n");
  SetLines(std::move(lines));
}

void Viewport::SetLines(std::vector<std::string> lines) { SetRows(nullptr, std::move(lines)); }

void Viewport::SetRows(std::shared_ptr<const std::vector<std::string>> head, std::vector<std::string> tail) {
  head_ = std::move(head);
  tail_ = std::move(tail);
  if (y_ > maxOffset()) GotoBottom();
}

const std::string& Viewport::row(size_t i) const { return i < headSize() ? (*head_)[i] : tail_[i - headSize()]; }

int Viewport::maxOffset() const { return std::max(0, TotalLines() - height_); }

void Viewport::SetYOffset(int y) { y_ = std::clamp(y, 0, maxOffset()); }

bool Viewport::AtBottom() const { return y_ >= maxOffset(); }

void Viewport::GotoBottom() { y_ = maxOffset(); }

void Viewport::LineUp(int n) { SetYOffset(y_ - n); }

void Viewport::LineDown(int n) { SetYOffset(y_ + n); }

bool Viewport::HandleKey(const KeyMsg& key) {
  const std::string& k = key.name;
  if (k == "pgup" || k == "ctrl+b") {
    LineUp(height_);
  } else if (k == "pgdown" || k == "ctrl+f") {
    LineDown(height_);
  } else if (k == "ctrl+u") {
    LineUp(height_ / 2);
  } else if (k == "up") {
    LineUp(1);
  } else if (k == "down") {
    LineDown(1);
  } else {
    return false;
  }
  return true;
}

void Viewport::HandleMouse(const MouseMsg& mouse) {
  if (mouse.action == MouseMsg::kWheelUp) LineUp(kWheelDelta);
  if (mouse.action == MouseMsg::kWheelDown) LineDown(kWheelDelta);
}

std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < height_; i++) {
    if (i > 0) out += '\n';
    int row = y_ + i;
    if (row < TotalLines()) out += this->row(static_cast<size_t>(row));
  }
  return out;
}

}  // namespace kestro::tui
