/*
 * Runs external tools, programs described by a JSON manifest, from loading to result. The manifest
 * tests write directories into a temporary folder and compare what LoadExternal returns, tools and
 * warnings, with exact values. The call tests write a tool below the home's tools directory, load
 * it from there and run it as a real process, with env_ carrying the process manager, the
 * permissions and the callbacks. Exit, note and wake callbacks write to one locked log that the
 * tests wait on. Message texts are mostly compared word for word, so a change of wording in the
 * tool code needs a change here.
 */
#include "tools/external.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "support/testutil.h"
#include "tools/json_output.h"
#include "tools/proc.h"
#include "tools/tool_env.h"

namespace kestro::tools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::kTinyPNG;
using testing::ToolEnvTest;

// --- Manifests ---

struct ManifestCase {
  std::string dir;       // the tool's directory name
  std::string manifest;  // the text of <dir>/<dir>.json
  std::string loaded;    // the name it loads as; empty when it does not load
  std::string warning;   // the warning it gives; empty for none
};

TEST(ExternalManifestTest, LoadsGoodManifestsAndExplainsBadOnes) {
  // The smallest body that loads. A case puts its own key in front of it, so a refusal can only
  // come from that key.
  const std::string cmd = R"("description":"d","command":["true"])";
  // Unknown keys and wrong types are refused, while letter case in keys and text after the closing
  // brace are not. The toolong name has 49 letters, one above the 48 that the message allows. In
  // wrongtype both errors come back in one warning, with env.A ahead of background although the
  // manifest has them the other way round. The otheros case expects neither a tool nor a warning:
  // a tool for another platform is skipped silently.
  const std::vector<ManifestCase> cases = {
      {"mytool", "{" + cmd + "}", "mytool", ""},
      {"named", R"({"name":"other_name",)" + cmd + "}", "other_name", ""},
      {"mixedcase", R"({"Description":"d","COMMAND":["true"],"Output":"json"})", "mixedcase", ""},
      {"trailing", "{" + cmd + "} this is never read", "trailing", ""},
      {"reserved", R"({"name":"view_file",)" + cmd + "}", "",
       "tool reserved: name \"view_file\" is reserved for a built-in tool"},
      {"badname", R"({"name":"Bad-Name",)" + cmd + "}", "",
       "tool badname: name \"Bad-Name\" is invalid (lowercase letters, digits and '_', starting with a letter, max "
       "48)"},
      {"toolong", R"({"name":")" + std::string(49, 'a') + "\"," + cmd + "}", "",
       "tool toolong: name \"" + std::string(49, 'a') +
           "\" is invalid (lowercase letters, digits and '_', starting with a letter, max 48)"},
      {"unknownkey", R"({"timeout":5,)" + cmd + "}", "", "tool unknownkey: bad manifest: timeout: unknown key"},
      {"fraction", R"({"timeout_seconds":1.5,)" + cmd + "}", "",
       "tool fraction: bad manifest: timeout_seconds: 1.5 is not an integer"},
      {"wrongtype", R"({"background":"yes","env":{"A":1},)" + cmd + "}", "",
       "tool wrongtype: bad manifest: env.A: expected a string, got number; background: expected a boolean, got "
       "string"},
      {"broken", "{\"description\":", "", "tool broken: bad manifest: unexpected end of JSON input"},
      {"nodesc", R"({"description":"  ","command":["true"]})", "",
       "tool nodesc: description is required: it is what tells the model when to use the tool"},
      {"nocmd", R"({"description":"d","command":[" "]})", "", "tool nocmd: command is required"},
      {"otheros", R"({"platforms":["windows"],)" + cmd + "}", "", ""},
      {"ours", R"({"platforms":["windows","linux"],)" + cmd + "}", "ours", ""},
      {"badinput", R"({"input":"xml",)" + cmd + "}", "",
       "tool badinput: input must be \"stdin_json\", \"args_json\" or \"env\", got \"xml\""},
      {"badoutput", R"({"output":"yaml",)" + cmd + "}", "",
       "tool badoutput: output must be \"text\" or \"json\", got \"yaml\""},
      {"badcwd", R"({"cwd":"home",)" + cmd + "}", "",
       "tool badcwd: cwd must be \"workspace\" or \"tool_dir\", got \"home\""},
      {"badperm", R"({"permission":"never",)" + cmd + "}", "",
       "tool badperm: permission must be \"allow\" or \"ask\", got \"never\""},
      {"arrayparams", R"({"parameters":[],)" + cmd + "}", "",
       "tool arrayparams: parameters is not a valid JSON Schema object: expected an object, got array"},
      {"arraytype", R"({"parameters":{"type":"array"},)" + cmd + "}", "",
       "tool arraytype: parameters must be a JSON Schema with \"type\": \"object\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // A fresh directory for each case keeps the tools and warnings of one case out of the next.
    kestro::testing::TempDir tmp;
    tmp.Write(c.dir + "/" + c.dir + ".json", c.manifest);
    ExternalTools got = LoadExternal(tmp.str());
    if (c.loaded.empty()) {
      EXPECT_TRUE(got.tools.empty());
    } else {
      // This must stop the case on failure, because the lines below index the first element.
      ASSERT_EQ(got.tools.size(), 1u);
      EXPECT_EQ(got.tools[0]->manifest().Name, c.loaded);
      EXPECT_EQ(got.tools[0]->dir(), tmp.str() + "/" + c.dir);
    }
    // Comparing the whole list also catches a surplus warning, for example one given for a tool
    // that did load.
    EXPECT_EQ(got.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

TEST(ExternalManifestTest, FirstOfTwoEqualNamesWinsAndStrayFilesAreIgnored) {
  kestro::testing::TempDir tmp;
  const std::string body = R"("name":"dup","description":"d","command":["true"])";
  // Written first but sorted second: a_dup has to win by directory name, not by creation order.
  // Only this manifest sets an output, which shows further down whose manifest was kept.
  tmp.Write("b_dup/b_dup.json", "{" + body + ",\"output\":\"json\"}");
  tmp.Write("a_dup/a_dup.json", "{" + body + "}");
  tmp.Write("zeta/zeta.json", R"({"description":"z","command":["true"]})");
  // Neither this file, which has no directory of its own, nor the next one, whose name differs
  // from its directory's, is taken for a manifest. Neither leads to a warning either.
  tmp.Write("loose.json", R"({"description":"l","command":["true"]})");
  tmp.Write("nomanifest/other.json", R"({"description":"n","command":["true"]})");
  ExternalTools got = LoadExternal(tmp.str());
  ASSERT_EQ(got.tools.size(), 2u);
  EXPECT_EQ(got.tools[0]->manifest().Name, "dup");
  EXPECT_EQ(got.tools[0]->manifest().Output, "");  // a_dup's
  EXPECT_EQ(got.tools[1]->manifest().Name, "zeta");
  EXPECT_EQ(got.warnings, std::vector<std::string>{"tool b_dup: duplicate name \"dup\""});
  // A tools directory that does not exist counts as an empty one.
  EXPECT_TRUE(LoadExternal(tmp.str() + "/missing").tools.empty());
}

TEST(ExternalManifestTest, SpecKeepsTheSchemaAsWrittenAndTellsOfTheBackground) {
  kestro::testing::TempDir tmp;
  // The default is written as 1.0 on purpose. Parsing the schema and printing it again could turn
  // that into 1, so the comparison below fails unless the author's text is passed on unchanged.
  tmp.Write("fg/fg.json",
            R"({"description":"Fetch.","command":["true"],
                "parameters":{"type":"object","properties":{"n":{"type":"number","default":1.0}}}})");
  tmp.Write("bg/bg.json", R"({"description":"Slow.","command":["true"],"background":true})");
  ExternalTools got = LoadExternal(tmp.str());
  ASSERT_EQ(got.tools.size(), 2u);
  // The list is ordered by directory name, so bg comes before fg although it was written later.
  llm::ToolSpec bg = got.tools[0]->Spec();
  llm::ToolSpec fg = got.tools[1]->Spec();
  EXPECT_EQ(fg.Description, "Fetch.");
  EXPECT_EQ(fg.Schema, R"({"type":"object","properties":{"n":{"type":"number","default":1.0}}})");
  EXPECT_EQ(bg.Description,
            "Slow. (Runs in the background: the call returns at once and you are notified with the result when it "
            "finishes.)");
  // A manifest without parameters still gets a complete object schema that takes no properties.
  EXPECT_EQ(bg.Schema, R"({"type":"object","properties":{}})");
}

TEST(ExternalManifestTest, TimeoutFollowsTheManifest) {
  struct Case {
    std::string extra;
    std::chrono::nanoseconds want;
  };
  // Seven seconds come through as 7s, and zero stays zero. The -1 is a marker of one nanosecond
  // below zero, not minus one second. A background tool reports that marker even with a timeout of
  // 7; BackgroundTimeoutStopsTheTask shows that its seconds still apply to the task itself.
  for (const auto& c : std::vector<Case>{{R"("timeout_seconds":7)", 7s},
                                         {R"("timeout_seconds":0)", 0ns},
                                         {R"("timeout_seconds":-1)", -1ns},
                                         {R"("timeout_seconds":7,"background":true)", -1ns}}) {
    SCOPED_TRACE(c.extra);
    auto m = DecodeManifest(R"({"description":"d","command":["true"],)" + c.extra + "}");
    ASSERT_TRUE(m) << m.error().Message();
    // The manifest was decoded without a directory that could supply a name, so the test sets one.
    m->Name = "t";
    auto tool = NewExternal("/nowhere", *m);
    // Two checks in one: the result holds a value, and the pointer in it is not null.
    ASSERT_TRUE(tool && *tool);
    EXPECT_EQ((*tool)->Timeout(), c.want);
  }
}

TEST(ExternalHelpersTest, PlaceholdersExpandOnceLeftToRight) {
  // The value of dir contains a placeholder itself. It must come out as plain text, because
  // inserted values are not scanned again; otherwise the result would start with /t//w. Unknown
  // names and an unclosed brace are copied as they stand.
  std::map<std::string, std::string, std::less<>> values = {{"dir", "/t/{workspace}"}, {"workspace", "/w"}};
  EXPECT_EQ(expandPlaceholders("{dir}/x:{workspace}:{unknown}:{:{", values), "/t/{workspace}/x:/w:{unknown}:{:{");
}

TEST(ExternalHelpersTest, ArgumentVariablesNameAndRenderEachTopLevelKey) {
  // Names are upper-cased, '-' becomes '_', and the list is sorted by name. Strings lose their
  // quotes, numbers are printed anew (1.50 as 1.5), and a nested object becomes compact JSON with
  // sorted keys instead of variables of its own.
  EXPECT_EQ(argEnv(R"({"query":"x","max-count":3,"f":1.50,"big":1e21,"opts":{"b":1,"a":[true,null]},"q":"a b"})"),
            (std::vector<std::string>{"KESTRO_ARG_BIG=1e+21", "KESTRO_ARG_F=1.5", "KESTRO_ARG_MAX_COUNT=3",
                                      "KESTRO_ARG_OPTS={\"a\":[true,null],\"b\":1}", "KESTRO_ARG_Q=a b",
                                      "KESTRO_ARG_QUERY=x"}));
  // Arguments that are not an object have no keys to name, so they give no variables and no error.
  EXPECT_TRUE(argEnv("[1,2]").empty());
  EXPECT_TRUE(argEnv("null").empty());
}

TEST(JSONOutputTest, KeepsUpToTheLimitAndAlwaysTakesEverything) {
  // With a limit of 10, the first write leaves room for two bytes, so "abcd" adds only "ab". The
  // return value is still 4, and a write after the overflow still reports its full length, so the
  // writer does not see a short write.
  JSONOutput out(10);
  EXPECT_EQ(out.Write("12345678"), 8u);
  EXPECT_FALSE(out.Overflowed());
  EXPECT_EQ(out.Write("abcd"), 4u);
  EXPECT_TRUE(out.Overflowed());
  EXPECT_EQ(out.Write("z"), 1u);
  EXPECT_EQ(out.Bytes(), "12345678ab");
}

// --- Calls ---

// Notes the tools deliver, in order.
class NoteLog {
 public:
  // The kind goes in front of the text, so that one list shows both the order of the notes and the
  // callback each came through.
  void Add(std::string kind, const std::string& text) {
    std::lock_guard lock(mu_);
    notes_.push_back(kind + ": " + text);
    cv_.notify_all();
  }
  // Blocks until at least n notes are in, for 30 seconds at most. On a timeout it records a
  // failure and still returns what has arrived. The copy may hold more than n notes, and with n =
  // 0 it is a snapshot taken without waiting.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return notes_.size() >= n; })) << "only " << notes_.size();
    return notes_;
  }

 private:
  // Guards notes_, which the callbacks fill while the test thread may be waiting in WaitFor.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notes_;
};

// Gives each test a process manager and note callbacks on top of the shared tool environment, with
// helpers to write, load and call a tool. The callbacks capture the fixture, so they must not run
// after it is gone.
class ExternalRunTest : public ToolEnvTest {
 protected:
  void SetUp() override {
    ToolEnvTest::SetUp();
    // The slash is deliberate: it must not create a further directory level, and the output paths
    // checked below contain s_1 instead.
    env_.SessionID = "s/1";
    env_.Procs = NewManager();
    // Installed before a tool can start, so that even a very short run cannot end unnoticed.
    env_.Procs->SetOnExit([this](const ProcInfo& info) { notes_.Add("exit", info.Note); });
    env_.Notify = [this](const std::string& text) { notes_.Add("note", text); };
    env_.NotifyWake = [this](const std::string& text) { notes_.Add("wake", text); };
  }
  // Some tests may leave a process running. It is killed here, while notes_, which the exit
  // callback writes to, still exists.
  void TearDown() override { env_.Procs->KillAll(); }

  std::string ToolDir(const std::string& name) const { return env_.Home.ToolsDir() + "/" + name; }

  // Writes the manifest (and the tool's other files) and loads the tool.
  std::shared_ptr<ExternalTool> Make(const std::string& name, const std::string& manifest,
                                     const std::map<std::string, std::string>& files = {}) {
    fs::create_directories(ToolDir(name));
    kestro::testing::WriteFile(ToolDir(name) + "/" + name + ".json", manifest);
    for (const auto& [file, content] : files) kestro::testing::WriteFile(ToolDir(name) + "/" + file, content);
    // This loads the whole tools directory, including tools made earlier in the same test. That is
    // why the tool is looked up by name below, and why a bad manifest already lying there would
    // fail the check for warnings.
    ExternalTools got = LoadExternal(env_.Home.ToolsDir());
    EXPECT_EQ(got.warnings, std::vector<std::string>{});
    for (auto& tool : got.tools) {
      if (tool->manifest().Name == name) return tool;
    }
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // and null returned, which callers catch with ASSERT_TRUE.
    ADD_FAILURE() << "tool " << name << " not loaded";
    return nullptr;
  }

  // A tool running `sh script.sh` with the script shipped in its directory.
  std::shared_ptr<ExternalTool> Script(const std::string& name, const std::string& script,
                                       const std::string& extra = "") {
    // The extra text is a raw piece of JSON such as "input":"env", without a leading comma; the
    // comma is added only when there is something to append.
    std::string manifest = R"({"description":"test tool","command":["sh","run.sh"])" +
                           (extra.empty() ? "" : "," + extra) + "}";
    return Make(name, manifest, {{"run.sh", script}});
  }

  // Goes straight to the tool without a registry. As env_ is handed over anew on each call, a test
  // can change a permission or callback between two calls and see the effect.
  Result Call(const Tool& tool, std::string_view args = "{}") { return tool.Run(Context::Background(), env_, args); }

  NoteLog notes_;
};

TEST_F(ExternalRunTest, EachInputModeDeliversTheArguments) {
  struct Case {
    std::string input;
    std::string script;
    std::string args;
    std::string want;
  };
  // On stdin the text arrives unchanged, down to the space after the colon, while null and empty
  // arguments become {}. The trailing cat in the other two modes shows that stdin is empty there,
  // since nothing follows the last '|'.
  const std::vector<Case> cases = {
      {"stdin_json", "cat", R"({"q": "x"})", R"({"q": "x"})"},
      {"stdin_json", "cat", "null", "{}"},
      {"stdin_json", "cat", "", "{}"},
      {"args_json", "printf '%s|' \"$@\"; cat", R"({"q":1})", R"({"q":1}|)"},
      {"env", "printf '%s|%s|%s|' \"$KESTRO_ARG_MAX_COUNT\" \"$KESTRO_ARG_QUERY\" \"$KESTRO_ARGS_JSON\"; cat",
       R"({"max-count":3,"query":"x"})", R"(3|x|{"max-count":3,"query":"x"}|)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.args);
    // Each case needs a tool name of its own, because Make writes into a tools directory that is
    // shared for the whole test.
    auto tool = Script("mode" + std::to_string(n++), c.script, R"("input":")" + c.input + "\"");
    ASSERT_TRUE(tool);
    Result r = Call(*tool, c.args);
    EXPECT_FALSE(r.IsError) << r.Output;
    EXPECT_EQ(r.Output, c.want);
  }
}

TEST_F(ExternalRunTest, RunsWithoutAShellInTheRightDirectoryAndEnvironment) {
  // The script prints one value per line: $0 first, then its three arguments, then the working
  // directory and the variables in the order written. The checks below go by that position, so a
  // new variable belongs at the end.
  auto tool = Make("envtool",
                   R"({"description":"d","cwd":"tool_dir",
                       "command":["sh","show.sh","{dir}/x","-c","$HOME"],
                       "env":{"MY_DIR":"{dir}","MY_OUT":"{output_dir}","KESTRO_TOOL_NAME":"overridden"}})",
                   {{"show.sh",
                     "printf '%s\\n' \"$0\" \"$@\" \"$(pwd)\" \"$KESTRO_WORKSPACE\" \"$KESTRO_HOME\" "
                     "\"$KESTRO_SCRATCH\" "
                     "\"$KESTRO_SESSION\" \"$KESTRO_TOOL_NAME\" \"$KESTRO_TOOL_DIR\" \"$KESTRO_CAPS\" \"$MY_DIR\" "
                     "\"$KESTRO_NOTIFY_FILE\" \"$MY_OUT\" \"$KESTRO_OUTPUT_DIR\"\n"}});
  ASSERT_TRUE(tool);
  Result r = Call(*tool);
  ASSERT_FALSE(r.IsError) << r.Output;
  std::vector<std::string> lines = Split(r.Output, "\n");
  ASSERT_GE(lines.size(), 15u) << r.Output;
  const std::string dir = ToolDir("envtool");
  EXPECT_EQ(lines[0], dir + "/show.sh");  // found in the tool's directory; "sh" stays bare
  EXPECT_EQ(lines[1], dir + "/x");
  EXPECT_EQ(lines[2], "-c");
  EXPECT_EQ(lines[3], "$HOME");  // no shell expands it
  EXPECT_EQ(lines[4], dir);
  EXPECT_EQ(lines[5], ws_);
  EXPECT_EQ(lines[6], env_.Home.Root);
  EXPECT_EQ(lines[7], env_.Home.ScratchDir());
  EXPECT_EQ(lines[8], "s/1");
  EXPECT_EQ(lines[9], "overridden");  // the manifest's env comes later
  EXPECT_EQ(lines[10], dir);
  EXPECT_EQ(lines[11], "vision=true,audio=false,pdf=false,video=false");
  EXPECT_EQ(lines[12], dir);
  const std::string out_dir = lines[14];
  EXPECT_EQ(lines[13], out_dir + "/.notify");
  EXPECT_EQ(lines[15], out_dir);
  EXPECT_TRUE(HasPrefix(out_dir, env_.Home.ScratchDir() + "/tool-output/s_1/envtool-")) << out_dir;
  EXPECT_TRUE(HasSuffix(out_dir, "-1")) << out_dir;
  // The script never writes to the notify file, so it must have been created for the tool before
  // or during the call.
  EXPECT_TRUE(fs::is_regular_file(out_dir + "/.notify"));
  // The next call gets a directory of its own.
  Result again = Call(*tool);
  // The number at the end of the directory name goes up with the call, which keeps the output
  // files of two calls apart.
  EXPECT_TRUE(HasSuffix(Split(again.Output, "\n")[14], "-2"));
}

