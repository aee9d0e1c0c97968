/*
 * Checks the tools that view, write and edit files, and the functions that attach media, on real
 * files in a temporary workspace. The wrappers in FilesTest turn plain values into JSON arguments
 * and call the tool with env_; tests change limits and capabilities in env_ between calls to reach
 * a certain branch. Most replies are compared word for word, as they tell the model how to go on.
 * After a change, tests also look at the disk for content, file mode, surviving links and leftover
 * temporary files.
 */
#include "tools/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "tool_env.h"

namespace kestro::tools {
namespace {

using testing::ArgsJSON;
using testing::kTinyPNG;
using testing::Str;

// Both ends are included and each line ends with a newline; a range with from above to gives an
// empty string.
std::string numberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Looks only at the directory itself, not below it, so it has to be given the directory that holds
// the edited file.
bool hasTempFiles(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (HasPrefix(e.path().filename().string(), ".kestro-")) return true;
  }
  return false;
}

// Holds one instance of each tool under test and wrappers that build the arguments. Files are
// prepared with the inherited Write, so a test's starting state does not depend on the tool it
// checks.
class FilesTest : public testing::ToolEnvTest {
 protected:
  // A bound of 0 means that the argument is left out, so an explicit zero cannot be tested this
  // way. Negative values are passed on.
  Result View(const std::string& path, int start = 0, int end = 0) {
    // The values are raw JSON: Str makes a quoted string of the path, while numbers and booleans
    // go in as they are.
    std::map<std::string, std::string> args = {{"path", Str(path)}};
    if (start != 0) args["start_line"] = std::to_string(start);
    if (end != 0) args["end_line"] = std::to_string(end);
    return Call(*view_, args);
  }

  // Unlike Write of the fixture, this goes through the tool and so through its path checks.
  Result WriteTool(const std::string& path, const std::string& content, bool append = false) {
    return Call(*write_, {{"path", Str(path)}, {"content", Str(content)}, {"append", append ? "true" : "false"}});
  }

  Result Edit(const std::string& path, const std::string& old_s, const std::string& new_s, bool all = false) {
    return Call(*edit_, {{"path", Str(path)},
                         {"old_string", Str(old_s)},
                         {"new_string", Str(new_s)},
                         {"replace_all", all ? "true" : "false"}});
  }

