/*
 * Runs the list_dir, find_files and search_text tools on small file trees and compares their text
 * output, mostly byte for byte. Two helpers, the glob translation and the size format, are tested
 * directly. The fixture turns plain arguments into tool calls, and each test writes the files it
 * needs into the workspace first. The later tests check which files a search leaves out: links
 * that lead outside, the home's credentials and sessions, binary data and special files.
 */
#include "tools/search.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "tool_env.h"

namespace kestro::tools {
namespace {

using namespace std::string_literals;
using testing::Str;

// Arguments travel as JSON values: text goes through Str to be quoted, numbers and booleans are
// passed as bare words. Googletest builds a new fixture for each test, so the tools are fresh each
// time.
class SearchTest : public testing::ToolEnvTest {
 protected:
  // A depth of 0 behaves like the default and lists a single level.
  Result List(const std::string& path, int depth = 0) {
    return Call(*list_, {{"path", Str(path)}, {"depth", std::to_string(depth)}});
  }
  Result Find(const std::string& pattern, const std::string& path = "") {
    return Call(*find_, {{"pattern", Str(pattern)}, {"path", Str(path)}});
  }
  Result Search(const std::string& pattern, std::map<std::string, std::string> more = {}) {
    // Set last, so the pattern parameter wins over an entry of the same name in `more`.
    more["pattern"] = Str(pattern);
    return Call(*search_, more);
  }

