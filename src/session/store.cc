#include "session/store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/sequential_file.h"
#include "session/lock.h"

namespace kestro::session {

namespace {

constexpr char kEventsFile[] = "events.jsonl";
constexpr char kMetaFile[] = "meta.json";
constexpr char kBlobsDir[] = "blobs";
// Conversations often hold secrets: only the owner may read them.
constexpr uint32_t kDirMode = 0700;
constexpr uint32_t kFileMode = 0600;
constexpr size_t kReadChunk = 1 << 20;
// A reader probing the log's lock holds it for a moment: a busy lock only
// means another owner when it stays busy.
constexpr int kLockAttempts = 5;
constexpr auto kLockRetryDelay = std::chrono::milliseconds(10);
// Encodings readers no longer hold are dropped from the table when it has
// grown to twice its size after the last sweep, and at least this size.
constexpr size_t kMinJSONSweep = 64;

// How the log and the engine record the workspace: the system prompt's
// environment line, and the note written when the workspace changes.
constexpr std::string_view kPromptWorkspace = "\n- Workspace (your working directory; relative paths resolve here): ";
constexpr std::string_view kNoteWorkspaceStart = "[info: the workspace changed from ";
constexpr std::string_view kNoteWorkspaceTo = " to ";
constexpr std::string_view kNoteWorkspaceEnd = ". Relative paths now resolve in the new workspace.]";

SystemTime now() { return std::chrono::system_clock::now(); }

Error readOnlyError() { return Error("session is open read-only"); }

// A failure to write into the session folder, said in the user's terms when
// the folder's permissions are the cause.
Error folderError(std::string_view dir, Error err) {
  if (!Is(err, platform::kErrPermission)) return err;
  return Error::Wrapping(
      fmt::format("cannot write the session folder {}: permission denied (kestro needs to create files there)", dir),
      std::move(err));
}

// Takes the owner's lock on the log through the descriptor the store appends
// through: it lives exactly as long as the store can write.
Status lockLog(platform::AppendFile& log, std::string_view dir) {
  Status st = log.TryLock();
  for (int attempt = 1; !st && Is(st.error(), platform::kErrLockBusy) && attempt < kLockAttempts; ++attempt) {
    std::this_thread::sleep_for(kLockRetryDelay);
    st = log.TryLock();
  }
  if (!st && Is(st.error(), platform::kErrLockBusy)) return Fail(LockedError(dir));
  return st;
}

// The workspace a system prompt or a workspace-change note records, if any.
std::optional<std::string> recordedWorkspace(const Event& e) {
  if (e.Kind == kKindSystem) {
    size_t at = e.Text.find(kPromptWorkspace);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + kPromptWorkspace.size();
    size_t end = e.Text.find('\n', start);
    std::string ws = e.Text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (ws.empty()) return std::nullopt;
    return ws;
  }
  if (e.Kind == kKindNote && e.Text.starts_with(kNoteWorkspaceStart) && e.Text.ends_with(kNoteWorkspaceEnd)) {
    std::string_view body(e.Text);
    body = body.substr(0, body.size() - kNoteWorkspaceEnd.size());
    size_t to = body.rfind(kNoteWorkspaceTo);
    if (to == std::string_view::npos || to < kNoteWorkspaceStart.size()) return std::nullopt;
    std::string ws(body.substr(to + kNoteWorkspaceTo.size()));
    if (ws.empty()) return std::nullopt;
    return ws;
  }
  return std::nullopt;
}

// The summary of a session whose meta.json is lost, from what its folder
// and log tell, and for the rest from what the opening run knows.
Meta rebuildMeta(std::string_view dir, const std::vector<EventPtr>& events, const Meta& known) {
  Meta meta;
  meta.ID = PathBase(dir);
  meta.Workspace = known.Workspace;
  meta.Provider = known.Provider;
  meta.Model = known.Model;
  meta.Version = 1;
  for (const EventPtr& e : events) {
    if (meta.CreatedAt == SystemTime{}) meta.CreatedAt = e->Time;
    if (e->Time != SystemTime{}) meta.UpdatedAt = e->Time;
    if (auto ws = recordedWorkspace(*e)) meta.Workspace = std::move(*ws);
  }
  if (meta.CreatedAt == SystemTime{}) meta.CreatedAt = now();
  if (meta.UpdatedAt == SystemTime{}) meta.UpdatedAt = meta.CreatedAt;
  return meta;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool validBlobID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Splits a file into lines while reading it, holding no more than one chunk
// and the current line.
class LineReader {
 public:
  struct Line {
    std::string_view text;  // without the line feed; valid until the next call
    int64_t offset;         // of the line's first byte in the file
    bool has_newline;
  };

  // Reads no further than the size the file had when opened: a concurrent
  // writer's later lines are not part of this reading.
  explicit LineReader(platform::SequentialFile& file) : file_(file), left_(file.size()) {}

  // The next line, or nullopt at the end of the file.
  Result<std::optional<Line>> Next() {
    for (;;) {
      if (size_t nl = buf_.find('\n', scan_); nl != std::string::npos) {
        Line line{std::string_view(buf_).substr(start_, nl - start_), base_ + static_cast<int64_t>(start_), true};
        start_ = scan_ = nl + 1;
        return line;
      }
      if (eof_) {
        if (start_ == buf_.size()) return std::nullopt;
        Line line{std::string_view(buf_).substr(start_), base_ + static_cast<int64_t>(start_), false};
        start_ = buf_.size();
        return line;
      }
      buf_.erase(0, start_);
      base_ += static_cast<int64_t>(start_);
      start_ = 0;
      scan_ = buf_.size();
      if (auto st = fill(); !st) return Fail(st.error());
    }
  }

 private:
  Status fill() {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kReadChunk, left_));
    const size_t old = buf_.size();
    buf_.resize(old + want);
    auto got = want > 0 ? file_.Read(buf_.data() + old, want) : Result<size_t>(0);
    if (!got) return Fail(got.error());
    buf_.resize(old + *got);
    left_ -= static_cast<int64_t>(*got);
    eof_ = *got == 0;
    return Ok();
  }

