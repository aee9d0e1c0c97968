/*
 * Checks how FlagSet turns command words into values held in plain variables. A Fixture binds a
 * string, a boolean, a callback and a repeatable flag to its own members; a test then calls Parse
 * and reads those members, the words Parse hands back, and the captured error stream. Defining a
 * flag stores its default at once, so a member has a known value before parsing. A failed Parse
 * returns an error and also writes to the stream, so both places are compared.
 */
#include "cmd/flags.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/args.h"

namespace kestro::cmd {
namespace {

using Words = std::vector<std::string>;

// A small flag set over plain variables, with its error stream captured.
struct Fixture {
  // Declared before fs because members are built in order and fs is given this stream on
  // construction.
  std::ostringstream err;
  FlagSet fs{"test", err};
  std::string name;
  // Starts as true, the opposite of the default given below, so the defaults test can tell that
  // Bool really wrote false.
  bool verbose = true;
  int count = 0;
  MultiFlag items;

  Fixture() {
    fs.String("name", &name, "anon", "who is asking");
    fs.Bool("v", &verbose, false, "talk more");
    // The callback captures this and writes count through it, so the fixture has to stay where it
    // was built. The digit subtraction relies on the check before it: "2" gives '2' - '0' = 2.
    fs.Func("n", "a positive count", [this](std::string_view v) -> Status {
      if (v != "1" && v != "2") return Failf("must be 1 or 2");
      count = v[0] - '0';
      return Ok();
    });
    fs.Var("item", &items, "an item (repeatable)");
  }
};

TEST(FlagSet, DefaultsAreStoredWhenDefined) {
  Fixture f;
  EXPECT_EQ(f.name, "anon");
  EXPECT_FALSE(f.verbose);
}

TEST(FlagSet, ValueFormsAndDashes) {
  for (const Words& args : {Words{"-name", "x"}, Words{"--name", "x"}, Words{"-name=x"}, Words{"--name=x"}}) {
    Fixture f;
    auto rest = f.fs.Parse(args);
    ASSERT_TRUE(rest) << rest.error().Message();
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(f.name, "x");
  }
  Fixture f;
  // "--name=" stores an empty string, then the second "--name" takes "-v" as its value. That is
  // why verbose stays false.
  ASSERT_TRUE(f.fs.Parse({"--name=", "--name", "-v"}));
  EXPECT_EQ(f.name, "-v");  // a value word may look like a flag
  EXPECT_FALSE(f.verbose);
  // The split is at the first equals sign, so the value keeps the later one.
  ASSERT_TRUE(f.fs.Parse({"--name=a=b"}));
  EXPECT_EQ(f.name, "a=b");
}

TEST(FlagSet, BooleanForms) {
  struct Case {
    Words args;
    bool want;
  } cases[] = {
      {{"-v"}, true},         {{"--v"}, true},        {{"-v=true"}, true},   {{"-v=1"}, true},
      {{"-v=t"}, true},       {{"-v=T"}, true},       {{"-v=TRUE"}, true},   {{"-v=True"}, true},
      {{"-v=false"}, false},  {{"-v=0"}, false},      {{"-v=f"}, false},     {{"-v=F"}, false},
      {{"-v=FALSE"}, false},  {{"-v=False"}, false},  {{"-v", "-v=0"}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Set to the opposite of the expected result, so a Parse that stored nothing would fail. For
    // {"-v", "-v=0"} the last word decides.
    f.verbose = !c.want;
    ASSERT_TRUE(f.fs.Parse(c.args)) << c.args[0];
    EXPECT_EQ(f.verbose, c.want) << c.args[0];
  }
  // A bare boolean never takes the next word.
  Fixture f;
  auto rest = f.fs.Parse({"-v", "false"});
  ASSERT_TRUE(rest);
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(*rest, Words{"false"});
}

// Parsing ends at the first word that is not a flag, and "-" and the empty word count as such. The
// first "--" is dropped from the result, but a second one is kept as an ordinary word.
TEST(FlagSet, StopsAtPositionalsAndDoubleDash) {
  struct Case {
    Words args;
    Words rest;
  } cases[] = {
      {{"a", "-v"}, {"a", "-v"}},
      {{"-v", "a", "-name", "x"}, {"a", "-name", "x"}},
      {{"-", "-v"}, {"-", "-v"}},
      {{"--", "-v"}, {"-v"}},
      {{"-v", "--", "--", "x"}, {"--", "x"}},
      {{""}, {""}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto rest = f.fs.Parse(c.args);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, c.rest);
  }
}

TEST(FlagSet, RepeatableAndFunctionValues) {
  Fixture f;
  ASSERT_TRUE(f.fs.Parse({"-item", "a", "--item=b", "-n", "2", "-item", "a"}));
  EXPECT_EQ(f.items.values, (Words{"a", "b", "a"}));
  EXPECT_EQ(f.items.String(), "a,b,a");
  EXPECT_EQ(f.count, 2);
}

TEST(FlagSet, ErrorsAreReportedWithTheSummary) {
  struct Case {
    Words args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-n", "3"}, "invalid value \"3\" for flag -n: must be 1 or 2"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
  };
  // Messages name the flag with one dash however it was typed, so "--nope=1" is reported as -nope.
  // Syntax errors quote the word unchanged.
  for (const auto& c : cases) {
    Fixture f;
    auto rest = f.fs.Parse(c.args);
    ASSERT_FALSE(rest) << c.message;
    EXPECT_EQ(rest.error().Message(), c.message);
    EXPECT_FALSE(Is(rest.error(), kErrHelp));
    EXPECT_TRUE(f.err.str().starts_with(c.message + "\nUsage of test:\n")) << f.err.str();
  }
}

TEST(FlagSet, HelpIsADistinctRequest) {
  for (const char* word : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    // The help word comes before the undefined -x, so parsing has to end there with kErrHelp and
    // not reach the other error.
    auto rest = f.fs.Parse({"-v", word, "-x"});
    ASSERT_FALSE(rest);
    EXPECT_TRUE(Is(rest.error(), kErrHelp)) << word;
    EXPECT_TRUE(f.err.str().starts_with("Usage of test:\n")) << f.err.str();
  }
  // A defined flag of that name is just a flag.
  std::ostringstream err;
  FlagSet fs("t", err);
  bool help = false;
  fs.Bool("help", &help, false, "own help");
  ASSERT_TRUE(fs.Parse({"--help"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(err.str(), "");
}

TEST(FlagSet, SummaryListsFlagsSortedWithHelpAndDefaults) {
  Fixture f;
  f.fs.PrintUsage();
  // The order is by name, not by definition: name, v, n, item were defined, and item, n, name, v
  // are printed. The false default of v is not shown.
  EXPECT_EQ(f.err.str(),
            "Usage of test:\n"
            "  -item value\n"
            "    \tan item (repeatable)\n"
            "  -n value\n"
            "    \ta positive count\n"
            "  -name string\n"
            "    \twho is asking (default \"anon\")\n"
            "  -v\n"
            "    \ttalk more\n");
}

}  // namespace
}  // namespace kestro::cmd