  std::shared_ptr<Tool> list_ = NewListDirTool();
  std::shared_ptr<Tool> find_ = NewFindFilesTool();
  std::shared_ptr<Tool> search_ = NewSearchTextTool();
};

TEST(GlobTest, Translation) {
  struct Case {
    std::string glob, subject;
    bool match;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "dir/a.txt", false},
      {"src/*.txt", "src/a.txt", true},
      {"src/*.txt", "src/sub/a.txt", false},
      {"src/**/*.txt", "src/a.txt", true},
      {"src/**/*.txt", "src/sub/deep/a.txt", true},
      {"src/**", "src/x/y", true},
      {"src\\*.txt", "src/a.txt", true},
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"?.c", "é.c", true},
      {"{a,b}.txt", "a.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"{a.b,c}", "axb", false},
      {"[!a]*.txt", "a1.txt", false},
      {"[!a]*.txt", "b1.txt", true},
      {"[a-c]x", "bx", true},
      {"x.PNG", "x.png", false},
      {"a+b(1).txt", "a+b(1).txt", true},
      {"café*.txt", "café au lait.txt", true},
  };
  for (const auto& c : cases) {
    auto re = globRegexp(c.glob);
    ASSERT_TRUE(re.has_value()) << c.glob << ": " << re.error().Message();
    // PartialMatch would accept a hit anywhere in the subject, so the translated expression has to
    // carry its own anchors. Without them "*.txt" would match inside "dir/a.txt".
    EXPECT_EQ(RE2::PartialMatch(c.subject, **re), c.match) << c.glob << " ~ " << c.subject;
  }
  struct Bad {
    std::string glob, message;
  };
  const Bad bad[] = {{"", "empty pattern"}, {"  ", "empty pattern"}, {"[abc", "unclosed ["}, {"{a,b", "unclosed {"}};
  for (const auto& b : bad) EXPECT_EQ(globRegexp(b.glob).error().Message(), b.message) << b.glob;
  // Only the refusal is checked here, not the wording of the error.
  EXPECT_FALSE(globRegexp("[]").has_value());
}

TEST(HumanSizeTest, Units) {
  EXPECT_EQ(humanSize(0), "0 B");
  EXPECT_EQ(humanSize(1023), "1023 B");
  // 1536 / 1024 = 1.5. The values above and below sit at the unit borders: 1023 is still shown in
  // bytes, and 1024 * 1024 is the first to be shown in MB.
  EXPECT_EQ(humanSize(1536), "1.5 KB");
  EXPECT_EQ(humanSize(1048576), "1.0 MB");
}

// --- list_dir ---

TEST_F(SearchTest, ListDirDepthOrderAndSizes) {
  Write("b.txt", std::string(1536, 'x'));
  Write("a.bin", std::string(1023, 'x'));
  Write("big", std::string(1048576, 'x'));
  Write("zdir/inner.txt", "i");
  Write("node_modules/pkg/index.js", "x");
  Write("l1/l2/l3/l4/l5/l6/deep.txt", "d");

  Result r = List("");
  EXPECT_FALSE(r.IsError);
  // Directories come first, then files, each group in byte order: "b.txt" stands before "big"
  // because '.' sorts before 'i'.
  EXPECT_EQ(r.Output,
            "Directory: .\nl1/\nnode_modules/\nzdir/\na.bin  (1023 B)\nb.txt  (1.5 KB)\nbig  (1.0 MB)\n");

  r = List("l1", 9);
  // The requested depth of 9 is capped at 5. l2 to l6 are the five levels below l1, and deep.txt
  // would be on the sixth.
  EXPECT_EQ(r.Output, "Directory: l1\nl2/\n  l3/\n    l4/\n      l5/\n        l6/\n");

  r = List(".", 3);
  // Even with depth to spare, node_modules is named but not entered, so its pkg directory does not
  // appear between the two lines.
  EXPECT_NE(r.Output.find("node_modules/\nzdir/\n  inner.txt  (1 B)\n"), std::string::npos) << r.Output;

  std::filesystem::create_directories(Path("empty"));
  EXPECT_EQ(List("empty").Output, "empty is empty.");
  EXPECT_EQ(List("b.txt").Output, "b.txt is a file; use view_file to read it.");
  EXPECT_EQ(List("nope").Output, "directory not found: nope");
  EXPECT_TRUE(List("nope").IsError);
}

TEST_F(SearchTest, ListDirStopsAt500Entries) {
  for (int i = 0; i < 500; ++i) Write(fmt::format("five/{:03}", i), "");
  for (int i = 0; i < 501; ++i) Write(fmt::format("more/{:03}", i), "");
  const std::string note = "… listing stopped at 500 entries; narrow the path or lower depth.\n";
  Result r = List("five");
  // Exactly 500 entries already bring the note: it is triggered by reaching the limit, not by
  // finding a 501st entry.
  EXPECT_TRUE(HasSuffix(r.Output, "499  (0 B)\n" + note));
  r = List("more");
  EXPECT_TRUE(HasSuffix(r.Output, "499  (0 B)\n" + note));
  EXPECT_EQ(r.Output.find("500  (0 B)"), std::string::npos);
}

TEST_F(SearchTest, ListDirShowsLinksWithoutEnteringThem) {
  Write("d/f.txt", "f");
  std::filesystem::create_directory_symlink("..", Path("d/up"));
  Result r = List("d", 5);
  // The link points back to its parent, so entering it would repeat the tree down to the depth
  // limit. The 2 B are the size of the link itself, the length of its target "..".
  EXPECT_EQ(r.Output, "Directory: d\nf.txt  (1 B)\nup  (2 B)\n");
}

// --- find_files ---

TEST_F(SearchTest, FindFilesPatterns) {
  for (const char* f : {"a.txt", "b.txt", "c.txt", "x.png", "src/a.txt", "src/sub/a.txt", "src/sub/b.md",
                        "node_modules/m.txt", ".git/HEAD.txt", "café au lait.txt"}) {
    Write(f, "x");
  }
  struct Case {
    std::string pattern, want;
  };
  // A pattern without a slash is matched against the file name at any depth; one with a slash is
  // matched against the whole relative path. Files in node_modules and .git are left out. The last
  // message ends in two dots because the path "." is followed by a full stop.
  const Case cases[] = {
      {"*.txt", "a.txt\nb.txt\nc.txt\ncafé au lait.txt\nsrc/a.txt\nsrc/sub/a.txt"},
      {"src/*.txt", "src/a.txt"},
      {"src/**/*.txt", "src/a.txt\nsrc/sub/a.txt"},
      {"{a,b}.txt", "a.txt\nb.txt\nsrc/a.txt\nsrc/sub/a.txt"},
      {"[!a]*.txt", "b.txt\nc.txt\ncafé au lait.txt"},
      {"café*", "café au lait.txt"},
      {"*.PNG", "No files match \"*.PNG\" under .."},
  };
  for (const auto& c : cases) {
    Result r = Find(c.pattern);
    EXPECT_FALSE(r.IsError) << c.pattern;
    EXPECT_EQ(r.Output, c.want) << c.pattern;
  }
  // Results are relative to the workspace, not to the search root.
  EXPECT_EQ(Find("*.md", "src").Output, "src/sub/b.md");
  Result bad = Find("[abc");
  EXPECT_TRUE(bad.IsError);
  EXPECT_EQ(bad.Output, "invalid glob pattern \"[abc\": unclosed [");
}

TEST_F(SearchTest, FindFilesStopsAt200) {
  for (int i = 0; i < 250; ++i) Write(fmt::format("many/{:03}.log", i), "");
  Result r = Find("*.log");
  // Numbering starts at 000, so 199 is the 200th file and the last one shown.
  EXPECT_TRUE(HasSuffix(r.Output, "many/199.log\n… stopped at 200 results; use a more specific pattern or path."));
}

TEST_F(SearchTest, FindFilesMatchesNamesThatAreNotUTF8) {
  // The byte 0xFF can't occur in valid UTF-8. The ? must still match it, and the name must come
  // back unchanged.
  Write("bad\xff.txt", "x");
  Result r = Find("bad?.txt");
  EXPECT_EQ(r.Output, "bad\xff.txt");
}

TEST_F(SearchTest, FindFilesDoesNotFollowDirectoryLinks) {
  Write("d/f.txt", "f");
  // This link leads back to the workspace root. Following it would find f.txt again under ever
  // longer paths, and following the second link would bring in a file from outside.
  std::filesystem::create_directory_symlink(ws_, Path("d/loop"));
  tmp_.Write("outside/o.txt", "o");
  std::filesystem::create_directory_symlink(root_ + "/outside", Path("out"));
  EXPECT_EQ(Find("*.txt").Output, "d/f.txt");
  // The link itself is a match like any other non-directory entry.
  EXPECT_EQ(Find("loop").Output, "d/loop");
}

// --- search_text ---

TEST_F(SearchTest, SearchTextLinesAndLimits) {
  Write("crlf.txt", "first line\r\nneedle here\r\n");
  // The line has 6 + 394 = 400 characters. 300 are shown, the word and 294 more, followed by an
  // ellipsis.
  Write("long.txt", "needle" + std::string(394, 'x') + "\n");
  Result r = Search("needle");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "2 matching line(s) in 2 file(s):\ncrlf.txt:2: needle here\nlong.txt:1: needle" +
                          std::string(294, 'x') + "…\n");

