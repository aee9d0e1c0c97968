/*
 * Decodes raw terminal bytes into key, mouse and paste events. Feed puts what the last read left
 * unfinished in front of the new bytes and consumes the result from the front, as paste text, an
 * escape sequence, a control byte or a character. Escape sequences are first measured by
 * sequenceLength and then named by the helpers. An incomplete tail goes back into pending_, and an
 * open paste carries over in paste_ and in_paste_, so one decoder must see the reads in order.
 */
#include "tui/keys.h"

#include <charconv>

#include "base/utf8.h"

namespace kestro::tui {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// The name of a control byte (other than ESC).
std::string controlName(unsigned char c) {
  // These bytes are named before the letter range below, which would otherwise call 0x0d "ctrl+m"
  // and 0x09 "ctrl+i".
  switch (c) {
    case '\r':
      return "enter";
    case '\n':
      return "ctrl+j";
    case '\t':
      return "tab";
    case 0x7f:
    case 0x08:
      return "backspace";
    case 0:
      return "ctrl+@";
    default:
      break;
  }
  // Byte 3 gives 'a' + 3 - 1 = 'c', so "ctrl+c".
  if (c >= 1 && c <= 26) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  switch (c) {
    case 0x1c:
      return "ctrl+\\";
    case 0x1d:
      return "ctrl+]";
    case 0x1e:
      return "ctrl+^";
    default:
      return "ctrl+_";
  }
}

std::string modifierPrefix(int mod) {
  // xterm: 1 + (shift 1 | alt 2 | ctrl 4)
  int bits = mod - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & 2) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

std::vector<int> csiParams(std::string_view params) {
  std::vector<int> out;
  size_t start = 0;
  // The bound includes the end so that an empty last field counts: "5;" gives 5 and 0. Empty or
  // unreadable fields stay 0, and an empty string gives a single 0.
  while (start <= params.size()) {
    size_t end = params.find(';', start);
    if (end == std::string_view::npos) end = params.size();
    int v = 0;
    std::from_chars(params.data() + start, params.data() + end, v);
    out.push_back(v);
    start = end + 1;
  }
  return out;
}

std::string tildeKey(int code) {
  switch (code) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    default:
      return "";
  }
}

std::string letterKey(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'Z':
      return "shift+tab";
    default:
      return "";
  }
}

// Decodes a complete CSI sequence ("\x1b[" params final).
void decodeCSI(std::string_view seq, std::vector<InputEvent>& out) {
  // Drops the two opening bytes and the final one. "\x1b[1;5C" leaves "1;5" with final 'C':
  // modifier 5 means ctrl, so the key is "ctrl+right".
  std::string_view body = seq.substr(2, seq.size() - 3);
  char final = seq.back();
  if (!body.empty() && body[0] == '<' && (final == 'M' || final == 'm')) {
    std::vector<int> p = csiParams(body.substr(1));
    if (p.size() < 3) return;
    MouseMsg m;
    // Reports count cells from 1, the message from 0.
    m.x = p[1] - 1;
    m.y = p[2] - 1;
    int button = p[0];
    // The wheel bit is tested before the motion bit, and the lowest bit then gives the direction:
    // "\x1b[<65;10;5M" is a wheel down at x 9, y 4.
    if (button & 64) {
      m.action = (button & 1) ? MouseMsg::kWheelDown : MouseMsg::kWheelUp;
    } else if (button & 32) {
      m.action = MouseMsg::kMotion;
    } else {
      m.action = final == 'M' ? MouseMsg::kPress : MouseMsg::kRelease;
    }
    out.emplace_back(m);
    return;
  }
  std::vector<int> p = csiParams(body);
  std::string name;
  int mod = p.size() >= 2 ? p[1] : 1;
  if (final == '~') {
    name = tildeKey(p.empty() ? 0 : p[0]);
  } else {
    name = letterKey(final);
  }
  if (name.empty()) return;  // a sequence we do not know: ignored
  // The name "shift+tab" already holds its modifier, so none is put in front.
  if (mod > 1 && name != "shift+tab") name = modifierPrefix(mod) + name;
  out.emplace_back(KeyMsg{name, ""});
}

// The length of a complete escape sequence at the start of s, 0 when s
// ends before the sequence does.
size_t sequenceLength(std::string_view s) {
  if (s.size() < 2) return 0;
  if (s[1] == '[') {
    // The scan starts after '[', which itself lies in the range of final bytes and would end the
    // sequence at once.
    for (size_t i = 2; i < s.size(); i++) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7e) return i + 1;
    }
    return 0;
  }
  if (s[1] == 'O') return s.size() >= 3 ? 3 : 0;
  return 2;
}

}  // namespace