  std::shared_ptr<Tool> view_ = NewViewFileTool();
  std::shared_ptr<Tool> write_ = NewWriteFileTool();
  std::shared_ptr<Tool> edit_ = NewEditFileTool();
};

// --- view_file: text ---

TEST_F(FilesTest, ViewTextRangesAndLimits) {
  Write("empty.txt", "");
  Write("two.txt", "a\nb\n");
  const std::string big = numberedLines(1, 2500);
  Write("big.txt", big);
  // There is no newline at the end, yet 5 still counts as a line; the size is 9 bytes. The closing
  // newline of two.txt, on the other hand, does not start a third line.
  Write("five.txt", "1\n2\n3\n4\n5");
  const std::string size = std::to_string(big.size());
  struct Case {
    std::string path;
    int start, end;
    bool is_error;
    std::string head;  // the output starts with this
  };
  const Case cases[] = {
      {"empty.txt", 0, 0, false, "empty.txt is empty."},
      {"two.txt", 5, 0, true, "two.txt has only 2 line(s); start_line 5 is past the end."},
      {"big.txt", 0, 0, false,
       "File: big.txt (" + size +
           " bytes). Showing lines 1-2000 — more lines follow (line limit); call again with start_line=2001.\n"
           "     1\tline 1\n"},
      {"big.txt", 2001, 0, false, "File: big.txt (" + size + " bytes). Showing lines 2001-2500 (end of file).\n"},
      {"five.txt", 2, 5, false, "File: five.txt (9 bytes). Showing lines 2-5 (end of file).\n     2\t2\n"},
      {"five.txt", 2, 4, false,
       "File: five.txt (9 bytes). Showing lines 2-4 — more lines follow (line limit); call again with "
       "start_line=5.\n"},
      {"five.txt", 4, 99, false, "File: five.txt (9 bytes). Showing lines 4-5 (end of file).\n"},
      {"five.txt", -1, 0, true, "start_line and end_line must be positive"},
      {"five.txt", 3, 2, true, "end_line (2) is before start_line (3)"},
      {"nope.txt", 0, 0, true, "file not found: nope.txt. Use list_dir or find_files to locate it."},
      {".", 0, 0, true, ". is a directory; use list_dir to see its contents."},
  };
  for (const auto& c : cases) {
    Result r = View(c.path, c.start, c.end);
    EXPECT_EQ(r.IsError, c.is_error) << c.path << " " << c.start;
    // Only the beginning is compared, as the big file would make the expected text very long.
    EXPECT_EQ(r.Output.substr(0, c.head.size()), c.head) << c.path << " " << c.start;
  }
  // The whole of a range that ends the file.
  EXPECT_EQ(View("five.txt", 4, 0).Output,
            "File: five.txt (9 bytes). Showing lines 4-5 (end of file).\n     4\t4\n     5\t5\n");
  Result tail = View("big.txt", 2001);
  EXPECT_NE(tail.Output.find("  2500\tline 2500\n"), std::string::npos);
  EXPECT_EQ(tail.Output.find("  2000\t"), std::string::npos);
}

TEST_F(FilesTest, ViewStripsCarriageReturnsAndCutsLongLines) {
  // The size counts the bytes on disk, 5 + 6 = 11, including the carriage returns that are not
  // shown. The second line has two of them, and both are removed.
  Write("crlf.txt", "one\r\ntwo\r\r\n");
  EXPECT_EQ(View("crlf.txt").Output, "File: crlf.txt (11 bytes). Showing lines 1-2 (end of file).\n     1\tone\n     2\ttwo\n");

  Write("long.txt", std::string(5000, 'x') + "\nshort\n");
  Result r = View("long.txt");
  EXPECT_NE(r.Output.find("     1\t" + std::string(4000, 'x') + " … [line truncated, 1000 more characters]\n     2\tshort\n"),
            std::string::npos)
      << r.Output.substr(0, 100);

  // The cut moves back to the start of a character; the count stays the
  // number of bytes beyond 4000.
  std::string accented = "a";
  // One byte for the 'a' and two for each é make 5001 bytes. The é that begins at byte 3999 would
  // be split by a cut at 4000, so 3999 bytes are shown, and the count is 5001 - 4000 = 1001.
  for (int i = 0; i < 2500; ++i) accented += "é";
  Write("utf8.txt", accented);
  r = View("utf8.txt");
  std::string shown = accented.substr(0, 3999);
  EXPECT_NE(r.Output.find("\t" + shown + " … [line truncated, 1001 more characters]\n"), std::string::npos);

  // A line far longer than the read buffer is counted, not held.
  Write("huge.txt", std::string(3 << 20, 'y') + "\r\nnext\n");
  r = View("huge.txt", 2);
  // The 7 is the CRLF plus the five bytes of "next\n".
  EXPECT_EQ(r.Output, "File: huge.txt (" + std::to_string((3 << 20) + 7) +
                          " bytes). Showing lines 2-2 (end of file).\n     2\tnext\n");
  r = View("huge.txt", 1, 1);
  // The carriage return before the newline is not part of the line and so does not count as a cut
  // character.
  EXPECT_NE(r.Output.find(" … [line truncated, " + std::to_string((3 << 20) - 4000) + " more characters]\n"),
            std::string::npos);
}

TEST_F(FilesTest, ViewStopsAtTheSizeLimit) {
  // After seven lines the output has 98 bytes, still below 100, so the eighth is added in full.
  // The limit ends the output after a whole line and does not cut one.
  env_.Cfg.Tools.MaxViewBytes = 100;
  Write("many.txt", numberedLines(1, 50));
  Result r = View("many.txt");
  // Each numbered line is "     N\tline N\n": 14 bytes for N < 10, so the
  // eighth line brings the output to 112 bytes.
  EXPECT_FALSE(r.IsError);
  EXPECT_NE(r.Output.find("Showing lines 1-8 — more lines follow (size limit (tools.max_view_bytes)); call again with "
                          "start_line=9.\n"),
            std::string::npos)
      << r.Output;
}

TEST_F(FilesTest, ViewRefusesBinaryAndNonRegularFiles) {
  // The length is given because the text contains a zero byte, at which the string would otherwise
  // end.
  Write("bin.dat", std::string("abc\0def\x01\x02\x03", 10));
  Result r = View("bin.dat");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "bin.dat is a binary file (application/octet-stream, 10 bytes) that cannot be shown as text.");