  Write("m/a.txt", "hit 1\nhit 2\nhit 3\n");
  Write("m/b.txt", "hit 4\nhit 5\n");
  r = Search("hit", {{"path", Str("m")}, {"max_results", "2"}});
  // The limit is reached within a.txt, so b.txt adds nothing and the header counts one file.
  EXPECT_EQ(r.Output, "2 matching line(s) in 1 file(s):\nm/a.txt:1: hit 1\nm/a.txt:2: hit 2\n"
                      "… stopped at max_results=2; refine the pattern or path.\n");

  r = Search("HIT", {{"path", Str("m")}, {"ignore_case", "true"}, {"glob", Str("b.*")}});
  EXPECT_EQ(r.Output, "2 matching line(s) in 1 file(s):\nm/b.txt:1: hit 4\nm/b.txt:2: hit 5\n");

  r = Search("absent");
  EXPECT_EQ(r.Output, "No matches for \"absent\" under ..");
  EXPECT_FALSE(r.IsError);

  r = Search("(");
  EXPECT_TRUE(r.IsError);
  // Only the beginning is compared, as the rest of the text comes from RE2.
  EXPECT_TRUE(HasPrefix(r.Output, "invalid regular expression \"(\": missing )")) << r.Output;
  r = Search("x", {{"glob", Str("[")}});
  EXPECT_EQ(r.Output, "invalid glob \"[\": unclosed [");
  r = Search("x", {{"path", Str("nope")}});
  EXPECT_EQ(r.Output, "path not found: nope");
}

TEST_F(SearchTest, SearchTextSkipsLargeBinaryAndBulkyFiles) {
  // The file is just over 5 MiB. The size limit applies while a directory is walked, so the same
  // file is searched when it is named directly.
  Write("big.txt", std::string(5 << 20, 'a') + "\nneedle\n");
  // The s suffix makes a std::string that includes the NUL; a plain literal converted to a string
  // would end before it. The NUL marks the file as binary, and naming it directly does not change
  // that.
  Write("bin.dat", "needle\0"s);
  Write("node_modules/x.js", "needle\n");
  Write("src/ok.txt", "needle\n");
  EXPECT_EQ(Search("needle").Output, "1 matching line(s) in 1 file(s):\nsrc/ok.txt:1: needle\n");
  // Named directly, a large file is searched.
  EXPECT_EQ(Search("needle", {{"path", Str("big.txt")}}).Output, "1 matching line(s) in 1 file(s):\nbig.txt:2: needle\n");
  EXPECT_EQ(Search("needle", {{"path", Str("bin.dat")}}).Output, "No matches for \"needle\" under bin.dat.");
  // The directory a search starts at is searched whatever its name.
  EXPECT_EQ(Search("needle", {{"path", Str("node_modules")}}).Output,
            "1 matching line(s) in 1 file(s):\nnode_modules/x.js:1: needle\n");
}

