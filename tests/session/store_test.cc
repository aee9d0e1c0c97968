/*
 * Checks the session store against real files in a temporary folder: what it writes, what it makes
 * of a damaged log or meta file, and how it behaves when writing fails. A typical test builds a
 * session through the fixture, or puts hand-made bytes in its log, closes the store and opens it
 * again, then compares the events in memory with the bytes on disk. Small builders make events and
 * raw log lines with known lengths, so byte offsets can be asserted. Helpers that change process
 * or thread state, such as the umask, the file-size limit and the capabilities, keep that change
 * within a scope or a thread.
 */
#include "session/store.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/syserror.h"
#include "session/lock.h"
#include "support/testutil.h"

namespace kestro::session {
namespace {

namespace fs = std::filesystem;
using kestro::testing::ReadFile;
using kestro::testing::TempDir;

// The mask keeps the setuid, setgid and sticky bits beside the nine permission bits, so a
// comparison with 0600 also fails on a stray special bit. If stat fails, the zeroed struct makes
// the result 0, after the failure has been recorded.
uint32_t permOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Seq and Time are left unset, so a test that appends this event as it is leaves both for the
// store to fill in.
Event note(std::string text) {
  Event e;
  e.Kind = kKindNote;
  e.Text = std::move(text);
  return e;
}

// `consumed` holds the Seqs of earlier notes that this message takes up; the store drops those
// from PendingNotes. An empty list consumes nothing.
Event message(std::string role, std::string text, int64_t turn, std::vector<int64_t> consumed = {}) {
  Event e;
  e.Kind = kKindMessage;
  e.TurnNo = turn;
  e.Message = std::make_shared<const llm::Message>(
      llm::Message{.Role = std::move(role), .Parts = {llm::Part{.Type = llm::kPartText, .Text = std::move(text)}}});
  e.Consumed = std::move(consumed);
  return e;
}

// Sets the kind and no payload. Tests that need a payload add it to the result; the others check
// that a bare event is accepted as well.
Event ofKind(const char* kind) {
  Event e;
  e.Kind = kind;
  return e;
}

// Builds a log line by hand, independently of the store's own encoder. The text goes in unescaped,
// so it must not hold quotes, backslashes or control characters. The result includes the line
// feed: line(1, "a") is 65 bytes, a length the corrupt-line test builds its offsets on.
std::string line(int64_t seq, std::string_view text) {
  return "{\"seq\":" + std::to_string(seq) + R"(,"time":"2026-12-15T02:48:27Z","kind":"note","text":")" +
         std::string(text) + "\"}\n";
}

std::vector<std::string> texts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Text);
  return out;
}

std::vector<int64_t> seqs(const std::vector<Event>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.Seq);
  return out;
}

// Restores the file-size limit and the SIGXFSZ action when it goes.
class FileSizeLimit {
 public:
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action kills the process; with the
  // signal ignored, the write fails with an error the store can report. Just the soft limit is
  // lowered, so the destructor may raise it again without privilege. The limit covers the whole
  // process, so keep the object's scope small.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  // The limit as it was before the change. The constructor also copies it to build the new limit,
  // so the hard limit stays as it was.
  rlimit old_{};
  sighandler_t old_handler_;
};

