/*
 * Checks how command-line words become options, from the rewriting of flags whose value may be
 * left out to the layout of the usage text. normalizeArgs is tested alone, then parseOptions is
 * run on whole command lines, where the effect of that rewriting shows again in the results and
 * messages. parseInterspersed and homeFlagSet cover the other style of parsing, in which flags may
 * also follow positional words. The parsers write their complaints to a stream passed in by the
 * caller, so the tests can compare what was written as well as the returned error.
 */
#include "cmd/args.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace kestro::cmd {
namespace {

using Words = std::vector<std::string>;

TEST(NormalizeArgs, OptionalValues) {
  // A flag with an optional value is joined to it with "=", so that the parser cannot take the
  // following word for the value. "-o" claims the next word only when it is a number or "all":
  // {"-o", "20"} becomes "--output=20", while {"-o", "-p", "hi"} becomes "--output=all" and leaves
  // "-p" alone. "-s" before another flag or at the end becomes "--session=", but with a name, "-"
  // or "-5" after it the pair stays as written.
  struct Case {
    Words in;
    Words out;
  } cases[] = {
      {{"-o", "20", "-p", "hi"}, {"--output=20", "-p", "hi"}},
      {{"-p", "hi", "-o"}, {"-p", "hi", "--output=all"}},
      {{"-o", "-p", "hi"}, {"--output=all", "-p", "hi"}},
      {{"--output", "all"}, {"--output=all"}},
      {{"-output", "x"}, {"--output=all", "x"}},
      {{"-o", "-5"}, {"--output=all", "-5"}},
      {{"-o", "٣"}, {"--output=all", "٣"}},  // digits are ASCII only
      {{"--output=7", "-p", "hi"}, {"--output=7", "-p", "hi"}},
      {{"-s"}, {"--session="}},
      {{"-s", "-p", "hi"}, {"--session=", "-p", "hi"}},
      {{"--session", "--new"}, {"--session=", "--new"}},
      {{"-session", "work"}, {"-session", "work"}},
      {{"-s", "-5"}, {"-s", "-5"}},
      {{"-s", "-"}, {"-s", "-"}},
      {{"fix", "-o", "3"}, {"fix", "--output=3"}},  // every word, wherever it stands
      {{"--session=", "-o=2"}, {"--session=", "-o=2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeArgs(c.in), c.out) << Join(c.in, " ");
}

// What a command line is expected to give: either fields or an error.
struct OptionsCase {
  Words args;
  std::string error;  // empty: parsing succeeds
  // Rows that expect an error leave this null; the loop moves on before it would be called.
  void (*check)(const Options&) = nullptr;
};

TEST(ParseOptions, CommandLines) {
  const OptionsCase cases[] = {
      {{},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.ui, "headless");
         EXPECT_EQ(o.prompt, "");
         // The Set fields tell a flag that was not given from one given without a value, since
         // both leave the value itself empty or zero.
         EXPECT_FALSE(o.sessionSet);
         EXPECT_FALSE(o.outputSet);
         EXPECT_TRUE(o.rest.empty());
         EXPECT_TRUE(o.attach.values.empty());
       }},
      {{"-o", "20", "-p", "hi"}, "",
       [](const Options& o) {
         EXPECT_TRUE(o.outputSet);
         EXPECT_EQ(o.outputN, 20);
         EXPECT_EQ(o.prompt, "hi");
       }},
      {{"-p", "hi", "-o"}, "",
       [](const Options& o) {
         EXPECT_TRUE(o.outputSet);
         // Zero stands for "all" here. It cannot be confused with a typed count, because "-o 0" is
         // refused; outputSet separates it from no flag.
         EXPECT_EQ(o.outputN, 0);
       }},
      {{"-o", "-p", "hi"}, "",
       [](const Options& o) {
         EXPECT_TRUE(o.outputSet);
         EXPECT_EQ(o.outputN, 0);
         EXPECT_EQ(o.prompt, "hi");
       }},
      {{"-o", "all", "-p", "hi"}, "",
       [](const Options& o) {
         EXPECT_TRUE(o.outputSet);
         EXPECT_EQ(o.outputN, 0);
         EXPECT_TRUE(o.rest.empty());
       }},
      {{"--output=7", "-p", "hi"}, "", [](const Options& o) { EXPECT_EQ(o.outputN, 7); }},
      {{"--output=+7"}, "", [](const Options& o) { EXPECT_EQ(o.outputN, 7); }},
      {{"-o", "0", "-p", "hi"},
       "invalid value \"0\" for flag -output: --output takes a positive line count or nothing, got \"0\""},
      {{"--output=-3"},
       "invalid value \"-3\" for flag -output: --output takes a positive line count or nothing, got \"-3\""},
      {{"-o=many"},
       "invalid value \"many\" for flag -o: --output takes a positive line count or nothing, got \"many\""},
      {{"-o", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -output: --output takes a positive line count or nothing, "
       "got \"99999999999999999999\""},
      {{"-s", "-p", "hi"}, "",
       [](const Options& o) {
         EXPECT_TRUE(o.sessionSet);
         EXPECT_EQ(o.session, "");
         EXPECT_EQ(o.prompt, "hi");
       }},
      {{"-p", "hi", "-s"}, "",
       [](const Options& o) {
         EXPECT_TRUE(o.sessionSet);
         EXPECT_EQ(o.session, "");
       }},
      {{"-s", "work", "-p", "hi"}, "",
       [](const Options& o) {
         EXPECT_TRUE(o.sessionSet);
         EXPECT_EQ(o.session, "work");
       }},
      {{"--session=x", "--new"}, "",
       [](const Options& o) {
         EXPECT_EQ(o.session, "x");
         EXPECT_TRUE(o.newSession);
       }},
      {{"fix", "the", "tests", "-v"}, "",
       [](const Options& o) {
         // Parsing stops at the first positional word, so "-v" after "fix" is part of the rest and
         // does not set verbose.
         EXPECT_EQ(o.rest, (Words{"fix", "the", "tests", "-v"}));
         EXPECT_FALSE(o.verbose);
       }},
      {{"--home", "D", "init"}, "",
       [](const Options& o) {
         EXPECT_EQ(o.home, "D");
         EXPECT_EQ(o.rest, Words{"init"});
       }},
      {{"-w", "W", "--workspace=V", "--prompt-file", "-"}, "",
       [](const Options& o) {
         // "-w" and "--workspace" fill the same field, and the later one wins: V replaces W.
         EXPECT_EQ(o.workspace, "V");
         EXPECT_EQ(o.promptFile, "-");
       }},
      {{"-a", "x.png", "--attach", "y.pdf", "-a=z.mp3"}, "",
       [](const Options& o) { EXPECT_EQ(o.attach.values, (Words{"x.png", "y.pdf", "z.mp3"})); }},
      {{"-v", "-q", "--json", "--serve", "--ui=cli"}, "",
       [](const Options& o) {
         EXPECT_TRUE(o.verbose);
         EXPECT_TRUE(o.quiet);
         EXPECT_TRUE(o.jsonOut);
         EXPECT_TRUE(o.serve);
         EXPECT_EQ(o.ui, "cli");
       }},
      {{"--verbose", "--quiet=false", "--ui", "web"}, "",
       [](const Options& o) {
         EXPECT_TRUE(o.verbose);
         // A boolean flag takes a value only when joined with "=", as here; without one it is
         // simply true.
         EXPECT_FALSE(o.quiet);
         EXPECT_EQ(o.ui, "web");
       }},
      {{"--", "-p", "hi"}, "", [](const Options& o) { EXPECT_EQ(o.rest, (Words{"-p", "hi"})); }},
      {{"--sandbox", "workspace-write"}, "", [](const Options& o) { EXPECT_EQ(o.sandbox, "workspace-write"); }},
      {{"-p", "hi"}, "", [](const Options& o) { EXPECT_EQ(o.sandbox, ""); }},
      {{"--sandbox=strict"}, "invalid value \"strict\" for flag -sandbox: must be off, workspace-write or read-only"},
      {{"--ui", "gui"}, "--ui must be headless, cli or web, got \"gui\""},
      {{"--ui", "CLI"}, "--ui must be headless, cli or web, got \"CLI\""},
      {{"--ui="}, "--ui must be headless, cli or web, got \"\""},
      {{"-version"}, "flag provided but not defined: -version"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"--new=maybe"}, "invalid boolean value \"maybe\" for -new: parse error"},
  };
  for (const auto& c : cases) {
    // The checks run inside a lambda shared by no other row, so the trace is what names the
    // command line when one of them fails.
    SCOPED_TRACE(Join(c.args, " "));
    std::ostringstream err;
    auto o = parseOptions("kestro", c.args, err);
    // The flag name in an expected message shows which form reached the parser: "-o 0" is reported
    // as "-output" because it was rewritten to "--output=0", while "-o=many" already has its value
    // and keeps the name "-o".
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().Message(), c.error);
      // A failed result holds no options, so nothing below may look at it.
      continue;
    }
    ASSERT_TRUE(o) << o.error().Message();
    // A successful parse must leave the error stream untouched.
    EXPECT_EQ(err.str(), "");
    if (c.check) c.check(*o);
  }
}

