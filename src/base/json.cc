/*
 * Reads, holds and writes JSON. A Reader walks the text once by recursive descent and either
 * builds a Value tree or copies tokens in compact form; the entry points turn its message into an
 * Error. Numbers stay in the tree as literal text and are converted when asked for. Trees and the
 * Writer share the same quoting and number printing, and the Writer places commas itself.
 * StrictObject pulls typed fields out of an object, adds what is wrong to the caller's list and,
 * at Finish, names the members nobody took.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace kestro::json {
namespace {

// AsString and NumberText return a reference even when the type does not match, so they need an
// empty string that outlives the call.
const std::string kEmptyString;

// Bytes that stand for themselves inside a string literal: the space and
// up, except the quote and the backslash. With ascii_only, bytes >= 0x80 are
// excluded too, so the caller can check their UTF-8.
constexpr std::array<bool, 256> MakePlainTable(bool ascii_only) {
  std::array<bool, 256> table{};
  // Starting at 0x20 leaves the control bytes false, so they stop a run and are rejected when
  // reading or escaped when writing.
  for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\' && (!ascii_only || c < 0x80);
  return table;
}
constexpr std::array<bool, 256> kPlainAscii = MakePlainTable(true);
constexpr std::array<bool, 256> kPlainAny = MakePlainTable(false);

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHighSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDBFF; }
bool IsLowSurrogate(char32_t r) { return r >= 0xDC00 && r <= 0xDFFF; }

// Reads the JSON text once, either into a Value (Parse) or into compact text
// copied token by token (CompactText, Valid). Errors keep the first message.
class Reader {
 public:
  // The reader keeps pointers into text and copies nothing up front, so the text must outlive it.
  Reader(std::string_view text, int max_depth)
      : begin_(text.data()), p_(begin_), end_(begin_ + text.size()), max_depth_(max_depth) {}

  const std::string& error() const { return error_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  bool ExpectEnd() {
    SkipSpace();
    // Unexpected returns false after setting the message, so this yields true at the end of the
    // input and a recorded error otherwise.
    return p_ == end_ || Unexpected(p_, "after top-level value");
  }

  // Dispatches on the first byte, so p_ must already be past white space. depth counts the
  // containers around this value; a container is parsed one level deeper. On failure out may hold
  // a half-made value, which the callers drop.
  bool ParseValue(Value& out, int depth) {
    if (p_ == end_) return EndOfInput();
    switch (*p_) {
      case '{': return ParseObject(out, depth + 1);
      case '[': return ParseArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!ScanString(&s)) return false;
        out = Value::String(std::move(s));
        return true;
      }
      // The value is stored before the word is checked; a misspelt word still fails, because the
      // result of ScanLiteral is what is returned.
      case 't': out = Value::Bool(true); return ScanLiteral("true");
      case 'f': out = Value::Bool(false); return ScanLiteral("false");
      case 'n': out = Value(); return ScanLiteral("null");
      default: break;
    }
    const char* start = p_;
    if (!ScanNumber()) return false;
    // The literal is kept as written, so 1.50 or an integer too large for 64 bits survives a round
    // trip unchanged.
    out = Value::NumberLiteral(std::string(start, p_));
    return true;
  }

  // Copies the value to out without white space; out may be null (validation only).
  bool CompactValue(std::string* out, int depth) {
    if (p_ == end_) return EndOfInput();
    const char* start = p_;
    bool ok;
    switch (*p_) {
      // Containers return directly because they append their own pieces; only scalar tokens reach
      // the copy at the end.
      case '{': return CompactContainer(out, depth + 1, '}');
      case '[': return CompactContainer(out, depth + 1, ']');
      case '"': ok = ScanString(nullptr); break;
      case 't': ok = ScanLiteral("true"); break;
      case 'f': ok = ScanLiteral("false"); break;
      case 'n': ok = ScanLiteral("null"); break;
      default: ok = ScanNumber(); break;
    }
    // The token is copied byte for byte, so escapes inside strings keep their original spelling.
    if (ok && out) out->append(start, p_);
    return ok;
  }

  bool Unexpected(const char* at, std::string_view context) {
    // Callers can pass a position at the end of the input without testing for it: running out of
    // text gets its own message, and DescribeChar may then read *at.
    if (at >= end_) return EndOfInput();
    error_ = fmt::format("invalid character {} {} (offset {})", DescribeChar(at), context, at - begin_);
    return false;
  }

 private:
  bool EndOfInput() {
    error_ = "unexpected end of JSON input";
    return false;
  }

  bool TooDeep() {
    error_ = fmt::format("nesting deeper than {} levels (offset {})", max_depth_, offset());
    return false;
  }

  // The character at `at` in single quotes, escaped like a quoted string.
  std::string DescribeChar(const char* at) const {
    // Both quote characters are handled first because the delimiters here are single quotes: the
    // single one needs a backslash and the double one does not.
    if (*at == '\'') return "'\\''";
    if (*at == '"') return "'\"'";
    std::string_view rest(at, static_cast<size_t>(end_ - at));
    size_t size;
    // The size found here keeps a multi-byte character whole in the message instead of showing its
    // first byte alone.
    DecodeRune(rest, 0, size);
    std::string quoted = Quote(rest.substr(0, size));
    // The outer double quotes are cut off and single ones put in their place.
    return "'" + quoted.substr(1, quoted.size() - 2) + "'";
  }

  // p_ is at the opening brace. Members gather in the scratch list of this depth while nested
  // containers use the lists of deeper levels, so the references held here stay valid during
  // recursion.
  bool ParseObject(Value& out, int depth) {
    if (depth > max_depth_) return TooDeep();
    ++p_;
    SkipSpace();
    std::vector<Value::Member>& members = scratch(member_scratch_, depth);
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Value::Object();
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return Unexpected(p_, "looking for beginning of object key string");
      // Repeated keys are all kept, in text order; Find later picks the last of them.
      Value::Member& member = members.emplace_back();
      if (!ScanString(&member.key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return Unexpected(p_, "after object key");
      ++p_;
      SkipSpace();
      if (!ParseValue(member.value, depth)) return false;
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        // After a comma the loop demands another key, so {"a":1,} fails at the closing brace.
        SkipSpace();
        continue;
      }
      if (p_ < end_ && *p_ == '}') break;
      return Unexpected(p_, "after object key:value pair");
    }
    ++p_;
    out = Value::Object(takeExact(members));
    return true;
  }

  bool ParseArray(Value& out, int depth) {
    if (depth > max_depth_) return TooDeep();
    ++p_;
    SkipSpace();
    std::vector<Value>& items = scratch(item_scratch_, depth);
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Value::Array();
      return true;
    }
    for (;;) {
      // The new element is filled in place. Nested parsing touches only deeper lists, so this one
      // cannot grow and move the element meanwhile. After a comma a value must follow, so [1,] is
      // refused at the bracket.
      if (!ParseValue(items.emplace_back(), depth)) return false;
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (p_ < end_ && *p_ == ']') break;
      return Unexpected(p_, "after array element");
    }
    ++p_;
    out = Value::Array(takeExact(items));
    return true;
  }

  // Members and items are collected in a list kept for each depth, then
  // moved into one of exactly their number: one allocation per container
  // instead of one per doubling, and no room left unused in the tree.
  template <class T>
  static std::vector<T>& scratch(std::deque<std::vector<T>>& lists, int depth) {
    // The outermost container has depth 1, so the list at index 0 stays unused.
    const auto level = static_cast<size_t>(depth);
    while (lists.size() <= level) lists.emplace_back();  // a deque keeps the others in place
    // A parse that failed midway returned without emptying its lists, so leftovers must go before
    // reuse. Clearing keeps the capacity, which is the point of the scratch list.
    lists[level].clear();
    return lists[level];
  }
  template <class T>
  static std::vector<T> takeExact(std::vector<T>& list) {
    // The distance between these iterators is known beforehand, so the vector is allocated once at
    // the final size and the elements are moved, not copied.
    std::vector<T> out(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    list.clear();
    // A rare huge container does not keep its room for good.
    if (list.capacity() > kMaxScratch) list.shrink_to_fit();
    return out;
  }
  // Counted in elements, not bytes.
  static constexpr size_t kMaxScratch = 1024;

  // The closing character also tells the kind of container: a brace means that keys are expected.
  // With out null the same path checks the syntax and writes nothing.
  bool CompactContainer(std::string* out, int depth, char close) {
    if (depth > max_depth_) return TooDeep();
    const bool object = close == '}';
    if (out) out->push_back(*p_);
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      if (out) out->push_back(close);
      return true;
    }
    for (;;) {
      if (object) {
        if (p_ == end_ || *p_ != '"') return Unexpected(p_, "looking for beginning of object key string");
        const char* key = p_;
        if (!ScanString(nullptr)) return false;
        // The colon is written before the one in the input has been seen. If that is missing the
        // call fails, and the caller discards the partial output.
        if (out) out->append(key, p_).push_back(':');
        SkipSpace();
        if (p_ == end_ || *p_ != ':') return Unexpected(p_, "after object key");
        ++p_;
        SkipSpace();
      }
      // The depth is passed on as it is, since CompactValue adds the next level itself.
      if (!CompactValue(out, depth)) return false;
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        SkipSpace();
        if (out) out->push_back(',');
        continue;
      }
      if (p_ < end_ && *p_ == close) break;
      return Unexpected(p_, object ? "after object key:value pair" : "after array element");
    }
    ++p_;
    if (out) out->push_back(close);
    return true;
  }

  // p_ is at the opening quote. With out null the literal is only checked,
  // and bytes >= 0x80 pass unexamined; otherwise the decoded text is
  // appended with invalid UTF-8 replaced by U+FFFD.
  bool ScanString(std::string* out) {
    // The table decides which bytes end a run. Without out, bytes from 0x80 up count as plain, so
    // the last branch below, which uses out unchecked, is reached only when out is set.
    const std::array<bool, 256>& plain = out ? kPlainAscii : kPlainAny;
    ++p_;
    // The text is never longer than its literal (but for the rare invalid
    // byte): one allocation instead of one per doubling, which a text with
    // many escapes or non-ASCII letters would otherwise go through.
    if (out) out->reserve(out->size() + literalLength());
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && plain[static_cast<unsigned char>(*p_)]) ++p_;
      // Everything up to the stopping byte is copied in one piece, before that byte is looked at.
      if (out) out->append(run, p_);
      if (p_ == end_) return EndOfInput();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!ScanEscape(out)) return false;
      } else if (c < 0x20) {
        return Unexpected(p_, "in string literal");
      } else {  // a byte >= 0x80, which only stops the run when out is set
        size_t size;
        DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, size);
        // A byte from 0x80 up cannot be a whole character in UTF-8, so a size of 1 marks an
        // invalid byte. It is replaced alone and reading resumes at the next byte.
        if (size == 1) {
          out->append("\xEF\xBF\xBD");
        } else {
          out->append(p_, size);
        }
        p_ += size;
      }
    }
  }

  // Bytes from p_ (just after an opening quote) to the closing quote, or to
  // the end of the input when there is none.
  size_t literalLength() const {
    const char* q = p_;
    for (;;) {
      const void* found = std::memchr(q, '"', static_cast<size_t>(end_ - q));
      if (found == nullptr) return static_cast<size_t>(end_ - p_);
      const char* quote = static_cast<const char*>(found);
      // A quote after an odd number of backslashes is escaped. In a\"b" the first quote has one
      // before it and is passed over; the second has none, giving a length of 4. In a\\" the two
      // backslashes pair up, so the quote closes the string and the length is 3.
      size_t backslashes = 0;
      while (quote - backslashes > p_ && quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return static_cast<size_t>(quote - p_);
      q = quote + 1;
    }
  }

  // p_ is at the backslash.
  bool ScanEscape(std::string* out) {
    ++p_;
    if (p_ == end_) return EndOfInput();
    char decoded;
    switch (*p_) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      // Returned directly, because this escape moves p_ and appends its text itself; the others
      // share the two steps after the switch.
      case 'u': return ScanUnicodeEscape(out);
      default: return Unexpected(p_, "in string escape code");
    }
    ++p_;
    if (out) out->push_back(decoded);
    return true;
  }

  // p_ is at the 'u' of \uXXXX. A surrogate pair is joined; a lone
  // surrogate becomes U+FFFD.
  bool ScanUnicodeEscape(std::string* out) {
    ++p_;
    char32_t r;
    if (!ReadHex4(r)) return false;
    if (IsHighSurrogate(r)) {
      char32_t low = PeekLowSurrogate();
      if (low != 0) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        // ReadHex4 already passed the first escape; this skips the backslash, the u and the four
        // digits of the second.
        p_ += 6;
      } else {
        r = 0xFFFD;
      }
    } else if (IsLowSurrogate(r)) {
      r = 0xFFFD;
    }
    if (out) AppendRune(*out, r);
    return true;
  }

  // Builds the number from the left, four bits a digit: 00e9 becomes 0xE9. On failure p_ is left
  // at the offending character, which is where the message points.
  bool ReadHex4(char32_t& r) {
    r = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return EndOfInput();
      int v = HexValue(*p_);
      if (v < 0) return Unexpected(p_, "in \\u hexadecimal character escape");
      r = (r << 4) | static_cast<char32_t>(v);
    }
    return true;
  }

  // The low surrogate of a "\uXXXX" escape at p_, or 0 when there is none.
  char32_t PeekLowSurrogate() const {
    // Looking ahead neither moves p_ nor sets an error. A malformed escape here is reported when
    // ScanString reaches it. Returning 0 is unambiguous, since low surrogates start at 0xDC00.
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return 0;
    char32_t r = 0;
    for (int i = 2; i < 6; ++i) {
      int v = HexValue(p_[i]);
      if (v < 0) return 0;
      r = (r << 4) | static_cast<char32_t>(v);
    }
    return IsLowSurrogate(r) ? r : 0;
  }

  // Demands at least one digit, so that "1." and "1e+" are refused.
  bool ScanDigits(std::string_view context) {
    if (p_ == end_) return EndOfInput();
    if (!IsDigit(*p_)) return Unexpected(p_, context);
    while (p_ < end_ && IsDigit(*p_)) ++p_;
    return true;
  }

  // The caller must have checked that p_ is not at the end. Any byte that begins no other kind of
  // value lands here too, hence the general message for a non-digit.
  bool ScanNumber() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return EndOfInput();
      if (!IsDigit(*p_)) return Unexpected(p_, "in numeric literal");
    } else if (!IsDigit(*p_)) {
      return Unexpected(p_, "looking for beginning of value");
    }
    // A leading zero stands alone. In 012 the number ends after the 0, and the 1 is left for the
    // caller: Parse rejects it as text after the value, while ParseFirst returns 0 with offset 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!ScanDigits("after decimal point in numeric literal")) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!ScanDigits("in exponent of numeric literal")) return false;
    }
    return true;
  }

  bool ScanLiteral(std::string_view word) {
    // The first letter was matched by the caller's switch, so checking starts at the second. p_
    // moves only once the whole word has matched.
    for (size_t i = 1; i < word.size(); ++i) {
      if (p_ + i == end_) return EndOfInput();
      if (p_[i] != word[i]) {
        return Unexpected(p_ + i, fmt::format("in literal {} (expecting '{}')", word, word[i]));
      }
    }
    p_ += word.size();
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int max_depth_;
  // Kept by the thread from one parse to the next, as a reader of many
  // lines parses one after the other.
  static thread_local std::deque<std::vector<Value::Member>> member_scratch_;
  static thread_local std::deque<std::vector<Value>> item_scratch_;
  std::string error_;
};

thread_local std::deque<std::vector<Value::Member>> Reader::member_scratch_;
thread_local std::deque<std::vector<Value>> Reader::item_scratch_;

// Shortest text that reads back as d, in plain notation between 1e-6 and
// 1e21 and in exponent notation outside (as JavaScript prints numbers).
void AppendDouble(std::string& out, double d) {
  // JSON has no spelling for infinities or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double magnitude = std::fabs(d);
  // Zero is excepted because it lies below 1e-6 and would otherwise be printed with an exponent.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // The result needs no error check: at most 17 significant digits, a sign and the zeros allowed
  // by the two limits stay well below 64 characters.
  auto result = std::to_chars(buf, buf + sizeof buf, d,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(result.ptr - buf);
  // "1e-07" -> "1e-7"
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Only a negative exponent of one digit is padded this way: 1e-10 has a 1 in that place, and
    // positive exponents start at 21.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendInt(std::string& out, int64_t n) {
  // The longest value, the smallest int64_t, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

// Writes v recursively without white space. Numbers go out in their stored spelling, while strings
// are escaped anew. With sorted set, the order applies to nested objects as well.
void Render(std::string& out, const Value& v, bool sorted) {
  switch (v.type()) {
    case Type::kNull: out += "null"; return;
    case Type::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Type::kNumber: out += v.NumberText(); return;
    case Type::kString: AppendQuoted(out, v.AsString()); return;
    case Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.Items()) {
        if (!first) out.push_back(',');
        first = false;
        Render(out, item, sorted);
      }
      out.push_back(']');
      return;
    }
    case Type::kObject: {
      // Sorting pointers leaves the tree untouched and spares copying the members.
      std::vector<const Value::Member*> members;
      members.reserve(v.Members().size());
      for (const Value::Member& m : v.Members()) members.push_back(&m);
      if (sorted) {
        // Keys are compared bytewise. Stability keeps repeated keys in their original order, so
        // the last one is still last for a reader that lets it win.
        std::stable_sort(members.begin(), members.end(),
                         [](const Value::Member* a, const Value::Member* b) { return a->key < b->key; });
      }
      out.push_back('{');
      bool first = true;
      for (const Value::Member* m : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, m->key);
        out.push_back(':');
        Render(out, m->value, sorted);
      }
      out.push_back('}');
      return;
    }
  }
}

void NewLine(std::string& out, std::string_view indent, int level) {
  out.push_back('\n');
  for (int i = 0; i < level; ++i) out.append(indent);
}

// Only containers with content are spread over lines; scalars and empty containers take the
// compact form, so [] and {} stay on one line. Members keep their stored order.
void RenderIndented(std::string& out, const Value& v, std::string_view indent, int level) {
  if (v.IsArray() && !v.Items().empty()) {
    out.push_back('[');
    for (size_t i = 0; i < v.Items().size(); ++i) {
      if (i > 0) out.push_back(',');
      NewLine(out, indent, level + 1);
      RenderIndented(out, v.Items()[i], indent, level + 1);
    }
    NewLine(out, indent, level);
    out.push_back(']');
  } else if (v.IsObject() && !v.Members().empty()) {
    out.push_back('{');
    for (size_t i = 0; i < v.Members().size(); ++i) {
      if (i > 0) out.push_back(',');
      NewLine(out, indent, level + 1);
      AppendQuoted(out, v.Members()[i].key);
      out += ": ";
      RenderIndented(out, v.Members()[i].value, indent, level + 1);
    }
    NewLine(out, indent, level);
    out.push_back('}');
  } else {
    Render(out, v, false);
  }
}


// Whether a number literal that does not fit a double lies above its range
// (rather than below it): the power of ten of its first significant digit.
bool LiteralOverflows(std::string_view literal) {
  // Traced: 123.4e400 has three integer digits, so power 2, plus 400 is above 0 and it overflows.
  // 0.001e-400 has two zeros after the point, so power -3, and -403 means too small.
  size_t i = literal.starts_with('-') ? 1 : 0;
  bool seen_digit = false, in_fraction = false;
  int64_t int_digits = 0, leading_fraction_zeros = 0;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    char c = literal[i];
    if (c == '.') {
      in_fraction = true;
    } else if (!seen_digit && c == '0') {
      if (in_fraction) ++leading_fraction_zeros;
    } else if (!seen_digit) {
      seen_digit = true;
      if (!in_fraction) int_digits = 1;
    } else if (!in_fraction) {
      ++int_digits;
    }
  }
  // A literal of zeros alone has no leading power of ten and cannot be too large.
  if (!seen_digit) return false;
  int64_t power = int_digits > 0 ? int_digits - 1 : -(leading_fraction_zeros + 1);
  int64_t exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = i < literal.size() && literal[i] == '-';
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
    // The cap keeps a very long exponent from overflowing int64_t: at most ten times a billion
    // plus nine is computed before it is cut back.
    for (; i < literal.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (literal[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // The exact limits of double are not needed here, as the caller asks only about literals already
  // out of range, which lie hundreds of powers of ten from zero on either side.
  return power + exponent > 0;
}

}  // namespace

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Type::kNull: return "null";
    case Type::kBool: return "boolean";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}

// ---- Value ----

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.text_ = std::move(s);
  return v;
}

// The text is stored unchecked and later written out verbatim, so the caller must pass a valid
// JSON number.
Value Value::NumberLiteral(std::string literal) {
  Value v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Int(int64_t n) {
  std::string literal;
  AppendInt(literal, n);
  return NumberLiteral(std::move(literal));
}

Value Value::Double(double d) {
  // Becomes a null value, matching what AppendDouble writes for such a number.
  if (!std::isfinite(d)) return Value();
  std::string literal;
  AppendDouble(literal, d);
  return NumberLiteral(std::move(literal));
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::kObject;
  v.members_ = std::move(members);
  return v;
}

const std::string& Value::AsString() const { return type_ == Type::kString ? text_ : kEmptyString; }

const std::string& Value::NumberText() const { return type_ == Type::kNumber ? text_ : kEmptyString; }

Result<int64_t> Value::AsInt64() const {
  if (type_ != Type::kNumber) return Failf("expected a number, got {}", TypeName(*this));
  // Decided by spelling, not by value: 1.0 and 1e3 are refused although they are whole numbers.
  if (text_.find_first_of(".eE") != std::string::npos) return Failf("{} is not an integer", text_);
  int64_t n = 0;
  const char* end = text_.data() + text_.size();
  auto [ptr, ec] = std::from_chars(text_.data(), end, n);
  // Told apart from bad syntax so that 9223372036854775808, one above the maximum, gets the
  // fitting message.
  if (ec == std::errc::result_out_of_range) return Failf("{} is out of range", text_);
  if (ec != std::errc() || ptr != end) return Failf("{} is not an integer", text_);
  return n;
}

double Value::AsDouble() const {
  if (type_ != Type::kNumber) return 0;
  double d = 0;
  auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), d);
  // from_chars reports the same error for too large and too small and leaves d alone, so the text
  // decides: -1e999 gives minus infinity, 1e-999 gives 0.
  if (ec == std::errc::result_out_of_range) {
    bool negative = text_.starts_with('-');
    if (LiteralOverflows(text_)) return negative ? -HUGE_VAL : HUGE_VAL;
    return negative ? -0.0 : 0.0;
  }
  return ec == std::errc() ? d : 0;
}

const Value* Value::Find(std::string_view key) const {
  // Searching from the back makes the last of several equal keys win. A value that is not an
  // object has no members and yields nullptr.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::FindMutable(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

void Value::Set(std::string key, Value value) {
  // Setting a key on any other type, null included, discards the old value and starts an empty
  // object.
  if (type_ != Type::kObject) *this = Object();
  // An existing key keeps its position; with repeated keys only the last, the one Find returns, is
  // changed.
  if (Value* existing = FindMutable(key)) {
    *existing = std::move(value);
  } else {
    members_.push_back({std::move(key), std::move(value)});
  }
}

// Numbers compare by their text, so 1 and 1.0 differ. Objects compare member by member in order,
// so the same keys in another order are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::kNull: return true;
    case Type::kBool: return a.bool_ == b.bool_;
    case Type::kNumber:
    case Type::kString: return a.text_ == b.text_;
    case Type::kArray: return a.items_ == b.items_;
    case Type::kObject: return a.members_ == b.members_;
  }
  return false;
}

// ---- Reading ----

Result<Value> Parse(std::string_view text, ParseOptions options) {
  Reader reader(text, options.max_depth);
  reader.SkipSpace();
  Value v;
  // The root is read at depth 0 and each container adds one, so a max_depth of 1 admits [1] but
  // not [[1]]. The end is checked only after a value was read, which keeps the first error
  // message.
  if (!reader.ParseValue(v, 0) || !reader.ExpectEnd()) return Fail(Error(reader.error()));
  return v;
}

Result<std::pair<Value, size_t>> ParseFirst(std::string_view text, ParseOptions options) {
  Reader reader(text, options.max_depth);
  reader.SkipSpace();
  Value v;
  if (!reader.ParseValue(v, 0)) return Fail(Error(reader.error()));
  // The offset counts from the start of text, leading white space included, and stops right after
  // the value: " 1 2" gives 1 and offset 2. What follows is not examined.
  return std::pair<Value, size_t>(std::move(v), reader.offset());
}

bool Valid(std::string_view text) {
  Reader reader(text, ParseOptions{}.max_depth);
  reader.SkipSpace();
  // A null output makes the reader check syntax and depth without building a tree.
  return reader.CompactValue(nullptr, 0) && reader.ExpectEnd();
}

Result<std::string> CompactText(std::string_view text) {
  Reader reader(text, ParseOptions{}.max_depth);
  std::string out;
  // Compacting only drops white space, so the result never outgrows the input and this is the one
  // allocation it needs.
  out.reserve(text.size());
  reader.SkipSpace();
  if (!reader.CompactValue(&out, 0) || !reader.ExpectEnd()) return Fail(Error(reader.error()));
  return out;
}

// ---- Writing ----

std::string Compact(const Value& v) {
  std::string out;
  Render(out, v, false);
  return out;
}

namespace {

// About the bytes the compact JSON of v takes: its strings and keys with
// their quotes and separators, numbers at a guess; escapes are not counted.
size_t compactSizeHint(const Value& v) {
  switch (v.type()) {
    case Type::kString: return v.AsString().size() + 2;
    case Type::kArray: {
      size_t n = 2;
      // One byte per item for the comma.
      for (const Value& item : v.Items()) n += compactSizeHint(item) + 1;
      return n;
    }
    case Type::kObject: {
      size_t n = 2;
      // Four bytes per member cover two quotes, the colon and the comma. {"a":[1,2]} is estimated
      // at 27: 20 for the array, with 9 per number, and 7 for the rest.
      for (const Value::Member& m : v.Members()) n += m.key.size() + 4 + compactSizeHint(m.value);
      return n;
    }
    default: return 8;
  }
}

}  // namespace

std::string CompactSorted(const Value& v) {
  // A body of a long conversation is large: one allocation of about its
  // size (escapes rarely add more than a few percent) spares the copies of
  // growing it step by step.
  std::string out;
  const size_t hint = compactSizeHint(v);
  out.reserve(hint + hint / 16);
  Render(out, v, true);
  return out;
}

std::string Indent(const Value& v, std::string_view indent) {
  std::string out;
  RenderIndented(out, v, indent, 0);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  // s must not point into out, since growing the buffer here may move it.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (kPlainAscii[c]) {
      ++p;
      continue;
    }
    // Copies the plain bytes gathered since the last special one; run is set past the special byte
    // after it has been handled.
    out.append(run, p);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
      }
      ++p;
    } else {
      size_t size;
      char32_t r = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)), 0, size);
      if (size == 1) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        // Valid JSON, but a line break inside a JavaScript string literal.
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        // Other valid characters stay as UTF-8 and are not escaped.
        out.append(p, size);
      }
      p += size;
    }
    run = p;
  }
  out.append(run, p);
  out.push_back('"');
}

// Puts the comma in front of whatever comes next. first_ holds one flag per open container, true
// until something is written in it. In {"a":1,"b":2} Key a clears the flag, the 1 uses up
// after_key_ and gets no comma, and Key b finds the flag false and writes one.
void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  // Must run before the new flag is pushed, because the comma belongs to the enclosing container.
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // Dropping the flag makes the enclosing container's own flag current again. The test matters
  // because pop_back on an empty vector is undefined.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  // The comma between members goes before the key; the flag set below then keeps the value from
  // adding another.
  beforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t n) {
  beforeValue();
  AppendInt(out_, n);
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  beforeValue();
  // Room enough for the largest uint64_t, which has 20 digits.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, result.ptr);
  return *this;
}

Writer& Writer::Double(double d) {
  beforeValue();
  AppendDouble(out_, d);
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json_text) {
  beforeValue();
  // A raw value may come from outside (a model's tool arguments, a server's
  // message) with line breaks or worse: one bad value must not break the
  // line-per-record files it is written into.
  auto compact = json_text.empty() ? Result<std::string>("null") : CompactText(json_text);
  // Text that fails to parse or nests too deeply becomes null instead of being left out:
  // beforeValue has already written the comma or used up the key, so some value must follow.
  out_ += compact ? *compact : std::string_view("null");
  return *this;
}

Writer& Writer::Write(const Value& v) {
  beforeValue();
  Render(out_, v, false);
  return *this;
}

Writer& Writer::FieldOmitEmpty(std::string_view key, std::string_view s) {
  // Leaves out the key as well as the value, so a reader cannot tell an empty field from an absent
  // one. The overloads for numbers and flags do the same with 0 and false.
  return s.empty() ? *this : Field(key, s);
}

Writer& Writer::FieldOmitEmpty(std::string_view key, int64_t n) { return n == 0 ? *this : Field(key, n); }

Writer& Writer::FieldOmitEmpty(std::string_view key, bool b) { return b ? Field(key, b) : *this; }

Writer& Writer::RawFieldOmitEmpty(std::string_view key, std::string_view json_text) {
  return json_text.empty() ? *this : RawField(key, json_text);
}

// ---- StrictObject ----

StrictObject::StrictObject(const Value& object, std::string path, std::vector<std::string>& problems)
    : object_(object), path_(std::move(path)), problems_(problems), known_(object.Members().size(), false) {
  // A wrong type is recorded and not thrown. The object can still be used: it has no members, so
  // every lookup finds nothing and the outputs keep their values.
  if (!object.IsObject()) {
    problems_.push_back(path_.empty() ? fmt::format("expected an object, got {}", TypeName(object))
                                      : fmt::format("{}: expected an object, got {}", path_, TypeName(object)));
  }
}

std::string StrictObject::PathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

// Looks without marking the member as known, so Finish still reports a key that was only tested
// here.
bool StrictObject::Has(std::string_view key) const { return object_.Find(key) != nullptr; }

const Value* StrictObject::Take(std::string_view key) {
  const std::vector<Value::Member>& members = object_.Members();
  // Marks every member with this key, so a repeated key is not reported as unknown, while the
  // value returned is that of the last one. known_ runs parallel to the members, which must not
  // change in number meanwhile.
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) known_[i] = true;
  }
  return object_.Find(key);
}

const Value* StrictObject::TakeObject(std::string_view key) {
  const Value* v = Take(key);
  // An explicit null counts as absent and is no problem; a caller gets nullptr for that and for a
  // wrong type alike.
  if (v == nullptr || v->IsNull()) return nullptr;
  if (!v->IsObject()) {
    WrongType(key, "an object", *v);
    return nullptr;
  }
  return v;
}

void StrictObject::WrongType(std::string_view key, std::string_view expected, const Value& got) {
  problems_.push_back(fmt::format("{}: expected {}, got {}", PathOf(key), expected, TypeName(got)));
}

void StrictObject::Get(std::string_view key, std::string& out) {
  const Value* v = Take(key);
  // Absent and null both leave out as it was, so the caller can fill in a default first. The other
  // scalar overloads behave the same.
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsString()) return WrongType(key, "a string", *v);
  out = v->AsString();
}

void StrictObject::Get(std::string_view key, bool& out) {
  const Value* v = Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsBool()) return WrongType(key, "a boolean", *v);
  out = v->AsBool();
}

void StrictObject::Get(std::string_view key, int64_t& out) {
  const Value* v = Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsNumber()) return WrongType(key, "an integer", *v);
  Result<int64_t> n = v->AsInt64();
  if (!n) {
    // Passes on the reason found by AsInt64, as in "size: 1.5 is not an integer".
    problems_.push_back(fmt::format("{}: {}", PathOf(key), n.error().Message()));
    return;
  }
  out = *n;
}

void StrictObject::Get(std::string_view key, int& out) {
  // Starting from the current value means that an absent key or a null writes the same number
  // back.
  int64_t n = out;
  size_t before = problems_.size();
  Get(key, n);
  // The 64-bit overload returns nothing, so a longer problem list is the sign that it failed and
  // has already reported why.
  if (problems_.size() != before) return;
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    problems_.push_back(fmt::format("{}: {} is out of range", PathOf(key), n));
    return;
  }
  out = static_cast<int>(n);
}

void StrictObject::Get(std::string_view key, double& out) {
  const Value* v = Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsNumber()) return WrongType(key, "a number", *v);
  double d = v->AsDouble();
  // AsDouble returns an infinity for a literal such as 1e999, which is caught here; one too small
  // for a double passes as zero.
  if (!std::isfinite(d)) {
    problems_.push_back(fmt::format("{}: {} is out of range", PathOf(key), v->NumberText()));
    return;
  }
  out = d;
}

void StrictObject::Get(std::string_view key, std::vector<std::string>& out) {
  const Value* v = Take(key);
  if (v == nullptr) return;
  if (v->IsNull()) {
    // Unlike the scalar overloads, null here empties the list, so a default can be switched off;
    // an absent key leaves it alone.
    out.clear();
    return;
  }
  if (!v->IsArray()) return WrongType(key, "a list of strings", *v);
  // Collected apart so that a bad item leaves out unchanged. Reading stops at the first one,
  // reported with its index, counted from 0.
  std::vector<std::string> strings;
  strings.reserve(v->Items().size());
  for (size_t i = 0; i < v->Items().size(); ++i) {
    const Value& item = v->Items()[i];
    if (!item.IsString()) {
      problems_.push_back(fmt::format("{}[{}]: expected a string, got {}", PathOf(key), i, TypeName(item)));
      return;
    }
    strings.push_back(item.AsString());
  }
  out = std::move(strings);
}

// Call it after the last Get or Take, since any member not yet taken by then is reported. An
// unknown key that appears twice is reported twice.
void StrictObject::Finish() {
  const std::vector<Value::Member>& members = object_.Members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (!known_[i]) problems_.push_back(fmt::format("{}: unknown key", PathOf(members[i].key)));
  }
}

}  // namespace kestro::json