// The descriptors of this process that refer to files under dir, each with
// whether it is close-on-exec.
std::vector<std::pair<std::string, bool>> descriptorsUnder(const fs::path& dir) {
  std::vector<std::pair<std::string, bool>> out;
  // The directory iterator has a descriptor of its own in this listing. It refers to the /proc
  // folder, not to anything under `dir`, so the prefix test below leaves it out.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each entry is a symbolic link to the open file. An entry whose link cannot be read is
    // skipped instead of failing the test.
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with(dir.string())) continue;
    const int fd = std::stoi(entry.path().filename().string());
    out.emplace_back(target.string(), (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return out;
}

// Sets or clears the file system's append-only flag on path (which forbids
// truncation); false when the file system or the user cannot.
bool setAppendOnly(const fs::path& path, bool on) {
  // A read-only descriptor is enough here: the flags are changed by ioctl, not by writing to the
  // file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The flags are read first and one bit is changed, because the set call replaces the whole
    // word; writing FS_APPEND_FL alone would clear every other flag the file had.
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// GoogleTest makes a new fixture object for each test, so each one has its own temporary folder
// and session ids such as "s1" can be used again without clashing. Sessions live in
// <tmp>/sessions/<id>.
class StoreTest : public ::testing::Test {
 protected:
  // A fixed umask makes the permission checks independent of the shell that runs the tests. With
  // 022, a folder made with mode 0777 would end up 0755, so the 0700 and 0600 the tests expect
  // have to come from the store's own modes. The old mask goes back in TearDown because the umask
  // belongs to the whole process.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // returns null, so a caller that goes on to use the store should assert on it first.
  std::unique_ptr<Store> create(const std::string& id = "s1") {
    auto store = Store::Create(dirOf(id), Meta{.ID = id, .Workspace = "/w"});
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  std::string dirOf(const std::string& id) const { return (tmp_.path() / "sessions" / id).string(); }
  fs::path eventsOf(const std::string& id) const { return fs::path(dirOf(id)) / "events.jsonl"; }
  // A session whose log holds exactly `content`.
  std::string withLog(const std::string& content, const std::string& id = "s1") {
    // Create makes the folder and its meta file; the reset closes the store before the log is
    // overwritten behind its back. The unnamed ofstream is destroyed at the end of its statement,
    // so the bytes have been written out before the path is returned. Create refuses an existing
    // session, so a test that calls this twice with one id must remove the folder in between.
    create(id).reset();
    std::ofstream(eventsOf(id), std::ios::binary | std::ios::trunc) << content;
    return dirOf(id);
  }

  TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST_F(StoreTest, CreateMakesPrivateFilesAndMeta) {
  auto store = create();
  ASSERT_TRUE(store);
  const fs::path dir = dirOf("s1");
  EXPECT_EQ(permOf(dir), 0700u);
  EXPECT_EQ(permOf(dir / "blobs"), 0700u);
  EXPECT_EQ(permOf(dir / "events.jsonl"), 0600u);
  EXPECT_EQ(permOf(dir / "meta.json"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "events.jsonl"), 0u);

  Meta meta = store->Meta();
  EXPECT_EQ(meta.ID, "s1");
  EXPECT_EQ(meta.Workspace, "/w");
  EXPECT_EQ(meta.Version, 1);
  EXPECT_NE(meta.CreatedAt, SystemTime{});
  EXPECT_GE(meta.UpdatedAt, meta.CreatedAt);
  // Compares the whole file, so the key order, the two-space indent, the missing final line feed
  // and the absence of keys for blank fields such as the title are all fixed by this test.
  EXPECT_EQ(ReadFile(dir / "meta.json"), "{\n  \"id\": \"s1\",\n  \"workspace\": \"/w\",\n  \"created_at\": \"" +
                                             FormatUTC(meta.CreatedAt) + "\",\n  \"updated_at\": \"" +
                                             FormatUTC(meta.UpdatedAt) + "\",\n  \"version\": 1\n}");

  auto again = Store::Create(dir.string(), Meta{.ID = "s1"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "session s1 already exists");
}

TEST_F(StoreTest, OpenOfAMissingSession) {
  auto store = Store::Open(dirOf("nope"));
  ASSERT_FALSE(store);
  // The message names the session by the last part of the path, "nope", not by the full path.
  EXPECT_EQ(store.error().Message(), "session not found: nope");
}

TEST_F(StoreTest, AppendNumbersStampsAndPersists) {
  auto store = create();
  const SystemTime fixed = ParseRFC3339("2026-01-02T03:04:05Z").value();
  Event given = note("[info: a]");
  // A time given by the caller is kept, unlike the Seq below it. The second append gives no time
  // and must come back stamped.
  given.Time = fixed;
  given.Seq = 99;  // ignored: the store numbers
  auto first = store->Append(given);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Seq, 1);
  EXPECT_EQ(first->Time, fixed);
  auto second = store->Append(message(llm::kRoleUser, "hello", 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Seq, 2);
  EXPECT_NE(second->Time, SystemTime{});
  ASSERT_TRUE(store->Close());
  auto closed = store->Append(note("late"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "session is closed");
  // Close ends appending but leaves the events in memory readable, and the refused append must not
  // have been counted.
  EXPECT_EQ(store->Len(), 2);  // reads still work

  auto reopened = Store::Open(dirOf("s1"));
  ASSERT_TRUE(reopened) << reopened.error().Message();
  auto events = (*reopened)->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Text, "[info: a]");
  EXPECT_EQ(events[0].Time, fixed);
  ASSERT_TRUE(events[1].Message);
  EXPECT_EQ(events[1].Message->Text(), "hello");
  // The time returned by Append must equal the one decoded from the log, so the stamp may not
  // carry more precision than the log's text can hold.
  EXPECT_EQ(events[1].Time, second->Time);
  EXPECT_EQ((*reopened)->Meta().ID, "s1");
}

TEST_F(StoreTest, OpenRenumbersAndSkipsBlankLines) {
  // Gaps, duplicates and blank lines at once: the stored numbers 5, 9, 9 become 1, 2, 3 by
  // position, and the line of two spaces counts as blank. The next append then takes 4, not 10.
  const std::string dir = withLog(line(5, "a") + "\n  \n" + line(9, "b") + line(9, "c"));
  auto store = Store::Open(dir);
  ASSERT_TRUE(store) << store.error().Message();
  auto events = (*store)->Events();
  EXPECT_EQ(seqs(events), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(texts(events), (std::vector<std::string>{"a", "b", "c"}));
  auto next = (*store)->Append(note("d"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Seq, 4);
}

TEST_F(StoreTest, TornLastLineIsDropped) {
  const std::string good = line(1, "a") + line(2, "b");
  // Cut off inside a string and without a line feed, as a write stopped half-way leaves it. Both
  // signs matter: with a line feed it would be a corrupt line, and as complete JSON it would be
  // kept.
  const std::string content = good + R"({"seq":3,"time":"2026-12-)";
  const std::string dir = withLog(content);

  // Read-only: left out of memory, left in the file.
  auto ro = Store::Open(dir, OpenMode::kReadOnly);
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_EQ((*ro)->Len(), 2);
  // The arrow reaches the unique_ptr inside the result, so this destroys the reader. The file is
  // compared afterwards to show that closing leaves the torn tail in place too.
  ro->reset();
  EXPECT_EQ(ReadFile(eventsOf("s1")), content);

  auto store = Store::Open(dir);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->Len(), 2);
  // Opening for writing cuts the torn bytes off at once. If they stayed, the next append would be
  // joined to them and make one unreadable line in the middle of the log.
  EXPECT_EQ(ReadFile(eventsOf("s1")), good);
  ASSERT_TRUE((*store)->Append(note("c")));
  auto again = Store::Open(dir, OpenMode::kReadOnly);
  ASSERT_TRUE(again);
  EXPECT_EQ(texts((*again)->Events()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(StoreTest, CompleteLastLineWithoutLineFeedIsKept) {
  std::string content = line(1, "a") + line(2, "b");
  // Takes off just the line feed, so the second record is still complete JSON. This is what
  // separates it from a torn line: the event counts and has to survive.
  content.pop_back();
  const std::string dir = withLog(content);

  auto ro = Store::Open(dir, OpenMode::kReadOnly);
  ASSERT_TRUE(ro);
  EXPECT_EQ((*ro)->Len(), 2);
  ro->reset();
  EXPECT_EQ(ReadFile(eventsOf("s1")), content);

  auto store = Store::Open(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->Len(), 2);
  // The missing line feed is added while opening. Without it, the next event would start on the
  // same line as "b" and neither could be decoded.
  EXPECT_EQ(ReadFile(eventsOf("s1")), content + "\n");  // before anything is appended
  ASSERT_TRUE((*store)->Append(note("c")));
  store->reset();
  auto again = Store::Open(dir);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(texts((*again)->Events()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(StoreTest, LinesLongerThanAReadChunk) {
  const std::string big(3 << 20, 'y');
  const std::string content = line(1, "a") + line(2, big) + line(3, "c") + R"({"seq":4,"text":")" + big;
  const std::string dir = withLog(content);
  auto store = Store::Open(dir);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(texts((*store)->Events()), (std::vector<std::string>{"a", big, "c"}));
  EXPECT_EQ(ReadFile(eventsOf("s1")), line(1, "a") + line(2, big) + line(3, "c"));
}

TEST_F(StoreTest, CorruptLineIsAnErrorNamingItsOffsetAndChangesNothing) {
  // The messages are matched in full. The byte is where the bad line starts in the file, while an
  // "offset" inside the message counts from the start of that line: in {"seq":2,oops} the letter o
  // is at 9.
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // after "<path>: "
  };
  const std::string a = line(1, "a");
  const Case cases[] = {
      {"middle", a + "{\"seq\":2,oops}\n" + line(3, "c"),
       "corrupt event at byte 65: invalid character 'o' looking for beginning of object key string (offset 9)"},
      {"after blank lines", a + "\n\n" + "[]\n" + line(3, "c"), "corrupt event at byte 67: expected object, got array"},
      {"last line with its line feed", a + "{\"seq\":2\n", "corrupt event at byte 65: unexpected end of JSON input"},
      {"wrong type", a + "{\"seq\":2,\"text\":5}\n" + a, "corrupt event at byte 65: text: expected string, got number"},
      // The next turn would be numbered past the integer limit.
      {"turn beyond any real session", a + "{\"seq\":2,\"kind\":\"message\",\"turn_no\":9223372036854775807}\n" + a,
       "corrupt event at byte 65: turn_no: 9223372036854775807 is out of range (0 to 1000000000000)"},
  };
  // Guards the numbers in the table. The second line starts at byte 65, and two blank lines of one
  // byte each move it to 67. If line() changes its format, this fails first and shows why the
  // other messages no longer match.
  ASSERT_EQ(a.size(), 65u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = withLog(c.content);
    // Opening for writing may repair a torn tail, so it has to be shown that it does not cut or
    // extend a log that is corrupt. A line that ends in a line feed was written whole, so even the
    // last one is an error and not a torn tail.
    for (OpenMode mode : {OpenMode::kReadOnly, OpenMode::kReadWrite}) {
      auto store = Store::Open(dir, mode);
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().Message(), eventsOf("s1").string() + ": " + c.message);
      EXPECT_EQ(ReadFile(eventsOf("s1")), c.content);
    }
    // withLog creates "s1" anew for each case, and Create fails while the old folder is still
    // there.
    fs::remove_all(dir);
  }
}

// Opening decodes the events from the latest compaction on whole; of the
// messages before it only what the indexes need, checking the line as JSON:
// a broken message record there shows when it is read back.
TEST_F(StoreTest, OpeningChecksTheContextWholeAndEarlierMessagesWhenReadBack) {
  // Valid JSON with the wrong type for `parts`. A syntax check passes it, and just decoding the
  // message itself finds the fault.
  const std::string broken = R"({"seq":1,"kind":"message","turn_no":1,"message":{"parts":"x"}})" "\n";
  const std::string note_with_message =
      R"({"seq":2,"kind":"note","text":"n","message":{"role":"user","parts":[{"type":"text","text":"kept"}]}})" "\n";
  const std::string compaction = R"({"seq":3,"kind":"compaction","compaction":{"summary":"s"}})" "\n";
  const std::string now = R"({"seq":4,"kind":"message","turn_no":2,"message":{"role":"user","parts":[{"type":"text","text":"now"}]}})" "\n";

  auto opened = Store::Open(withLog(broken + note_with_message + compaction + now), OpenMode::kReadOnly);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::vector<Event> events = (*opened)->Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[0].Message);
  // The event keeps its place and carries the reason in Detail in place of a message, so one bad
  // record does not hide the rest of the history.
  EXPECT_TRUE(events[0].Detail.starts_with("cannot read this event back from the log: ")) << events[0].Detail;
  ASSERT_TRUE(events[1].Message);
  EXPECT_EQ(events[1].Message->Text(), "kept");
  std::vector<Event> context = (*opened)->ContextEvents();
  // Three events: a placeholder message, the compaction and the message after it. The
  // placeholder's turn number is 2, the higher of the two turns in the log, 1 and 2.
  ASSERT_EQ(context.size(), 3u);
  EXPECT_EQ(context[0].TurnNo, 2);
  EXPECT_EQ(context[2].Message->Text(), "now");
  opened->reset();
  fs::remove_all(dirOf("s1"));

  // The same broken record now stands after the compaction, inside the context that is decoded
  // whole, so opening fails. The offset is the length of the compaction line, where the broken one
  // starts.
  auto refused = Store::Open(withLog(compaction + broken), OpenMode::kReadOnly);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(eventsOf("s1").string() + ": corrupt event at byte " +
                                                    std::to_string(compaction.size()) + ": "))
      << refused.error().Message();
  fs::remove_all(dirOf("s1"));

  // A compaction written otherwise than kestro writes it still starts the context.
  const std::string old = R"({"seq":1,"kind":"message","turn_no":1,"message":{"role":"user","parts":[{"type":"text","text":"old"}]}})" "\n";
  // The spaces after the colons and commas are the point: a search for the exact bytes the store
  // writes for a compaction would miss this line and take the context to start at the beginning of
  // the log.
  const std::string spaced = R"({"seq":2, "kind": "compaction", "compaction": {"summary": "s"}})" "\n";
  auto hand_written = Store::Open(withLog(old + spaced + now), OpenMode::kReadOnly);
  ASSERT_TRUE(hand_written) << hand_written.error().Message();
  context = (*hand_written)->ContextEvents();
  ASSERT_EQ(context.size(), 3u);
  EXPECT_EQ(context[1].Kind, kKindCompaction);
  EXPECT_EQ(context[2].Message->Text(), "now");
  EXPECT_EQ((*hand_written)->Events()[0].Message->Text(), "old");
}

// Reading the log one event at a time gives what a read-only open holds,
// or its error, and changes nothing.
TEST_F(StoreTest, ReadEventsGivesWhatAReadOnlyOpenHolds) {
  struct Case {
    std::string name;
    std::string content;
  };
  const std::string a = line(1, "a");
  const std::string big(3 << 20, 'y');
  const Case cases[] = {
      {"renumbered, blank lines skipped", line(5, "a") + "\n  \n" + line(9, "b") + line(9, "c")},
      {"torn last line", a + line(2, "b") + R"({"seq":3,"time":"2026-12-)"},
      {"last line without its line feed", a + R"({"seq":2,"kind":"note","text":"b"})"},
      {"lines longer than a read chunk", a + line(2, big) + line(3, "c")},
      {"corrupt line", a + "{\"seq\":2,oops}\n" + line(3, "c")},
      {"wrong type", a + "{\"seq\":2,\"text\":5}\n" + a},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = withLog(c.content);
    auto store = Store::Open(dir, OpenMode::kReadOnly);
    std::vector<std::string> read;
    // Events hold their payloads through shared pointers, so they are compared by their encoded
    // lines and not by address. When the log is corrupt, the test compares the error alone and not
    // what the callback had been given before it.
    auto st = ReadEvents(dir, [&](const Event& e) { read.push_back(EncodeEventLine(e)); });
    ASSERT_EQ(st.has_value(), store.has_value());
    if (store) {
      std::vector<std::string> held;
      for (const Event& e : (*store)->Events()) held.push_back(EncodeEventLine(e));
      EXPECT_EQ(read, held);
    } else {
      EXPECT_EQ(st.error().Message(), store.error().Message());
    }
    EXPECT_EQ(ReadFile(eventsOf("s1")), c.content);
    fs::remove_all(dir);
  }
  auto missing = ReadEvents(dirOf("nope"), [](const Event&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "session not found: nope");
}

TEST_F(StoreTest, ReadOnlyOpenChangesNothing) {
  {
    // The inner scope closes the writing store before the snapshot is taken. Closing refreshes
    // meta.json, so a store still open here could change the file after it had been read.
    auto store = create();
    ASSERT_TRUE(store->Append(note("a")));
  }
  const fs::path meta = fs::path(dirOf("s1")) / "meta.json";
  const std::string meta_before = ReadFile(meta);
  const auto mtime_before = fs::last_write_time(meta);

  auto store = Store::Open(dirOf("s1"), OpenMode::kReadOnly);
  ASSERT_TRUE(store);
  Store& s = **store;
  EXPECT_TRUE(s.ReadOnly());
  EXPECT_EQ(s.Len(), 1);
  EXPECT_EQ(s.Append(note("b")).error().Message(), "session is open read-only");
  EXPECT_FALSE(s.UpdateMeta([](Meta& m) { m.Title = "x"; }));
  EXPECT_FALSE(s.PutBlob("bytes"));
  // Close succeeds on a reader but must not refresh UpdatedAt. The modification time checked below
  // would show a rewrite even if the bytes came out the same.
  EXPECT_TRUE(s.Close());
  store->reset();
  EXPECT_EQ(ReadFile(meta), meta_before);
  EXPECT_EQ(fs::last_write_time(meta), mtime_before);
}

TEST_F(StoreTest, CloseRefreshesUpdatedAt) {
  auto store = create();
  const SystemTime before = store->Meta().UpdatedAt;
  ASSERT_TRUE(store->Close());
  // Not strictly greater, because two readings of the clock this close together may be equal.
  EXPECT_GE(store->Meta().UpdatedAt, before);
  // The file and the store in memory must agree on the new time; refreshing one without the other
  // would fail here.
  EXPECT_EQ(ParseMeta(ReadFile(fs::path(dirOf("s1")) / "meta.json"))->UpdatedAt, store->Meta().UpdatedAt);
  EXPECT_TRUE(store->Close());  // again: nothing
}

TEST_F(StoreTest, SinceCountsFromSeq) {
  auto store = create();
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(store->Append(note(t)));
  EXPECT_EQ(store->Since(0).size(), 3u);
  EXPECT_EQ(store->Since(-5).size(), 3u);
  // The argument is the last Seq already seen, so the result starts after it: Since(1) gives
  // events 2 and 3. A negative value works like 0, and a value at or past the end gives an empty
  // list.
  EXPECT_EQ(texts(store->Since(1)), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(store->Since(store->Len()).empty());
  EXPECT_TRUE(store->Since(100).empty());
}

TEST_F(StoreTest, ConsumedNotesLeavePendingNotes) {
  auto store = create();
  ASSERT_TRUE(store->Append(note("[info: one]")));    // 1
  ASSERT_TRUE(store->Append(note("[info: two]")));    // 2
  ASSERT_TRUE(store->Append(note("[info: three]")));  // 3
  EXPECT_EQ(seqs(store->PendingNotes()), (std::vector<int64_t>{1, 2, 3}));
  // Consuming takes single notes and not everything up to a Seq: 1 and 3 go, 2 stays pending.
  ASSERT_TRUE(store->Append(message(llm::kRoleUser, "go", 1, {1, 3})));
  EXPECT_EQ(texts(store->PendingNotes()), (std::vector<std::string>{"[info: two]"}));
  store.reset();
  auto reopened = Store::Open(dirOf("s1"));
  ASSERT_TRUE(reopened);
  // Which notes are pending has to be worked out again from the Consumed lists in the log when the
  // session is opened.
  EXPECT_EQ(seqs((*reopened)->PendingNotes()), (std::vector<int64_t>{2}));
}

TEST_F(StoreTest, ContextEventsStartAtTheLatestCompaction) {
  auto store = create();
  Event system = ofKind(kKindSystem);
  system.Text = "be brief";
  ASSERT_TRUE(store->Append(system));                                         // 1
  Event prune = ofKind(kKindPrune);
  // Neither sorted nor free of overlap with the second prune, {"bb", "aa"}. The context must give
  // the union of both, sorted and without the duplicate: aa, bb, cc.
  prune.Blobs = {"cc", "aa"};
  ASSERT_TRUE(store->Append(prune));                                          // 2
  ASSERT_TRUE(store->Append(message(llm::kRoleUser, "old", 4)));              // 3
  Event compaction = ofKind(kKindCompaction);
  compaction.Compaction = std::make_shared<const Compaction>(Compaction{.Summary = "sum"});
  ASSERT_TRUE(store->Append(compaction));                                     // 4
  ASSERT_TRUE(store->Append(message(llm::kRoleUser, "new", 2)));              // 5
  Event prune2 = ofKind(kKindPrune);
  prune2.Blobs = {"bb", "aa"};
  ASSERT_TRUE(store->Append(prune2));                                         // 6

  // Three events stand in for what came before the compaction: the system prompt, a message
  // without content that carries the highest turn number (4, although the later message says 2),
  // and one prune with all pruned blobs. Events 4 to 6 follow as they were logged. The same check
  // runs after reopening, so the state built by appending and the state built by reading must
  // agree.
  auto check = [](const std::vector<Event>& got) {
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].Kind, kKindSystem);
    EXPECT_EQ(got[0].Text, "be brief");
    EXPECT_EQ(got[1].Kind, kKindMessage);
    EXPECT_FALSE(got[1].Message);
    // Without this placeholder the turn number of the old message would be lost with it, and
    // numbering taken from the context could go back to a turn already used.
    EXPECT_EQ(got[1].TurnNo, 4);
    EXPECT_EQ(got[2].Kind, kKindPrune);
    EXPECT_EQ(got[2].Blobs, (std::vector<std::string>{"aa", "bb", "cc"}));
    EXPECT_EQ(got[3].Seq, 4);
    EXPECT_EQ(got[4].Seq, 5);
    EXPECT_EQ(got[5].Seq, 6);
  };
  check(store->ContextEvents());
  store.reset();
  auto reopened = Store::Open(dirOf("s1"));
  ASSERT_TRUE(reopened);
  check((*reopened)->ContextEvents());
}

// Messages, status and turn events before the latest compaction are read
// back from the log when asked for; everything must look as if the store
// had kept them: in a store that appended them and in one that opened the
// log, through every way of reading events.
TEST_F(StoreTest, EventsBeforeTheLatestCompactionReadBackAsWritten) {
  auto store = create();
  // The reference for every comparison below, taken from what Append returned, so it includes the
  // assigned Seq and time.
  std::vector<std::string> lines;  // what each event encodes to, by Seq - 1
  auto append = [&](Event e) {
    auto stored = store->Append(std::move(e));
    ASSERT_TRUE(stored) << stored.error().Message();
    lines.push_back(EncodeEventLine(*stored));
  };
  auto compaction = [] {
    Event e = ofKind(kKindCompaction);
    e.Compaction = std::make_shared<const Compaction>(Compaction{.Summary = "so far"});
    return e;
  };
  // Each round adds 8 events, which puts the compactions at Seq 8, 16 and 24. The message after
  // the loop is 25, the one event that follows the latest compaction.
  for (int round = 0; round < 3; ++round) {
    append(ofKind(kKindSystem));
    append(note("n" + std::to_string(round)));
    Event usage = ofKind(kKindUsage);
    usage.Usage = llm::Usage{.PromptTokens = round + 1};
    append(usage);
    // The first two notes are consumed by the prompt after them.
    std::vector<int64_t> consumed;
    // At this point the note is the last event but one, so its Seq is size - 1: with 3 lines in
    // round 0 that is 2, and with 11 in round 1 it is 10. The note of round 2, "n2", is never
    // consumed and must be the one left pending.
    if (round < 2) consumed.push_back(static_cast<int64_t>(lines.size()) - 1);
    append(message(llm::kRoleUser, "short", round + 1, consumed));
    // Longer than a piece read back at once.
    append(message(llm::kRoleAssistant, std::string((1 << 20) + 100 * round, 'x'), round + 1));
    append(ofKind(kKindStatus));
    append(ofKind(kKindTurn));
    append(compaction());
  }
  append(message(llm::kRoleUser, "after", 4));

  auto encoded = [](const std::vector<EventPtr>& events) {
    std::vector<std::string> out;
    for (const EventPtr& e : events) out.push_back(EncodeEventLine(*e));
    return out;
  };
  auto from = [&](size_t i) { return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()); };
  auto check = [&](Store& s) {
    EXPECT_EQ(encoded(s.SharedSince(0)), lines);
    // The starting points fall at different places among the kinds: 4 and 5 lie on either side of
    // the long message, 12 is a message in the second round, and 24 is the latest compaction,
    // after which a single event remains.
    for (size_t n : {1u, 4u, 5u, 12u, 24u}) EXPECT_EQ(encoded(s.SharedSince(static_cast<int64_t>(n))), from(n)) << n;
    std::vector<EventPtr> delivered;
    Sub sub = s.Subscribe(2);
    // Next waits for new events once the log is used up, so the loop stops at the 23 events that
    // follow Seq 2 and does not ask for one more.
    while (delivered.size() < lines.size() - 2) {
      auto next = sub.Next(Context::Background());
      ASSERT_TRUE(next) << next.error().Message();
      delivered.push_back(*next);
    }
    EXPECT_EQ(encoded(delivered), from(2));
    std::vector<EventPtr> kinds = s.SharedKinds({kKindUsage, kKindMessage});
    // Each round has one usage event and two messages, so three rounds give 9 and the last message
    // makes 10. The result keeps log order across the kinds: Seq 3, 4, 5, 11 and so on up to 25.
    ASSERT_EQ(kinds.size(), 10u);
    EXPECT_EQ(kinds[0]->Seq, 3);
    EXPECT_EQ(kinds[1]->Seq, 4);
    EXPECT_EQ(kinds[9]->Seq, 25);
    EXPECT_EQ(kinds[1]->Message->Text(), "short");
    // A message before the compaction is a new reading each time; the
    // prompts and notes stay in memory.
    EXPECT_NE(s.SharedSince(0)[3].get(), s.SharedSince(0)[3].get());
    EXPECT_EQ(s.SharedSince(0)[1].get(), s.SharedSince(0)[1].get());
    ASSERT_EQ(s.PendingNotes().size(), 1u);
    EXPECT_EQ(s.PendingNotes()[0].Text, "n2");
  };
  check(*store);
  store.reset();
  for (OpenMode mode : {OpenMode::kReadWrite, OpenMode::kReadOnly}) {
    auto reopened = Store::Open(dirOf("s1"), mode);
    ASSERT_TRUE(reopened) << reopened.error().Message();
    check(**reopened);
  }

  // A log changed under an open store: the event that no longer reads back
  // keeps its place and says why.
  auto reopened = Store::Open(dirOf("s1"));
  ASSERT_TRUE(reopened);
  {
    // Opened for reading and writing, because an ofstream with its default mode would empty the
    // file.
    std::fstream f(eventsOf("s1"), std::ios::in | std::ios::out | std::ios::binary);
    // The lengths of the first three lines add up to the byte where event 4 starts. Overwriting in
    // place leaves the file's length and the start of every later event as they were, which is why
    // event 5 must still read back correctly below.
    f.seekp(static_cast<std::streamoff>(lines[0].size() + lines[1].size() + lines[2].size()));
    f << "garbage";
  }
  std::vector<Event> events = (*reopened)->Events();
  ASSERT_EQ(events.size(), lines.size());
  EXPECT_EQ(events[3].Seq, 4);
  EXPECT_EQ(events[3].Kind, kKindMessage);
  EXPECT_FALSE(events[3].Message);
  EXPECT_TRUE(events[3].Detail.starts_with("cannot read this event back from the log: ")) << events[3].Detail;
  EXPECT_EQ(EncodeEventLine(events[4]), lines[4]);
}

TEST_F(StoreTest, ContextEventsOfAnEmptySession) {
  auto store = create();
  auto got = store->ContextEvents();
  // Even without events there is a placeholder message with turn 0, so a caller can count on its
  // being there.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, kKindMessage);
  EXPECT_EQ(got[0].TurnNo, 0);
}

TEST_F(StoreTest, HandEditedEventsWithoutPayloadsOpen) {
  // Every record here lacks the payload its kind would normally have, or has message parts with
  // nothing but a type. Building the indexes and the context must cope with these missing payloads
  // and not follow a null pointer.
  const std::string content =
      R"({"seq":1,"kind":"message"})"
      "\n"
      R"({"seq":2,"kind":"compaction","turn_no":1})"
      "\n"
      R"({"seq":3,"kind":"usage"})"
      "\n"
      R"({"seq":4,"kind":"message","message":{"role":"assistant","parts":[{"type":"tool_call"},{"type":"media"}]}})"
      "\n"
      R"({"seq":5,"kind":"prune"})"
      "\n";
  const std::string dir = withLog(content);
  auto store = Store::Open(dir);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->Len(), 5);
  auto ctx = (*store)->ContextEvents();
  // The compaction is event 2, so events 2 to 5 follow the placeholder. A compaction without its
  // payload still marks where the context starts.
  EXPECT_EQ(ctx.size(), 1u + 4u);  // placeholder, then from the compaction on
  EXPECT_FALSE(ctx[1].Compaction);
}

TEST_F(StoreTest, UpdateMeta) {
  auto store = create();
  ASSERT_TRUE(store->UpdateMeta([](Meta& m) { m.Title = "first"; }));
  EXPECT_EQ(store->Meta().Title, "first");
  const fs::path meta = fs::path(dirOf("s1")) / "meta.json";
  EXPECT_EQ(ParseMeta(ReadFile(meta))->Title, "first");

  // A directory in the way makes the atomic rename fail.
  const std::string before = ReadFile(meta);
  fs::rename(meta, fs::path(dirOf("s1")) / "meta.saved");
  // The folder is given a child so that it is not empty. A file cannot be renamed over a
  // directory, so the last step of the atomic write fails, after any earlier ones.
  fs::create_directories(meta / "x");
  auto st = store->UpdateMeta([](Meta& m) { m.Title = "second"; });
  EXPECT_FALSE(st);
  // The change must not show in memory unless it reached the disk; otherwise the store would
  // report a title that is gone at the next open.
  EXPECT_EQ(store->Meta().Title, "first");
  fs::remove_all(meta);
  fs::rename(fs::path(dirOf("s1")) / "meta.saved", meta);
  EXPECT_EQ(ReadFile(meta), before);
}

// A session whose meta.json is gone or damaged gets one back from what its
// folder and its log tell, and from what the opening run knows, never one
// of blank fields.
TEST_F(StoreTest, LostMetaIsRebuiltFromTheLog) {
  // The half second checks that a rebuilt creation time keeps its fraction and is not rounded to
  // whole seconds.
  const SystemTime first = ParseRFC3339("2026-03-04T05:06:07.5Z").value();
  // Copies the wording from which the workspace is recovered. The text here, and that of the note
  // in `moved`, must match what the store looks for, so a change of wording has to be made in both
  // places.
  auto system = [](const std::string& workspace) {
    Event e = ofKind(kKindSystem);
    e.Text = "Be useful.\n\n# Environment\n- Operating system: linux/amd64\n"
             "- Workspace (your working directory; relative paths resolve here): " +
             workspace + "\n- Today's date: 2026-03-04\n";
    return e;
  };
  auto moved = [](const std::string& from, const std::string& to) {
    return note("[info: the workspace changed from " + from + " to " + to +
                ". Relative paths now resolve in the new workspace.]");
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::optional<std::string> meta;  // nullopt: no meta.json
    std::string workspace;
  };
  // The latest record of a workspace wins, whichever kind it is: a change note beats the system
  // prompt before it, and a later system prompt beats the note. The path "/w/b c" has a space in
  // it, so reading the path up to the first blank would give "/w/b".
  const std::vector<Case> cases = {
      {"missing: the system prompt's workspace", {system("/w/a"), note("[info: x]")}, std::nullopt, "/w/a"},
      {"junk: a later change of workspace wins", {system("/w/a"), moved("/w/a", "/w/b c")}, "{not json", "/w/b c"},
      {"not an object", {note("[info: x]"), system("/w/a"), moved("/w/a", "/w/b"), system("/w/c")}, "[]", "/w/c"},
      {"wrong field type", {system("/w/a")}, R"({"id":5})", "/w/a"},
      {"nothing recorded: the opening run's workspace", {note("[info: x]")}, std::nullopt, "/known"},
  };
  // Provider and model are not recorded in these logs, so they can come from here alone. The
  // workspace is a last resort, used when the log names none.
  const Meta known{.Workspace = "/known", .Provider = "prov", .Model = "mod"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "lost-" + std::to_string(++n);
    {
      // These values must not come back. The rebuilt ID is the folder's name and not "other", and
      // the provider is the one the opening run knows, not "old".
      auto store = Store::Create(dirOf(id), Meta{.ID = "other", .Workspace = "/old", .Provider = "old"});
      ASSERT_TRUE(store);
      for (size_t i = 0; i < c.events.size(); ++i) {
        Event e = c.events[i];
        // The events are one second apart, so a CreatedAt taken from any event but the first would
        // be off by at least a second.
        e.Time = first + std::chrono::seconds(i);
        ASSERT_TRUE((*store)->Append(e));
      }
    }
    const fs::path meta_file = fs::path(dirOf(id)) / "meta.json";
    fs::remove(meta_file);
    if (c.meta) std::ofstream(meta_file) << *c.meta;
    auto check = [&](const Meta& m) {
      EXPECT_EQ(m.ID, id);
      EXPECT_EQ(m.Workspace, c.workspace);
      EXPECT_EQ(m.Provider, "prov");
      EXPECT_EQ(m.Model, "mod");
      EXPECT_EQ(m.CreatedAt, first);
      EXPECT_EQ(m.Version, 1);
    };

    // The reader goes first, while the file is still missing or damaged. After the writing open
    // below has repaired it, a reader would have nothing left to rebuild.
    auto reader = Store::Open(dirOf(id), OpenMode::kReadOnly, known);
    ASSERT_TRUE(reader) << reader.error().Message();
    check((*reader)->Meta());
    reader->reset();
    EXPECT_EQ(fs::exists(meta_file), c.meta.has_value());  // a reader writes nothing
    if (c.meta) EXPECT_EQ(ReadFile(meta_file), *c.meta);

    auto owner = Store::Open(dirOf(id), OpenMode::kReadWrite, known);
    ASSERT_TRUE(owner) << owner.error().Message();
    check((*owner)->Meta());
    auto written = ParseMeta(ReadFile(meta_file));  // at once, not only at Close
    ASSERT_TRUE(written) << written.error().Message();
    check(*written);
  }
}

// Runs fn on a thread to which file permissions apply even when the tests
// run as root: the thread drops the capabilities that override them
// (capabilities belong to a thread, not to the process).
void WithoutPermissionOverride(const std::function<void()>& fn) {
  // ASSERT in this lambda leaves the lambda alone: if the capabilities cannot be changed, `fn`
  // does not run and the failure is recorded. Since the thread is joined before returning, `fn`
  // may use the caller's local variables by reference.
  std::thread worker([&] {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    // Version 3 of this interface holds 64 capabilities in two 32-bit words, so the kernel fills
    // two elements; a single struct would be written past its end.
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // Finds the word and the bit for each capability; both of these are in the first word. Just
    // the effective set is cleared, as that is the one the kernel consults for permission checks.
    // The sets are read first so that the others go back unchanged.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    fn();
  });
  worker.join();
}

// What could not be read may still be right: it is never replaced.
TEST_F(StoreTest, UnreadableMetaIsNeverReplaced) {
  create().reset();
  const fs::path meta = fs::path(dirOf("s1")) / "meta.json";
  const std::string before = ReadFile(meta);
  fs::permissions(meta, fs::perms::none);
  // Root ignores the mode set above, so without this thread the file would still be readable and
  // the test would fail under root. ASSERT inside leaves just the lambda, so the permissions are
  // put back below in any case.
  WithoutPermissionOverride([&] {
    auto owner = Store::Open(dirOf("s1"));
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().Message(),
              "cannot read " + meta.string() + ": permission denied (kestro will not replace a file it cannot read)");
    auto reader = Store::Open(dirOf("s1"), OpenMode::kReadOnly);
    ASSERT_TRUE(reader) << reader.error().Message();
    // A reader has no need to replace the file, so it opens with what can be recovered: the id
    // comes from the folder.
    EXPECT_EQ((*reader)->Meta().ID, "s1");
  });
  fs::permissions(meta, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(meta), before);
  auto owner = Store::Open(dirOf("s1"));  // the refused open let go of the log
  EXPECT_TRUE(owner) << owner.error().Message();
}

TEST_F(StoreTest, UnwritableSessionFolderIsNamed) {
  // This store has to be open before its folder loses write permission, because its two cases test
  // updates in a running session and not a failing open.
  auto open_store = create("open");
  create("no-meta").reset();
  fs::remove(fs::path(dirOf("no-meta")) / "meta.json");
  fs::create_directories(fs::path(dirOf("made-before")) / "blobs");
  struct Case {
    std::string name;
    std::string dir;
    std::function<Status()> act;
  };
  const std::vector<Case> cases = {
      {"create in a folder made beforehand", dirOf("made-before"),
       [&]() -> Status {
         auto s = Store::Create(dirOf("made-before"), Meta{.ID = "made-before"});
         return s ? Ok() : Status(Fail(s.error()));
       }},
      {"open a session whose meta.json is lost", dirOf("no-meta"),
       [&]() -> Status {
         auto s = Store::Open(dirOf("no-meta"));
         return s ? Ok() : Status(Fail(s.error()));
       }},
      {"update the meta data", dirOf("open"), [&] { return open_store->UpdateMeta([](Meta& m) { m.Title = "t"; }); }},
      {"store a blob", dirOf("open"),
       [&]() -> Status {
         auto id = open_store->PutBlob("new bytes");
         return id ? Ok() : Status(Fail(id.error()));
       }},
  };
  // Read and search stay allowed, so existing files can still be found and opened, and the
  // failures come from creating new ones.
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
  for (const auto& c : cases) {
    fs::permissions(c.dir, read_only);
    // PutBlob creates its files below blobs/, which has permissions of its own, so protecting the
    // session folder alone would not stop it.
    if (fs::exists(fs::path(c.dir) / "blobs")) fs::permissions(fs::path(c.dir) / "blobs", read_only);
  }
  WithoutPermissionOverride([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Status st = c.act();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "cannot write the session folder " + c.dir +
                                          ": permission denied (kestro needs to create files there)");
      // Callers can test the cause by its code as well, so rewording the message must not lose the
      // underlying permission error.
      EXPECT_TRUE(Is(st.error(), platform::kErrPermission));
    }
  });
  // Write permission has to come back before the fixture goes, or a run without root could not
  // delete the temporary folder.
  for (const auto& c : cases) {
    fs::permissions(c.dir, fs::perms::owner_all);
    if (fs::exists(fs::path(c.dir) / "blobs")) fs::permissions(fs::path(c.dir) / "blobs", fs::perms::owner_all);
  }
}

// One store writes a session at a time, whatever became of the lock files;
// readers neither take that lock nor disturb it.
TEST_F(StoreTest, OneWriterAtATime) {
  auto owner = create();
  ASSERT_TRUE(owner->Append(note("a")));
  // With the lock file gone, a second writer could create and lock a new one. The refusal below
  // therefore has to rest on a lock held on the log itself.
  fs::remove(fs::path(dirOf("s1")) / "owner.lock");
  // The owner's next line is half written: a second writer must not take
  // it for a torn tail and cut it.
  std::ofstream(eventsOf("s1"), std::ios::app) << R"({"seq":2,"ti)";
  const std::string log = ReadFile(eventsOf("s1"));

  auto second = Store::Open(dirOf("s1"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrLocked)) << second.error().Message();
  EXPECT_EQ(ReadFile(eventsOf("s1")), log);
  // Two readers in turn, each closed before the next. Each sees one event and leaves out the
  // half-written line, which a reader must not cut.
  for (int i = 0; i < 2; ++i) {
    auto reader = Store::Open(dirOf("s1"), OpenMode::kReadOnly);
    ASSERT_TRUE(reader) << reader.error().Message();
    EXPECT_EQ((*reader)->Len(), 1);
  }
  // Checks that the readers' closing did not free the writer's lock. Traditional POSIX record
  // locks would fail here, since a process loses them when it closes any descriptor of the file.
  EXPECT_TRUE(Is(Store::Open(dirOf("s1")).error(), kErrLocked));

  ASSERT_TRUE(owner->Close());  // closing the log lets go
  auto next = Store::Open(dirOf("s1"));
  ASSERT_TRUE(next) << next.error().Message();
  // With the owner gone, the half line really is a torn tail, so the new writer may drop it and
  // keep "a".
  EXPECT_EQ(texts((*next)->Events()), (std::vector<std::string>{"a"}));
}