TEST_F(ExternalRunTest, TextResults) {
  struct Case {
    std::string script;
    std::string want;
    bool error;
  };
  // Trailing newlines are dropped, stderr follows stdout, and a non-zero exit code adds a last
  // line and sets the error flag. The byte \377 is not valid UTF-8 and becomes U+FFFD, the three
  // bytes EF BF BD. That literal is split before "b" because the hex escape would otherwise take
  // the b as a further digit. The name text2 holds the case's index, so a case inserted before it
  // changes the expected text.
  const std::vector<Case> cases = {
      {"echo hello; echo", "hello", false},
      {"echo partial; echo oops >&2; exit 3", "partial\noops\n[tool exited with code 3]", true},
      {"exit 0", "Tool text2 finished with no output.", false},
      {"exit 4", "[tool exited with code 4]", true},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto tool = Script("text" + std::to_string(n++), c.script);
    ASSERT_TRUE(tool);
    Result r = Call(*tool);
    EXPECT_EQ(r.Output, c.want);
    EXPECT_EQ(r.IsError, c.error);
  }
}

TEST_F(ExternalRunTest, JSONResults) {
  struct Case {
    std::string script;
    std::string want;  // the whole output, or its start when it ends with "…"
    bool error;
  };
  // Keys match in any letter case and unknown ones are ignored. A non-zero exit code makes the
  // result an error even when the JSON itself does not say so. Names such as json3 hold the index
  // of the case, so new cases go at the end. In json6 the parser takes the 'n' of "not" for the
  // start of null and stops at offset 1, where it finds 'o' instead of 'u'.
  const std::vector<Case> cases = {
      {R"(echo '{"output":"fine","extra":1}')", "fine", false},
      {R"(echo '{"OUTPUT":"upper","Is_Error":true}')", "upper", true},
      {R"(echo '{"output":"ok"}'; exit 2)", "ok", true},
      {R"(echo '{"output":""}')", "Tool json3 finished with no output.", false},
      {"echo warn >&2; exit 0",
       "Tool json4 exited normally but printed nothing on stdout, although its manifest says the output is "
       "JSON.\nwarn\n",
       true},
      {"echo failing >&2; exit 5", "failing\n\n[tool json5 exited with code 5]", true},
      {"echo 'not json'",
       "Tool json6 did not print valid JSON on stdout (invalid character 'o' in literal null (expecting 'u') (offset "
       "1)). It printed:\nnot json",
       true},
      {R"(echo '{"output":1}')",
       "Tool json7 did not print valid JSON on stdout (output: expected a string, got number). It printed:\n"
       "{\"output\":1}",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto tool = Script("json" + std::to_string(n++), c.script, R"("output":"json")");
    ASSERT_TRUE(tool);
    Result r = Call(*tool);
    EXPECT_EQ(r.Output, c.want);
    EXPECT_EQ(r.IsError, c.error);
  }
}

TEST_F(ExternalRunTest, JSONOutputBeyondTheLimitIsRejected) {
  // 9,000,000 bytes are more than 8 MiB, which is 8,388,608. The text is not JSON either, so the
  // message checked below also shows that the size is reported in preference to a parse error.
  auto tool = Script("flood", "head -c 9000000 /dev/zero | tr '\\0' 'x'", R"("output":"json")");
  ASSERT_TRUE(tool);
  Result r = Call(*tool);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output,
            "tool flood produced more than the 8 MiB JSON output limit; reduce its output or write large results to "
            "files");
}