  // A FIFO nobody writes to must not block the call.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  r = View("fifo");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "cannot open fifo: open " + Path("fifo") + ": not a regular file");
}

TEST_F(FilesTest, ViewReportsCancellation) {
  Write("big.txt", numberedLines(1, 100000));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelling before the call makes the result independent of timing. The tool is run directly
  // because the View wrapper takes no context.
  cancel();
  Result r = view_->Run(ctx, env_, ArgsJSON({{"path", Str("big.txt")}}));
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "cancelled");
}

// --- view_file: media ---

TEST_F(FilesTest, ViewAttachesImagesTheModelCanSee) {
  Write("pic.png", kTinyPNG);
  Write("UPPER.PNG", kTinyPNG);
  // The name promises an image but the content is text, so the attachment is refused. UPPER.PNG is
  // the opposite case: an unusual spelling of the extension with good content.
  Write("fake.png", "just some text");

  Result r = View("pic.png");
  ASSERT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Attached image: pic.png (image/png, 0.1 KB).");
  ASSERT_EQ(r.Media.size(), 1u);
  EXPECT_EQ(r.Media[0].Kind, "image");
  EXPECT_EQ(r.Media[0].MIME, "image/png");
  EXPECT_EQ(r.Media[0].Name, "pic.png");
  EXPECT_EQ(r.Media[0].Path, Path("pic.png"));
  // The 70 bytes appear as 0.1 KB in the message above: 70 / 1024 is about 0.07, rounded to one
  // decimal.
  EXPECT_EQ(r.Media[0].Size, 70);
  EXPECT_EQ(blobs_.at(r.Media[0].Blob), kTinyPNG);

  EXPECT_FALSE(View("UPPER.PNG").IsError);

  r = View("fake.png");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(HasPrefix(r.Output, "cannot attach fake.png: ")) << r.Output;

  // The same file that was attached before is now refused, so the decision depends on what the
  // model can take and not only on the file.
  env_.Caps.Vision = false;
  r = View("pic.png");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "pic.png: " + env_.Caps.UnsupportedMessage("image"));
  EXPECT_TRUE(r.Media.empty());

  // Vision is turned on again first; otherwise the call would stop at the capability check and
  // never reach the missing blob store.
  env_.Caps.Vision = true;
  env_.PutBlob = nullptr;
  EXPECT_EQ(View("pic.png").Output, "attachments are not available in this context");
}

TEST_F(FilesTest, MediaSizeLimits) {
  env_.Caps.Audio = true;
  // Makes a file of the wanted size without writing its content, which then reads as zeros. That
  // is enough here, as these audio files are accepted without real sound data.
  auto sized = [&](const std::string& name, int64_t size) {
    std::ofstream(Path(name)).close();
    std::filesystem::resize_file(Path(name), static_cast<uintmax_t>(size));
  };
  // Base64 of 13 MB is above 60% of the 28 MB request limit, of 12 MB not.
  sized("13.wav", 13 * 1048576);
  // Base64 turns 3 bytes into 4, so 12 MB become 16 MB and 13 MB about 17.3 MB, while 60% of 28 MB
  // is 16.8 MB.
  sized("12.wav", 12 * 1048576);
  Result r = View("13.wav");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "13.wav is 13 MB; attached inline it would take more than 60% of the 28 MB request limit. "
                      "Use a smaller or downscaled copy.");
  r = View("12.wav");
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Attached audio: 12.wav (audio/wav, 12288.0 KB).");

  // Half a megabyte is 512 KB, so 600 KB is too much for this setting while far below the request
  // limit tested above.
  env_.Cfg.Tools.MaxAttachMB = 0.5;
  sized("big.mp3", 600 * 1024);
  r = View("big.mp3");
  EXPECT_EQ(r.Output, "big.mp3 is 600 KB, above the 512 KB attachment limit (tools.max_attach_mb). Use a smaller "
                      "or downscaled copy.");
}

// --- write_file ---

