/*
 * Lets the model view, write and edit files, and turns media files into attachments. A path is
 * first resolved by the Env, and a file to be read is opened and its own info put to FileGuard
 * before a byte is taken from it. Viewing and attaching then read a short head that decides the
 * type: media goes through viewMedia into the blob store, text through LineViewer, which numbers
 * lines as chunks arrive. Both share one open file, so its read position matters: viewMedia
 * rewinds past the head, viewText feeds it first and reads on. The tool classes hold no state, and
 * failures become error results the model can read.
 */
#include "tools/files.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "llm/image.h"
#include "platform/file_update.h"
#include "platform/files.h"
#include "platform/input_file.h"
#include "tools/args.h"
#include "tools/mime.h"
#include "tools/search.h"

namespace kestro::tools {

namespace {

constexpr size_t kHeadBytes = 8192;       // decides text, media or binary
constexpr size_t kAttachHeadBytes = 512;  // enough to sniff a type
constexpr size_t kReadChunk = 64 * 1024;
// Applies when the call gives no end_line; an explicit range may ask for more lines than this.
constexpr int64_t kDefaultLineLimit = 2000;
// Counted in bytes of one line, without its line ending; the cut itself falls on a UTF-8 boundary.
constexpr size_t kMaxShownLine = 4000;
// The largest file edit_file reads: it holds the file and the edited copy
// in memory at once.
constexpr int64_t kMaxEditBytes = 16 << 20;
constexpr uint32_t kNewFileMode = 0644;
constexpr uint32_t kNewDirMode = 0755;

// Shared by the schemas of the three tools below, so the model reads the same path rule in each.
constexpr char kPathDescription[] = "File path, absolute or relative to the workspace.";

// Bytes from MB settings, truncated; saturates instead of overflowing.
int64_t megabytes(double mb) {
  // For example, 0.5 gives 524288 bytes.
  double bytes = mb * 1024 * 1024;
  // Written as a negation so that NaN lands here too, along with zero and negative settings. The
  // result 0 means "no limit" to viewMedia, which tests each limit with > 0.
  if (!(bytes > 0)) return 0;
  // Just below INT64_MAX, about 9.223e18; converting a double beyond the range of int64_t would be
  // undefined behaviour.
  if (bytes >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

// --- Media ---

Result viewMedia(const Env& env, const std::string& path, platform::InputFile& file, const llm::MediaKind& kind,
                 const std::string& mime) {
  // Runs the checks from cheap to costly: model support, then the two size limits from the file's
  // info, and only then reads the content, validates it and stores it as a blob. On success the
  // result holds exactly one media entry, which attachOpened relies on.
  const std::string shown = env.rel(path);
  // An empty kind means the MIME type is no media type. Callers here rule that out beforehand, but
  // the test keeps the function correct on its own.
  if (kind.empty() || !env.Caps.Supports(kind)) {
    return ErrorResult(fmt::format("{}: {}", shown, env.Caps.UnsupportedMessage(kind)));
  }
  const int64_t size = file.info().size;
  const int64_t attach_limit = megabytes(env.Cfg.Tools.MaxAttachMB);
  if (attach_limit > 0 && size > attach_limit) {
    return ErrorResult(fmt::format(
        "{} is {}, above the {} attachment limit (tools.max_attach_mb). Use a smaller or downscaled copy.", shown,
        HumanBytes(size), HumanBytes(attach_limit)));
  }
  // The attachment may use at most 60% of the request once encoded, leaving the rest for the
  // conversation. With a 10 MB limit, 60% is 6291456 bytes, so a file of 4718592 bytes (4.5 MB)
  // just passes, as its Base64 size is 6291456 too; one byte more is refused. A limit of 0 skips
  // the check.
  const int64_t request_limit = megabytes(env.Cfg.Context.RequestBodyLimitMB);
  // Base64 makes the bytes a third larger; compared in 128 bits so that no
  // size can overflow.
  if (request_limit > 0 && (__int128{request_limit} * 6) / 10 < (__int128{size} * 4) / 3) {
    return ErrorResult(fmt::format(
        "{} is {}; attached inline it would take more than 60% of the {} request limit. Use a smaller or "
        "downscaled copy.",
        shown, HumanBytes(size), HumanBytes(request_limit)));
  }
  // The callers have already consumed the head for type detection; without going back to the start
  // the blob would lack its first bytes.
  if (auto rewound = file.Rewind(); !rewound) {
    return ErrorResult(fmt::format("cannot read {}: {}", shown, rewound.error()));
  }
  // The limit is handed to the read as well, because the size checked above came from the file's
  // info and the file may have grown since.
  auto data = file.ReadRest(attach_limit > 0 ? attach_limit : platform::kNoSizeLimit);
  if (!data) return ErrorResult(fmt::format("cannot read {}: {}", shown, data.error()));
  // Only images are checked against their MIME type; audio, video and PDF data is passed on as
  // read.
  if (kind == llm::kMediaImage) {
    if (auto valid = llm::ValidateImageData(mime, *data); !valid) {
      return ErrorResult(fmt::format("cannot attach {}: {}", shown, valid.error()));
    }
  }
  // PutBlob is a callable that an Env may leave unset, so it has to be tested before the call.
  if (!env.PutBlob) return ErrorResult("attachments are not available in this context");
  auto blob = env.PutBlob(*data);
  if (!blob) return ErrorResult(fmt::format("cannot store attachment: {}", blob.error()));

  llm::Media media;
  media.Kind = kind;
  media.MIME = mime;
  media.Blob = *blob;
  // Taken from the bytes really read and stored, not from the earlier file info.
  media.Size = static_cast<int64_t>(data->size());
  media.Name = PathBase(path);
  media.Path = path;
  Result result;
  result.Output = fmt::format("Attached {}: {} ({}, {:.1f} KB).", kind, shown, mime,
                              static_cast<double>(media.Size) / 1024);
  result.Media.push_back(std::move(media));
  return result;
}

// The first bytes of an open file, for type detection.
kestro::Result<std::string> readHead(platform::InputFile& file, size_t n) {
  // A file shorter than n is no error: the buffer is cut to what arrived, so an empty file gives
  // an empty head. The read position stays after the head.
  std::string head(n, '\0');
  auto got = file.ReadFull(head.data(), n);
  if (!got) return std::unexpected(got.error());
  head.resize(*got);
  return head;
}

// Media from a file already resolved under the path policy; refusals are
// errors whose message is the text view_file would answer.
kestro::Result<llm::Media> attachOpened(const Env& env, const std::string& path, platform::InputFile& file,
                                        const std::string& mime) {
  // Reuses the checks and messages of view_file. Taking front() is valid because viewMedia adds
  // its one entry before it returns without an error.
  Result r = viewMedia(env, path, file, llm::KindForMIME(mime), mime);
  if (r.IsError) return Fail(Error(r.Output));
  return std::move(r.Media.front());
}

// --- Text view ---

// Turns the bytes of a file, fed in pieces, into numbered lines. A line is
// never held whole: beyond what can be shown only its length is counted.
class LineViewer {
 public:
  LineViewer(int64_t start, int64_t end, int64_t max_bytes)
      : start_(start), line_limit_(end > 0 ? end - start + 1 : kDefaultLineLimit), max_bytes_(max_bytes) {}

  // False once the listing is complete and no more input is needed.
  bool Feed(std::string_view data) {
    // A piece may end anywhere, even inside a line or between \r and \n, so in_line_ and the
    // current line's fields carry over to the next call. A line begins only when a byte for it
    // exists: a final line feed adds no empty line, and a limit is reported only when more text
    // really follows.
    size_t p = 0;
    while (p < data.size()) {
      if (!in_line_ && !beginLine()) return false;
      const char* base = data.data() + p;
      size_t rest = data.size() - p;
      const char* nl = static_cast<const char*>(std::memchr(base, '\n', rest));
      size_t segment = nl != nullptr ? static_cast<size_t>(nl - base) : rest;
      // Lines before start_ are counted but not kept, so reaching a late range costs time, not
      // memory.
      if (line_ >= start_) absorb(std::string_view(base, segment));
      p += segment;
      if (nl != nullptr) {
        ++p;
        endLine();
      }
    }
    return true;
  }

  // The end of the file.
  void Finish() {
    // Completes a last line that has no line feed. It must not be called after Feed returned
    // false: beginLine has by then set in_line_ for a line beyond the limit, and endLine would
    // list it with the previous line's text.
    if (in_line_) endLine();
  }

  int64_t lines() const { return line_; }
  int64_t shown() const { return shown_; }
  int64_t first() const { return first_; }
  int64_t last() const { return last_; }
  bool stopped() const { return stopped_; }
  const std::string& reason() const { return reason_; }
  const std::string& listing() const { return out_; }

 private:
  // Keep a little more than can be shown, so that the cut can be moved
  // back to a character boundary and trailing carriage returns removed.
  static constexpr size_t kKeep = kMaxShownLine + 8;

  // Counts the new line before testing the limits, so after a stop lines() is one more than
  // last(). The first requested line is always listed, since nothing is shown and the listing is
  // still empty when it begins.
  bool beginLine() {
    ++line_;
    in_line_ = true;
    if (line_ < start_) return true;
    bool line_limit = shown_ >= line_limit_;
    // Tested between lines only, so the listing can pass the limit by its last line. The size
    // includes line numbers and truncation notes; max_bytes_ of 0 or less turns the test off.
    bool size_limit = max_bytes_ > 0 && static_cast<int64_t>(out_.size()) >= max_bytes_;
    if (line_limit || size_limit) {
      stopped_ = true;
      // When both limits are reached at once, the line limit is the one named.
      reason_ = size_limit && !line_limit ? "size limit (tools.max_view_bytes)" : "line limit";
      return false;
    }
    kept_.clear();
    total_ = 0;
    trailing_cr_ = 0;
    return true;
  }

  void absorb(std::string_view segment) {
    if (segment.empty()) return;
    // The full length is counted even when the bytes are no longer kept, so that endLine can tell
    // how much it left out.
    total_ += static_cast<int64_t>(segment.size());
    if (kept_.size() < kKeep) kept_.append(segment.substr(0, kKeep - kept_.size()));
    size_t cr = 0;
    while (cr < segment.size() && segment[segment.size() - 1 - cr] == '\r') ++cr;
    // A segment made up wholly of carriage returns extends the earlier run; any other segment
    // starts the count anew. So "ab\r" followed by "\r" gives 2, and a following "c" sets it back
    // to 0. Empty segments returned above, which preserves the count when the line feed arrives in
    // a piece of its own.
    trailing_cr_ = cr == segment.size() ? trailing_cr_ + static_cast<int64_t>(cr) : static_cast<int64_t>(cr);
  }

  void endLine() {
    in_line_ = false;
    if (line_ < start_) return;
    // Dropping the carriage returns makes a CRLF file look like an LF file to the model; edit_file
    // makes up for it by converting old_string back. A line of 4003 letters and one \r has length
    // 4003 and is truncated, while 4000 letters and one \r are shown whole.
    int64_t length = total_ - trailing_cr_;
    std::string_view text(kept_);
    std::string note;
    if (length > static_cast<int64_t>(kMaxShownLine)) {
      text = TruncateUTF8(text, kMaxShownLine);
      note = fmt::format(" … [line truncated, {} more characters]", length - static_cast<int64_t>(kMaxShownLine));
    } else {
      // The length is at most kMaxShownLine here, less than kKeep, so kept_ holds all of it and
      // only trailing carriage returns are cut away.
      text = text.substr(0, static_cast<size_t>(length));
    }
    fmt::format_to(std::back_inserter(out_), "{:>6}\t{}{}\n", line_, text, note);
    if (shown_++ == 0) first_ = line_;
    last_ = line_;
  }

  const int64_t start_;
  const int64_t line_limit_;
  const int64_t max_bytes_;

  int64_t line_ = 0;  // lines begun so far
  bool in_line_ = false;
  int64_t shown_ = 0, first_ = 0, last_ = 0;
  bool stopped_ = false;
  std::string reason_;
  std::string out_;

  // The current line.
  std::string kept_;         // its first bytes
  int64_t total_ = 0;        // its length without the line feed
  int64_t trailing_cr_ = 0;  // carriage returns at its end so far
};

Result viewText(const Context& ctx, const Env& env, const std::string& path, platform::InputFile& file,
                std::string_view head, int64_t start, int64_t end) {
  // Zero means "not given" for both bounds: start becomes 1, and an end of 0 leaves LineViewer its
  // default line count.
  if (start < 0 || end < 0) return ErrorResult("start_line and end_line must be positive");
  if (start == 0) start = 1;
  if (end != 0 && end < start) return ErrorResult(fmt::format("end_line ({}) is before start_line ({})", end, start));

  const std::string shown = env.rel(path);
  LineViewer viewer(start, end, env.Cfg.Tools.MaxViewBytes);
  // The head has already been taken from the file, so it has to go in before the chunks that
  // follow it.
  bool more = viewer.Feed(head);
  std::string buf(kReadChunk, '\0');
  while (more) {
    // Checked before each chunk, so a cancelled call stops soon even while skipping through a huge
    // file.
    if (ctx.Done()) return ErrorResult("cancelled");
    auto n = file.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;  // a read error ends the file like its end
    more = viewer.Feed(std::string_view(buf.data(), *n));
  }
  // Only when the input ran out; after a stop the viewer is on a line that must not be listed.
  if (more) viewer.Finish();

  if (viewer.shown() > 0) {
    std::string out = fmt::format("File: {} ({} bytes). Showing lines {}-{}", shown, file.info().size, viewer.first(),
                                  viewer.last());
    // A stop means a further line exists, so the hint can name where to go on: with the default
    // limit a file of 5000 lines shows 1-2000 and suggests start_line=2001. A range that ends on
    // the file's last line is not stopped and says "end of file".
    if (viewer.stopped()) {
      out += fmt::format(" — more lines follow ({}); call again with start_line={}.", viewer.reason(),
                         viewer.last() + 1);
    } else {
      out += " (end of file).";
    }
    out += "\n";
    out += viewer.listing();
    return Result{std::move(out), false, {}};
  }
  // As the first requested line is always listed, lines without a listing can only mean that start
  // lies beyond the last one.
  if (viewer.lines() > 0) {
    return ErrorResult(
        fmt::format("{} has only {} line(s); start_line {} is past the end.", shown, viewer.lines(), start));
  }
  // An empty file is a normal answer, not an error, whatever start_line was asked for.
  return Result{fmt::format("{} is empty.", shown), false, {}};
}

// --- view_file ---

class ViewFileTool : public Tool {
 public:
  Result Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    Args args = Args::Parse(raw);
    auto path = env.ResolvePath(args.String("path"), false);
    if (!path) return ErrorResult(path.error().Message());
    const std::string shown = env.rel(*path);

    // Looked up before opening so that a missing file and a directory each get advice naming a
    // better tool.
    auto info = platform::Stat(*path);
    if (!info) {
      if (Is(info.error(), platform::kErrNotExist)) {
        return ErrorResult(fmt::format("file not found: {}. Use list_dir or find_files to locate it.", shown));
      }
      return ErrorResult(fmt::format("cannot read {}: {}", shown, info.error()));
    }
    if (info->IsDir()) return ErrorResult(fmt::format("{} is a directory; use list_dir to see its contents.", shown));

    auto file = platform::InputFile::Open(*path);
    if (!file) return ErrorResult(fmt::format("cannot open {}: {}", shown, file.error()));
    // Checks the info of the file actually opened, not that of the Stat above, since the path may
    // lead elsewhere by now.
    if (auto allowed = FileGuard(env, false).Check(file->info(), *path); !allowed) {
      return ErrorResult(allowed.error().Message());
    }
    auto head = readHead(*file, kHeadBytes);
    if (!head) return ErrorResult(fmt::format("cannot read {}: {}", shown, head.error()));

    std::string mime = detectMIME(*path, *head);
    // Must come before the binary test, because most media would count as binary and be refused.
    if (llm::MediaKind kind = llm::KindForMIME(mime); !kind.empty()) return viewMedia(env, *path, *file, kind, mime);
    if (looksBinary(*head)) {
      return ErrorResult(fmt::format("{} is a binary file ({}, {} bytes) that cannot be shown as text.", shown, mime,
                                     file->info().size));
    }
    return viewText(ctx, env, *path, *file, *head, args.Int("start_line"), args.Int("end_line"));
  }

  llm::ToolSpec Spec() const override {
    return {"view_file",
            "Read a file. Text files are returned with line numbers (use start_line/end_line for large files). "
            "Images, audio, video and PDFs are attached so you can see/hear/read them, if the configured model "
            "supports that media type; otherwise the result says so.",
            schema({{"path", {"string", kPathDescription, {}}},
                    {"start_line", {"integer", "First line to return, 1-based (text files only).", {}}},
                    {"end_line", {"integer", "Last line to return, inclusive (text files only).", {}}}},
                   {"path"})};
  }
};

// --- write_file ---

// Where a write really lands: the file a symbolic link leads to, so that
// replacing the file keeps the link.
std::string writeTarget(const std::string& path) { return evalExisting(path); }

// Commit is reached only after the whole content was written; a failed write returns first.
// write_file runs the same steps itself to word a failed start and a failed write differently.
Status replaceContent(const std::string& target, std::string_view content) {
  auto replacement = platform::FileReplacement::Create(target, kNewFileMode);
  if (!replacement) return std::unexpected(replacement.error());
  if (auto st = replacement->Write(content); !st) return st;
  return replacement->Commit();
}

class WriteFileTool : public Tool {
 public:
  Result Run(const Context&, const Env& env, std::string_view raw) const override {
    Args args = Args::Parse(raw);
    const std::string content = args.String("content");
    const bool append = args.Bool("append");
    auto path = env.ResolvePath(args.String("path"), true);
    if (!path) return ErrorResult(path.error().Message());
    const std::string shown = env.rel(*path);

    if (auto info = platform::Stat(*path); info && info->IsDir()) {
      return ErrorResult(fmt::format("{} is a directory", shown));
    }
    if (auto made = platform::MakeDirs(PathDir(*path), kNewDirMode); !made) {
      return ErrorResult(fmt::format("cannot create directory for {}: {}", shown, made.error()));
    }
    const std::string target = writeTarget(*path);
    auto existing = platform::Stat(target);
    // Remembered before the write, because afterwards the file exists in either case and the
    // answer could not tell a replaced file from a new one.
    const bool existed = existing.has_value();

    if (append) {
      // An append writes into the file itself, whatever other names it has.
      if (existed) {
        if (auto allowed = FileGuard(env, true).Check(*existing, *path); !allowed) {
          return ErrorResult(allowed.error().Message());
        }
      }
      // Tells a failure to open the file from one while writing; in the second case part of the
      // content may already be in the file, hence the different message.
      bool opened = false;
      if (auto st = platform::AppendToFile(target, content, kNewFileMode, &opened); !st) {
        return ErrorResult(opened ? fmt::format("write to {} failed: {}", shown, st.error())
                                  : fmt::format("cannot write {}: {}", shown, st.error()));
      }
    } else {
      if (existed && !existing->IsRegular()) {
        return ErrorResult(fmt::format("cannot write {}: it is not a regular file", shown));
      }
      auto replacement = platform::FileReplacement::Create(target, kNewFileMode);
      if (!replacement) return ErrorResult(fmt::format("cannot write {}: {}", shown, replacement.error()));
      Status st = replacement->Write(content);
      // The status keeps the first failure, so nothing is committed after a failed write.
      if (st) st = replacement->Commit();
      if (!st) return ErrorResult(fmt::format("write to {} failed: {}", shown, st.error()));
    }
    return Result{fmt::format("{} {} bytes to {}{}.", append ? "Appended" : "Wrote", content.size(), shown,
                              existed && !append ? " (replaced the existing file)" : ""),
                  false,
                  {}};
  }

  llm::ToolSpec Spec() const override {
    return {"write_file",
            "Create a file, or overwrite it (or append to it) with the given content. Parent directories are "
            "created. Prefer edit_file for small changes to existing files.",
            schema({{"path", {"string", kPathDescription, {}}},
                    {"content", {"string", "Full file content.", {}}},
                    {"append", {"boolean", "Append to the file instead of overwriting.", {}}}},
                   {"path", "content"})};
  }
};

// --- edit_file ---

// Every "\n" as "\r\n", leaving line feeds that already have their
// carriage return alone.
std::string toCRLF(std::string_view s) {
  // For example, "a\nb\r\nc" becomes "a\r\nb\r\nc". The reserve is only a guess at the number of
  // lines; the string grows if there are more.
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// or the search would find the same position forever.
size_t countOccurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// text with its first occurrence of `from` replaced by `to`.
std::string replaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  if (size_t at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// Points at the line where the first non-blank line of old_string occurs,
// when the whole of it does not.
std::string nearMiss(std::string_view content, std::string_view old_string) {
  // Gives a hint to append to the error, or an empty string when there is none. The line is
  // compared trimmed and as a part of a content line, so wrong indentation, the usual cause of a
  // miss, still leads to the right place.
  std::string first;
  for (const auto& line : Split(old_string, "\n")) {
    if (std::string_view trimmed = TrimSpace(line); !trimmed.empty()) {
      first = trimmed;
      break;
    }
  }
  if (first.empty()) return "";
  int64_t number = 0;
  for (size_t pos = 0; pos <= content.size();) {
    ++number;
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.find(first) != std::string_view::npos) {
      return fmt::format(" The first line of old_string does appear at line {}.", number);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return "";
}

class EditFileTool : public Tool {
 public:
  Result Run(const Context&, const Env& env, std::string_view raw) const override {
    Args args = Args::Parse(raw);
    std::string old_string = args.String("old_string");
    std::string new_string = args.String("new_string");
    const bool replace_all = args.Bool("replace_all");
    // Also keeps countOccurrences from an endless loop.
    if (old_string.empty()) return ErrorResult("old_string is empty. To create or fully replace a file use write_file.");
    if (old_string == new_string) return ErrorResult("old_string and new_string are identical; nothing to change.");
    auto path = env.ResolvePath(args.String("path"), true);
    if (!path) return ErrorResult(path.error().Message());
    const std::string shown = env.rel(*path);

    auto file = platform::InputFile::Open(*path);
    if (!file) {
      if (Is(file.error(), platform::kErrNotExist)) {
        return ErrorResult(fmt::format("file not found: {}. Use write_file to create it.", shown));
      }
      return ErrorResult(fmt::format("cannot read {}: {}", shown, file.error()));
    }
    if (auto allowed = FileGuard(env, false).Check(file->info(), *path); !allowed) {
      return ErrorResult(allowed.error().Message());
    }
    if (file->info().size > kMaxEditBytes) {
      return ErrorResult(fmt::format(
          "{} is {}, larger than the {} edit_file works on. Change it with run_command (sed, a script) or rewrite "
          "it in parts.",
          shown, HumanBytes(file->info().size), HumanBytes(kMaxEditBytes)));
    }
    // Bounded again, since the file may have grown after its size was checked.
    auto content = file->ReadRest(kMaxEditBytes);
    if (!content) return ErrorResult(fmt::format("cannot read {}: {}", shown, content.error()));

    // view_file shows lines without carriage returns, so text copied from it has bare line feeds
    // and "a\nb" would not match "a\r\nb" in the file. new_string is converted along with it to
    // keep the file's line endings. An old_string that contains a \r is taken literally, and so is
    // its replacement.
    if (content->find("\r\n") != std::string::npos && old_string.find('\r') == std::string::npos) {
      old_string = toCRLF(old_string);
      new_string = toCRLF(new_string);
    }
    size_t count = countOccurrences(*content, old_string);
    if (count == 0) {
      return ErrorResult(fmt::format(
          "old_string was not found in {}. It must match exactly, including indentation and line breaks. Re-read "
          "the file with view_file and copy the text again.{}",
          shown, nearMiss(*content, old_string)));
    }
    // A single match is required by default so that an edit cannot land in the wrong one of
    // several similar places.
    if (count > 1 && !replace_all) {
      return ErrorResult(fmt::format(
          "old_string matches {} places in {}. Include more surrounding lines to make it unique, or set "
          "replace_all=true.",
          count, shown));
    }
    // Without replace_all the count is exactly 1 here, so the first occurrence is the one that was
    // counted.
    std::string updated =
        replace_all ? ReplaceAll(*content, old_string, new_string) : replaceFirst(*content, old_string, new_string);
    if (auto st = replaceContent(writeTarget(*path), updated); !st) {
      return ErrorResult(fmt::format("cannot write {}: {}", shown, st.error()));
    }
    return Result{fmt::format("Edited {}: replaced {} occurrence(s).", shown, replace_all ? count : 1), false, {}};
  }

  llm::ToolSpec Spec() const override {
    return {"edit_file",
            "Replace text in an existing file. old_string must match the file exactly (including whitespace) and "
            "be unique unless replace_all is true. Read the file first so you copy the text exactly.",
            schema({{"path", {"string", kPathDescription, {}}},
                    {"old_string", {"string", "Exact text to replace.", {}}},
                    {"new_string", {"string", "Replacement text.", {}}},
                    {"replace_all", {"boolean", "Replace every occurrence instead of requiring a unique match.", {}}}},
                   {"path", "old_string", "new_string"})};
  }
};

}  // namespace

std::shared_ptr<Tool> NewViewFileTool() { return std::make_shared<ViewFileTool>(); }
std::shared_ptr<Tool> NewWriteFileTool() { return std::make_shared<WriteFileTool>(); }
std::shared_ptr<Tool> NewEditFileTool() { return std::make_shared<EditFileTool>(); }

// Adds the directory and search tools as well, so one call gives a registry the complete file set.
void RegisterFileTools(Registry& registry) {
  registry.Register(NewViewFileTool());
  registry.Register(NewWriteFileTool());
  registry.Register(NewEditFileTool());
  registry.Register(NewListDirTool());
  registry.Register(NewFindFilesTool());
  registry.Register(NewSearchTextTool());
}

// Messages name the path as the caller gave it, not the resolved one. The steps follow view_file,
// but a file that is not media is refused instead of shown as text.
kestro::Result<llm::Media> AttachFile(const Env& env, std::string_view path) {
  auto resolved = env.ResolvePath(path, false);
  if (!resolved) return Fail(resolved.error());
  auto info = platform::Stat(*resolved);
  if (!info) return Fail(Wrapf(info.error(), "cannot attach {}", path));
  if (info->IsDir()) return Failf("cannot attach {}: it is a directory", path);
  auto file = platform::InputFile::Open(*resolved);
  if (!file) return Fail(Wrapf(file.error(), "cannot attach {}", path));
  if (auto allowed = FileGuard(env, false).Check(file->info(), *resolved); !allowed) return Fail(allowed.error());
  auto head = readHead(*file, kAttachHeadBytes);
  if (!head) return Fail(Wrapf(head.error(), "cannot attach {}", path));
  std::string mime = detectMIME(*resolved, *head);
  // Answered here because viewMedia would word it as a media type the model does not support.
  if (llm::KindForMIME(mime).empty()) {
    return Failf(
        "cannot attach {}: {} is not an image, audio, video or PDF file (mention the path in your prompt and the "
        "agent will read it)",
        path, mime);
  }
  return attachOpened(env, *resolved, *file, mime);
}

// A MIME type given by the caller takes precedence over detection, but must still belong to a
// media kind, and viewMedia still checks image data against it. There is no Stat beforehand: a
// path that is not a regular file is recognised by the error of Open.
kestro::Result<llm::Media> mediaFromFile(const Env& env, std::string_view path, std::string_view mime) {
  auto resolved = env.ResolvePath(path, false);
  if (!resolved) return Fail(resolved.error());
  auto file = platform::InputFile::Open(*resolved);
  if (!file) {
    if (Is(file.error(), platform::kErrNotRegular)) return Failf("not a file");
    return Fail(file.error());
  }
  if (auto allowed = FileGuard(env, false).Check(file->info(), *resolved); !allowed) return Fail(allowed.error());
  auto head = readHead(*file, kAttachHeadBytes);
  if (!head) return Fail(head.error());
  std::string type = mime.empty() ? detectMIME(*resolved, *head) : std::string(mime);
  if (llm::KindForMIME(type).empty()) return Failf("{} is not an image, audio, video or PDF file", type);
  return attachOpened(env, *resolved, *file, type);
}

}  // namespace kestro::tools