TEST_F(ExternalRunTest, JSONMediaAreAttachedUnderThePathPolicyAndTheirContentChecked) {
  Write("pic.png", kTinyPNG);
  Write("rel.png", kTinyPNG);
  // The file really exists, so its refusal below comes from the path policy and not from a failed
  // lookup.
  kestro::testing::WriteFile(env_.Home.EnvFile(), "API_KEY=secret\n");
  const std::string env_file = env_.Home.EnvFile();
  std::string media = "{\"path\":\"" + Path("pic.png") + "\",\"mime\":\"image/png\"},";  // absolute
  media += R"({"path":"rel.png","mime":""},)";                        // from the tool's working directory
  media += R"({"path":"rel.png","mime":"image/jpeg"},)";              // declared type does not match
  media += "{\"path\":\"" + env_file + "\",\"mime\":\"image/png\"},";  // the agent's credentials
  media += R"({"path":"missing.png"})";
  // Printing a prepared file with cat avoids a second layer of shell quoting around the JSON.
  auto tool = Make("media", R"({"description":"d","output":"json","command":["cat","{dir}/result.json"]})",
                   {{"result.json", R"({"output":"pictures","media":[)" + media + "]}"}});
  ASSERT_TRUE(tool);
  Result r = Call(*tool);
  EXPECT_FALSE(r.IsError) << r.Output;
  // Of five entries two are attached and three refused. Each refusal adds one line after the
  // tool's own output, in the order of the entries, which gives the four lines below. A refused
  // attachment does not turn the result into an error.
  ASSERT_EQ(r.Media.size(), 2u) << r.Output;
  EXPECT_EQ(r.Media[0].Path, Path("pic.png"));
  EXPECT_EQ(r.Media[1].Path, Path("rel.png"));
  // The entry gave an empty type, so this one was found from the file's content.
  EXPECT_EQ(r.Media[1].MIME, "image/png");
  std::vector<std::string> lines = Split(r.Output, "\n");
  ASSERT_EQ(lines.size(), 4u) << r.Output;
  EXPECT_EQ(lines[0], "pictures");
  EXPECT_EQ(lines[1],
            "(could not attach rel.png: declared type image/jpeg does not match the file's content (image/png))");
  EXPECT_EQ(lines[2], "(could not attach " + env_file + ": access to " + env_file +
                          " is not allowed (it holds the agent's credentials))");
  EXPECT_TRUE(HasPrefix(lines[3], "(could not attach missing.png: ")) << lines[3];
}