// The block search must give exactly the lines a line-by-line search gives:
// every hit a real line, also for patterns that match the empty string.
TEST_F(SearchTest, SearchTextLineSemantics) {
  Write("t.txt", "foo\r\nbar foo\r\n  foo  \nfoo\nafoo\nfoo\rx\n");
  Write("u.txt", "one\n\n \t \ntwo\n\nend\n");  // blank lines, no carriage returns
  struct Case {
    std::string pattern, t_lines, u_lines;  // the matching line numbers, joined
  };
  const Case cases[] = {
      {"foo$", "1,2,4,5", ""},
      {"^foo", "1,4,6", ""},
      {"^foo$", "1,4", ""},
      {"\\Afoo", "1,4,6", ""},
      {"foo\\z", "1,2,4,5", ""},
      {"(?-m)^foo$", "1,4", ""},
      {"foo\\s", "3,6", ""},
      {"o\\r", "6", ""},
      {"foo\\nbar", "", ""},
      {"(?s)foo.bar", "", ""},
      {"x*", "1,2,3,4,5,6", "1,2,3,4,5,6"},
      {"\\bfoo\\b", "1,2,3,4,6", ""},
      {"^$", "", "2,5"},
      {"^\\s*$", "", "2,3,5"},
      {"$", "1,2,3,4,5,6", "1,2,3,4,5,6"},
      {"(?-m)^$", "", "2,5"},
  };
  auto lines = [&](const std::string& pattern, const std::string& file) {
    Result r = Search(pattern, {{"path", Str(file)}});
    std::vector<std::string> got;
    for (const auto& line : Split(r.Output, "\n")) {
      // Both file names have five characters, so the line number begins at index 6, after the
      // colon, and runs to the next colon. The header line lacks the prefix and is dropped.
      if (HasPrefix(line, file + ":")) got.push_back(line.substr(6, line.find(':', 6) - 6));
    }
    return Join(got, ",");
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines(c.pattern, "t.txt"), c.t_lines) << c.pattern;
    EXPECT_EQ(lines(c.pattern, "u.txt"), c.u_lines) << c.pattern;
  }
}

TEST_F(SearchTest, SearchTextCountsLinesAcrossReads) {
  // Matches beyond the first read, and after a line longer than the
  // search window, keep their true line numbers.
  std::string content;
  for (int i = 1; i <= 30000; ++i) content += i == 29999 ? "needle\n" : "filler line " + std::to_string(i) + "\n";
  // The loop has written 30000 lines, so this one of 600 KiB is 30001. The match after it would
  // get a wrong number if the long line were counted per window instead of once.
  content += std::string(600 * 1024, 'z') + "\n";  // line 30001
  content += "needle again\n";                      // line 30002
  Write("t.txt", content);
  EXPECT_EQ(Search("needle", {{"path", Str("t.txt")}}).Output,
            "2 matching line(s) in 1 file(s):\nt.txt:29999: needle\nt.txt:30002: needle again\n");
  EXPECT_EQ(Search("^z", {{"path", Str("t.txt")}}).Output, "1 matching line(s) in 1 file(s):\nt.txt:30001: " +
                                                               std::string(300, 'z') + "…\n");
  // No line is blank: nothing at the borders of the reads, nor past the end.
  EXPECT_EQ(Search("^$", {{"path", Str("t.txt")}}).Output, "No matches for \"^$\" under t.txt.");
}

// A line is searched whole however long it is (a minified bundle); what is
// shown of it is bounded and shows where the match is.
TEST_F(SearchTest, SearchTextFindsMatchesFarIntoALongLine) {
  // 299994 + 6 = 300000 characters and no final line feed, so the match ends where the file ends.
  Write("bundle.js", std::string(299994, 'a') + "needle");
  Write("start.js", "needle" + std::string(299994, 'b') + "\n");
  EXPECT_EQ(Search("needle", {{"path", Str("bundle.js")}}).Output,
            "1 matching line(s) in 1 file(s):\nbundle.js:1: …" + std::string(100, 'a') + "needle\n");
  EXPECT_EQ(Search("nee+dle$", {{"path", Str("bundle.js")}}).Output,
            "1 matching line(s) in 1 file(s):\nbundle.js:1: …" + std::string(100, 'a') + "needle\n");
  EXPECT_EQ(Search("needle", {{"path", Str("start.js")}}).Output,
            "1 matching line(s) in 1 file(s):\nstart.js:1: needle" + std::string(294, 'b') + "…\n");
  // A character is never cut in half in what is shown.
  Write("wide.txt", std::string(299, 'c') + "é" + std::string(1000, 'c') + "\n");
  EXPECT_EQ(Search("^c", {{"path", Str("wide.txt")}}).Output,
            "1 matching line(s) in 1 file(s):\nwide.txt:1: " + std::string(299, 'c') + "…\n");
}