TEST_F(FilesTest, WriteCreatesReplacesAndAppends) {
  // Neither a nor a/b exists yet; the tool creates the missing directories.
  Result r = WriteTool("a/b/new.txt", "hello");
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Wrote 5 bytes to a/b/new.txt.");
  EXPECT_EQ(Read("a/b/new.txt"), "hello");

  ::chmod(Path("a/b/new.txt").c_str(), 0600);
  r = WriteTool("a/b/new.txt", "bye\r\n");
  EXPECT_EQ(r.Output, "Wrote 5 bytes to a/b/new.txt (replaced the existing file).");
  EXPECT_EQ(Read("a/b/new.txt"), "bye\r\n");
  // Replacing a file by way of a new one would give it a new mode unless the old one is carried
  // over.
  EXPECT_EQ(Mode(Path("a/b/new.txt")), 0600u);

  r = WriteTool("a/b/new.txt", "more", true);
  EXPECT_EQ(r.Output, "Appended 4 bytes to a/b/new.txt.");
  EXPECT_EQ(Read("a/b/new.txt"), "bye\r\nmore");

  // Appending to a file that does not exist creates it and is reported like any other append.
  r = WriteTool("a/b/fresh.txt", "x", true);
  EXPECT_EQ(r.Output, "Appended 1 bytes to a/b/fresh.txt.");

  r = WriteTool("a", "x");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "a is a directory");
  EXPECT_FALSE(hasTempFiles(Path("a/b")));
}

TEST_F(FilesTest, WriteThroughALinkKeepsTheLink) {
  Write("real.txt", "old");
  // The target is relative and so is resolved from the link's own directory. Moving a new file
  // over link.txt would turn the link into a regular file and leave real.txt with its old text,
  // which the checks below would notice.
  std::filesystem::create_symlink("real.txt", Path("link.txt"));
  Result r = WriteTool("link.txt", "new");
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.txt")));
  EXPECT_EQ(Read("real.txt"), "new");
}

TEST_F(FilesTest, WriteRefusesNonRegularFilesWithoutBlocking) {
  // Opening a FIFO for writing normally blocks until a reader appears. There is none here, so a
  // tool that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  Result r = WriteTool("fifo", "x");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "cannot write fifo: it is not a regular file");
  r = WriteTool("fifo", "x", true);
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(HasPrefix(r.Output, "cannot write fifo: ")) << r.Output;
  // The refused replacement must not have put a regular file in its place.
  EXPECT_TRUE(std::filesystem::is_fifo(Path("fifo")));
}

TEST_F(FilesTest, WriteFollowsThePathPolicy) {
  Result r = WriteTool("../outside.txt", "x");
  EXPECT_TRUE(r.IsError);
  // The message shows the resolved path and not "../outside.txt", so the reader sees where the
  // write would have gone.
  EXPECT_TRUE(HasPrefix(r.Output, "cannot write " + root_ + "/outside.txt: it is outside the workspace")) << r.Output;
  r = WriteTool(env_.Home.EnvFile(), "KEY=1");
  EXPECT_TRUE(r.IsError);
  EXPECT_NE(r.Output.find("holds the agent's credentials"), std::string::npos);
}

// --- edit_file ---

TEST_F(FilesTest, EditRequiresAUniqueMatchUnlessAskedForAll) {
  Write("e.txt", "foo bar foo\n");
  ::chmod(Path("e.txt").c_str(), 0640);
  // With two matches the tool cannot know which one is meant, so it refuses and leaves the file as
  // it was.
  Result r = Edit("e.txt", "foo", "baz");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "old_string matches 2 places in e.txt. Include more surrounding lines to make it unique, or set "
                      "replace_all=true.");
  EXPECT_EQ(Read("e.txt"), "foo bar foo\n");

  r = Edit("e.txt", "foo", "baz", true);
  EXPECT_EQ(r.Output, "Edited e.txt: replaced 2 occurrence(s).");
  EXPECT_EQ(Read("e.txt"), "baz bar baz\n");
  // As with write_file, the mode set before the edit must survive it.
  EXPECT_EQ(Mode(Path("e.txt")), 0640u);

  r = Edit("e.txt", "bar", "qux");
  EXPECT_EQ(r.Output, "Edited e.txt: replaced 1 occurrence(s).");
  EXPECT_EQ(Read("e.txt"), "baz qux baz\n");
  EXPECT_FALSE(hasTempFiles(ws_));
}

