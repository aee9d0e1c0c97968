#include "tools/search.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/input_file.h"
#include "platform/walk.h"
#include "tools/args.h"
#include "tools/search_literal.h"

namespace kestro::tools {

namespace {

constexpr int64_t kMaxListEntries = 500;
constexpr int64_t kMaxDepth = 5;
constexpr size_t kMaxFindResults = 200;
constexpr int64_t kDefaultMaxResults = 100;
constexpr int64_t kMaxMaxResults = 1000;
constexpr int64_t kMaxSearchFileSize = 4194304;
constexpr size_t kMaxShownMatch = 300;
// How much of a long line is shown before a match that lies beyond its
// first kMaxShownMatch bytes.
constexpr size_t kShownBeforeMatch = 100;
constexpr size_t kBinarySample = 8192;
// Files are read in windows of this size; a longer line makes the window
// grow until the line fits.
constexpr size_t kSearchWindow = 256 * 1024;
// A line longer than this is searched in its first this many bytes only,
// and the answer says so.
constexpr size_t kMaxLineBytes = 64 << 20;
// The literal prefilter verifies each line holding the literal with a call
// of the expression, whose fixed cost is about that of scanning this many
// bytes. Once it has passed kPrefilterSample bytes and its candidate lines
// cost more than 1/kPrefilterCostShare of them, the expression alone (which
// skips to a literal prefix by itself) is faster.
constexpr size_t kCandidateCost = 64;
constexpr int64_t kPrefilterSample = 4 << 20;
constexpr int64_t kPrefilterCostShare = 3;

RE2::Options regexOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

bool skippedName(std::string_view name) {
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

// The tree tools never enter the agent's sessions, also when the home lies
// inside the tree.
platform::WalkOptions walkOptions(const FileGuard& guard) {
  platform::WalkOptions options;
  options.skip_names.assign(kSkippedDirs.begin(), kSkippedDirs.end());
  if (auto sessions = guard.SessionsID()) options.skip_ids.push_back(*sessions);
  return options;
}

// The name or path a glob is matched against: file names that are not
// valid UTF-8 are matched in their repaired form.
bool globMatches(const RE2& re, std::string_view subject) {
  if (ValidUTF8(subject)) return RE2::PartialMatch(subject, re);
  return RE2::PartialMatch(decode(subject), re);
}

// --- list_dir ---

class Lister {
 public:
  Lister(const Context& ctx, std::optional<platform::FileID> sessions) : ctx_(ctx), sessions_(sessions) {}

  void List(const platform::Directory& dir, const std::string& indent, int64_t depth) {
    auto items = dir.Read(true);
    if (!items) {
      fmt::format_to(std::back_inserter(out_), "{}(cannot read: {})\n", indent, items.error());
      return;
    }
    std::stable_partition(items->begin(), items->end(),
                          [](const platform::DirItem& i) { return i.type == platform::EntryType::kDirectory; });
    for (const auto& item : *items) {
      if (ctx_.Done() || count_ >= kMaxListEntries) return;
      ++count_;
      if (item.type != platform::EntryType::kDirectory) {
        int64_t size = item.info ? item.info->size : 0;
        fmt::format_to(std::back_inserter(out_), "{}{}  ({})\n", indent, item.name, humanSize(size));
        continue;
      }
      fmt::format_to(std::back_inserter(out_), "{}{}/\n", indent, item.name);
      if (depth <= 1 || skippedName(item.name)) continue;
      std::string child_indent = indent + "  ";
      auto child = dir.OpenChild(item.name);
      if (!child) {
        fmt::format_to(std::back_inserter(out_), "{}(cannot read: {})\n", child_indent, child.error());
        continue;
      }
      if (sessions_ && child->ID() == *sessions_) continue;
      List(*child, child_indent, depth - 1);
    }
  }

  int64_t count() const { return count_; }
  const std::string& listing() const { return out_; }

 private:
  const Context& ctx_;
  const std::optional<platform::FileID> sessions_;
  int64_t count_ = 0;
  std::string out_;
};

class ListDirTool : public Tool {
 public:
  Result Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    Args args = Args::Parse(raw);
    std::string path = args.String("path");
    if (path.empty()) path = ".";
    int64_t depth = std::clamp<int64_t>(args.Int("depth"), 0, kMaxDepth);
    if (depth == 0) depth = 1;

    auto root = env.ResolvePath(path, false);
    if (!root) return ErrorResult(root.error().Message());
    const std::string shown = env.rel(*root);
    auto info = platform::Stat(*root);
    if (!info) {
      if (Is(info.error(), platform::kErrNotExist)) return ErrorResult(fmt::format("directory not found: {}", shown));
      return ErrorResult(fmt::format("cannot read {}: {}", shown, info.error()));
    }
    if (!info->IsDir()) return ErrorResult(fmt::format("{} is a file; use view_file to read it.", shown));

    Lister lister(ctx, FileGuard(env, false).SessionsID());
    auto dir = platform::Directory::Open(*root);
    if (dir) lister.List(*dir, "", depth);
    if (lister.count() == 0) return Result{fmt::format("{} is empty.", shown), false, {}};
    std::string out = fmt::format("Directory: {}\n{}", shown, lister.listing());
    if (lister.count() >= kMaxListEntries) {
      out += fmt::format("… listing stopped at {} entries; narrow the path or lower depth.\n", kMaxListEntries);
    }
    return Result{std::move(out), false, {}};
  }

  llm::ToolSpec Spec() const override {
    return {"list_dir",
            "List the contents of a directory (directories first, with file sizes). Use depth to include "
            "subdirectories.",
            schema({{"path", {"string", "Directory path; defaults to the workspace.", {}}},
                    {"depth", {"integer", "How many levels to show, 1-5 (default 1).", {}}}})};
  }
};

// --- find_files ---

class FindFilesTool : public Tool {
 public:
  Result Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    Args args = Args::Parse(raw);
    const std::string pattern = args.String("pattern");
    std::string path = args.String("path");
    if (path.empty()) path = ".";
    auto re = globRegexp(pattern);
    if (!re) return ErrorResult(fmt::format("invalid glob pattern {}: {}", Quote(pattern), re.error()));
    auto root = env.ResolvePath(path, false);
    if (!root) return ErrorResult(root.error().Message());