// Something else in the log's place is refused, never waited on: a FIFO
// would block an open for writing until a reader came.
TEST_F(StoreTest, FIFOInPlaceOfTheLogIsRefused) {
  create().reset();
  fs::remove(eventsOf("s1"));
  ASSERT_EQ(::mkfifo(eventsOf("s1").c_str(), 0600), 0);
  // Both modes matter, because a plain open of a FIFO for reading also blocks until a writer
  // comes. A mistake here shows as a test that hangs and not as a failed check.
  for (OpenMode mode : {OpenMode::kReadOnly, OpenMode::kReadWrite}) {
    auto store = Store::Open(dirOf("s1"), mode);
    EXPECT_FALSE(store);
  }
}

// The encoded JSON of an event is shared by whoever holds it at the same
// time and kept for nobody.
TEST_F(StoreTest, EventJSONIsSharedWhileHeld) {
  auto store = create();
  ASSERT_TRUE(store->Append(note(std::string(1 << 20, 'x'))));
  ASSERT_TRUE(store->Append(note("small")));
  const std::vector<EventPtr> events = store->SharedSince(0);
  ASSERT_EQ(events.size(), 2u);
  // The temporary vector from the second call holds its pointers until the comparison is done, so
  // equal addresses mean the same object and not memory that was used again.
  EXPECT_EQ(events[0].get(), store->SharedSince(0)[0].get());  // the store's own, not copies

  auto a = store->EventJSON(*events[0]);
  auto b = store->EventJSON(*events[0]);
  EXPECT_EQ(a.get(), b.get());
  // The shared JSON has no line feed, while a log line does; apart from that they must be the same
  // bytes.
  EXPECT_EQ(*a + "\n", EncodeEventLine(*events[0]));
  EXPECT_NE(store->EventJSON(*events[1]).get(), a.get());
  // A weak pointer does not keep the string alive. Once both holders let go it must expire, which
  // shows that the store holds no reference of its own and large events do not stay in memory
  // twice. The next call then encodes the event anew.
  std::weak_ptr<const std::string> watch = a;
  a.reset();
  b.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(*store->EventJSON(*events[0]) + "\n", EncodeEventLine(*events[0]));
}