TEST_F(ExternalRunTest, RelativeMediaPathsAreTheToolsOwnWhenItRunsInItsDirectory) {
  // A tool running in its own directory names a file there; the path is
  // taken from that directory, and the policy still decides (the tools
  // folder is outside the readable roots).
  auto tool = Make("indir", R"({"description":"d","output":"json","cwd":"tool_dir",
      "command":["sh","-c","echo '{\"output\":\"x\",\"media\":[{\"path\":\"icon.png\"}]}'"]})",
                   {{"icon.png", kTinyPNG}});
  ASSERT_TRUE(tool);
  Result r = Call(*tool);
  EXPECT_TRUE(r.Media.empty());
  EXPECT_TRUE(HasPrefix(r.Output, "x\n(could not attach icon.png: cannot read " + ToolDir("indir") +
                                      "/icon.png: it is outside the workspace"))
      << r.Output;
  // Only this setting changes between the two calls. The file is then attached from the path named
  // in the earlier refusal.
  env_.Cfg.Permissions.ReadOutsideWorkspace = true;
  r = Call(*tool);
  ASSERT_EQ(r.Media.size(), 1u) << r.Output;
  EXPECT_EQ(r.Media[0].Path, ToolDir("indir") + "/icon.png");
}

TEST_F(ExternalRunTest, AtMostSixteenMediaAreAttached) {
  Write("p.png", kTinyPNG);
  std::string items;
  // A comma goes before each item but the first. Twenty items are four above the limit, and those
  // four share a single line in the output.
  for (int i = 0; i < 20; ++i) items += std::string(i ? "," : "") + R"({"path":"p.png"})";
  auto tool = Script("many", "echo '{\"output\":\"many\",\"media\":[" + items + "]}'", R"("output":"json")");
  ASSERT_TRUE(tool);
  Result r = Call(*tool);
  EXPECT_EQ(r.Media.size(), 16u);
  EXPECT_EQ(r.Output, "many\n(additional media omitted: maximum 16 attachments per tool result)");
}