TEST(ParseOptions, ParserErrorsWriteTheSummary) {
  std::ostringstream err;
  auto o = parseOptions("kestro", {"-x"}, err);
  ASSERT_FALSE(o);
  // The error line comes first and the summary follows it, unlike a help request, where the
  // summary stands alone.
  EXPECT_TRUE(err.str().starts_with("flag provided but not defined: -x\nUsage of kestro:\n")) << err.str();
  EXPECT_NE(err.str().find("  -home string\n    \tagent home directory (default: ~/.kestro; env KESTRO_HOME)\n"),
            std::string::npos);
  EXPECT_NE(err.str().find("  -ui string\n    \tinterface: headless | cli | web (default \"headless\")\n"),
            std::string::npos);

  // A bad --ui is our own check, after the parser succeeded: no summary.
  std::ostringstream err2;
  EXPECT_FALSE(parseOptions("kestro", {"--ui", "gui"}, err2));
  EXPECT_EQ(err2.str(), "");
}

TEST(ParseOptions, HelpRequest) {
  std::ostringstream err;
  auto o = parseOptions("kestro", {"-w", "D", "-h"}, err);
  ASSERT_FALSE(o);
  // Help is reported as an error with its own kind, so a caller can tell it from a real mistake; a
  // valid flag before "-h" does not change that.
  EXPECT_TRUE(Is(o.error(), kErrHelp));
  EXPECT_TRUE(err.str().starts_with("Usage of kestro:\n"));
}

