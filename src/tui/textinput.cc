/*
 * Edits and draws a small multi-line text held as UTF-32 lines, so a column is an index of code
 * points, not of bytes or cells. HandleKey and HandlePaste change the text mostly through insert,
 * newline and backspace, which move the cursor along with it. The edits rely on lines_ having at
 * least one line, row_ naming an existing line and col_ being at most that line's length. View
 * reads this state and works out the scrolling afresh on each call, so no scroll position is
 * stored.
 */
#include "tui/textinput.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "tui/text.h"

namespace kestro::tui {

namespace {

std::u32string toRunes(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 1;
    out += DecodeRune(s, i, size);
    i += size;
  }
  return out;
}

std::string toUTF8(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

bool isSpace(char32_t r) { return r == U' ' || r == U'\t'; }

}  // namespace

void TextInput::SetHeight(int height) {
  // The lower bound is applied before the cap, and max_height is read only here: changing it later
  // has no effect until the next SetHeight.
  height_ = std::max(1, height);
  if (max_height > 0) height_ = std::min(height_, max_height);
}

std::string TextInput::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); i++) {
    if (i > 0) out += '\n';
    out += toUTF8(lines_[i]);
  }
  return out;
}

void TextInput::SetValue(std::string_view text) {
  // Going through HandlePaste gives the text the same clean-up and char_limit as a paste, and
  // leaves the cursor at its end.
  Reset();
  HandlePaste(std::string(text));
}

void TextInput::Reset() {
  // One empty line remains, never none, since the edits index lines_[row_] without a check.
  lines_.assign(1, std::u32string());
  row_ = 0;
  col_ = 0;
}

size_t TextInput::runeTotal() const {
  // Each line break counts as one character: "ab\ncd" is 1 + 4 = 5.
  size_t n = lines_.size() - 1;
  for (const auto& line : lines_) n += line.size();
  return n;
}

void TextInput::insert(std::u32string text) {
  if (char_limit > 0) {
    // The comparison comes first because the unsigned subtraction would wrap once the text is over
    // the limit. With limit 10 and 8 characters present, a 5-character insert keeps its first 2.
    size_t room = static_cast<size_t>(char_limit) > runeTotal() ? char_limit - runeTotal() : 0;
    if (text.size() > room) text.resize(room);
  }
  lines_[row_].insert(col_, text);
  col_ += text.size();
}

void TextInput::newline() {
  // A line break uses up one character of the limit, so a full input refuses it.
  if (char_limit > 0 && runeTotal() >= static_cast<size_t>(char_limit)) return;
  std::u32string rest = lines_[row_].substr(col_);
  lines_[row_].erase(col_);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(row_) + 1, rest);
  row_++;
  col_ = 0;
}

void TextInput::backspace() {
  if (col_ > 0) {
    lines_[row_].erase(col_ - 1, 1);
    col_--;
  } else if (row_ > 0) {
    // The cursor lands at the seam, so the upper line's length has to be read before the lower
    // line is joined to it.
    col_ = lines_[row_ - 1].size();
    lines_[row_ - 1] += lines_[row_];
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(row_));
    row_--;
  }
}

bool TextInput::HandleKey(const KeyMsg& key) {
  const std::string& k = key.name;
  // Tested first, so a key listed in newline_keys breaks the line even if it carries text or has
  // an editing meaning below.
  if (std::find(newline_keys.begin(), newline_keys.end(), k) != newline_keys.end()) {
    newline();
  } else if (!key.text.empty()) {
    insert(toRunes(key.text));
  } else if (k == "backspace" || k == "ctrl+h") {
    backspace();
  } else if (k == "delete") {
    if (col_ < lines_[row_].size()) {
      lines_[row_].erase(col_, 1);
    } else if (row_ + 1 < lines_.size()) {
      lines_[row_] += lines_[row_ + 1];
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(row_) + 1);
    }
  } else if (k == "left") {
    if (col_ > 0) {
      col_--;
    } else if (row_ > 0) {
      row_--;
      col_ = lines_[row_].size();
    }
  } else if (k == "right") {
    if (col_ < lines_[row_].size()) {
      col_++;
    } else if (row_ + 1 < lines_.size()) {
      row_++;
      col_ = 0;
    }
  } else if (k == "up") {
    if (row_ > 0) row_--;
    // The column is cut to the new line's length and not remembered: going through a short line
    // and on to a long one keeps the short column.
    col_ = std::min(col_, lines_[row_].size());
  } else if (k == "down") {
    if (row_ + 1 < lines_.size()) row_++;
    col_ = std::min(col_, lines_[row_].size());
  } else if (k == "home" || k == "ctrl+a") {
    col_ = 0;
  } else if (k == "end" || k == "ctrl+e") {
    col_ = lines_[row_].size();
  } else if (k == "ctrl+k") {
    lines_[row_].erase(col_);
  } else if (k == "ctrl+w" || k == "alt+backspace") {
    // Skips blanks first, then the word: with the cursor at the end of "foo bar  ", start goes
    // from 9 to 7 to 4, leaving "foo ".
    size_t start = col_;
    while (start > 0 && isSpace(lines_[row_][start - 1])) start--;
    while (start > 0 && !isSpace(lines_[row_][start - 1])) start--;
    lines_[row_].erase(start, col_ - start);
    col_ = start;
  } else {
    return false;
  }
  return true;
}