TEST_F(ExternalRunTest, OutputFilesAreListedAndMediaAmongThemAttached) {
  auto tool = Script("writer",
                     "mkdir -p \"$KESTRO_OUTPUT_DIR/deep\"; printf 'text' > \"$KESTRO_OUTPUT_DIR/b.txt\"; "
                     "cp \"$KESTRO_TOOL_DIR/pic.png\" \"$KESTRO_OUTPUT_DIR/deep/a.png\"; echo done",
                     R"("attach_outputs":true)");
  ASSERT_TRUE(tool);
  // Script writes only the manifest and run.sh. The picture can be added after loading because the
  // script copies it only when it runs.
  kestro::testing::WriteFile(ToolDir("writer") + "/pic.png", kTinyPNG);
  Result r = Call(*tool);
  ASSERT_FALSE(r.IsError) << r.Output;
  std::vector<std::string> lines = Split(r.Output, "\n");
  // One line of output, the heading and two files make four. The notify file lies in the same
  // output directory but is not listed.
  ASSERT_EQ(lines.size(), 4u) << r.Output;
  EXPECT_EQ(lines[0], "done");
  EXPECT_EQ(lines[1], "Files written by the tool:");
  EXPECT_TRUE(HasSuffix(lines[2], "/b.txt") && HasPrefix(lines[2], "  /")) << lines[2];
  EXPECT_TRUE(HasSuffix(lines[3], "/deep/a.png")) << lines[3];
  ASSERT_EQ(r.Media.size(), 1u);  // the text file is listed, not attached
  EXPECT_EQ(r.Media[0].MIME, "image/png");
}