std::vector<InputEvent> KeyDecoder::Feed(std::string_view bytes) {
  std::vector<InputEvent> out;
  // The views below point into buf, so it must stay unchanged until Feed returns. Whatever is kept
  // for later is copied out of it.
  std::string buf = pending_ + std::string(bytes);
  pending_.clear();
  std::string_view s = buf;
  while (!s.empty()) {
    if (in_paste_) {
      size_t end = s.find(kPasteEnd);
      if (end == std::string_view::npos) {
        // Keep a possible start of the end marker for the next read.
        size_t keep = 0;
        // Tries the longest tail first, at most one byte short of the marker. A read ending in
        // "\x1b[20" holds back those four bytes; if the marker does not follow, they become paste
        // text on the next read.
        for (size_t k = std::min(s.size(), kPasteEnd.size() - 1); k > 0; k--) {
          if (kPasteEnd.starts_with(s.substr(s.size() - k))) {
            keep = k;
            break;
          }
        }
        paste_.append(s.substr(0, s.size() - keep));
        pending_ = std::string(s.substr(s.size() - keep));
        return out;
      }
      paste_.append(s.substr(0, end));
      out.emplace_back(PasteMsg{std::move(paste_)});
      // A moved-from string has no guaranteed content, so it is emptied before the next paste.
      paste_.clear();
      in_paste_ = false;
      s.remove_prefix(end + kPasteEnd.size());
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == 0x1b) {
      if (s.size() == 1) {
        out.emplace_back(KeyMsg{"esc", ""});
        s.remove_prefix(1);
        continue;
      }
      if (s.starts_with(kPasteStart)) {
        in_paste_ = true;
        s.remove_prefix(kPasteStart.size());
        continue;
      }
      size_t n = sequenceLength(s);
      // This also holds a paste start that was cut: "\x1b[20" has no final byte yet, so it waits
      // and matches kPasteStart once the rest arrives.
      if (n == 0) {
        pending_ = std::string(s);
        return out;
      }
      std::string_view seq = s.substr(0, n);
      s.remove_prefix(n);
      if (seq[1] == '[') {
        decodeCSI(seq, out);
      } else if (seq[1] == 'O') {
        std::string name = letterKey(seq[2]);
        if (seq[2] == 'P') name = "f1";
        if (!name.empty()) out.emplace_back(KeyMsg{name, ""});
      } else if (seq[1] == 0x1b) {
        out.emplace_back(KeyMsg{"esc", ""});
        // The second ESC is put back, since it may open a sequence of its own: ESC ESC [ A gives
        // "esc" and then "up".
        s = std::string_view(seq.data() + 1, s.data() + s.size() - (seq.data() + 1));
      } else if (static_cast<unsigned char>(seq[1]) < 0x20 || seq[1] == 0x7f) {
        // ESC followed by a carriage return becomes "alt+enter" here.
        out.emplace_back(KeyMsg{"alt+" + controlName(static_cast<unsigned char>(seq[1])), ""});
      } else {
        // Alt with a printable key: the whole character follows ESC.
        size_t size = 1;
        // The measured sequence covers only one byte after ESC, but a character such as é takes
        // two. The view therefore runs on to the end of the buffer, and s then moves past the
        // whole character.
        std::string_view rest(seq.data() + 1, s.data() + s.size() - (seq.data() + 1));
        DecodeRune(rest, 0, size);
        std::string ch(rest.substr(0, size));
        s = rest.substr(size);
        out.emplace_back(KeyMsg{"alt+" + ch, ""});
      }
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out.emplace_back(KeyMsg{controlName(c), ""});
      s.remove_prefix(1);
      continue;
    }
    const size_t want = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (s.size() < want) {
      bool partial = true;
      // Waits only while the bytes so far could still form a character. A lone 0xc3, the first
      // byte of é, is kept; a wrong following byte goes on to be decoded as bad input.
      for (size_t k = 1; k < s.size(); k++) partial = partial && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80;
      if (partial) {
        pending_ = std::string(s);  // the rest of the character comes with the next read
        return out;
      }
    }
    size_t size = 1;
    char32_t r = DecodeRune(s, 0, size);
    std::string ch(s.substr(0, size));
    // A size of 1 marks an undecodable byte; a genuine U+FFFD takes three. The bad byte is
    // replaced and skipped, so the loop moves on.
    if (r == 0xFFFD && size == 1) ch = "\uFFFD";
    s.remove_prefix(size);
    if (ch == " ") {
      out.emplace_back(KeyMsg{"space", " "});
    } else {
      out.emplace_back(KeyMsg{ch, ch});
    }
  }
  return out;
}

}  // namespace kestro::tui