void TextInput::HandlePaste(const std::string& text) {
  // "\r\n" is replaced before lone "\r", or each Windows line ending would give two breaks.
  std::string clean = ReplaceAll(ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
  std::u32string chunk;
  for (char32_t r : toRunes(clean)) {
    if (r == U'\n') {
      insert(std::move(chunk));
      // A moved-from string has an unspecified value, so it is cleared before it is filled again.
      chunk.clear();
      newline();
    } else if (r == U'\t') {
      chunk += U"    ";
    } else if (r >= 0x20 && r != 0x7f && !(r >= 0x80 && r < 0xa0)) {
      chunk += r;
    }
  }
  insert(std::move(chunk));
}

std::string TextInput::View() const {
  const bool empty = lines_.size() == 1 && lines_[0].empty();
  const int prompt_width = DisplayWidth(prompt);
  std::string out;
  // The rows shown: the cursor's row stays in sight.
  size_t first = row_ + 1 > static_cast<size_t>(height_) ? row_ + 1 - height_ : 0;
  for (int i = 0; i < height_; i++) {
    if (i > 0) out += '\n';
    // With height 3 and the cursor on row 4 (from 0), first is 2 and rows 2 to 4 are drawn.
    size_t row = first + static_cast<size_t>(i);
    std::string number = show_line_numbers && row < lines_.size() ? fmt::format("{:>3} ", row + 1) : "";
    out += prompt + number;
    // The last 1 keeps a cell free for the cursor standing after the end of a full line.
    int room = std::max(1, width_ - prompt_width - DisplayWidth(number) - 1);
    if (empty && row == 0) {
      std::u32string ph = toRunes(placeholder);
      // The placeholder's first character doubles as the cursor cell, so the remainder gets one
      // cell less.
      if (focused_ && !ph.empty()) {
        out += "\x1b[7m" + toUTF8(ph.substr(0, 1)) + "\x1b[0m";
        out += placeholder_style.Render(CutToWidth(toUTF8(ph.substr(1)), room - 1));
      } else {
        out += placeholder_style.Render(CutToWidth(placeholder, room));
      }
      continue;
    }
    if (row >= lines_.size()) continue;
    const std::u32string& line = lines_[row];
    // Scroll sideways so that the cursor's cell is in sight.
    size_t start = 0;
    if (row == row_) {
      int width = 0;
      start = col_;
      while (start > 0 && width + RuneWidth(line[start - 1]) < room) width += RuneWidth(line[--start]);
    }
    // The strict comparison above leaves room for the cursor's cell: with room 10, one-cell
    // characters and col_ 25, start becomes 16 and cells 16 to 25 show.
    int used = 0;
    // The loop includes c == line.size(), where the cursor has no character to reverse and is
    // drawn as a blank.
    for (size_t c = start; c <= line.size(); c++) {
      const bool cursor = focused_ && row == row_ && c == col_;
      if (c == line.size()) {
        if (cursor) out += "\x1b[7m \x1b[0m";
        break;
      }
      int w = RuneWidth(line[c]);
      if (used + w > room) break;
      std::string ch = toUTF8(std::u32string_view(&line[c], 1));
      out += cursor ? "\x1b[7m" + ch + "\x1b[0m" : ch;
      used += w;
    }
  }
  return out;
}

}  // namespace kestro::tui