TEST_F(ExternalRunTest, ApprovalIsAskedWhenTheManifestSaysSo) {
  auto tool = Script("asking", "echo ran", R"("permission":"ask")");
  ASSERT_TRUE(tool);
  // Nobody can be asked at this point, as Approve is set only further down. A tool that needs
  // approval is then refused, not run.
  Result r = Call(*tool);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "tool asking needs approval, but no one is available to approve it in this mode.");

  std::vector<ApprovalRequest> asked;
  Approval answer{false, ""};
  // The answer is captured by reference, so assigning to it later changes what the next call is
  // told.
  env_.Approve = [&](const Context&, const ApprovalRequest& req) {
    asked.push_back(req);
    return answer;
  };
  r = Call(*tool, "{\"text\":\n  \"" + std::string(400, 'a') + "\"}");
  EXPECT_EQ(r.Output, "tool asking was not run: the user declined.");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Tool, "asking");
  EXPECT_EQ(asked[0].Action, "run tool asking");
  // The line break and spaces after the colon shrink to one space, and the text is cut at 300
  // characters. The part before the first 'a' takes 10 of them, which leaves 290 for the letters.
  EXPECT_EQ(asked[0].Detail, "{\"text\": \"" + std::string(300 - 10, 'a') + "…");
  // A reason given with the refusal takes the place of "the user declined".
  answer = {false, "not now"};
  EXPECT_EQ(Call(*tool).Output, "tool asking was not run: not now.");
  answer = {true, ""};
  EXPECT_EQ(Call(*tool).Output, "ran");
}

