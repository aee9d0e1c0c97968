/*
 * Tests the command's entry point and how it gathers its prompt. withPrompt fills the Options that
 * readPrompt combines into one text, and run calls Run with two string streams and returns the
 * exit code with both outputs. The Run tests then check which stream a reply goes to and which
 * code comes with it: 0 for success, 1 for a failed init, 2 for bad flags. Temporary directories
 * stand in for the agent home, so the tests leave a real one alone.
 */
#include "cmd/run.h"

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace kestro::cmd {
namespace {

using kestro::testing::TempDir;

Options withPrompt(std::string prompt, std::string file, std::vector<std::string> rest) {
  Options o;
  o.prompt = std::move(prompt);
  o.promptFile = std::move(file);
  o.rest = std::move(rest);
  return o;
}

TEST(ReadPrompt, Sources) {
  TempDir tmp;
  std::string file = tmp.Write("p.txt", "from the file\n").string();
  struct Case {
    Options options;
    // The flag text wins over the loose words, which are joined with spaces when neither flag text
    // nor file is given. Flag text and file are joined by a blank line and trimmed as a whole
    // afterwards: " first " loses its leading space but keeps the trailing one, now in the middle.
    std::string want;
  } cases[] = {
      {withPrompt("", "", {}), ""},
      {withPrompt("  hi there \n", "", {}), "hi there"},
      {withPrompt("flag text", "", {"ignored", "words"}), "flag text"},
      {withPrompt("", "", {"fix", "the", "tests", "-v"}), "fix the tests -v"},
      {withPrompt("", "", {"  a", "b  "}), "a b"},
      {withPrompt(" first ", file, {"ignored"}), "first \n\nfrom the file"},
      {withPrompt("", file, {"ignored"}), "from the file"},
  };
  for (const auto& c : cases) {
    auto got = readPrompt(c.options);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadPrompt, UnreadableFile) {
  TempDir tmp;
  std::string missing = tmp.str() + "/missing.txt";
  auto got = readPrompt(withPrompt("x", missing, {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "cannot read the prompt file: open " + missing + ": no such file or directory");

  std::string fifo = tmp.str() + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // read has to be refused for the test to finish.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = readPrompt(withPrompt("", fifo, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot read the prompt file: read " + fifo + ": not a regular file");
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = Run(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Run, Dispatch) {
  for (const char* help : {"-h", "help", "-help", "--help"}) {
    // Asked for as the first word, help ignores what follows and goes to the normal output with
    // code 0.
    Outcome r = run({help, "ignored"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  for (const char* version : {"version", "--version"}) {
    Outcome r = run({version});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "kestro 0.1.1\n");
  }
  // With a single dash the word is not a subcommand and reaches the flag parser. The flag summary
  // is printed too, so just the end of the error text is compared.
  Outcome bad = run({"-version"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.ends_with("kestro: flag provided but not defined: -version\n(run 'kestro help' for usage)\n"))
      << bad.err;
  // Only the first word names a subcommand, and exactly: "Version" is a
  // prompt, so the run goes on to load (here: create) the home.
  testing::TempDir home;
  // The variable belongs to the whole process, so it is removed right after the call to keep later
  // tests from using this directory.
  setenv("KESTRO_HOME", home.str().c_str(), 1);
  Outcome not_sub = run({"Version"});
  unsetenv("KESTRO_HOME");
  EXPECT_EQ(not_sub.code, 2);
  EXPECT_TRUE(not_sub.err.starts_with("kestro: first run: created the agent home at " + home.str())) << not_sub.err;
}

TEST(Run, SubcommandsParseTheirFlags) {
  for (const char* name : {"init", "doctor", "sessions"}) {
    // Unlike help as the first word, -h after a subcommand gives code 2 and writes its summary to
    // the error stream.
    Outcome r = run({name, "-h"});
    EXPECT_EQ(r.code, 2) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, std::string("Usage of ") + name + ":\n  -home string\n    \tagent home directory\n") << name;
  }
}

TEST(Run, InitCreatesThenReportsNothingToDo) {
  TempDir tmp;
  std::string home = tmp.str() + "/home";
  Outcome first = run({"init", "--home", home});
  EXPECT_EQ(first.code, 0);
  EXPECT_TRUE(first.out.starts_with("Agent home: " + home + "\n  created " + home + "/\n")) << first.out;
  EXPECT_TRUE(first.out.ends_with("  created " + home + "/commands/review.md\n\nNext: edit " + home +
                                  "/.env (PROVIDER, BASE_URL, API_KEY, MODEL), then run 'kestro doctor'.\n"))
      << first.out;
  // The same home again: nothing is missing, so the short message replaces the list of created
  // paths. The extra words are ignored.
  Outcome second = run({"init", "--home", home, "extra", "words"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, home + " is already set up; nothing to create.\n");
}

TEST(Run, InitFailureIsCodeOne) {
  TempDir tmp;
  std::string home = tmp.str() + "/home";
  std::filesystem::create_directory(home);
  // The link's target does not exist, so memory looks absent when followed, yet its name is taken.
  // Creating the directory therefore fails with "file exists", and nothing is printed to the
  // normal output.
  std::filesystem::create_symlink(tmp.path() / "nowhere" / "x", home + "/memory");
  Outcome r = run({"init", "--home", home});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestro init: mkdir " + home + "/memory: file exists\n");
}

}  // namespace
}  // namespace kestro::cmd
