/*
 * Parses KEY=VALUE text into a map. ParseDotenv reads the file under a size cap and passes the
 * text to ParseDotenvText, which walks it line by line and leaves each value to parseValue. The
 * first bad line ends the parse with an error, and the values gathered up to there are dropped.
 */
#include "config/dotenv.h"

#include "base/text.h"
#include "platform/files.h"

namespace kestro::config {

namespace {

// Applied to the raw line, before the trailing carriage return and outer white space are removed.
constexpr size_t kMaxLineBytes = 1 << 20;
// A .env holds a dozen short settings; a few long lines fit easily. The cap
// keeps a huge file from being read into memory whole.
constexpr int64_t kMaxFileBytes = 4 << 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Text between double quotes with \n, \t, \" and \\ replaced; any other
// backslash pair stays as written.
Result<std::string> doubleQuoted(std::string_view v) {
  size_t close = std::string_view::npos;
  // Starts behind the opening quote. A backslash skips the character after it, so in "a\"b" the
  // middle quote does not close the value and the result is a"b.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '\\') {
      ++i;
    } else if (v[i] == '"') {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return Failf("unterminated double-quoted value");
  std::string_view inner = v.substr(1, close - 1);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) {
      char next = inner[i + 1];
      const char* replacement = next == 'n' ? "\n" : next == 't' ? "\t" : next == '"' ? "\"" : next == '\\' ? "\\" : nullptr;
      if (replacement != nullptr) {
        out += replacement;
        ++i;
        continue;
      }
    }
    // For an unknown pair such as \d only the backslash is added here; the d follows in the next
    // round, which keeps the pair as written.
    out += inner[i];
  }
  return out;
}

Result<std::string> parseValue(std::string_view v) {
  if (v.empty()) return std::string();
  if (v.front() == '"') return doubleQuoted(v);
  if (v.front() == '\'') {
    // Single quotes know no escapes: the next one closes the value, and backslashes are kept.
    size_t close = v.find('\'', 1);
    if (close == std::string_view::npos) return Failf("unterminated single-quoted value");
    return std::string(v.substr(1, close - 1));
  }
  // A comment needs a blank before the "#": a#b stays whole, while "a b # note" gives "a b".
  size_t comment = v.find(" #");
  if (comment != std::string_view::npos) v = TrimSpace(v.substr(0, comment));
  return std::string(v);
}

}  // namespace

Result<DotenvMap> ParseDotenvText(std::string_view text, std::string_view path) {
  DotenvMap values;
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (line.size() > kMaxLineBytes) return Failf("{}:{}: line longer than 1 MiB", path, line_no);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (HasPrefix(line, kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() > 6 && HasPrefix(line, "export ")) line = TrimSpace(line.substr(7));
    // Splits at the first "=", so a value may contain more of them: Q=a=b gives the key Q and the
    // value a=b.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Failf("{}:{}: expected KEY=VALUE, got {}", path, line_no, Quote(line));
    std::string_view key = TrimSpace(line.substr(0, eq));
    if (key.empty()) return Failf("{}:{}: empty key", path, line_no);
    auto value = parseValue(TrimSpace(line.substr(eq + 1)));
    if (!value) return Fail(Wrapf(value.error(), "{}:{}", path, line_no));
    // When a key is repeated, the last line wins.
    values.insert_or_assign(std::string(key), std::move(*value));
  }
  return values;
}

Result<DotenvMap> ParseDotenv(std::string_view path) {
  auto text = platform::ReadFile(path, kMaxFileBytes);
  if (!text && Is(text.error(), platform::kErrTooLarge)) {
    // Wraps the original error so that callers can still test for kErrTooLarge.
    return Fail(Error::Wrapping(fmt::format("{}: file larger than {} MiB", path, kMaxFileBytes >> 20), text.error()));
  }
  if (!text) return Fail(text.error());
  return ParseDotenvText(*text, path);
}

}  // namespace kestro::config
