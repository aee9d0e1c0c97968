/*
 * Measures, cleans, wraps and cuts text in terminal cells. DisplayWidth, Wrap and CutToWidth step
 * over escape sequences with escapeLength and measure the rest with RuneWidth, so they agree on
 * what takes room. Wrap splits each line into pieces, and wrapLine places them through a
 * RowWriter, which holds the column and the open styles. Sanitize is separate: it replaces the ESC
 * byte itself, so it has to run before styles are added, not after.
 */
#include "tui/text.h"

#include <utf8proc.h>

#include <vector>

#include "base/utf8.h"

namespace kestro::tui {

namespace {

constexpr char kReset[] = "\x1b[0m";

// The length of the escape sequence at s[i] (which is ESC), at least 1.
size_t escapeLength(std::string_view s, size_t i) {
  // An ESC that ends the text counts as one byte, and an ESC not followed by '[' takes just the
  // next byte with it.
  if (i + 1 >= s.size()) return 1;
  if (s[i + 1] != '[') return 2;
  // Parameters run up to the first byte in 0x40..0x7e, which ends the sequence and belongs to it.
  // An unfinished sequence takes the rest of the text, so callers still move forward.
  size_t j = i + 2;
  while (j < s.size() && (static_cast<unsigned char>(s[j]) < 0x40 || static_cast<unsigned char>(s[j]) > 0x7e)) j++;
  return j < s.size() ? j - i + 1 : s.size() - i;
}

bool isReset(std::string_view seq) { return seq == "\x1b[0m" || seq == "\x1b[m"; }

// One piece of a line: an escape sequence, a run of blanks or a word.
struct Piece {
  enum Kind { kEscape, kSpace, kWord } kind;
  std::string_view text;
  int width = 0;
};

// The pieces are views into line, so they are valid only as long as its storage is.
std::vector<Piece> splitLine(std::string_view line) {
  std::vector<Piece> pieces;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      size_t n = escapeLength(line, i);
      pieces.push_back({Piece::kEscape, line.substr(i, n), 0});
      i += n;
      continue;
    }
    const bool space = line[i] == ' ';
    size_t start = i;
    int width = 0;
    while (i < line.size() && line[i] != '\x1b' && (line[i] == ' ') == space) {
      size_t size = 1;
      char32_t r = DecodeRune(line, i, size);
      width += RuneWidth(r);
      i += size;
    }
    pieces.push_back({space ? Piece::kSpace : Piece::kWord, line.substr(start, i - start), width});
  }
  return pieces;
}

// Builds wrapped rows, keeping track of the style in force.
class RowWriter {
 public:
  explicit RowWriter(std::string& out) : out_(out) {}

  void Escape(std::string_view seq) {
    out_ += seq;
    if (isReset(seq)) {
      // active_ gathers every style sequence since the last reset, so replaying it restores the
      // combined style. Sequences that do not end in 'm' are written but not replayed.
      active_.clear();
    } else if (!seq.empty() && seq.back() == 'm') {
      active_ += seq;
    }
  }
  void Text(std::string_view text, int width) {
    out_ += text;
    col_ += width;
  }
  void Break() {
    // The reset goes before the line break and the styles after it, so each row both closes and
    // opens its own style.
    if (!active_.empty()) out_ += kReset;
    out_ += '\n';
    out_ += active_;
    col_ = 0;
  }
  // A new source line: styles carry over as they do at a wrap.
  void EndLine() { Break(); }
  int col() const { return col_; }

 private:
  std::string& out_;
  std::string active_;
  int col_ = 0;
};

// Places a word wider than the row, rune by rune.
void hardBreak(RowWriter& row, std::string_view word, int width) {
  size_t i = 0;
  while (i < word.size()) {
    size_t size = 1;
    char32_t r = DecodeRune(word, i, size);
    int w = RuneWidth(r);
    // The col() > 0 test stops a rune wider than the whole row from causing an empty row first:
    // with width 1, a two-cell rune is placed alone and overruns.
    if (row.col() + w > width && row.col() > 0) row.Break();
    row.Text(word.substr(i, size), w);
    i += size;
  }
}