    const bool by_path = pattern.find('/') != std::string::npos;
    std::vector<std::string> found;
    const platform::WalkOptions options = walkOptions(FileGuard(env, false));
    Status walked = platform::WalkTree(ctx, *root, options, [&](const platform::WalkEntry& e) {
      if (e.IsDir()) return platform::WalkAction::kContinue;
      if (!globMatches(**re, by_path ? e.Rel() : e.Name())) return platform::WalkAction::kContinue;
      found.push_back(env.rel(e.Path()));
      return found.size() >= kMaxFindResults ? platform::WalkAction::kStop : platform::WalkAction::kContinue;
    });
    // A root that cannot be examined simply has no matches.
    if (!walked && IsCancellation(walked.error())) {
      return ErrorResult(fmt::format("search failed: {}", walked.error()));
    }
    if (found.empty()) {
      return Result{fmt::format("No files match {} under {}.", Quote(pattern), env.rel(*root)), false, {}};
    }
    std::sort(found.begin(), found.end());
    std::string out = Join(found, "\n");
    if (found.size() >= kMaxFindResults) {
      out += fmt::format("\n… stopped at {} results; use a more specific pattern or path.", kMaxFindResults);
    }
    return Result{std::move(out), false, {}};
  }

  llm::ToolSpec Spec() const override {
    return {"find_files",
            "Find files by glob pattern. A pattern without '/' matches file names at any depth (\"*.cc\"); use "
            "\"**\" to cross directories (\"src/**/*_test.cc\"). Skips .git, node_modules and virtual "
            "environments.",
            schema({{"pattern", {"string", "Glob pattern.", {}}},
                    {"path", {"string", "Directory to search; defaults to the workspace.", {}}}},
                   {"pattern"})};
  }
};

// --- search_text ---

// Whether matching the expression over a block of whole lines gives the
// same lines as matching it line by line: true unless it anchors to the
// whole text (\A, \z), can match a line feed byte (\C), or turns flags off
// (which could switch multi-line mode off again).
bool blockSafe(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      char next = pattern[++i];
      if (next == 'A' || next == 'z' || next == 'C') return false;
      continue;
    }
    if (pattern.substr(i, 2) == "(?") {
      for (size_t j = i + 2; j < pattern.size() && pattern[j] != ')' && pattern[j] != ':'; ++j) {
        if (pattern[j] == '-') return false;
      }
    }
  }
  return true;
}