  platform::SequentialFile& file_;
  int64_t left_;      // bytes still to read
  std::string buf_;   // unread part of the file, from the current line on
  int64_t base_ = 0;  // file offset of buf_[0]
  size_t start_ = 0;  // start of the next line in buf_
  size_t scan_ = 0;   // where to look for the next line feed
  bool eof_ = false;
};

// The kind constant of an event that need not stay in memory once a later
// "compaction" ends its part of the conversation, or nullptr. The other
// kinds are few and small, and the engine's totals and the store's indexes
// read them.
const char* leftInFileKind(std::string_view kind) {
  for (const char* k : {kKindMessage, kKindStatus, kKindTurn}) {
    if (kind == k) return k;
  }
  return nullptr;
}

// Gets each event of the log in order, numbered, with where its line is
// (offset and length without the line feed). A `left` event is one before
// the log's latest compaction that can be left in the file: only what the
// store's indexes read was decoded (its message was not).
using ScannedEvent =
    std::function<void(std::shared_ptr<Event> event, int64_t offset, int64_t length, bool left)>;

// What reading the log found.
struct LogScan {
  ScannedEvent each;
  // Lines that start before this offset may be left in the file; -1 for none.
  int64_t leave_before = -1;
  int64_t count = 0;              // events read
  int64_t accepted = 0;           // bytes up to the end of the last good line
  bool ends_with_newline = true;  // the accepted bytes end in a line feed (or are none)
};

// Lines read but not yet decoded, copied out of the reader's buffer.
struct LineBatch {
  struct Entry {
    size_t begin, end;  // of the line in text
    int64_t offset;     // of the line in the file
    bool has_newline;
  };
  std::string text;
  std::vector<Entry> lines;

