/*
 * Shows a window of height_ rows starting at y_ over a shared head followed by an owned tail.
 * While all_ is set, only the last rows are known and y_ counts within them; materialize swaps in
 * the full set and moves y_ to the matching bottom. Code that needs a true offset or row count
 * therefore calls materialize first.
 */
#include "tui/viewport.h"

#include <algorithm>

#include "base/text.h"

namespace kestro::tui {

std::vector<std::string> Rows::All() const {
  std::vector<std::string> rows = head ? *head : std::vector<std::string>{};
  rows.insert(rows.end(), tail.begin(), tail.end());
  return rows;
}

void Viewport::SetSize(int width, int height) {
  width_ = width;
  height_ = std::max(0, height);
  if (Partial()) {
    // A partial view keeps its short list as long as that fills the new height.
    if (knownLines() < height_) materialize();
    GotoBottom();
    return;
  }
  SetYOffset(y_);
}

void Viewport::SetContent(std::string_view content) {
  std::vector<std::string> lines = Split(content, "\n");
  SetLines(std::move(lines));
}

void Viewport::SetLines(std::vector<std::string> lines) { SetRows(nullptr, std::move(lines)); }

void Viewport::SetRows(std::shared_ptr<const std::vector<std::string>> head, std::vector<std::string> tail) {
  // Read before all_ is cleared, since Partial() tests all_.
  const bool was_partial = Partial();
  all_ = nullptr;
  head_ = std::move(head);
  tail_ = std::move(tail);
  // The offset of a partial view counted only the last rows.
  if (was_partial || y_ > maxOffset()) GotoBottom();
}

void Viewport::SetLastRows(std::vector<std::string> last, std::function<Rows()> all) {
  head_ = nullptr;
  tail_ = std::move(last);
  all_ = std::move(all);
  if (knownLines() < height_) materialize();
  GotoBottom();
}

void Viewport::materialize() const {
  if (!all_) return;
  Rows rows = all_();
  // Clearing the function makes later calls return early, so the rows are fetched at most once per
  // SetLastRows.
  all_ = nullptr;
  head_ = std::move(rows.head);
  tail_ = std::move(rows.tail);
  y_ = maxOffset();
}

int Viewport::TotalLines() const {
  materialize();
  return knownLines();
}

int Viewport::YOffset() const {
  materialize();
  return y_;
}

// The index runs through the head and on into the tail; i must be below knownLines().
const std::string& Viewport::row(size_t i) const { return i < headSize() ? (*head_)[i] : tail_[i - headSize()]; }

int Viewport::maxOffset() const { return std::max(0, knownLines() - height_); }

void Viewport::SetYOffset(int y) {
  materialize();
  y_ = std::clamp(y, 0, maxOffset());
}

bool Viewport::AtBottom() const { return Partial() || y_ >= maxOffset(); }

void Viewport::GotoBottom() { y_ = maxOffset(); }

void Viewport::LineUp(int n) {
  // Must come before y_ is read: with 20 of 100 rows known and height 20, y_ is 0 but becomes 80,
  // so LineUp(3) ends at 77.
  materialize();
  SetYOffset(y_ - n);
}

void Viewport::LineDown(int n) {
  if (Partial()) return;  // already at the bottom
  SetYOffset(y_ + n);
}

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
    // Past the content only the line break is written, which keeps the number of rows equal to
    // height_.
    if (row < knownLines()) out += this->row(static_cast<size_t>(row));
  }
  return out;
}

}  // namespace kestro::tui