TEST_F(StoreTest, Blobs) {
  auto store = create();
  const std::string bytes = "hello";
  auto id = store->PutBlob(bytes);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // Blobs are spread over subfolders named by the first two characters of the id, here "2c", while
  // the file itself keeps the whole id as its name.
  const fs::path file = fs::path(dirOf("s1")) / "blobs" / "2c" / *id;
  EXPECT_EQ(ReadFile(file), bytes);
  EXPECT_EQ(permOf(file), 0600u);
  EXPECT_EQ(permOf(file.parent_path()), 0700u);

  // The inode tells a file left alone from one replaced by an equal copy: writing a new file and
  // renaming it into place would give another number though the content matched.
  struct stat before {};
  ::stat(file.c_str(), &before);
  auto again = store->PutBlob(bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten

  auto loaded = store->Load(*id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, bytes);

  std::string upper = *id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(store->Load(upper).error().Message(), "invalid blob id \"" + upper + "\"");
  // Taken as a path from blobs/, this would name the session's existing meta.json, so the refusal
  // has to come from checking the form of the id and not from a missing file.
  EXPECT_FALSE(store->Load("../meta.json"));
  EXPECT_FALSE(store->Load(std::string(64, 'a')));  // well-formed, not stored
}

TEST_F(StoreTest, ListSortsByUpdateAndSkipsBadSessions) {
  create("old").reset();
  create("new").reset();
  create("broken").reset();
  {
    // "new" is opened and closed once more so that its UpdatedAt is later than that of the
    // sessions made after it. The order then depends on the update time and not on when the
    // folders were created.
    auto s = Store::Open(dirOf("new"));
    ASSERT_TRUE(s);
  }  // closing refreshes UpdatedAt
  // Valid JSON but not an object, so the session cannot be listed. With the folder that has no
  // meta.json and the stray file, three of the five entries are left out and the listing still
  // succeeds.
  std::ofstream(fs::path(dirOf("broken")) / "meta.json", std::ios::trunc) << "[]";
  fs::create_directories(dirOf("empty"));
  std::ofstream(tmp_.path() / "sessions" / "stray-file") << "x";

  auto list = List((tmp_.path() / "sessions").string());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "new");
  EXPECT_EQ((*list)[1].ID, "old");

  auto none = List((tmp_.path() / "missing").string());
  // A sessions folder that does not exist counts as one without sessions, not as an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, FailedAppendCutsTheFileBack) {
  auto store = create();
  ASSERT_TRUE(store->Append(note("a")));
  const std::string before = ReadFile(eventsOf("s1"));
  {
    // Room for part of the next line only: the write stops half-way.
    FileSizeLimit limit(before.size() + 20);
    Event big = note(std::string(500, 'x'));
    auto failed = store->Append(big);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with("write event: write ")) << failed.error().Message();
  }
  // The 20 bytes that fitted must be gone again. If they stayed, the next event would be written
  // behind them on the same line.
  EXPECT_EQ(ReadFile(eventsOf("s1")), before);
  EXPECT_EQ(store->Len(), 1);
  auto next = store->Append(note("b"));
  ASSERT_TRUE(next) << next.error().Message();
  // A failed append uses up no number, so the next event gets 2 and the log has no gap.
  EXPECT_EQ(next->Seq, 2);
  store.reset();
  auto reopened = Store::Open(dirOf("s1"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(texts((*reopened)->Events()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreTest, FullDiskAtOpenDoesNotMakeTheSessionUnopenable) {
  std::string content = line(1, "a");
  content.pop_back();
  const std::string dir = withLog(content);
  {
    // The limit equals the file's size, so not one more byte fits. Opening still has to succeed,
    // since the events can be read; the line feed stays owed.
    FileSizeLimit limit(content.size());  // the missing line feed cannot be written
    auto store = Store::Open(dir);
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ(ReadFile(eventsOf("s1")), content);
    // Appending needs the owed line feed first. As that cannot be written, the event must be
    // refused and the file left as it was, not joined to the end of "a".
    EXPECT_FALSE((*store)->Append(note("b")));
    EXPECT_EQ(ReadFile(eventsOf("s1")), content);
    store->reset();
  }
  auto store = Store::Open(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Append(note("b")));
  store->reset();
  auto again = Store::Open(dir);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(texts((*again)->Events()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreTest, LineFeedOwedAfterAFullDiskIsWrittenByTheNextAppend) {
  std::string content = line(1, "a");
  content.pop_back();
  const std::string dir = withLog(content);
  std::unique_ptr<Store> store;
  {
    FileSizeLimit limit(content.size());
    auto opened = Store::Open(dir);
    ASSERT_TRUE(opened);
    // Moves the store out of the block so that it outlives the limit. The previous test opens the
    // session again once there is room; here the same store has to remember the line feed it still
    // owes.
    store = std::move(*opened);
  }
  ASSERT_TRUE(store->Append(note("b")));
  // Looks at the bytes directly: the old record, then the owed line feed, and the new event after
  // that.
  EXPECT_EQ(ReadFile(eventsOf("s1")).substr(0, content.size() + 1), content + "\n");
  auto again = Store::Open(dir, OpenMode::kReadOnly);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(texts((*again)->Events()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreTest, SubscribersSeeEveryEventOnceInOrder) {
  auto store = create();
  ASSERT_TRUE(store->Append(note("0")));
  constexpr int kReaders = 8;
  constexpr int kEvents = 300;
  // A bound on the waiting: if an event were never delivered, the readers would give up after two
  // minutes and the comparison at the end would show which ones are missing, instead of the test
  // hanging.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  // Sized before the threads start, and each reader writes to its own element alone, so no lock is
  // needed.
  std::vector<std::vector<int64_t>> got(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Sub sub = store->Subscribe(r % 2);  // half start after the first event
      // Even readers start from 0 and expect Seq 1 to 300; odd ones start after event 1 and expect
      // 2 to 300, which is 299 events. The writer adds 299 to the one already there, so the last
      // Seq is 300 for both.
      for (int64_t want = 1 + r % 2; want <= kEvents; ++want) {
        auto e = sub.Next(ctx);
        if (!e) return;
        got[r].push_back((*e)->Seq);
      }
    });
  }
  std::thread writer([&] {
    for (int i = 1; i < kEvents; ++i) {
      Event e = ofKind(kKindUsage);  // not flushed: keeps the test quick
      e.Usage = llm::Usage{.PromptTokens = i};
      if (!store->Append(e)) return;
    }
  });
  writer.join();
  for (auto& t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) {
    std::vector<int64_t> want;
    for (int64_t s = 1 + r % 2; s <= kEvents; ++s) want.push_back(s);
    EXPECT_EQ(got[r], want) << "reader " << r;
  }
}

TEST_F(StoreTest, NextEndsWithTheContextAndResumes) {
  auto store = create();
  // A negative start works like 0, so the first event delivered below must be Seq 1.
  Sub sub = store->Subscribe(-3);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel may come before Next is called or while it waits. Next has to end with a
  // cancellation in either order, so the test needs no sleep.
  std::thread stopper([c = cancel] { c(); });
  auto e = sub.Next(ctx);
  stopper.join();
  ASSERT_FALSE(e);
  EXPECT_TRUE(IsCancellation(e.error()));

  ASSERT_TRUE(store->Append(note("a")));
  // The same subscription goes on after the cancelled call: giving up a wait must neither end it
  // nor move its position.
  auto next = sub.Next(Context::Background());
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->Seq, 1);
}

TEST_F(StoreTest, LogDescriptorIsCloseOnExec) {
  auto store = create();
  // The one it appends through and the one it reads events back through.
  auto fds = descriptorsUnder(dirOf("s1"));
  ASSERT_EQ(fds.size(), 2u);
  for (const auto& [path, cloexec] : fds) {
    EXPECT_TRUE(path.ends_with("events.jsonl")) << path;
    // Without close-on-exec, a program started by the process would inherit the log and could keep
    // it open, and with it a lock tied to the open file, after the store has closed.
    EXPECT_TRUE(cloexec) << path;
  }
  store.reset();
  EXPECT_TRUE(descriptorsUnder(dirOf("s1")).empty());
}

TEST_F(StoreTest, AppendsAreRefusedWhenAFailedOneCannotBeUndone) {
  auto store = create();
  ASSERT_TRUE(store->Append(note("a")));
  const fs::path log = eventsOf("s1");
  if (!setAppendOnly(log, true)) GTEST_SKIP() << "cannot make the log append-only here";
  {
    // Half a line gets written, and the append-only file cannot be cut back.
    FileSizeLimit limit(fs::file_size(log) + 20);
    EXPECT_FALSE(store->Append(note(std::string(500, 'x'))));
  }
  // The flag is cleared before anything is asserted about the store, since an append-only file
  // cannot be deleted with the temporary folder. It also makes the next check stronger: the file
  // could be written again, so the refusal comes from the store remembering the failure.
  ASSERT_TRUE(setAppendOnly(log, false));
  auto refused = store->Append(note("b"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("event log unusable after a failed append could not be undone"))
      << refused.error().Message();
  // Neither the half-written event nor the refused one may be counted; memory still matches the
  // last good state of the log.
  EXPECT_EQ(store->Len(), 1);
  store.reset();

  // The half line is a torn tail: the session still opens.
  auto reopened = Store::Open(dirOf("s1"));
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ(texts((*reopened)->Events()), (std::vector<std::string>{"a"}));
  // Opening again cuts off the half line, so the new store can append, while the old one went on
  // refusing.
  EXPECT_TRUE((*reopened)->Append(note("b")));
}

}  // namespace
}  // namespace kestro::session