  std::string_view line(size_t i) const { return std::string_view(text).substr(lines[i].begin, lines[i].end - lines[i].begin); }
  void clear() {
    text.clear();
    lines.clear();
  }
};

// Lines are decoded in batches of about this many bytes, each split between
// two threads: decoding is most of the cost of opening a long log.
constexpr size_t kDecodeBatch = 4 << 20;

// A decoded line: the event (to be numbered, then shared) or the decoder's error.
struct DecodedEvent {
  std::shared_ptr<Event> event;
  bool left = false;  // see ScannedEvent
};
using DecodedLine = std::optional<Result<DecodedEvent>>;

// Decodes one line; one that starts before leave_before and is of a kind
// that can be left in the file is decoded without its message.
Result<DecodedEvent> decodeLine(std::string_view text, bool may_leave, EventDecoder& decoder) {
  if (!may_leave) {
    auto event = decoder.DecodePadded(text);
    if (!event) return Fail(std::move(event.error()));
    return DecodedEvent{std::make_shared<Event>(std::move(*event)), false};
  }
  bool had_message = false;
  auto event = decoder.DecodePaddedWithoutMessage(text, had_message);
  if (!event) return Fail(std::move(event.error()));
  const bool left = leftInFileKind(event->Kind) != nullptr;
  // An event kept in memory keeps its message (a hand-edited log may give one to any kind).
  if (!left && had_message) return decodeLine(text, false, decoder);
  return DecodedEvent{std::make_shared<Event>(std::move(*event)), left};
}

// Decodes lines [from, to) of the batch into out (blank lines stay empty).
// Each event is put in its shared place here, on the decoding threads.
// REQUIRES: kDecodePadding bytes of room after batch.text.
void decodeLines(const LineBatch& batch, size_t from, size_t to, int64_t leave_before, EventDecoder& decoder,
                 std::vector<DecodedLine>& out) {
  for (size_t i = from; i < to; ++i) {
    std::string_view text = batch.line(i);
    if (TrimSpace(text).empty()) continue;
    out[i] = decodeLine(text, batch.lines[i].offset < leave_before, decoder);
  }
}

// Lines a decoding thread takes at a time.
constexpr size_t kLinesPerClaim = 32;

// The decoders of the two threads a batch is split between.
struct Decoders {
  EventDecoder mine, other;
};

// Adds the batch's events to the scan in order. False with an error for a
// corrupt line; false with none for a torn last line, which ends the log.
Result<bool> acceptBatch(LineBatch& batch, const std::string& path, Decoders& decoders, LogScan& scan) {
  const size_t n = batch.lines.size();
  std::vector<DecodedLine> decoded(n);
  {
    // The decoder reads a little past each line: room for it after the last.
    batch.text.reserve(batch.text.size() + kDecodePadding);
    // The threads take small runs of lines until none are left, rather than
    // half each: on a busy machine one thread often gets less of a core, and
    // the other then need not wait for it.
    std::atomic<size_t> next{0};
    auto work = [&](EventDecoder& decoder) {
      for (size_t from; (from = next.fetch_add(kLinesPerClaim)) < n;) {
        decodeLines(batch, from, std::min(n, from + kLinesPerClaim), scan.leave_before, decoder, decoded);
      }
    };
    std::jthread other([&] { work(decoders.other); });
    work(decoders.mine);
  }
  for (size_t i = 0; i < n; ++i) {
    const LineBatch::Entry& line = batch.lines[i];
    if (auto& event = decoded[i]) {
      if (!*event && !line.has_newline) return false;
      if (!*event) {
        return Fail(Error::Wrapping(
            fmt::format("{}: corrupt event at byte {}: {}", path, line.offset, event->error().Message()),
            event->error()));
      }
      DecodedEvent& got = **event;
      got.event->Seq = ++scan.count;  // renumbered, whatever the line says
      scan.each(std::move(got.event), line.offset, static_cast<int64_t>(line.end - line.begin), got.left);
    }
    scan.accepted = line.offset + static_cast<int64_t>(line.end - line.begin) + (line.has_newline ? 1 : 0);
    scan.ends_with_newline = line.has_newline;
  }
  return true;
}

// Decodes the log line by line. A line that does not decode is corruption,
// except for an unterminated last line: that is a write a crash cut short,
// so the log ends before it. Blank lines are skipped.
Result<LogScan> scanLog(platform::SequentialFile& file, ScannedEvent each, int64_t leave_before = -1) {
  LogScan scan;
  scan.each = std::move(each);
  scan.leave_before = leave_before;
  LineReader reader(file);
  LineBatch batch;
  Decoders decoders;
  for (;;) {
    auto next = reader.Next();
    if (!next) return Fail(next.error());
    if (*next) {
      const LineReader::Line& line = **next;
      const size_t begin = batch.text.size();
      batch.text.append(line.text);
      batch.lines.push_back({begin, batch.text.size(), line.offset, line.has_newline});
      if (batch.text.size() < kDecodeBatch) continue;
    }
    auto more = acceptBatch(batch, file.path(), decoders, scan);
    if (!more) return Fail(more.error());
    if (!*more || !*next) return scan;
    batch.clear();
  }
}

// The line of the log around byte pos: its offset and text (without the
// line feed), reading no further than the log's size at opening.
Result<std::pair<int64_t, std::string>> lineAround(const platform::SequentialFile& file, int64_t pos) {
  constexpr int64_t kBlock = 64 << 10;
  std::string block;
  int64_t begin = pos;
  while (begin > 0) {
    const int64_t n = std::min(kBlock, begin);
    block.resize(static_cast<size_t>(n));
    if (auto st = file.ReadAt(begin - n, block.data(), block.size()); !st) return Fail(st.error());
    if (size_t nl = block.rfind('\n'); nl != std::string::npos) {
      begin = begin - n + static_cast<int64_t>(nl) + 1;
      break;
    }
    begin -= n;
  }
  int64_t stop = pos;
  while (stop < file.size()) {
    const int64_t n = std::min(kBlock, file.size() - stop);
    block.resize(static_cast<size_t>(n));
    if (auto st = file.ReadAt(stop, block.data(), block.size()); !st) return Fail(st.error());
    if (size_t nl = block.find('\n'); nl != std::string::npos) {
      stop += static_cast<int64_t>(nl);
      break;
    }
    stop += n;
  }
  std::string text(static_cast<size_t>(stop - begin), '\0');
  if (auto st = file.ReadAt(begin, text.data(), text.size()); !st) return Fail(st.error());
  return std::make_pair(begin, std::move(text));
}

// Where the line of the log's latest "compaction" event starts, searched
// from the end: a line holding the text kestro writes for one is decoded to
// make sure. -1 when there is none. A compaction written otherwise (a
// hand-edited log) may be missed: the events before it are then decoded
// whole and dropped when it is read, which costs time, not correctness.
Result<int64_t> latestCompaction(const platform::SequentialFile& file) {
  constexpr std::string_view kMark = R"("kind":"compaction")";
  EventDecoder decoder;
  std::string chunk;
  int64_t end = file.size();  // the bytes before it are still to search
  while (end >= static_cast<int64_t>(kMark.size())) {
    const int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(kReadChunk));
    chunk.resize(static_cast<size_t>(end - start));
    if (auto st = file.ReadAt(start, chunk.data(), chunk.size()); !st) return Fail(st.error());
    // The marks in this chunk, the last first.
    std::vector<int64_t> marks;
    for (const char* at = chunk.data(), *stop = chunk.data() + chunk.size();
         (at = static_cast<const char*>(::memmem(at, static_cast<size_t>(stop - at), kMark.data(), kMark.size())));
         ++at) {
      marks.push_back(start + (at - chunk.data()));
    }
    for (auto mark = marks.rbegin(); mark != marks.rend(); ++mark) {
      auto line = lineAround(file, *mark);
      if (!line) return Fail(line.error());
      auto event = decoder.Decode(line->second);
      if (event && event->Kind == kKindCompaction) return line->first;
    }
    if (start == 0) break;
    // The next chunk overlaps this one by a mark's length less one byte, so
    // that a mark across the boundary is found.
    end = start + static_cast<int64_t>(kMark.size()) - 1;
  }
  return -1;
}