TEST_F(FilesTest, EditRefusals) {
  Write("e.txt", "abc\n");
  struct Case {
    std::string path, old_s, new_s, want;
  };
  // The second case uses text that does occur in the file, so it is refused for being identical
  // and not for being missing.
  const Case cases[] = {
      {"e.txt", "", "x", "old_string is empty. To create or fully replace a file use write_file."},
      {"e.txt", "abc", "abc", "old_string and new_string are identical; nothing to change."},
      {"nope.txt", "a", "b", "file not found: nope.txt. Use write_file to create it."},
      {"e.txt", "xyz", "b",
       "old_string was not found in e.txt. It must match exactly, including indentation and line breaks. Re-read "
       "the file with view_file and copy the text again."},
  };
  for (const auto& c : cases) {
    Result r = Edit(c.path, c.old_s, c.new_s);
    EXPECT_TRUE(r.IsError) << c.want;
    EXPECT_EQ(r.Output, c.want);
  }
  EXPECT_EQ(Read("e.txt"), "abc\n");
}

TEST_F(FilesTest, EditRefusesFilesLargerThanItsLimit) {
  // The text to replace occurs exactly once, which leaves the size as the only reason to refuse.
  Write("huge.txt", "abc\n" + std::string(17 << 20, 'x'));
  Result r = Edit("huge.txt", "abc", "def");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output,
            "huge.txt is 17 MB, larger than the 16 MB edit_file works on. Change it with run_command (sed, a script) "
            "or rewrite it in parts.");
}

// A hard link reaches a file under another name, which no path check can
// see: the file's identity gives it away.
TEST_F(FilesTest, GuardedFilesStayGuardedThroughHardLinks) {
  const std::string session_log = env_.Home.SessionsDir() + "/s1/events.jsonl";
  std::filesystem::create_directories(PathDir(session_log));
  kestro::testing::WriteFile(session_log, "{\"secret\":\"session text\"}\n");
  // The new name lies inside the workspace, so its path alone gives no reason for a refusal.
  std::filesystem::create_hard_link(session_log, Path("copy.jsonl"));
  const std::string refused = "access to " + Path("copy.jsonl") + " is not allowed (it holds the agent's credentials)";
  Result r = View("copy.jsonl");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, refused);
  r = Edit("copy.jsonl", "session", "model");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, refused);
  EXPECT_EQ(kestro::testing::ReadFile(session_log), "{\"secret\":\"session text\"}\n");

  // An append would write into the command itself.
  std::filesystem::create_hard_link(env_.Home.CommandsDir() + "/review.md", Path("review.md"));
  // Kept for comparison, so that the last check proves the command file is unchanged.
  const std::string before = kestro::testing::ReadFile(env_.Home.CommandsDir() + "/review.md");
  r = WriteTool("review.md", "planted\n", true);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "cannot write " + Path("review.md") +
                          ": it is one of the agent's control files (settings, instructions, tools or commands), "
                          "which only the user may change outside the agent");
  EXPECT_EQ(kestro::testing::ReadFile(env_.Home.CommandsDir() + "/review.md"), before);

  // Linked files of the workspace's own are fine.
  Write("own.txt", "own text\n");
  // Having a second name is not a reason to refuse in itself; what counts is which file the name
  // leads to.
  std::filesystem::create_hard_link(Path("own.txt"), Path("own-too.txt"));
  EXPECT_FALSE(View("own-too.txt").IsError);
}

TEST_F(FilesTest, EditHintsWhereTheFirstLineOccurs) {
  std::string content;
  for (int i = 1; i <= 20; ++i) content += i == 12 ? "    int target = 1;\n" : "filler " + std::to_string(i) + "\n";
  Write("near.cc", content);
  Result r = Edit("near.cc", "\n  int target = 1;\n  int other = 2;", "x");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(HasSuffix(r.Output, "copy the text again. The first line of old_string does appear at line 12."))
      << r.Output;
}

TEST_F(FilesTest, EditAdaptsToCRLFFiles) {
  // The old string uses bare line feeds, which match nothing in this file until they are read as
  // CRLF. The new text gets the same line ends, so the file stays uniform.
  Write("crlf.txt", "a\r\nb\r\nc\r\n");
  Result r = Edit("crlf.txt", "a\nb", "x\ny");
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(Read("crlf.txt"), "x\r\ny\r\nc\r\n");

  // Line breaks the new text already writes as CRLF are not doubled.
  r = Edit("crlf.txt", "x\ny", "p\r\nq\nr");
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(Read("crlf.txt"), "p\r\nq\r\nr\r\nc\r\n");

  // An old string with its own carriage returns is taken as it is.
  r = Edit("crlf.txt", "q\r\nr", "s\nt");
  // The old string matched as written, so the new one is not converted either and its bare line
  // feed remains in the file.
  EXPECT_EQ(Read("crlf.txt"), "p\r\ns\nt\r\nc\r\n");
}