// The position of the first match of re in the line; nullopt for none.
std::optional<size_t> firstMatch(const RE2& re, std::string_view line) {
  re2::StringPiece m;
  if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  return static_cast<size_t>(m.data() - line.data());
}

// The line as listed: whole up to kMaxShownMatch bytes; a longer one cut to
// that many bytes where the match can be seen, at character boundaries,
// with "…" where bytes are left out.
std::string shownLine(std::string_view line, size_t match_at) {
  if (line.size() <= kMaxShownMatch) return std::string(line);
  size_t start = 0;
  if (match_at > kMaxShownMatch - kShownBeforeMatch) start = TruncateUTF8(line, match_at - kShownBeforeMatch).size();
  std::string_view text = TruncateUTF8(line.substr(start), kMaxShownMatch);
  std::string out = start > 0 ? "…" : "";
  out += text;
  if (start + text.size() < line.size()) out += "…";
  return out;
}

// The matching lines of the files searched by one call, and the listing
// made of them.
class TextSearch {
 public:
  TextSearch(const Context& ctx, const Env& env, const RE2& line_re, std::string_view pattern, int64_t max_results,
             bool literal_prefilter)
      : ctx_(ctx), env_(env), line_re_(line_re), max_results_(max_results) {
    // Where every match must contain a literal, memchr finds the lines that
    // hold it far faster than any expression runs over the whole text.
    if (literal_prefilter) {
      if (std::string literal = RequiredLiteral(line_re.pattern()); !literal.empty()) {
        literal_.emplace(std::move(literal));
      }
    }
    // The block expression finds candidate lines in a whole buffer at once:
    // "^" and "$" match at line breaks, and no match can run into the next
    // line, so a match lies within one line. RE2 skips ahead to a literal
    // prefix on its own, which makes this much faster than line by line.
    if (blockSafe(pattern)) {
      RE2::Options options = regexOptions();
      options.set_never_nl(true);
      auto re = std::make_unique<RE2>("(?m)" + line_re.pattern(), options);
      if (re->ok()) block_re_ = std::move(re);
    }
    // "$" matches before a line's carriage returns only once they are
    // stripped, which the block expression does not do.
    dollar_ = pattern.find('$') != std::string_view::npos;
  }