TEST_F(ExternalRunTest, NotifyLinesBecomeNotesAndOnlyAFewMayWake) {
  // The blank line gives no note, and JSON with an empty text is passed on as plain text without
  // waking. Of the five wake requests the first three are granted and w4 and w5 become ordinary
  // notes. The final "cut" has no line end and is not delivered.
  auto tool = Script("chatty",
                     "f=\"$KESTRO_NOTIFY_FILE\"\n"
                     "echo 'plain line' >> \"$f\"\n"
                     "echo '{\"text\":\"halfway\",\"wake\":false}' >> \"$f\"\n"
                     "printf '   \\r\\n' >> \"$f\"\n"
                     "echo '{\"text\":\"\",\"wake\":true}' >> \"$f\"\n"
                     "for i in 1 2 3 4 5; do echo \"{\\\"text\\\":\\\"w$i\\\",\\\"wake\\\":true}\" >> \"$f\"; done\n"
                     "printf 'cut' >> \"$f\"\n"
                     "echo finished\n");
  ASSERT_TRUE(tool);
  Result r = Call(*tool);
  EXPECT_EQ(r.Output, "finished");
  // Every note is in before the call answers.
  std::vector<std::string> got = notes_.WaitFor(0);
  EXPECT_EQ(got, (std::vector<std::string>{"note: plain line", "note: halfway", "note: {\"text\":\"\",\"wake\":true}",
                                           "wake: w1", "wake: w2", "wake: w3", "note: w4", "note: w5"}));
}

TEST_F(ExternalRunTest, BackgroundToolAnnouncesItsEndWithItsResult) {
  // The sleep keeps the tool running long enough for the call to answer with a task number; a tool
  // that ends at once answers directly instead. The JSON goes through printf '%s\n' because some
  // shells' echo would turn its \n into a real line break, which is not valid inside a JSON
  // string.
  auto tool = Script("bg",
                     "echo '{\"text\":\"started\",\"wake\":false}' >> \"$KESTRO_NOTIFY_FILE\"\n"
                     "sleep 1\n"
                     "echo report > \"$KESTRO_OUTPUT_DIR/report.txt\"\n"
                     "printf '%s\\n' '{\"output\":\"all\\n  done\"}'\n",
                     R"("background":true,"output":"json")");
  ASSERT_TRUE(tool);
  Result r = Call(*tool);
  EXPECT_FALSE(r.IsError);
  EXPECT_TRUE(HasPrefix(r.Output, "Started tool bg as background task #1. Output files will be written to " +
                                      env_.Home.ScratchDir() + "/tool-output/s_1/bg-"))
      << r.Output;
  EXPECT_TRUE(HasSuffix(r.Output,
                        ". You will be notified when it finishes; manage it with "
                        "terminal(action=\"output\"|\"wait\"|\"kill\", id=1)."))
      << r.Output;
  std::vector<std::string> got = notes_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "note: started");
  EXPECT_TRUE(HasPrefix(got[1], "exit: [info: background tool bg (task #1) finished (exit code 0) after ")) << got[1];
  EXPECT_TRUE(HasSuffix(got[1],
                        ". Result: all done Files: " + env_.Home.ScratchDir() +
                            std::string(got[1].substr(got[1].find("/tool-output/"),
                                                      got[1].find("/report.txt") - got[1].find("/tool-output/"))) +
                            "/report.txt Read its full output with terminal(action=\"output\", id=1).]"))
      << got[1];
}