TEST(ParseInterspersed, FlagsAroundPositionals) {
  // "--" shields only the word directly after it, and flags are recognised again from there: in
  // {"--", "-x", "--home=H"} "-x" becomes positional and "--home=H" still sets the home. In {"--",
  // "--home", "x"} the shielded word is "--home", so "x" is an ordinary positional and the home
  // stays empty. A single "-" counts as a positional word.
  struct Case {
    Words args;
    Words positionals;
    std::string home;
  } cases[] = {
      {{"a", "--home", "H", "b"}, {"a", "b"}, "H"},
      {{"--home=H", "a"}, {"a"}, "H"},
      {{"a", "b", "-home", "H"}, {"a", "b"}, "H"},
      {{"--", "--home", "x"}, {"--home", "x"}, ""},
      {{"--", "-x", "--home=H"}, {"-x"}, "H"},
      {{"-", "a"}, {"-", "a"}, ""},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    // Each row needs a new flag set, as a home set by one row would otherwise still be there in
    // the next.
    auto fs = homeFlagSet("show", err);
    auto positionals = parseInterspersed(fs.flags, c.args);
    ASSERT_TRUE(positionals) << Join(c.args, " ");
    EXPECT_EQ(*positionals, c.positionals) << Join(c.args, " ");
    EXPECT_EQ(fs.home, c.home) << Join(c.args, " ");
  }
  std::ostringstream err;
  auto fs = homeFlagSet("show", err);
  auto bad = parseInterspersed(fs.flags, {"a", "--bogus"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "flag provided but not defined: -bogus");
}

TEST(HomeFlagSet, DefinesOnlyHome) {
  std::ostringstream err;
  auto fs = homeFlagSet("init", err);
  // Called directly, Parse hands back the words from the first positional on; parseInterspersed is
  // what collects flags beyond it.
  auto rest = fs.flags.Parse({"--home", "/h", "extra"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(fs.home, "/h");
  EXPECT_EQ(*rest, Words{"extra"});
  auto help = fs.flags.Parse({"-h"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(Is(help.error(), kErrHelp));
  // The whole stream is compared, which also proves that the successful Parse before it wrote
  // nothing.
  EXPECT_EQ(err.str(), "Usage of init:\n  -home string\n    \tagent home directory\n");
}

TEST(Usage, ColumnsAndLines) {
  std::vector<std::string> lines = Split(kUsage, "\n");
  ASSERT_TRUE(HasSuffix(kUsage, "\n"));
  // An assertion and not an expectation, because the fixed indexes below would run past the end of
  // a shorter text.
  ASSERT_EQ(lines.size(), 27u);  // 26 lines and the empty piece after the final newline
  EXPECT_EQ(lines[0], "kestro - a configurable agent engine");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage:");
  // Descriptions start in column 42 (column 39 for tools), 23 for flags.
  auto description_column = [](const std::string& line) {
    // The search starts at 2 to skip the indent, which is itself two blanks. For "  --home DIR"
    // the gap begins at index 12 and the description at index 22, which is column 23 counted from
    // 1. Later gaps, like the one before "-w", do not matter.
    size_t gap = line.find("  ", 2);
    return line.find_first_not_of(' ', gap) + 1;
  };
  for (int i = 3; i <= 8; ++i) {
    EXPECT_EQ(description_column(lines[i]), lines[i].starts_with("  kestro tools") ? 39u : 42u) << lines[i];
  }
  // This line has no description and so no gap to measure; it is compared whole instead of in the
  // loop.
  EXPECT_EQ(lines[9], "  kestro version");
  EXPECT_EQ(lines[11], "Common flags:");
  for (int i = 12; i <= 23; ++i) EXPECT_EQ(description_column(lines[i]), 23u) << lines[i];
  EXPECT_EQ(lines[12], "  --home DIR          agent home (default: ~/.kestro; env KESTRO_HOME)");
  EXPECT_EQ(lines[13], "  --workspace DIR     workspace (default: current directory)  -w");
  EXPECT_EQ(lines[24], "");
  EXPECT_EQ(lines[25],
            "Exit codes: 0 ok, 1 the turn failed, 2 usage or configuration error, 3 session in use, 130 "
            "interrupted.");
}

}  // namespace
}  // namespace kestro::cmd
