#include "tools/search_literal.h"

#include <cstring>
#include <optional>
#include <vector>

#include "base/utf8.h"

namespace kestro::tools {

namespace {

// Printable ASCII and the white space of text files, from the most to the
// least common in source code and prose (counted over C headers, C++
// sources and documentation). A byte not listed, a control byte or part of
// a multi-byte character, counts as rarer than all of them.
constexpr std::string_view kCommonBytes =
    " etnsiroa\nlcdhup_mfgSE*T)(.IyN,OLCRAP/kbw0-vMD;x#1\"'=:FG\tUB2<>5VK9H3Y6{}48z7&Wq[]j@J|Q+Z!`%?~$\\^";

size_t rarity(char b) {
  size_t rank = kCommonBytes.find(b);
  return rank == std::string_view::npos ? kCommonBytes.size() : rank;
}

size_t rarestByte(std::string_view run) {
  size_t best = 0;
  for (size_t i = 1; i < run.size(); ++i) {
    if (rarity(run[i]) > rarity(run[best])) best = i;
  }
  return best;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A repetition after an atom: present, and its least count.
struct Repeat {
  bool present = false;
  bool optional = false;  // least count zero: the atom may be absent
};

// Reads a pattern left to right at the top level, collecting the runs of
// literal characters that every match contains in that order. Any doubt
// about the syntax ends the reading with no literal at all.
class PatternReader {
 public:
  explicit PatternReader(std::string_view pattern) : p_(pattern) {}

  // All required runs, or nullopt when the pattern is not understood.
  std::optional<std::vector<std::string>> Runs() {
    while (i_ < p_.size()) {
      std::optional<std::string_view> literal;
      if (!atom(literal)) return std::nullopt;
      Repeat repeat = repetition();
      if (!literal) {
        endRun();
      } else if (!repeat.present) {
        run_ += *literal;
      } else if (repeat.optional) {
        endRun();
      } else {
        // The first copy ends what came before, the last starts what
        // follows: "ab+c" contains "ab" and "bc".
        run_ += *literal;
        endRun();
        run_ = std::string(*literal);
      }
    }
    endRun();
    return std::move(runs_);
  }

 private:
  // Reads one atom; `literal` is set when it is a single literal
  // character. False when the pattern is not understood.
  bool atom(std::optional<std::string_view>& literal) {
    const char c = p_[i_];
    switch (c) {
      case '|':
        return false;  // an alternation at the top level: no run is certain
      case '\\':
        return escape(literal);
      case '[':
        return skipClass();
      case '(':
        return skipGroup();
      case '.': case '^': case '$': case ')': case ']': case '{': case '}': case '*': case '+': case '?':
        ++i_;
        return true;
      case '\n':
        ++i_;
        return true;
      default:
        break;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      literal = p_.substr(i_++, 1);
      return true;
    }
    size_t size = 0;
    if (DecodeRune(p_, i_, size) == 0xFFFD && size == 1) return false;
    literal = p_.substr(i_, size);
    i_ += size;
    return true;
  }

  // An escape at p_[i_]: punctuation stands for itself, the known classes
  // and assertions are opaque, anything else ends the reading.
  bool escape(std::optional<std::string_view>& literal) {
    if (i_ + 1 >= p_.size()) return false;
    const char e = p_[i_ + 1];
    if (static_cast<unsigned char>(e) >= 0x80) return false;
    if (!isAlnum(e)) {
      if (e != '\n') literal = p_.substr(i_ + 1, 1);
      i_ += 2;
      return true;
    }
    if (std::strchr("dDwWsSbBAzntrfva", e) != nullptr) {
      i_ += 2;
      return true;
    }
    if (e == 'p' || e == 'P' || e == 'x') {
      if (i_ + 2 < p_.size() && p_[i_ + 2] == '{') {
        size_t close = p_.find('}', i_ + 3);
        if (close == std::string_view::npos) return false;
        i_ = close + 1;
        return true;
      }
      size_t argument = e == 'x' ? 2 : 1;
      if (i_ + 2 + argument > p_.size()) return false;
      i_ += 2 + argument;
      return true;
    }
    return false;  // \Q, \C, octal digits, or an escape RE2 refuses
  }

  // Skips an escape inside a class or group: two bytes, or the whole of a
  // braced argument. False for \Q, whose text would hide brackets.
  bool skipInnerEscape() {
    if (i_ + 1 >= p_.size() || p_[i_ + 1] == 'Q') return false;
    const char e = p_[i_ + 1];
    i_ += 2;
    if ((e == 'p' || e == 'P' || e == 'x') && i_ < p_.size() && p_[i_] == '{') {
      size_t close = p_.find('}', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
    }
    return true;
  }

  // A character class at p_[i_], with RE2's rules for a leading "]" and
  // for "[:name:]".
  bool skipClass() {
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^') ++i_;
    if (i_ < p_.size() && p_[i_] == ']') ++i_;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == ']') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!skipInnerEscape()) return false;
        continue;
      }
      if (p_.substr(i_, 2) == "[:") {
        size_t close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          i_ = close + 2;
          continue;
        }
      }
      ++i_;
    }
    return false;
  }

  // A group at p_[i_] up to its closing parenthesis. A case-insensitive
  // flag anywhere ends the reading: "(?i)" changes what the rest matches.
  bool skipGroup() {
    int depth = 0;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        if (!skipInnerEscape()) return false;
        continue;
      }
      if (c == '[') {
        if (!skipClass()) return false;
        continue;
      }
      if (c == '(') {
        if (caseInsensitiveFlags(i_)) return false;
        ++depth;
      } else if (c == ')' && --depth == 0) {
        ++i_;
        return true;
      }
      ++i_;
    }
    return false;
  }

  bool caseInsensitiveFlags(size_t open) const {
    if (p_.substr(open, 2) != "(?") return false;
    for (size_t j = open + 2; j < p_.size() && p_[j] != ')' && p_[j] != ':'; ++j) {
      if (p_[j] == 'i') return true;
      if (p_[j] == '<' || p_[j] == 'P') return false;  // a named group
    }
    return false;
  }

  // A repetition operator after an atom, with its non-greedy "?". A "{"
  // that does not form {n}, {n,} or {n,m} is a literal to RE2 and is left
  // for the next atom.
  Repeat repetition() {
    if (i_ >= p_.size()) return {};
    Repeat repeat;
    const char c = p_[i_];
    if (c == '*' || c == '?') {
      repeat = {true, true};
      ++i_;
    } else if (c == '+') {
      repeat = {true, false};
      ++i_;
    } else if (c == '{') {
      size_t j = i_ + 1;
      size_t least_start = j;
      while (j < p_.size() && isDigit(p_[j])) ++j;
      if (j == least_start) return {};
      const bool zero = p_.substr(least_start, j - least_start).find_first_not_of('0') == std::string_view::npos;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        while (j < p_.size() && isDigit(p_[j])) ++j;
      }
      if (j >= p_.size() || p_[j] != '}') return {};
      repeat = {true, zero};
      i_ = j + 1;
    } else {
      return {};
    }
    if (i_ < p_.size() && p_[i_] == '?') ++i_;
    return repeat;
  }

  void endRun() {
    if (!run_.empty()) runs_.push_back(std::move(run_));
    run_.clear();
  }

  std::string_view p_;
  size_t i_ = 0;
  std::string run_;
  std::vector<std::string> runs_;
};

}  // namespace