void wrapLine(RowWriter& row, std::string_view line, int width) {
  std::vector<Piece> pieces = splitLine(line);
  // Blanks are held back until the next word shows whether both fit, because blanks at a break
  // must vanish.
  std::string_view pending_space;
  int pending_width = 0;
  for (const Piece& p : pieces) {
    switch (p.kind) {
      case Piece::kEscape:
        row.Escape(p.text);
        break;
      case Piece::kSpace:
        pending_space = p.text;
        pending_width = p.width;
        break;
      case Piece::kWord:
        // With width 10, "hello" at column 5, one blank and "world" need 11 cells, so the row
        // breaks, the blank is dropped and "world" starts at column 0.
        if (row.col() + pending_width + p.width <= width) {
          if (pending_width > 0) row.Text(pending_space, pending_width);
        } else if (row.col() > 0) {
          row.Break();
        } else if (pending_width > 0 && pending_width < width) {
          row.Text(pending_space, pending_width);  // indentation at the start of a line
        }
        pending_width = 0;
        // Checked again after a possible break: only a word that is too wide for the space now
        // left is split by rune.
        if (row.col() + p.width > width) {
          hardBreak(row, p.text, width);
        } else {
          row.Text(p.text, p.width);
        }
        break;
    }
  }
  // Trailing blanks that fit are kept (they may be a code line's content).
  if (pending_width > 0 && row.col() + pending_width <= width) row.Text(pending_space, pending_width);
}

}  // namespace

int RuneWidth(char32_t r) {
  // Control characters are settled here as zero cells; whatever utf8proc reports for the others is
  // held to 0..2.
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

int DisplayWidth(std::string_view s) {
  int width = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      i += escapeLength(s, i);
      continue;
    }
    // ASCII is measured without decoding; its control characters count as zero, as in RuneWidth.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      width += s[i] >= 0x20 && s[i] != 0x7f ? 1 : 0;
      i++;
      continue;
    }
    size_t size = 1;
    width += RuneWidth(DecodeRune(s, i, size));
    i += size;
  }
  return width;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    if (c == '\n') {
      out += '\n';
      i++;
      continue;
    }
    if (c == '\t') {
      out += "    ";
      i++;
      continue;
    }
    // Line feed and tab are below 0x20 too, so they have to be handled before this test. ESC
    // (0x1b) becomes U+241B.
    if (c < 0x20) {
      AppendRune(out, 0x2400 + c);  // ␀ … ␟
      i++;
      continue;
    }
    if (c == 0x7f) {
      out += "\u2421";  // ␡
      i++;
      continue;
    }
    size_t size = 1;
    char32_t r = DecodeRune(s, i, size);
    // C1 controls can arrive as well-formed UTF-8, for example the bytes C2 9B for U+009B, so they
    // are caught only after decoding.
    if (r >= 0x80 && r < 0xa0) {
      out += "\uFFFD";
    } else {
      AppendRune(out, r);
    }
    i += size;
  }
  return out;
}

std::string Wrap(std::string_view s, int width) {
  if (width < 1) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  // One writer serves all lines, so a style left open on one line continues on the next.
  RowWriter row(out);
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    wrapLine(row, line, width);
    if (nl == std::string_view::npos) break;
    row.EndLine();
    start = nl + 1;
  }
  return out;
}

std::string CutToWidth(std::string_view s, int width) {
  std::string out;
  int col = 0;
  bool styled = false;
  size_t i = 0;
  while (i < s.size() && s[i] != '\n') {
    if (s[i] == '\x1b') {
      size_t n = escapeLength(s, i);
      std::string_view seq = s.substr(i, n);
      // Only the last sequence decides whether a closing reset is added.
      styled = !isReset(seq);
      out += seq;
      i += n;
      continue;
    }
    size_t size = 1;
    char32_t r = DecodeRune(s, i, size);
    int w = RuneWidth(r);
    // A two-cell rune does not fit in one remaining cell, so the result can be a cell narrower
    // than width.
    if (col + w > width) break;
    out.append(s.substr(i, size));
    col += w;
    i += size;
  }
  if (styled) out += kReset;
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Counts the bytes that are not continuation bytes (10xxxxxx): "é…" has 5 bytes and counts 2.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) n++;
  }
  return n;
}

}  // namespace kestro::tui