// Events left in the file are read back in pieces of about this size.
constexpr int64_t kReadBackBytes = 1 << 20;
// A subscriber reads back this many such events at a time at most.
constexpr size_t kReadBackEvents = 256;

// Stands for an event whose line could not be read back.
EventPtr unreadableEvent(int64_t seq, const char* kind, const Error& err) {
  Event e;
  e.Seq = seq;
  e.Kind = kind;
  e.Detail = fmt::format("cannot read this event back from the log: {}", err.Message());
  return std::make_shared<const Event>(std::move(e));
}

size_t clampedIndex(int64_t n, size_t size) {
  return static_cast<size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(size)));
}

}  // namespace

// ---- Sub

Result<EventPtr> Sub::Next(const Context& ctx) { return store_->next(*this, ctx); }

// ---- Store

Store::Store(std::string dir, bool read_only) : dir_(std::move(dir)), read_only_(read_only) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Create(std::string_view dir, session::Meta meta) {
  const std::string events_path = JoinPath({dir, kEventsFile});
  auto exists = platform::Exists(events_path);
  if (!exists) return Fail(exists.error());
  if (*exists) return Failf("session {} already exists", meta.ID);
  if (auto st = platform::MakeDirs(JoinPath({dir, kBlobsDir}), kDirMode); !st) {
    return Fail(folderError(dir, st.error()));
  }

  std::unique_ptr<Store> store(new Store(std::string(dir), false));
  meta.CreatedAt = meta.UpdatedAt = now();
  meta.Version = 1;
  std::string id = meta.ID;
  store->meta_ = std::move(meta);
  if (auto st = store->writeMeta(); !st) return Fail(st.error());
  auto log = platform::AppendFile::Create(events_path, kFileMode);
  if (!log) {
    if (Is(log.error(), platform::kErrExist)) return Failf("session {} already exists", id);
    return Fail(folderError(dir, log.error()));
  }
  if (auto st = lockLog(*log, dir); !st) return Fail(st.error());
  auto reader = platform::SequentialFile::Open(events_path);
  if (!reader) return Fail(reader.error());
  store->log_ = std::move(*log);
  store->reader_ = std::move(*reader);
  store->closed_ = false;
  return store;
}

Result<std::unique_ptr<Store>> Store::Open(std::string_view dir, OpenMode mode, const session::Meta& known) {
  auto store = openLog(std::string(dir), mode);
  if (!store) return store;
  if (auto st = (*store)->loadMeta(known); !st) return Fail(st.error());
  (*store)->closed_ = false;
  return store;
}

