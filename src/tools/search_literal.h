// The literal prefilter of search_text: a run of bytes that every match of
// a regular expression must contain, read from the pattern text, and a
// finder for it. A file region without the run has no matching line, so
// the expression only needs to run on the lines where the run occurs.
#pragma once

#include <string>
#include <string_view>

namespace kestro::tools {

// The run of bytes (no line feed among them) that every match of the RE2
// pattern contains, or "" when none can be shown. The pattern is read
// conservatively: a top-level alternation, any case-insensitive flag, \Q,
// back-reference-like digits, unknown escapes or malformed syntax give "".
// Groups and classes are opaque; a quantified character is required only
// when its least count is at least one. Of several runs, the one whose
// rarest byte is least common in source code and prose is returned (the
// longer on a tie).
std::string RequiredLiteral(std::string_view pattern);

// Finds a literal in text with memchr on its least common byte and a
// comparison of the whole run around each hit.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal);  // literal must not be empty

  // The offset of the first occurrence at or after `from`; npos for none.
  size_t Find(std::string_view text, size_t from) const;

  const std::string& literal() const { return literal_; }

 private:
  std::string literal_;
  size_t rare_ = 0;  // offset of the byte memchr looks for
};

}  // namespace kestro::tools