  // Searches one open file; false once the search has to end (enough
  // results or cancelled).
  bool File(platform::InputFile& file, std::string_view path) {
    path_ = path;
    shown_.clear();
    file_counted_ = false;
    lines_before_ = 0;
    if (buf_.size() != kSearchWindow) {  // grown for a long line of the last file
      buf_.resize(kSearchWindow);
      buf_.shrink_to_fit();
    }
    int64_t remaining = file.info().size;
    size_t len = 0;
    bool first = true;
    bool skipping = false;  // inside a line longer than kMaxLineBytes
    for (;;) {
      if (ctx_.Done()) {
        cancelled_ = true;
        return false;
      }
      size_t got = fill(file, len, remaining);
      bool eof = got == 0 || remaining <= 0;
      if (first) {
        first = false;
        if (looksBinary(std::string_view(buf_.data(), std::min(got, kBinarySample)))) return true;
      }
      len += got;
      if (skipping) skipping = !dropThroughLineEnd(len);
      std::string_view data(buf_.data(), len);
      size_t complete = data.size();
      if (!eof) {
        const char* last_nl = static_cast<const char*>(::memrchr(data.data(), '\n', data.size()));
        complete = last_nl != nullptr ? static_cast<size_t>(last_nl - data.data()) + 1 : 0;
      }
      if (complete > 0) {
        if (!searchBlock(data.substr(0, complete), eof)) return false;
        std::memmove(buf_.data(), buf_.data() + complete, len - complete);
        len -= complete;
      } else if (len == buf_.size() && buf_.size() < kMaxLineBytes) {
        // One line fills the whole window: make room for the rest of it.
        buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
      } else if (len == buf_.size()) {
        // A line beyond the longest searched: its first part is searched and
        // the rest passed over.
        ++lines_before_;
        ++cut_lines_;
        if (auto at = firstMatch(line_re_, data); at && !report(lines_before_, data, *at)) return false;
        len = 0;
        skipping = true;
      }
      if (eof) return true;
    }
  }

  bool cancelled() const { return cancelled_; }
  int64_t matches() const { return matches_; }
  int64_t files() const { return files_; }
  bool full() const { return matches_ >= max_results_; }
  // Lines searched only in their first kMaxLineBytes.
  int64_t cutLines() const { return cut_lines_; }
  const std::string& listing() const { return out_; }

 private:
  // Drops the window's bytes up to and including the first line feed (all
  // of them when there is none); true when a line feed was found.
  bool dropThroughLineEnd(size_t& len) {
    const char* nl = static_cast<const char*>(std::memchr(buf_.data(), '\n', len));
    if (nl == nullptr) {
      len = 0;
      return false;
    }
    size_t after = static_cast<size_t>(nl - buf_.data()) + 1;
    std::memmove(buf_.data(), buf_.data() + after, len - after);
    len -= after;
    return true;
  }

  // Reads into the free part of the window; 0 at the end. Stops at the size
  // the file had when opened, which spares a read that only finds the end.
  size_t fill(platform::InputFile& file, size_t len, int64_t& remaining) {
    if (remaining <= 0) return 0;
    size_t want = std::min<size_t>(buf_.size() - len, static_cast<size_t>(remaining));
    auto got = file.Read(buf_.data() + len, want);
    if (!got) return 0;  // a read error ends the file
    remaining -= static_cast<int64_t>(*got);
    return *got;
  }

  // Searches whole lines (the last one may lack its line feed at the end of
  // the file); false once the search has to end.
  bool searchBlock(std::string_view block, bool last) {
    size_t from = 0;  // where the prefilter left off, at a line start
    int64_t number = lines_before_;
    bool ok = !literal_ || byLiteral(block, from, number);
    if (ok && from < block.size()) ok = byExpression(block.substr(from), number);
    if (ok && !last) lines_before_ += std::count(block.begin(), block.end(), '\n');
    return ok;
  }

  // Searches whole lines after `number` lines of the file.
  bool byExpression(std::string_view block, int64_t number) {
    if (block_re_ && !(dollar_ && std::memchr(block.data(), '\r', block.size()) != nullptr)) {
      return byBlock(block, number);
    }
    return byLine(block, number);
  }

  bool byLine(std::string_view block, int64_t number) {
    for (size_t pos = 0; pos < block.size();) {
      const char* nl = static_cast<const char*>(std::memchr(block.data() + pos, '\n', block.size() - pos));
      size_t end = nl != nullptr ? static_cast<size_t>(nl - block.data()) : block.size();
      std::string_view line = stripEnd(block.substr(pos, end - pos));
      ++number;
      if (auto at = firstMatch(line_re_, line); at && !report(number, line, *at)) return false;
      pos = end + 1;
    }
    return true;
  }

