// The kestro binary's command line, run as a real process.
#include <string>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace kestro {
namespace {

using testing::RunKestro;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

// Runs the binary with one argument list after another and compares exit code, stdout and stderr,
// often down to the whole text, so rewording a message means changing the expectation here too.
// Code 2 covers both bad usage and bad settings, and what went wrong can only be told from stderr.
// Tests that need files or settings build them in a TempDir of their own and point the process
// there with --home, KESTRO_HOME, HOME or the working directory. No model server is started here:
// the runs that get a prompt have to stop at their settings.
constexpr const char* kForUsage = "(run 'kestro help' for usage)\n";
// Ends with the same text as kForUsage, spelled out again; a change to that hint has to be made in
// both.
constexpr const char* kNothingToDo =
    "kestro: nothing to do: give --prompt, --prompt-file or a positional prompt, or open an interface with --ui "
    "cli|web.\n(run 'kestro help' for usage)\n";
// Has no usage hint after it and is compared with the whole of stderr.
constexpr const char* kNeedsTerminal =
    "kestro: --ui cli needs an interactive terminal (stdin and stdout must be a TTY). In scripts use --prompt "
    "(headless) or --ui web.\n";

// A home whose settings load and validate, so that a run gets past them.
std::string configuredHome(const TempDir& tmp) {
  // Writing home/.env again replaces these lines instead of adding to them; the tests of bad
  // settings below depend on that.
  tmp.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=http://127.0.0.1:9\nAPI_KEY=k\nMODEL=m\n");
  return tmp.str() + "/home";
}

// Checks only the start and the end, so the commands and flags listed between them can change
// without breaking a test. The meaning of the exit codes is part of the checked end.
bool isUsage(const std::string& text) {
  return text.starts_with("kestro - a configurable agent engine\n\nUsage:\n") &&
         text.ends_with("\nExit codes: 0 ok, 1 the turn failed, 2 usage or configuration error, 3 session in use, "
                        "130 interrupted.\n");
}

TEST(Cli, HelpAndVersion) {
  // "-help" works with one dash, while "-version" does not, as the next test shows.
  for (const char* help : {"help", "-h", "--help", "-help"}) {
    RunResult r = RunKestro({help});
    EXPECT_EQ(r.exit_code, 0) << help;
    EXPECT_TRUE(isUsage(r.out)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  for (const char* version : {"version", "--version"}) {
    RunResult r = RunKestro({version});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "kestro 0.1.1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, SingleDashVersionIsAFlagError) {
  RunResult r = RunKestro({"-version"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // The flag parser prints its message and the flag list first, then the program repeats the
  // message with its own prefix. Both ends are checked and the list between them is left open.
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -version\nUsage of kestro:\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with(std::string("kestro: flag provided but not defined: -version\n") + kForUsage));
}

TEST(Cli, HelpAmongRunFlags) {
  // -w takes "D" as its value, so -h is read as a flag of the run. It ends with code 0 and prints
  // the general usage to stdout, with the flag list going to stderr.
  RunResult r = RunKestro({"-w", "D", "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(isUsage(r.out)) << r.out;
  EXPECT_TRUE(r.err.starts_with("Usage of kestro:\n")) << r.err;
  EXPECT_NE(r.err.find("  -workspace string\n"), std::string::npos);
}

TEST(Cli, InitTwice) {
  TempDir tmp;
  std::string home = tmp.str() + "/agent";
  RunOptions opts;
  opts.env["KESTRO_HOME"] = home;
  RunResult first = RunKestro({"init"}, opts);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  std::string want = "Agent home: " + home + "\n";
  // The output is compared whole, so this is also the order in which init must report the items.
  // "/" stands for the home itself and comes first; the 11 entries match the count in the
  // first-run message below.
  for (const char* item : {"/", "/memory/", "/skills/", "/tools/", "/commands/", "/sessions/", "/scratchpad/", "/.env",
                           "/config.json", "/system_instruction.md", "/commands/review.md"}) {
    want += "  created " + home + item + "\n";
  }
  want += "\nNext: edit " + home + "/.env (PROVIDER, BASE_URL, API_KEY, MODEL), then run 'kestro doctor'.\n";
  EXPECT_EQ(first.out, want);

  RunResult second = RunKestro({"init"}, opts);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, home + " is already set up; nothing to create.\n");

  // The flag wins over the environment, and a relative one is made absolute.
  RunOptions in_tmp;
  in_tmp.cwd = tmp.str();
  // This home is already set up, so if the environment won over --home, the output would be the
  // "already set up" line.
  in_tmp.env["KESTRO_HOME"] = home;
  RunResult other = RunKestro({"init", "--home", "other"}, in_tmp);
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_TRUE(other.out.starts_with("Agent home: " + tmp.str() + "/other\n")) << other.out;
}

TEST(Cli, DefaultHomeIsUnderTheUsersHome) {
  TempDir tmp;
  RunOptions opts;
  // Keeps init from writing into the real home directory of whoever runs the test.
  opts.env["HOME"] = tmp.str();
  RunResult r = RunKestro({"init"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Agent home: " + tmp.str() + "/.kestro\n")) << r.out;
}

TEST(Cli, SubcommandHelpIsCodeTwo) {
  for (const char* name : {"init", "doctor", "sessions"}) {
    RunResult r = RunKestro({name, "-h"});
    // Unlike the help forms above, -h after a subcommand counts as a usage error and leaves stdout
    // empty.
    EXPECT_EQ(r.exit_code, 2) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(std::string("Usage of ") + name + ":\n  -home string\n")) << r.err;
  }
}

TEST(Cli, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // Only the end of stderr is compared, because a flag error can have the parser's own message
    // and flag list in front of it. The last two cases both lack a prompt; naming the headless
    // interface does not replace one.
    std::string err_end;
  } cases[] = {
      {{"--ui", "gui"}, std::string("kestro: --ui must be headless, cli or web, got \"gui\"\n") + kForUsage},
      {{"-o", "0", "-p", "hi"},
       std::string("kestro: invalid value \"0\" for flag -output: --output takes a positive line count or "
                   "nothing, got \"0\"\n") +
           kForUsage},
      {{}, kNothingToDo},
      {{"--ui", "headless", "-q"}, kNothingToDo},
  };
  for (const auto& c : cases) {
    RunResult r = RunKestro(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
  }
}

TEST(Cli, PromptSources) {
  TempDir tmp;
  std::string missing = tmp.str() + "/missing.txt";
  RunResult unreadable = RunKestro({"--prompt-file", missing});
  EXPECT_EQ(unreadable.exit_code, 2);
  // Compared whole, so nothing else may be printed before or after this complaint.
  EXPECT_EQ(unreadable.err, "kestro: cannot read the prompt file: open " + missing + ": no such file or directory\n");

  std::string home = configuredHome(tmp);
  // The process has its output captured, so its stdout is not a terminal.
  RunResult no_terminal = RunKestro({"--home", home, "--ui", "cli"});
  EXPECT_EQ(no_terminal.exit_code, 2);
  EXPECT_EQ(no_terminal.err, kNeedsTerminal);

  RunOptions blank_stdin;
  // A prompt of nothing but white space counts as none: the message is the same as for a run
  // without any prompt.
  blank_stdin.stdin_data = " \n\t\n";
  RunResult blank = RunKestro({"--prompt-file", "-"}, blank_stdin);
  EXPECT_EQ(blank.exit_code, 2);
  EXPECT_EQ(blank.err, kNothingToDo);
}

TEST(Cli, FirstRunCreatesTheHomeAndStops) {
  TempDir tmp;
  std::string home = tmp.str() + "/fresh";
  // The home does not exist yet. The run creates it and ends with code 2 instead of going on with
  // the prompt.
  RunResult r = RunKestro({"--home", home, "-p", "hi"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestro: first run: created the agent home at " + home + " (11 items).\nEdit " + home +
                       "/.env (set PROVIDER, BASE_URL, API_KEY, MODEL) and run again. 'kestro doctor' tests the "
                       "connection.\n");
  // The template names a model but has no key: the next run lists that.
  RunResult second = RunKestro({"--home", home, "-p", "hi"});
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err, "kestro: configuration problems (" + home + "/.env, " + home +
                            "/config.json):\n  - API_KEY is required (set provider.auth_style to \"none\" for "
                            "unauthenticated local servers)\n");
}

TEST(Cli, ConfigurationProblemsAreAllListed) {
  TempDir tmp;
  std::string home = configuredHome(tmp);
  // Leaves out MODEL, API_KEY and API_FORMAT, and sets COMPACT_AT to 200 against a limit of 100.
  // In config.json, 0 is below the minimum of 1 and "Ask" fails because the values are
  // case-sensitive.
  tmp.Write("home/.env", "PROVIDER=custom\nCONTEXT_LIMIT=100\nCOMPACT_AT=200\n");
  tmp.Write("home/config.json", R"({"agent":{"max_tool_call_turn":0},"permissions":{"run_command":"Ask"}})");
  RunResult r = RunKestro({"--home", home, "-p", "hi"});
  EXPECT_EQ(r.exit_code, 2);
  // The order matters too: problems with the .env values come before those with config.json.
  EXPECT_EQ(r.err, "kestro: configuration problems (" + home + "/.env, " + home + "/config.json):\n" +
                       "  - provider custom needs API_FORMAT=gemini|openai|anthropic, got \"\"\n"
                       "  - MODEL is required\n"
                       "  - API_KEY is required (set provider.auth_style to \"none\" for unauthenticated local "
                       "servers)\n"
                       "  - COMPACT_AT must not exceed CONTEXT_LIMIT\n"
                       "  - agent.max_tool_call_turn must be >= 1\n"
                       "  - permissions.run_command must be \"ask\", \"allow\" or \"deny\"\n");
}

TEST(Cli, BrokenSettingsFilesStopTheRun) {
  TempDir tmp;
  std::string home = configuredHome(tmp);
  // The .env from configuredHome is still good, so the unknown key is the only complaint. A file
  // that cannot be accepted gives one line, not the list of problems.
  tmp.Write("home/config.json", R"({"agent":{"bogus":1}})");
  RunResult bad_config = RunKestro({"--home", home, "-p", "hi"});
  EXPECT_EQ(bad_config.exit_code, 2);
  EXPECT_EQ(bad_config.err, "kestro: " + home + "/config.json: agent.bogus: unknown key\n");

  // config.json still holds the unknown key, yet only .env is reported: it is read first, and the
  // first broken file ends the run.
  tmp.Write("home/.env", "MODEL=m\nVISION=maybe\n");
  RunResult bad_env = RunKestro({"--home", home, "-p", "hi"});
  EXPECT_EQ(bad_env.exit_code, 2);
  EXPECT_EQ(bad_env.err, "kestro: " + home + "/.env: VISION: not a boolean: \"maybe\"\n");
}

}  // namespace
}  // namespace kestro