Status Store::loadMeta(const session::Meta& known) {
  const std::string path = JoinPath({dir_, kMetaFile});
  auto text = platform::ReadFile(path);
  if (text) {
    if (auto meta = ParseMeta(*text)) {
      meta_ = std::move(*meta);
      return Ok();
    }
  } else if (!Is(text.error(), platform::kErrNotExist) && !read_only_) {
    // What cannot be read may still be right: it is not for kestro to replace.
    if (Is(text.error(), platform::kErrPermission)) {
      return Fail(Error::Wrapping(
          fmt::format("cannot read {}: permission denied (kestro will not replace a file it cannot read)", path),
          text.error()));
    }
    return Fail(Wrapf(text.error(), "cannot read {} (kestro will not replace a file it cannot read)", path));
  }
  meta_ = rebuildMeta(dir_, resolve(events_, 1), known);
  if (read_only_) return Ok();
  // Written now rather than at Close, so that listings show the session again.
  return writeMeta();
}

Result<std::unique_ptr<Store>> Store::openLog(std::string dir, OpenMode mode) {
  const std::string path = JoinPath({dir, kEventsFile});
  const bool read_only = mode == OpenMode::kReadOnly;
  auto not_found = [&] { return Errorf("session not found: {}", PathBase(dir)); };

  // The lock comes first: the log of a live owner must not be repaired under it.
  platform::AppendFile log;
  if (!read_only) {
    auto opened = platform::AppendFile::OpenExisting(path);
    if (!opened) {
      if (Is(opened.error(), platform::kErrNotExist)) return Fail(not_found());
      return Fail(opened.error());
    }
    log = std::move(*opened);
    if (auto st = lockLog(log, dir); !st) return Fail(st.error());
  }

  auto file = platform::SequentialFile::Open(path);
  if (!file) {
    if (Is(file.error(), platform::kErrNotExist)) return Fail(not_found());
    return Fail(file.error());
  }
  std::unique_ptr<Store> store(new Store(std::move(dir), read_only));
  // Event lines are rarely shorter than this; reserving saves the copies
  // and page faults of growing a large list, and untouched room costs no memory.
  constexpr int64_t kTypicalLine = 512;
  store->events_.reserve(static_cast<size_t>(file->size() / kTypicalLine));
  // Knowing where the current context starts, opening decodes only what
  // the store's indexes need of the events before it.
  auto leave_before = latestCompaction(*file);
  if (!leave_before) return Fail(leave_before.error());
  auto scan = scanLog(
      *file,
      [&store](std::shared_ptr<Event> event, int64_t offset, int64_t length, bool left) {
        store->add(std::move(event), offset, length, left);
      },
      *leave_before);
  if (!scan) return Fail(scan.error());
  store->log_ = std::move(log);
  if (!read_only && scan->accepted < file->size()) {
    if (auto st = store->log_.Truncate(scan->accepted); !st) {
      return Fail(Wrapf(st.error(), "repair torn tail of {}", path));
    }
  }
  store->log_size_ = scan->accepted;
  store->reader_ = std::move(*file);
  if (!read_only && !scan->ends_with_newline) {
    // A full disk must not make the session unopenable: if the line feed
    // cannot be written now, the next append writes it in front of its line.
    store->pending_newline_ = true;
    if (store->log_.Append("\n") && store->log_.Sync()) {
      store->pending_newline_ = false;
      store->log_size_ += 1;
    } else {
      (void)store->log_.Truncate(store->log_size_);
    }
  }
  return store;
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  if (read_only_) return Ok();
  Status meta = writeMeta();
  Status log = log_.Close();
  if (meta && log) return Ok();
  if (!meta && !log) return Fail(Error::Wrapping(meta.error().Message() + "\n" + log.error().Message(), meta.error()));
  return meta ? log : meta;
}

Result<Event> Store::Append(Event event) {
  std::vector<Event> one;
  one.push_back(std::move(event));
  auto appended = AppendAll(std::move(one));
  if (!appended) return Fail(appended.error());
  return std::move(appended->front());
}