  // The line of the block that holds offset `at`, given that `pos` starts
  // a line at or before it: its start, and its end (the line feed or the
  // block's end).
  static std::pair<size_t, size_t> lineAround(std::string_view block, size_t pos, size_t at) {
    const char* nl_before =
        at > pos ? static_cast<const char*>(::memrchr(block.data() + pos, '\n', at - pos)) : nullptr;
    size_t start = nl_before != nullptr ? static_cast<size_t>(nl_before - block.data()) + 1 : pos;
    const char* nl = static_cast<const char*>(std::memchr(block.data() + at, '\n', block.size() - at));
    size_t end = nl != nullptr ? static_cast<size_t>(nl - block.data()) : block.size();
    return {start, end};
  }

  // Runs the line expression only on the lines that hold the literal,
  // from `pos` on with `number` lines before it. Where the literal turns
  // out to be so common that the expression alone would be faster, the
  // prefilter is dropped and `pos` and `number` say where it stopped.
  bool byLiteral(std::string_view block, size_t& pos, int64_t& number) {
    size_t counted_to = pos;  // line feeds before this offset are counted in `number`
    auto countTo = [&](size_t offset) {
      number += std::count(block.begin() + static_cast<std::ptrdiff_t>(counted_to),
                           block.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
      counted_to = offset;
    };
    const size_t begin = pos;
    while (pos < block.size()) {
      if (prefilterTooCostly(pos - begin)) {
        literal_.reset();
        countTo(pos);
        return true;
      }
      size_t hit = literal_->Find(block, pos);
      if (hit == std::string_view::npos) break;
      auto [start, end] = lineAround(block, pos, hit);
      std::string_view line = stripEnd(block.substr(start, end - start));
      literal_cost_ += static_cast<int64_t>(line.size() + kCandidateCost);
      if (auto at = firstMatch(line_re_, line)) {
        countTo(start);
        if (!report(number + 1, line, *at)) return false;
      }
      pos = end + 1;
    }
    literal_scanned_ += static_cast<int64_t>(block.size() - begin);
    pos = block.size();
    return true;
  }

  // Whether the candidate lines verified so far (with `more` bytes of the
  // current block passed) cost enough to make running the expression over
  // everything the faster way; judged once there is a fair sample.
  bool prefilterTooCostly(size_t more) const {
    int64_t scanned = literal_scanned_ + static_cast<int64_t>(more);
    return scanned >= kPrefilterSample && literal_cost_ * kPrefilterCostShare > scanned;
  }

  bool byBlock(std::string_view block, int64_t number) {
    size_t counted_to = 0;  // line feeds before this offset are counted in `number`
    for (size_t pos = 0; pos < block.size();) {
      re2::StringPiece m;
      if (!block_re_->Match(block, pos, block.size(), RE2::UNANCHORED, &m, 1)) break;
      size_t at = static_cast<size_t>(m.data() - block.data());
      // An empty match after the block's last line feed ("^$") is on no
      // line at all.
      if (at == block.size() && block.back() == '\n') break;
      auto [start, end] = lineAround(block, pos, at);
      std::string_view line = stripEnd(block.substr(start, end - start));
      // A match that reaches into the stripped carriage returns may not be
      // one on the line as shown.
      std::optional<size_t> match_at = at - start;
      if (at + m.size() > start + line.size()) match_at = firstMatch(line_re_, line);
      if (match_at) {
        number += std::count(block.begin() + static_cast<std::ptrdiff_t>(counted_to),
                             block.begin() + static_cast<std::ptrdiff_t>(start), '\n');
        counted_to = start;
        if (!report(number + 1, line, *match_at)) return false;
      }
      pos = end + 1;
    }
    return true;
  }

  static std::string_view stripEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
  }

  bool report(int64_t number, std::string_view line, size_t match_at) {
    if (!file_counted_) {
      file_counted_ = true;
      ++files_;
      shown_ = env_.rel(path_);
    }
    fmt::format_to(std::back_inserter(out_), "{}:{}: {}\n", shown_, number, shownLine(line, match_at));
    return ++matches_ < max_results_;
  }