TEST_F(SearchTest, SearchTextKeepsCredentialsAway) {
  tmp_.Write("outside/secret.txt", "needle outside\n");
  Write("inside.txt", "needle inside\n");
  std::filesystem::create_symlink(root_ + "/outside/secret.txt", Path("to-outside.txt"));
  std::filesystem::create_symlink(Path("inside.txt"), Path("to-inside.txt"));
  // Links inside the workspace are followed only to files a search may read: the target inside is
  // searched, while the one outside and the env file are not.
  std::filesystem::create_symlink(env_.Home.EnvFile(), Path("to-env"));
  std::ofstream(env_.Home.EnvFile()) << "API_KEY=needle-token\n";
  // A hard link is an ordinary file whose path does not reveal where else it lives, so checking
  // the path is not enough here. The env file has to exist before it can be linked, which is why
  // it is written first.
  std::filesystem::create_hard_link(env_.Home.EnvFile(), Path("hard-env"));
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a search
  // that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

  Result r = Search("needle");
  EXPECT_EQ(r.Output,
            "2 matching line(s) in 2 file(s):\ninside.txt:1: needle inside\nto-inside.txt:1: needle inside\n");
  // Naming a FIFO does not block either.
  EXPECT_EQ(Search("needle", {{"path", Str("fifo")}}).Output, "No matches for \"needle\" under fifo.");
}

TEST_F(SearchTest, SearchNeverEntersTheSessions) {
  // The home inside the workspace: its sessions and .env are off limits.
  env_.Home.Root = ws_ + "/.kestro";
  ASSERT_TRUE(env_.Home.Init().status.has_value());
  std::ofstream(env_.Home.EnvFile()) << "API_KEY=needle\n";
  std::filesystem::create_directories(env_.Home.SessionsDir() + "/s1");
  std::ofstream(env_.Home.SessionsDir() + "/s1/lock.json") << "{\"token\":\"needle\"}\n";
  Write("ok.txt", "needle\n");
  EXPECT_EQ(Search("needle").Output, "1 matching line(s) in 1 file(s):\nok.txt:1: needle\n");
  EXPECT_EQ(Find("lock.json").Output, "No files match \"lock.json\" under ..");
}

TEST_F(SearchTest, SearchNeverReadsASessionFileThroughAHardLink) {
  std::filesystem::create_directories(env_.Home.SessionsDir() + "/s1");
  std::ofstream(env_.Home.SessionsDir() + "/s1/events.jsonl") << "{\"text\":\"needle in a session\"}\n";
  std::filesystem::create_hard_link(env_.Home.SessionsDir() + "/s1/events.jsonl", Path("copy.jsonl"));
  Write("own.txt", "needle\n");
  // Two names for one file are no reason to skip it. This pair shows that the number of links
  // alone does not decide.
  std::filesystem::create_hard_link(Path("own.txt"), Path("own-too.txt"));  // linked, but not a session's
  EXPECT_EQ(Search("needle").Output,
            "2 matching line(s) in 2 file(s):\nown-too.txt:1: needle\nown.txt:1: needle\n");
  // Naming the file directly must give the same answer as walking to it.
  EXPECT_EQ(Search("needle", {{"path", Str("copy.jsonl")}}).Output, "No matches for \"needle\" under copy.jsonl.");
}

TEST_F(SearchTest, CancellationEndsTheSearch) {
  Write("a.txt", "needle\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the calls start, so the outcome does not depend on timing. Run is called
  // directly because Call takes no context.
  cancel();
  Result r = search_->Run(ctx, env_, testing::ArgsJSON({{"pattern", Str("needle")}}));
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "search failed: context canceled");
  // A single named file takes no directory walk, yet the cancellation must be noticed there too.
  r = search_->Run(ctx, env_, testing::ArgsJSON({{"pattern", Str("needle")}, {"path", Str("a.txt")}}));
  EXPECT_EQ(r.Output, "search failed: context canceled");
  r = find_->Run(ctx, env_, testing::ArgsJSON({{"pattern", Str("*.txt")}}));
  EXPECT_EQ(r.Output, "search failed: context canceled");
}

}  // namespace
}  // namespace kestro::tools
