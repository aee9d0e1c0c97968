// A multi-line text input: the composer. It keeps its text as lines of
// code points with a cursor, shows a prompt string before every row, a
// placeholder while empty and the cursor as a reversed cell (steady: a
// blinking cursor would wake an idle interface twice a second).
#pragma once

#include <string>
#include <vector>

#include "tui/keys.h"
#include "tui/style.h"

namespace kestro::tui {

class TextInput {
 public:
  std::string placeholder;
  std::string prompt;
  bool show_line_numbers = false;
  int char_limit = 0;   // 0: none
  int max_height = 0;   // 0: none
  std::vector<std::string> newline_keys{"ctrl+j"};
  Style placeholder_style{.faint = true};

  void SetWidth(int width) { width_ = width; }
  int Width() const { return width_; }
  void SetHeight(int height);
  int Height() const { return height_; }
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }

  std::string Value() const;
  void SetValue(std::string_view text);
  void Reset();
  int LineCount() const { return static_cast<int>(lines_.size()); }

  // Edits: characters, the new-line keys, backspace, delete, arrows,
  // home/end, ctrl+a/ctrl+e, ctrl+k (to the end of the row), ctrl+w and
  // alt+backspace (the word before the cursor). Whether the key was used.
  bool HandleKey(const KeyMsg& key);
  // Inserts pasted text; carriage returns become line breaks, tabs four
  // blanks, other control characters are dropped.
  void HandlePaste(const std::string& text);

  // Height() rows, each the prompt and the visible part of a line.
  std::string View() const;

 private:
  void insert(std::u32string text);
  void newline();
  void backspace();
  size_t runeTotal() const;

  std::vector<std::u32string> lines_{std::u32string()};
  size_t row_ = 0;
  size_t col_ = 0;
  int width_ = 0;
  int height_ = 1;
  bool focused_ = false;
};

}  // namespace kestro::tui