  const Context& ctx_;
  const Env& env_;
  const RE2& line_re_;
  std::optional<LiteralFinder> literal_;  // set: only lines holding it can match
  int64_t literal_scanned_ = 0;           // bytes the prefilter passed over
  int64_t literal_cost_ = 0;              // bytes of its candidate lines, with kCandidateCost each
  std::unique_ptr<RE2> block_re_;         // null: search line by line
  bool dollar_ = false;
  const int64_t max_results_;
  std::string buf_;

  std::string_view path_;  // the current file
  std::string shown_;      // the current file as shown, once it matched
  bool file_counted_ = false;
  int64_t lines_before_ = 0;  // lines of the current file before the window

  int64_t matches_ = 0;
  int64_t files_ = 0;
  int64_t cut_lines_ = 0;
  bool cancelled_ = false;
  std::string out_;
};

class SearchTextTool : public Tool {
 public:
  explicit SearchTextTool(SearchTextOptions options) : options_(options) {}

  Result Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    Args args = Args::Parse(raw);
    const std::string pattern = args.String("pattern");
    std::string path = args.String("path");
    if (path.empty()) path = ".";
    const std::string glob = args.String("glob");
    int64_t max_results = args.Int("max_results");
    if (max_results <= 0) max_results = kDefaultMaxResults;
    max_results = std::min(max_results, kMaxMaxResults);

    RE2 re((args.Bool("ignore_case") ? "(?i)" : "") + pattern, regexOptions());
    if (!re.ok()) return ErrorResult(fmt::format("invalid regular expression {}: {}", Quote(pattern), re.error()));
    std::shared_ptr<const RE2> glob_re;
    if (!glob.empty()) {
      auto g = globRegexp(glob);
      if (!g) return ErrorResult(fmt::format("invalid glob {}: {}", Quote(glob), g.error()));
      glob_re = *g;
    }
    const bool glob_by_path = glob.find('/') != std::string::npos;

    auto root = env.ResolvePath(path, false);
    if (!root) return ErrorResult(root.error().Message());
    auto info = platform::Stat(*root);
    if (!info) return ErrorResult(fmt::format("path not found: {}", env.rel(*root)));

    FileGuard guard(env, false);
    auto allowed = [&](const platform::InputFile& file) { return guard.Check(file.info(), file.path()).has_value(); };
    TextSearch search(ctx, env, re, pattern, max_results, options_.literal_prefilter);
    if (info->IsDir()) {
      Status walked = platform::WalkTree(ctx, *root, walkOptions(guard), [&](const platform::WalkEntry& e) {
        if (e.IsDir() || e.Type() == platform::EntryType::kOther) return platform::WalkAction::kContinue;
        if (glob_re && !globMatches(*glob_re, glob_by_path ? e.Rel() : e.Name())) {
          return platform::WalkAction::kContinue;
        }
        auto file = openEntry(env, e);
        if (!file || file->info().size > kMaxSearchFileSize || !allowed(*file)) return platform::WalkAction::kContinue;
        return search.File(*file, e.Path()) ? platform::WalkAction::kContinue : platform::WalkAction::kStop;
      });
      if (!walked && IsCancellation(walked.error())) {
        return ErrorResult(fmt::format("search failed: {}", walked.error()));
      }
    } else if (auto file = platform::InputFile::Open(*root); file && allowed(*file)) {
      search.File(*file, *root);
    }
    if (search.cancelled()) {
      return ErrorResult(fmt::format("search failed: {}", ctx.Err().value_or(Error("context canceled"))));
    }