TEST_F(ExternalRunTest, BackgroundToolThatEndsAtOnceAnswersDirectly) {
  auto tool = Script("quick", "echo quick", R"("background":true)");
  ASSERT_TRUE(tool);
  Result r = Call(*tool);
  EXPECT_EQ(r.Output, "quick");
  // Its end is not announced a second time.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(notes_.WaitFor(0).empty());
}

TEST_F(ExternalRunTest, BackgroundTimeoutStopsTheTask) {
  auto tool = Script("slowbg", "sleep 30", R"("background":true,"timeout_seconds":1)");
  ASSERT_TRUE(tool);
  Result r = Call(*tool);
  EXPECT_TRUE(HasPrefix(r.Output, "Started tool slowbg as background task #1.")) << r.Output;
  // The task sleeps for 30 seconds, so a note that speaks of the timeout can only come from the
  // one-second limit in the manifest.
  std::vector<std::string> got = notes_.WaitFor(1);
  EXPECT_TRUE(HasPrefix(got[0], "exit: [info: background tool slowbg (task #1) was stopped at its timeout after "))
      << got[0];
}

// Whether a process with this id still runs (a zombie counts as gone).
bool alive(int pid) {
  std::string stat = kestro::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The line has the form "42 (sh) S 1 ...". The name in brackets may contain brackets itself, so
  // the last ')' is the one that counts, and the state letter stands two places after it: here ')'
  // is at 6 and 'S' at 8.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST_F(ExternalRunTest, ForegroundTimeoutKillsTheProcessTree) {
  // The shell starts a child, notes its process id in a file and waits for it. Killing the shell
  // alone would leave the child running, and the last check would fail.
  auto tool = Script("stuck", "sleep 60 & echo $! > \"$KESTRO_OUTPUT_DIR/child.pid\"; wait", R"("timeout_seconds":1)");
  ASSERT_TRUE(tool);
  // The timeout is tested through a registry, while the other tests call the tool directly.
  Registry registry(config::ToolsConfig{});
  registry.Register(tool);
  // A shared copy of the environment: later changes to env_ do not reach this call.
  auto shared_env = std::make_shared<const Env>(env_);
  Result r =
      registry.Invoke(Context::Background(), shared_env, llm::ToolCall{.ID = "c", .Name = "stuck", .Args = "{}"});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output,
            "tool stuck timed out after 1s. If it legitimately needs longer, run it in the background or raise "
            "tools.default_timeout_seconds.");
  // The abandoned call kills the task; its child goes with it.
  std::string pid_file;
  // The name of the output directory is not known to the test, so the file is searched for below
  // the scratch directory.
  for (const auto& e : fs::recursive_directory_iterator(env_.Home.ScratchDir())) {
    if (e.path().filename() == "child.pid") pid_file = e.path().string();
  }
  ASSERT_FALSE(pid_file.empty());
  int pid = std::stoi(kestro::testing::ReadFile(pid_file));
  // The call may answer before the processes are gone, so this looks up to 100 times, 100 ms
  // apart, about ten seconds in all.
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(alive(pid));
}

TEST_F(ExternalRunTest, CancelledCallStopsTheTool) {
  auto tool = Script("waits", "sleep 60");
  ASSERT_TRUE(tool);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Run blocks this thread, so the cancellation has to come from another one. The jthread joins by
  // itself when the test ends.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  Result r = tool->Run(ctx, env_, "{}");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "tool waits was cancelled.");
  // Checked right after the return: the process must have ended by then, not merely been asked to.
  EXPECT_EQ(env_.Procs->Running(), 0);
}

TEST_F(ExternalRunTest, AStartFailureIsAnErrorResult) {
  // Loading does not look for the program, so this manifest is accepted without a warning and the
  // failure appears only when the tool is called.
  auto tool = Make("noprog", R"({"description":"d","command":["no-such-program-kestro"]})");
  ASSERT_TRUE(tool);
  Result r = Call(*tool);
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(HasPrefix(r.Output, "could not start noprog: start command: exec no-such-program-kestro")) << r.Output;
}

TEST_F(ExternalRunTest, RegisterExternalAddsTheToolsAndReturnsTheWarnings) {
  // This has to come before the bad manifest is written, because Script loads the whole directory
  // and expects no warnings. For the same reason the bad one is written by hand.
  ASSERT_TRUE(Script("extra", "echo hi"));
  fs::create_directories(ToolDir("bad"));
  kestro::testing::WriteFile(ToolDir("bad") + "/bad.json", "{}");
  Registry registry(config::ToolsConfig{});
  // The empty object lacks a command as well, but only the missing description is reported. One
  // bad tool does not keep the good one from being registered.
  std::vector<std::string> warnings = RegisterExternal(registry, env_.Home.ToolsDir());
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "tool bad: description is required: it is what tells the model when to use the tool"});
  EXPECT_EQ(registry.Names(), std::vector<std::string>{"extra"});
}

}  // namespace
}  // namespace kestro::tools