Result<std::vector<Event>> Store::AppendAll(std::vector<Event> events) {
  std::lock_guard lock(mu_);
  if (closed_) return Failf("session is closed");
  if (read_only_) return Fail(readOnlyError());
  if (broken_) return Fail(*broken_);
  if (events.empty()) return events;

  std::string lines;
  if (pending_newline_) lines.push_back('\n');
  std::vector<size_t> starts;  // of each event's line in lines
  bool sync = false;
  for (size_t i = 0; i < events.size(); i++) {
    Event& event = events[i];
    event.Seq = static_cast<int64_t>(events_.size() + i) + 1;
    if (event.Time == SystemTime{}) event.Time = now();
    starts.push_back(lines.size());
    lines += EncodeEventLine(event);
    sync = sync || event.Kind != kKindUsage;
  }
  starts.push_back(lines.size());

  if (auto st = log_.Append(lines); !st) {
    undoAppend(st.error());
    return Fail(Wrap(st.error(), "write event"));
  }
  if (sync) {
    if (auto st = log_.Sync(); !st) {
      // After a failed flush the system may have dropped the written pages:
      // what is on disk is unknown, so no later append may build on it.
      Error err = Wrap(st.error(), "sync event log");
      undoAppend(err);
      if (!broken_) broken_ = Error::Wrapping(fmt::format("event log unusable after a failed append, reopen the session: {}", err.Message()), err);
      return Fail(err);
    }
  }
  const int64_t base = log_size_;
  log_size_ += static_cast<int64_t>(lines.size());
  pending_newline_ = false;
  for (size_t i = 0; i < events.size(); i++) {
    const int64_t length = static_cast<int64_t>(starts[i + 1] - starts[i]) - 1;  // without the line feed
    add(std::make_shared<const Event>(events[i]), base + static_cast<int64_t>(starts[i]), length, false);
  }
  wake();
  return events;
}

void Store::undoAppend(const Error& cause) {
  if (auto st = log_.Truncate(log_size_); !st) {
    broken_ = Error::Wrapping(
        fmt::format("event log unusable after a failed append could not be undone ({}), reopen the session: {}",
                    st.error().Message(), cause.Message()),
        cause);
  }
}

void Store::add(EventPtr event, int64_t offset, int64_t length, bool left) {
  events_.push_back(Slot{.event = std::move(event), .offset = offset, .length = length});
  index(events_.size() - 1);
  // Opening finds the latest compaction before it reads the log, and only
  // events before it come here left: the context is always whole in memory.
  if (left) leaveInFile(events_.size() - 1, events_.size());
}

void Store::index(size_t i) {
  const Event& e = *events_[i].event;
  for (int64_t seq : e.Consumed) notes_.erase(seq);
  if (e.Kind == kKindNote) {
    notes_[e.Seq] = i;
  } else if (e.Kind == kKindPrune) {
    pruned_.insert(e.Blobs.begin(), e.Blobs.end());
  } else if (e.Kind == kKindSystem) {
    system_ = i;
  } else if (e.Kind == kKindMessage) {
    max_turn_ = std::max(max_turn_, e.TurnNo);
  } else if (e.Kind == kKindCompaction) {
    leaveInFile(context_start_, i);
    context_start_ = i;
  }
}

void Store::leaveInFile(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    Slot& slot = events_[i];
    if (!slot.event) continue;
    if (const char* kind = leftInFileKind(slot.event->Kind)) {
      slot.left_kind = kind;
      slot.event.reset();
    }
  }
}

std::vector<EventPtr> Store::resolve(std::vector<Slot> slots, int64_t first_seq) const {
  std::vector<EventPtr> out(slots.size());
  // Runs [begin, end) of events left in the file whose lines lie close
  // enough to be read as one piece.
  std::vector<std::pair<size_t, size_t>> pieces;
  for (size_t i = 0; i < slots.size();) {
    if (slots[i].event) {
      out[i] = std::move(slots[i].event);
      ++i;
      continue;
    }
    const int64_t start = slots[i].offset;
    int64_t stop = start + slots[i].length;
    size_t end = i + 1;
    for (; end < slots.size() && !slots[end].event; ++end) {
      const int64_t line_stop = slots[end].offset + slots[end].length;
      if (slots[end].offset < stop || line_stop - start > kReadBackBytes) break;
      stop = line_stop;
    }
    pieces.emplace_back(i, end);
    i = end;
  }
  auto readPiece = [&](std::pair<size_t, size_t> run, EventDecoder& decoder, std::string& piece) {
    const auto [begin, end] = run;
    const int64_t start = slots[begin].offset;
    const int64_t stop = slots[end - 1].offset + slots[end - 1].length;
    // The decoder reads a little past each line.
    piece.resize(static_cast<size_t>(stop - start) + kDecodePadding);
    Status read = reader_.ReadAt(start, piece.data(), static_cast<size_t>(stop - start));
    for (size_t i = begin; i < end; ++i) {
      const int64_t seq = first_seq + static_cast<int64_t>(i);
      if (!read) {
        out[i] = unreadableEvent(seq, slots[i].left_kind, read.error());
        continue;
      }
      auto line = std::string_view(piece).substr(static_cast<size_t>(slots[i].offset - start),
                                                 static_cast<size_t>(slots[i].length));
      auto event = decoder.DecodePadded(line);
      if (!event) {
        out[i] = unreadableEvent(seq, slots[i].left_kind, event.error());
        continue;
      }
      event->Seq = seq;
      out[i] = std::make_shared<const Event>(std::move(*event));
    }
  };
  std::atomic<size_t> next{0};
  auto work = [&] {
    EventDecoder decoder;
    std::string piece;
    for (size_t p; (p = next.fetch_add(1)) < pieces.size();) readPiece(pieces[p], decoder, piece);
  };
  // A viewer replaying a long log has most of it read back: two threads
  // share the decoding.
  std::jthread other;
  if (pieces.size() > 1) other = std::jthread(work);
  if (!pieces.empty()) work();
  if (other.joinable()) other.join();
  return out;
}