std::string RequiredLiteral(std::string_view pattern) {
  auto runs = PatternReader(pattern).Runs();
  if (!runs) return "";
  std::string best;
  for (auto& run : *runs) {
    if (best.empty()) {
      best = std::move(run);
      continue;
    }
    size_t rare = rarity(run[rarestByte(run)]);
    size_t best_rare = rarity(best[rarestByte(best)]);
    if (rare > best_rare || (rare == best_rare && run.size() > best.size())) best = std::move(run);
  }
  return best;
}

LiteralFinder::LiteralFinder(std::string literal) : literal_(std::move(literal)), rare_(rarestByte(literal_)) {}

size_t LiteralFinder::Find(std::string_view text, size_t from) const {
  const size_t n = literal_.size();
  const char rare = literal_[rare_];
  for (size_t at = from + rare_; at + (n - rare_) <= text.size();) {
    const char* hit = static_cast<const char*>(std::memchr(text.data() + at, rare, text.size() - at));
    if (hit == nullptr) return std::string_view::npos;
    size_t start = static_cast<size_t>(hit - text.data()) - rare_;
    if (start + n <= text.size() && std::memcmp(text.data() + start, literal_.data(), n) == 0) return start;
    at = start + rare_ + 1;
  }
  return std::string_view::npos;
}

}  // namespace kestro::tools