    std::string out;
    if (search.matches() == 0) {
      out = fmt::format("No matches for {} under {}.", Quote(pattern), env.rel(*root));
    } else {
      out = fmt::format("{} matching line(s) in {} file(s):\n{}", search.matches(), search.files(), search.listing());
    }
    if (search.full()) out += fmt::format("… stopped at max_results={}; refine the pattern or path.\n", max_results);
    if (search.cutLines() > 0) {
      if (search.matches() == 0) out += "\n";
      out += fmt::format("… {} line(s) longer than {} were searched in their first {} only.\n", search.cutLines(),
                         HumanBytes(kMaxLineBytes), HumanBytes(kMaxLineBytes));
    }
    return Result{std::move(out), false, {}};
  }

  llm::ToolSpec Spec() const override {
    return {"search_text",
            "Search file contents with a regular expression (Perl/RE2 syntax). Returns path:line: text. Skips "
            "binary files, .git, node_modules and virtual environments.",
            schema({{"pattern", {"string", "Regular expression.", {}}},
                    {"path", {"string", "File or directory to search; defaults to the workspace.", {}}},
                    {"glob", {"string", "Only search files whose path matches this glob (for example \"*.py\").", {}}},
                    {"ignore_case", {"boolean", "Case-insensitive match.", {}}},
                    {"max_results", {"integer", "Stop after this many matching lines (default 100, max 1000).", {}}}},
                   {"pattern"})};
  }

 private:
  // A regular file is opened where it lies; a symbolic link only when the
  // path policy allows where it leads.
  static kestro::Result<platform::InputFile> openEntry(const Env& env, const platform::WalkEntry& e) {
    if (e.Type() != platform::EntryType::kSymlink) return e.Open();
    auto allowed = env.ResolvePath(e.Path(), false);
    if (!allowed) return Fail(allowed.error());
    return platform::InputFile::Open(e.Path());
  }

  const SearchTextOptions options_;
};

}  // namespace

kestro::Result<std::shared_ptr<const re2::RE2>> globRegexp(std::string_view glob) {
  if (TrimSpace(glob).empty()) return Failf("empty pattern");
  std::string g(glob);
  std::replace(g.begin(), g.end(), '\\', '/');
  std::string expr = "^";
  std::string literal;  // pending characters matched as they are
  auto flush = [&] {
    expr += RE2::QuoteMeta(literal);
    literal.clear();
  };
  for (size_t i = 0; i < g.size();) {
    char c = g[i];
    if (c == '*') {
      flush();
      if (g.compare(i, 3, "**/") == 0) {
        expr += "(?:.*/)?";
        i += 3;
      } else if (g.compare(i, 2, "**") == 0) {
        expr += ".*";
        i += 2;
      } else {
        expr += "[^/]*";
        ++i;
      }
    } else if (c == '?') {
      flush();
      expr += "[^/]";
      ++i;
    } else if (c == '[') {
      size_t close = g.find(']', i + 1);
      if (close == std::string::npos) return Failf("unclosed [");
      flush();
      std::string_view content = std::string_view(g).substr(i + 1, close - i - 1);
      expr += '[';
      if (!content.empty() && content.front() == '!') {
        expr += '^';
        content.remove_prefix(1);
      }
      expr += content;
      expr += ']';
      i = close + 1;
    } else if (c == '{') {
      size_t close = g.find('}', i + 1);
      if (close == std::string::npos) return Fail(Error("unclosed {"));
      flush();
      std::vector<std::string> alternatives;
      for (const auto& alt : Split(std::string_view(g).substr(i + 1, close - i - 1), ",")) {
        alternatives.push_back(RE2::QuoteMeta(alt));
      }
      expr += "(?:" + Join(alternatives, "|") + ")";
      i = close + 1;
    } else {
      literal += c;
      ++i;
    }
  }
  flush();
  expr += "$";
  auto re = std::make_shared<const RE2>(expr, regexOptions());
  if (!re->ok()) return Fail(Error(re->error()));
  return re;
}

std::string humanSize(int64_t bytes) {
  if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
}

std::shared_ptr<Tool> NewListDirTool() { return std::make_shared<ListDirTool>(); }
std::shared_ptr<Tool> NewFindFilesTool() { return std::make_shared<FindFilesTool>(); }
std::shared_ptr<Tool> NewSearchTextTool(SearchTextOptions options) { return std::make_shared<SearchTextTool>(options); }

}  // namespace kestro::tools