void Store::wake() {
  {
    std::lock_guard lock(wake_mu_);
    ++wake_gen_;
  }
  wake_cv_.notify_all();
}

Result<EventPtr> Store::next(Sub& sub, const Context& ctx) const {
  for (;;) {
    if (!sub.ahead_.empty()) {
      EventPtr e = std::move(sub.ahead_.front());
      sub.ahead_.pop_front();
      return e;
    }
    uint64_t gen = 0;
    std::vector<Slot> left;  // a run of events left in the file, from index `first`
    const size_t first = sub.next_;
    {
      std::lock_guard lock(mu_);
      if (first < events_.size() && events_[first].event) return events_[sub.next_++].event;
      if (first < events_.size()) {
        size_t end = first;
        while (end < events_.size() && !events_[end].event && end - first < kReadBackEvents) ++end;
        left.assign(events_.begin() + static_cast<std::ptrdiff_t>(first),
                    events_.begin() + static_cast<std::ptrdiff_t>(end));
        sub.next_ = end;
      } else {
        std::lock_guard wake_lock(wake_mu_);
        gen = wake_gen_;
      }
    }
    if (!left.empty()) {
      std::vector<EventPtr> read = resolve(std::move(left), static_cast<int64_t>(first) + 1);
      sub.ahead_.assign(std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
      continue;
    }
    // Registered before wake_mu_ is taken: the callback runs at once when the
    // context is already done, and it takes wake_mu_ itself.
    CancelRegistration on_cancel = ctx.OnCancel([this] {
      std::lock_guard lock(wake_mu_);
      wake_cv_.notify_all();
    });
    {
      std::unique_lock wake_lock(wake_mu_);
      wake_cv_.wait(wake_lock, [&] { return wake_gen_ != gen || ctx.Done(); });
    }
    if (auto err = ctx.Err()) return Fail(*err);
  }
}

namespace {

std::vector<Event> copies(const std::vector<EventPtr>& events) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (const EventPtr& e : events) out.push_back(*e);
  return out;
}

}  // namespace

std::vector<Event> Store::Events() const { return copies(SharedSince(0)); }

int64_t Store::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(events_.size());
}

std::vector<Event> Store::Since(int64_t n) const { return copies(SharedSince(n)); }

std::vector<EventPtr> Store::SharedSince(int64_t n) const {
  std::vector<Slot> since;
  size_t from = 0;
  {
    std::lock_guard lock(mu_);
    from = clampedIndex(n, events_.size());
    since.assign(events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end());
  }
  return resolve(std::move(since), static_cast<int64_t>(from) + 1);
}

std::vector<EventPtr> Store::SharedKinds(std::initializer_list<std::string_view> kinds) const {
  auto wanted = [&](std::string_view kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  // Runs of consecutive wanted events, each resolved with its first Seq.
  std::vector<std::pair<int64_t, std::vector<Slot>>> runs;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < events_.size(); ++i) {
      const Slot& slot = events_[i];
      if (!wanted(slot.event ? std::string_view(slot.event->Kind) : std::string_view(slot.left_kind))) continue;
      const int64_t seq = static_cast<int64_t>(i) + 1;
      if (runs.empty() || runs.back().first + static_cast<int64_t>(runs.back().second.size()) != seq) {
        runs.emplace_back(seq, std::vector<Slot>{});
      }
      runs.back().second.push_back(slot);
    }
  }
  std::vector<EventPtr> out;
  for (auto& [seq, run] : runs) {
    std::vector<EventPtr> read = resolve(std::move(run), seq);
    out.insert(out.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  }
  return out;
}

std::shared_ptr<const std::string> Store::EventJSON(const Event& event) const {
  std::lock_guard lock(json_mu_);
  std::weak_ptr<const std::string>& slot = json_[event.Seq];
  if (auto held = slot.lock()) return held;
  std::string text;
  json::Writer w(text);
  event.ToJSON(w);
  auto made = std::make_shared<const std::string>(std::move(text));
  slot = made;
  if (json_.size() >= json_sweep_at_) {
    std::erase_if(json_, [](const auto& entry) { return entry.second.expired(); });
    json_sweep_at_ = std::max(kMinJSONSweep, 2 * json_.size());
  }
  return made;
}

