// Terminal input decoded into key presses with names ("enter", "esc",
// "ctrl+c", "alt+enter", "pgup", "shift+tab", "a", "é" …), SGR mouse
// reports and bracketed pastes.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro::tui {

// A key press. Printable characters are named by themselves (with "alt+"
// in front when Alt was held); text holds the characters a printable key
// types, empty for the others.
struct KeyMsg {
  std::string name;
  std::string text;
};

struct MouseMsg {
  enum Action { kWheelUp, kWheelDown, kPress, kRelease, kMotion } action = kPress;
  int x = 0;  // 0-based cell
  int y = 0;
};

// Text pasted while bracketed paste is on, as one piece.
struct PasteMsg {
  std::string text;
};

using InputEvent = std::variant<KeyMsg, MouseMsg, PasteMsg>;

// Turns the bytes of successive reads into events. An escape sequence or
// a paste split across reads is kept until its end arrives; a lone ESC at
// the end of a read is the Esc key (terminals send a sequence in one
// write). Used by one thread.
class KeyDecoder {
 public:
  std::vector<InputEvent> Feed(std::string_view bytes);

 private:
  std::string pending_;       // an unfinished escape sequence
  bool in_paste_ = false;
  std::string paste_;         // the paste so far
};

}  // namespace kestro::tui