TEST_F(FilesTest, EditThroughALinkKeepsTheLink) {
  Write("real.txt", "one two");
  // This link has an absolute target, where the one in the write_file test is relative.
  std::filesystem::create_symlink(Path("real.txt"), Path("link.txt"));
  Result r = Edit("link.txt", "two", "three");
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.txt")));
  EXPECT_EQ(Read("real.txt"), "one three");
}

// --- attachments ---

TEST_F(FilesTest, AttachFile) {
  Write("pic.png", kTinyPNG);
  Write("notes.txt", "text");
  std::filesystem::create_directories(Path("d"));

  auto media = AttachFile(env_, "pic.png");
  ASSERT_TRUE(media.has_value()) << media.error().Message();
  EXPECT_EQ(media->MIME, "image/png");
  EXPECT_EQ(media->Path, Path("pic.png"));

  struct Case {
    std::string path, want;
  };
  // Each kind of refusal has its own reason. The one for plain text also tells the user how to
  // have the file read without attaching it.
  const Case cases[] = {
      {"notes.txt",
       "cannot attach notes.txt: text/plain is not an image, audio, video or PDF file (mention the path in your "
       "prompt and the agent will read it)"},
      {"d", "cannot attach d: it is a directory"},
      {"missing.png", "cannot attach missing.png: stat " + Path("missing.png") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = AttachFile(env_, c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The picture was accepted above, so this refusal comes from the capability alone.
  env_.Caps.Vision = false;
  auto refused = AttachFile(env_, "pic.png");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "pic.png: " + env_.Caps.UnsupportedMessage("image"));
}

TEST_F(FilesTest, MediaFromFileFollowsThePathPolicy) {
  // The name has no extension to go by; the type is passed in by the caller.
  Write("out/plot", kTinyPNG);
  auto media = mediaFromFile(env_, Path("out/plot"), "image/png");
  ASSERT_TRUE(media.has_value()) << media.error().Message();
  EXPECT_EQ(media->Name, "plot");

  // The declared type decides here: the content is a real PNG, but text/plain is refused.
  EXPECT_EQ(mediaFromFile(env_, Path("out/plot"), "text/plain").error().Message(),
            "text/plain is not an image, audio, video or PDF file");
  EXPECT_EQ(mediaFromFile(env_, Path("out"), "").error().Message(), "not a file");

  // Outside the workspace and the agent's credentials are refused like any read.
  tmp_.Write("elsewhere/x.png", kTinyPNG);
  // The file is a valid image next to the workspace, so only its place can be the reason.
  auto outside = mediaFromFile(env_, root_ + "/elsewhere/x.png", "");
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(HasPrefix(outside.error().Message(), "cannot read " + root_ + "/elsewhere/x.png: it is outside"));
  std::ofstream(env_.Home.EnvFile()) << "API_KEY=secret\n";
  // Calling the credentials file an image does not get it past the path policy.
  auto secret = mediaFromFile(env_, env_.Home.EnvFile(), "image/png");
  ASSERT_FALSE(secret.has_value());
  EXPECT_NE(secret.error().Message().find("holds the agent's credentials"), std::string::npos);

  // A FIFO is refused at once.
  ASSERT_EQ(::mkfifo(Path("out/pipe").c_str(), 0600), 0);
  EXPECT_EQ(mediaFromFile(env_, Path("out/pipe"), "image/png").error().Message(), "not a file");
}

TEST_F(FilesTest, RegisterFileToolsRegistersAllSix) {
  Registry registry(config::ToolsConfig{});
  RegisterFileTools(registry);
  // The names are expected in alphabetical order. Three of these tools are only checked for being
  // registered here.
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"edit_file", "find_files", "list_dir", "search_text",
                                                         "view_file", "write_file"}));
  // A schema is kept as plain text, so a slip in it would not show before it is parsed.
  for (const auto& spec : registry.Specs()) EXPECT_TRUE(json::Valid(spec.Schema)) << spec.Name;
}

}  // namespace
}  // namespace kestro::tools