std::vector<Event> Store::ContextEvents() const {
  std::vector<EventPtr> shared = SharedContextEvents();
  std::vector<Event> out;
  out.reserve(shared.size());
  for (const EventPtr& e : shared) out.push_back(*e);
  return out;
}

std::vector<EventPtr> Store::SharedContextEvents() const {
  std::lock_guard lock(mu_);
  std::vector<EventPtr> out;
  out.reserve(events_.size() - context_start_ + 3);
  if (system_) out.push_back(events_[*system_].event);
  Event turn;
  turn.Kind = kKindMessage;
  turn.TurnNo = max_turn_;
  out.push_back(std::make_shared<const Event>(std::move(turn)));
  if (!pruned_.empty()) {
    Event prune;
    prune.Kind = kKindPrune;
    prune.Blobs.assign(pruned_.begin(), pruned_.end());
    out.push_back(std::make_shared<const Event>(std::move(prune)));
  }
  // Nothing from the latest compaction on is ever left in the file.
  for (size_t i = context_start_; i < events_.size(); ++i) out.push_back(events_[i].event);
  return out;
}

std::vector<Event> Store::PendingNotes() const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  out.reserve(notes_.size());
  for (const auto& [seq, i] : notes_) out.push_back(*events_[i].event);
  return out;
}

session::Meta Store::Meta() const {
  std::lock_guard lock(mu_);
  return meta_;
}

Status Store::UpdateMeta(const std::function<void(session::Meta&)>& change) {
  std::lock_guard lock(mu_);
  if (read_only_) return Fail(readOnlyError());
  session::Meta before = meta_;
  change(meta_);
  if (auto st = writeMeta(); !st) {
    meta_ = std::move(before);
    return st;
  }
  return Ok();
}

Status Store::writeMeta() {
  meta_.UpdatedAt = now();
  if (auto st = platform::AtomicWriteFile(JoinPath({dir_, kMetaFile}), meta_.ToFileText(), kFileMode); !st) {
    return Fail(folderError(dir_, st.error()));
  }
  return Ok();
}

Sub Store::Subscribe(int64_t n) const { return Sub(this, static_cast<size_t>(std::max<int64_t>(n, 0))); }

std::string Store::blobPath(std::string_view id) const {
  return JoinPath({dir_, kBlobsDir, id.substr(0, 2), id});
}

Result<std::string> Store::PutBlob(std::string_view bytes) {
  if (read_only_) return Fail(readOnlyError());
  std::string id = sha256Hex(bytes);
  const std::string path = blobPath(id);
  auto exists = platform::Exists(path);
  if (!exists) return Fail(exists.error());
  if (*exists) return id;
  if (auto st = platform::MakeDirs(PathDir(path), kDirMode); !st) return Fail(folderError(dir_, st.error()));
  if (auto st = platform::AtomicWriteFile(path, bytes, kFileMode); !st) return Fail(folderError(dir_, st.error()));
  return id;
}

Result<std::string> Store::Load(const std::string& blob_id) {
  if (!validBlobID(blob_id)) return Failf("invalid blob id {}", Quote(blob_id));
  return platform::ReadFile(blobPath(blob_id));
}

// ---- ReadEvents

Status ReadEvents(std::string_view dir, const std::function<void(const Event&)>& each) {
  const std::string path = JoinPath({dir, kEventsFile});
  auto file = platform::SequentialFile::Open(path);
  if (!file) {
    if (Is(file.error(), platform::kErrNotExist)) return Failf("session not found: {}", PathBase(dir));
    return Fail(file.error());
  }
  auto scan = scanLog(*file, [&each](std::shared_ptr<Event> event, int64_t, int64_t, bool) { each(*event); });
  if (!scan) return Fail(scan.error());
  return Ok();
}

// ---- List

Result<std::vector<Meta>> List(std::string_view sessions_dir) {
  std::vector<Meta> out;
  auto entries = platform::ReadDir(sessions_dir);
  if (!entries) {
    if (Is(entries.error(), platform::kErrNotExist)) return out;
    return Fail(entries.error());
  }
  for (const auto& entry : *entries) {
    auto text = platform::ReadFile(JoinPath({sessions_dir, entry.name, kMetaFile}));
    if (!text) continue;
    if (auto meta = ParseMeta(*text)) out.push_back(std::move(*meta));
  }
  std::stable_sort(out.begin(), out.end(), [](const Meta& a, const Meta& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

}  // namespace kestro::session
