/*
 * Checks the tool registry and the text helpers around it. Most tests wrap a lambda as a tool,
 * register it and send a call through Invoke, which refuses unknown, disabled or badly called
 * tools, applies the time limit and turns exceptions, timeouts and cancellation into error
 * results. Tests of hanging tools steer them with promises and contexts, so the order of events
 * does not depend on sleeps. A tool may still be running after its call has returned; what it uses
 * must then outlive the call. The helper tests are tables of exact inputs and outputs.
 */
#include "tools/tool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"

namespace kestro::tools {
namespace {

using namespace std::chrono_literals;

// A tool whose behaviour is a function; its Spec() names it and gives a schema
// with one optional string argument "text".
class FuncTool : public Tool {
 public:
  using Fn = std::function<Result(const Context&, const Env&, std::string_view)>;
  FuncTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  // The function can run on a worker thread, so data it shares with the test needs an atomic, a
  // promise or a join in between.
  Result Run(const Context& ctx, const Env& env, std::string_view args) const override { return fn_(ctx, env, args); }
  llm::ToolSpec Spec() const override {
    // No list of required arguments is given, so the default "{}" of callOf passes the schema
    // check.
    return {name_, "test tool", schema({{"text", {"string", "Some text.", {}}}})};
  }

 private:
  std::string name_;
  Fn fn_;
};

// Adds a time limit of the tool's own. Zero leaves the choice to the configured default and a
// negative value means no limit, as ChoosesTheTimeLimit shows.
class LimitedTool : public FuncTool, public TimeoutTool {
 public:
  LimitedTool(std::string name, std::chrono::nanoseconds limit, Fn fn) : FuncTool(std::move(name), std::move(fn)), limit_(limit) {}
  std::chrono::nanoseconds Timeout() const override { return limit_; }

 private:
  std::chrono::nanoseconds limit_;
};

// Gives back the argument text unchanged, so a test can see what reached the tool. The view is
// copied into a string, because the result outlives the arguments.
std::shared_ptr<Tool> echo(std::string name) {
  return std::make_shared<FuncTool>(std::move(name), [](const Context&, const Env&, std::string_view args) {
    return Result{std::string(args), false, {}};
  });
}

// Leaves ArgsError untouched, which stands for arguments that parsed; a test sets it to mimic a
// broken reply.
llm::ToolCall callOf(std::string name, std::string args = "{}") {
  llm::ToolCall call;
  call.ID = "call_1";
  call.Name = std::move(name);
  call.Args = std::move(args);
  return call;
}

// Shared ownership lets a worker keep the environment after the test has dropped its own pointer.
std::shared_ptr<Env> testEnv() { return std::make_shared<Env>(); }

config::ToolsConfig toolsConfig(std::vector<std::string> enabled, std::vector<std::string> disabled) {
  config::ToolsConfig c;
  c.Enabled = std::move(enabled);
  c.Disabled = std::move(disabled);
  return c;
}

TEST(RegistryTest, EnabledAndDisabledSetsChooseTheActiveTools) {
  struct Case {
    std::vector<std::string> enabled, disabled;
    std::vector<std::string> names;
  };
  // An empty enabled list admits every registered tool. Disabled wins when a name is in both
  // lists, blanks around a name are ignored, and an enabled name that was never registered adds
  // nothing.
  const Case cases[] = {
      {{}, {}, {"edit_file", "run_command", "view_file"}},
      {{"view_file"}, {}, {"view_file"}},
      {{}, {" run_command "}, {"edit_file", "view_file"}},
      {{"view_file", "run_command"}, {"run_command"}, {"view_file"}},
      {{"view_file", "not_registered"}, {}, {"view_file"}},
  };
  for (const auto& c : cases) {
    Registry r = NewRegistry(toolsConfig(c.enabled, c.disabled));
    // Registered in an order that is not alphabetical, so the sorted names below cannot come from
    // the order of registration.
    for (const char* name : {"view_file", "run_command", "edit_file"}) r.Register(echo(name));
    EXPECT_EQ(r.Names(), c.names);
    std::vector<std::string> spec_names;
    for (const auto& s : r.Specs()) spec_names.push_back(s.Name);
    EXPECT_EQ(spec_names, c.names);
    for (const char* name : {"view_file", "run_command", "edit_file"}) {
      bool listed = std::find(c.names.begin(), c.names.end(), name) != c.names.end();
      EXPECT_EQ(r.Has(name), listed) << name;
    }
    // A tool that is switched off is still known: AllNames counts all three in each case, while
    // Names, Specs and Has follow the active set.
    EXPECT_EQ(r.AllNames().size(), 3u);
  }
}

TEST(RegistryTest, NamesSortByByteValueAndLaterRegistrationReplaces) {
  Registry r = NewRegistry({});
  for (const char* name : {"b", "B", "a_b", "ab", "_x"}) r.Register(echo(name));
  // In ASCII, capitals come before the underscore and the underscore before small letters, so "_x"
  // follows "B" and "a_b" precedes "ab".
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"B", "_x", "a_b", "ab", "b"}));

  // Registering "b" again swaps the tool in place, so the count stays at five.
  r.Register(std::make_shared<FuncTool>("b", [](const Context&, const Env&, std::string_view) {
    return Result{"second", false, {}};
  }));
  EXPECT_EQ(r.Invoke(Context::Background(), testEnv(), callOf("b")).Output, "second");
  EXPECT_EQ(r.Names().size(), 5u);
  EXPECT_FALSE(r.Has("zzz"));
  // An unknown name gives a null pointer, so a caller has to check before using it.
  EXPECT_EQ(r.Get("zzz"), nullptr);
}

TEST(RegistryTest, BuiltinNames) {
  // Asks by name alone, with no registry involved, so the answer does not depend on what is
  // registered or enabled.
  EXPECT_TRUE(IsBuiltinName("subagent"));
  EXPECT_TRUE(IsBuiltinName("view_file"));
  EXPECT_FALSE(IsBuiltinName("my_tool"));
}

TEST(InvokeTest, RefusesUnknownAndDisabledTools) {
  Registry r = NewRegistry(toolsConfig({"view_file"}, {}));
  r.Register(echo("view_file"));
  r.Register(echo("run_command"));
  auto env = testEnv();

  // A name that was never registered and one that is switched off get different messages, but both
  // list just the active tools.
  Result unknown = r.Invoke(Context::Background(), env, callOf("nope"));
  EXPECT_TRUE(unknown.IsError);
  EXPECT_EQ(unknown.Output, "unknown tool \"nope\". Available tools: view_file");

  Result disabled = r.Invoke(Context::Background(), env, callOf("run_command"));
  EXPECT_TRUE(disabled.IsError);
  EXPECT_EQ(disabled.Output, "tool \"run_command\" is disabled by configuration. Available tools: view_file");
}

TEST(InvokeTest, ReportsArgumentsThatWereNotJSON) {
  std::atomic<bool> ran = false;
  Registry r = NewRegistry({});
  r.Register(std::make_shared<FuncTool>("write_file", [&](const Context&, const Env&, std::string_view) {
    ran = true;
    return Result{};
  }));
  // The three letters mark where the text is cut. Of 1000 bytes, 200 stay at the front and 100 at
  // the end, so exactly the b's are missing from the message.
  std::string sent = std::string(200, 'a') + std::string(700, 'b') + std::string(100, 'c');
  llm::ToolCall call = callOf("write_file");
  // Args still holds a valid "{}", so the refusal can come from this field alone.
  call.ArgsError = sent;

  Result res = r.Invoke(Context::Background(), testEnv(), call);
  EXPECT_TRUE(res.IsError);
  // The refusal has to come before the tool starts, or a write with half its arguments could take
  // effect.
  EXPECT_FALSE(ran);
  EXPECT_EQ(res.Output, "invalid arguments for write_file: they were not valid JSON, most likely because your "
                        "response was cut off. You sent: " +
                            std::string(200, 'a') + "\n… [700 bytes omitted; narrow the request to see them] …\n" +
                            std::string(100, 'c') +
                            "\nCall the tool again with complete, valid JSON arguments (for large content, write it "
                            "in several smaller steps).");
}

TEST(InvokeTest, ValidatesArgumentsAgainstTheSchema) {
  std::atomic<bool> ran = false;
  Registry r = NewRegistry({});
  r.Register(std::make_shared<FuncTool>("t", [&](const Context&, const Env&, std::string_view) {
    ran = true;
    return Result{};
  }));
  // Breaks the schema twice: text is a number instead of a string, and other is not a declared
  // property.
  Result res = r.Invoke(Context::Background(), testEnv(), callOf("t", R"({"text":5,"other":true})"));
  EXPECT_TRUE(res.IsError);
  EXPECT_FALSE(ran);
  // Pins the frame of the message and leaves the wording of each problem to the validator. The
  // schema at the end tells the caller what to send instead.
  EXPECT_TRUE(res.Output.starts_with("invalid arguments for t:\n- ")) << res.Output;
  EXPECT_NE(res.Output.find("\n- "), std::string::npos);
  EXPECT_TRUE(res.Output.ends_with(
      "\nExpected schema: "
      R"({"additionalProperties":false,"properties":{"text":{"description":"Some text.","type":"string"}},"type":"object"})"))
      << res.Output;

  Result ok = r.Invoke(Context::Background(), testEnv(), callOf("t", R"({"text":"hi"})"));
  EXPECT_FALSE(ok.IsError) << ok.Output;
  // The same flag now turns true, which shows that the earlier false meant a refused call and not
  // a tool that never reports.
  EXPECT_TRUE(ran);
}

TEST(InvokeTest, CrashesBecomeErrorResults) {
  Registry r = NewRegistry({});
  // An exception derived from std::exception supplies its text through what(). The thrown int
  // further down has none and needs a catch-all, which reports "unknown exception".
  r.Register(std::make_shared<FuncTool>("std_throw", [](const Context&, const Env&, std::string_view) -> Result {
    throw std::runtime_error("index out of range");
  }));
  r.Register(std::make_shared<FuncTool>("int_throw", [](const Context&, const Env&, std::string_view) -> Result {
    throw 42;
  }));
  Result a = r.Invoke(Context::Background(), testEnv(), callOf("std_throw"));
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Output, "tool std_throw crashed: index out of range");
  Result b = r.Invoke(Context::Background(), testEnv(), callOf("int_throw"));
  EXPECT_TRUE(b.IsError);
  EXPECT_EQ(b.Output, "tool int_throw crashed: unknown exception");
  // The registry carries on.
  r.Register(echo("e"));
  EXPECT_EQ(r.Invoke(Context::Background(), testEnv(), callOf("e", R"({"text":"x"})")).Output, R"({"text":"x"})");
}

TEST(InvokeTest, ResultKeepsErrorFlagAndMedia) {
  Registry r = NewRegistry({});
  r.Register(std::make_shared<FuncTool>("m", [](const Context&, const Env&, std::string_view) {
    llm::Media m;
    m.MIME = "image/png";
    m.Blob = "abc";
    // A failed result with media attached: the error flag must not make Invoke drop the media.
    return Result{"failed", true, {m}};
  }));
  Result res = r.Invoke(Context::Background(), testEnv(), callOf("m"));
  EXPECT_TRUE(res.IsError);
  EXPECT_EQ(res.Output, "failed");
  // Stops the test here if the media is gone, since the next line indexes into it.
  ASSERT_EQ(res.Media.size(), 1u);
  EXPECT_EQ(res.Media[0].Blob, "abc");
}

TEST(InvokeTest, TruncatesOversizedOutput) {
  struct Case {
    int64_t max;
    size_t size;
    bool truncated;
  };
  // The limit is inclusive: 300 bytes pass a limit of 300 and 301 do not. Zero and negative limits
  // switch truncation off.
  const Case cases[] = {{300, 300, false}, {300, 301, true}, {0, 100000, false}, {-1, 100000, false}, {65536, 1000, false}};
  for (const auto& c : cases) {
    Registry r = NewRegistry({});
    std::string out(c.size, 'x');
    r.Register(std::make_shared<FuncTool>("big", [out](const Context&, const Env&, std::string_view) {
      return Result{out, false, {}};
    }));
    auto env = testEnv();
    env->Cfg.Tools.MaxOutputBytes = c.max;
    Result res = r.Invoke(Context::Background(), env, callOf("big"));
    EXPECT_FALSE(res.IsError);
    if (c.truncated) {
      // Compares with the helper itself, whose exact output HelpersTest checks. The marker comes
      // on top of the limit, so the result can be longer than the original, as with 301 bytes.
      EXPECT_EQ(res.Output, truncateMiddle(out, c.max));
      EXPECT_NE(res.Output.find("bytes omitted"), std::string::npos);
    } else {
      EXPECT_EQ(res.Output, out) << c.max << " " << c.size;
    }
  }
}

// The tool reports the time left on its context, so the limit can be checked
// without waiting for it.
TEST(InvokeTest, ChoosesTheTimeLimit) {
  auto report = [](const Context& ctx, const Env&, std::string_view) {
    auto deadline = ctx.Deadline();
    if (!deadline) return Result{"none", false, {}};
    // The cast drops fractions, so a limit of 120 seconds read a moment later reports 119.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline - Context::Clock::now());
    return Result{std::to_string(left.count()), false, {}};
  };
  struct Case {
    int64_t default_seconds;
    std::optional<std::chrono::nanoseconds> own;  // nullopt: no TimeoutTool
    int min_left, max_left;                       // -1: no deadline
  };
  // A limit of zero falls back to the default, while a negative one removes the limit even with a
  // default of 120. A default of zero means none, yet a tool's own 3000 seconds still applies. The
  // ranges leave room for a slow machine between setting the deadline and reading it.
  const Case cases[] = {
      {120, std::nullopt, 100, 120},
      {120, 0s, 100, 120},
      {120, 10s, 1, 10},
      {120, -1s, -1, -1},
      {0, std::nullopt, -1, -1},
      {0, 3000s, 2900, 3000},
  };
  for (const auto& c : cases) {
    Registry r = NewRegistry({});
    // A tool that is no TimeoutTool takes a different path from one whose limit is zero, so both
    // are built.
    if (c.own) r.Register(std::make_shared<LimitedTool>("t", *c.own, report));
    else r.Register(std::make_shared<FuncTool>("t", report));
    auto env = testEnv();
    env->Cfg.Tools.DefaultTimeoutSeconds = c.default_seconds;
    Result res = r.Invoke(Context::Background(), env, callOf("t"));
    ASSERT_FALSE(res.IsError) << res.Output;
    if (c.min_left < 0) {
      EXPECT_EQ(res.Output, "none");
    } else {
      // If the tool saw no deadline, stoi throws on "none" and the test fails here.
      int left = std::stoi(res.Output);
      EXPECT_GE(left, c.min_left);
      EXPECT_LE(left, c.max_left);
    }
  }
}

TEST(InvokeTest, TimesOutAToolThatHangsPastItsLimit) {
  // Declared before the registry and so destroyed after it, because the worker may still write to
  // it once Invoke has returned.
  std::atomic<bool> saw_cancel = false;
  Registry r = NewRegistry({});
  r.Register(std::make_shared<LimitedTool>("slow", 50ms, [&](const Context& ctx, const Env&, std::string_view) {
    // Returns when the 50ms deadline ends the context. The "late" result that follows must not
    // replace the timeout message.
    ctx.Wait();
    saw_cancel = true;
    return Result{"late", false, {}};
  }));
  Result res = r.Invoke(Context::Background(), testEnv(), callOf("slow"));
  EXPECT_TRUE(res.IsError);
  EXPECT_EQ(res.Output,
            "tool slow timed out after 50ms. If it legitimately needs longer, run it in the background or raise "
            "tools.default_timeout_seconds.");
}

TEST(InvokeTest, DefaultLimitReadsAsADuration) {
  Registry r = NewRegistry({});
  r.Register(std::make_shared<FuncTool>("slow", [](const Context& ctx, const Env&, std::string_view) {
    ctx.Wait();
    return Result{};
  }));
  auto env = testEnv();
  // A whole second is printed as "1s", where the tool's own limit above reads "50ms". This test
  // really waits that second.
  env->Cfg.Tools.DefaultTimeoutSeconds = 1;
  Result res = r.Invoke(Context::Background(), env, callOf("slow"));
  EXPECT_EQ(res.Output,
            "tool slow timed out after 1s. If it legitimately needs longer, run it in the background or raise "
            "tools.default_timeout_seconds.");
}

TEST(InvokeTest, CancellingTheCallerEndsTheCallAtOnce) {
  std::promise<void> started;
  Registry r = NewRegistry({});
  // With the limit set to -1s there is no deadline, so nothing but the cancel can end the wait.
  r.Register(std::make_shared<LimitedTool>("busy", -1s, [&](const Context& ctx, const Env&, std::string_view) {
    // Holds the cancel back until the tool is running; otherwise the context could be cancelled
    // before the call begins.
    started.set_value();
    ctx.Wait();
    return Result{"done", false, {}};
  }));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Invoke blocks the test's own thread, so the cancel has to come from another one.
  std::thread canceller([&, cancel = cancel] {
    started.get_future().wait();
    cancel();
  });
  Result res = r.Invoke(ctx, testEnv(), callOf("busy"));
  canceller.join();
  EXPECT_TRUE(res.IsError);
  // What the tool returns after the cancel is dropped: "done" does not appear.
  EXPECT_EQ(res.Output, "tool busy was cancelled");
}

// A tool stuck where its cancellation cannot reach does not hold up the
// destruction of its registry: its worker is let go, and it finishes later
// with what it owns (the environment and its arguments).
TEST(InvokeTest, DestroyingTheRegistryLetsAStuckWorkerGo) {
  std::promise<void> release;
  // A shared_future can be copied, which std::function demands of the lambda that captures it; a
  // plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  // Held by shared pointer and captured by value, because the worker sets it after the registry is
  // gone.
  auto seen = std::make_shared<std::promise<std::string>>();
  auto registry = std::make_unique<Registry>(config::ToolsConfig{});
  registry->Register(std::make_shared<LimitedTool>(
      "stuck", 20ms, [released, seen](const Context&, const Env& env, std::string_view args) {
        released.wait();
        seen->set_value(env.Workspace + " " + std::string(args));
        return Result{};
      }));
  auto env = testEnv();
  env->Workspace = "/some/workspace";
  EXPECT_TRUE(registry->Invoke(Context::Background(), env, callOf("stuck", R"({"text":"kept"})")).IsError);
  // Drops the test's reference while the tool is still stuck, so the workspace read later must
  // come from the worker's own share.
  env.reset();

  // Destroys the registry on another thread, so a destructor that blocks shows up as a failure and
  // not as a hanging test.
  auto destroyed = std::async(std::launch::async, [&] { registry.reset(); });
  // The 60 seconds are an upper bound; wait_for returns as soon as the destructor is done.
  bool let_go = destroyed.wait_for(60s) == std::future_status::ready;
  // Comes before any check and whatever let_go says: a destructor still waiting for the tool could
  // not finish without it, and the wait below would hang.
  release.set_value();
  destroyed.wait();
  EXPECT_TRUE(let_go) << "the destructor waited for the stuck tool";
  // Blocks until the released worker has stored its text, which happens with both registry and
  // test environment gone.
  EXPECT_EQ(seen->get_future().get(), R"(/some/workspace {"text":"kept"})");
}

// A tool that ignores its context is abandoned; it keeps using the
// environment and its arguments after the caller has let go of them, and the
// registry's destruction joins it once it has returned.
TEST(InvokeTest, AbandonedWorkerOwnsWhatItTouches) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto seen = std::make_shared<std::string>();

  auto registry = std::make_unique<Registry>(config::ToolsConfig{});
  registry->Register(std::make_shared<LimitedTool>(
      "stubborn", 20ms, [released, finished, seen](const Context&, const Env& env, std::string_view args) {
        released.wait();
        *seen = env.Workspace + " " + std::string(args);
        // Set after the text is written, so a true flag means the text is complete.
        finished->store(true);
        return Result{std::string(100000, 'z'), false, {}};
      }));

  auto env = testEnv();
  env->Workspace = "/some/workspace";
  {
    // The call lives in this block alone. Its argument text is gone before the tool reads its
    // view, so the view has to point at a copy the worker holds.
    llm::ToolCall call = callOf("stubborn", R"({"text":"kept"})");
    Result res = registry->Invoke(Context::Background(), env, call);
    EXPECT_TRUE(res.IsError);
    EXPECT_TRUE(res.Output.starts_with("tool stubborn timed out after 20ms.")) << res.Output;
  }
  env.reset();
  // Shows that Invoke came back while the tool was still stuck.
  EXPECT_FALSE(finished->load());
  // Must come before the reset: the destructor joins a worker that returns, but would let a stuck
  // one go and leave the flag false.
  release.set_value();
  registry.reset();  // joins the abandoned worker
  EXPECT_TRUE(finished->load());
  // Reading the plain string needs no lock, since the join has ended the only thread that writes
  // it.
  EXPECT_EQ(*seen, R"(/some/workspace {"text":"kept"})");
}

TEST(InvokeTest, AbandonedWorkersAreJoinedByLaterCalls) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Registry r = NewRegistry({});
  // Ignores its context and waits on the promise, so the call times out and leaves its worker
  // behind.
  r.Register(std::make_shared<LimitedTool>("stubborn", 10ms, [released, finished](const Context&, const Env&, std::string_view) {
    released.wait();
    finished->store(true);
    return Result{};
  }));
  r.Register(echo("e"));
  EXPECT_TRUE(r.Invoke(Context::Background(), testEnv(), callOf("stubborn")).IsError);
  release.set_value();
  while (!finished->load()) std::this_thread::yield();
  // The flag is set just before the tool returns, so the old worker may still be ending when this
  // call starts. The call has to succeed either way.
  EXPECT_FALSE(r.Invoke(Context::Background(), testEnv(), callOf("e")).IsError);
}

// --- Text helpers ---

TEST(HelpersTest, Schema) {
  // Properties come out sorted by name, depth before path, whatever the order given. Empty choices
  // leave out "enum", and no required names leave out "required".
  EXPECT_EQ(schema({{"path", {"string", "Directory path.", {}}}, {"depth", {"integer", "Levels.", {}}}}),
            R"({"additionalProperties":false,"properties":{"depth":{"description":"Levels.","type":"integer"},)"
            R"("path":{"description":"Directory path.","type":"string"}},"type":"object"})");
  EXPECT_EQ(schema({{"action", {"string", "What to do.", {"list", "kill"}}}, {"all", {"boolean", "Every one.", {}}}},
                   {"action"}),
            R"({"additionalProperties":false,"properties":{"action":{"description":"What to do.","enum":["list","kill"],)"
            R"("type":"string"},"all":{"description":"Every one.","type":"boolean"}},"required":["action"],"type":"object"})");
  // Without properties the object is still written, so the result stays a complete schema.
  EXPECT_EQ(schema({}), R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

TEST(HelpersTest, TruncateMiddle) {
  std::string ascii;
  // The repeating alphabet makes a cut that is off by one byte visible.
  for (int i = 0; i < 1000; ++i) ascii += static_cast<char>('a' + i % 26);
  const std::string marker700 = "\n… [700 bytes omitted; narrow the request to see them] …\n";
  // Two thirds of the limit go to the head and the rest to the tail: 300 gives 200 and 100, so the
  // tail starts at 200 + 700 = 900.
  EXPECT_EQ(truncateMiddle(ascii, 300), ascii.substr(0, 200) + marker700 + ascii.substr(900));

  // "é" is two bytes; cuts move to character starts, the count stays n - limit.
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "é";  // 20 bytes
  struct Case {
    std::string text;
    int64_t limit;
    std::string want;
  };
  // A text no longer than the limit stays whole, as does any text under a limit of zero or less.
  // For "hello!" and 5, the head takes 3 bytes and the tail starts at 3 + 1 = 4, so the second l
  // is what goes missing.
  const Case cases[] = {
      {"hello", 0, "hello"},
      {"hello", -5, "hello"},
      {"hello", 5, "hello"},
      {"hello!", 5, "hel\n… [1 bytes omitted; narrow the request to see them] …\no!"},
      // head cut at byte 3 (inside the second é) moves back to 2; tail starts at 3 + 17 = 20 → empty.
      {wide, 3, "é\n… [17 bytes omitted; narrow the request to see them] …\n"},
      // head 6 bytes (3 é), tail from 6 + 10 = 16: two é.
      {wide, 10, "ééé\n… [10 bytes omitted; narrow the request to see them] …\néé"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateMiddle(c.text, c.limit), c.want) << c.text << " " << c.limit;
  // A tail start inside a character moves forward.
  std::string mixed = "ab" + wide;  // 22 bytes
  EXPECT_EQ(truncateMiddle(mixed, 10), "abéé\n… [12 bytes omitted; narrow the request to see them] …\néé");
}

TEST(HelpersTest, CompactJSON) {
  struct Case {
    std::string in, want;
  };
  // Keys are sorted at each level, arrays keep their order and 1.0 keeps its decimal. Text that
  // does not parse comes back as it was, so callers need no error path.
  const Case cases[] = {
      {R"({ "b": 1, "a": [ 1.0, {"d": null, "c": "x y"} ] })", R"({"a":[1.0,{"c":"x y","d":null}],"b":1})"},
      {"not json", "not json"},
      {"", ""},
      {" 42 ", "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(compactJSON(c.in), c.want) << c.in;
}

TEST(HelpersTest, Decode) {
  struct Case {
    std::string in, want;
  };
  // A run of invalid bytes becomes one U+FFFD, but two runs with a letter between them give two. A
  // real U+FFFD in the input is not part of a run, so with a bad byte after it there are two. The
  // literals are split before "b" because it would otherwise be read as another hex digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"a\xFF\xFE" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xFF" "b\xFE", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.want);
}

TEST(HelpersTest, OneLine) {
  struct Case {
    std::string in;
    int64_t limit;
    std::string want;
  };
  // Blanks are collapsed and trimmed first, Unicode spaces included, and the limit counts the
  // bytes of what is left. The ellipsis comes on top: "a b c" with 3 gives "a b" and the sign. A
  // text exactly at the limit gets none.
  const Case cases[] = {
      {"a\n\n  b\tc", 100, "a b c"},
      {"a\n\n  b\tc", 3, "a b…"},
      {"  lead and trail \r\n", 100, "lead and trail"},
      {"x\u00A0y\u3000z\u2028w", 100, "x y z w"},
      {"héllo", 2, "h…"},  // cut inside é moves back
      {"abc", 3, "abc"},
      {"", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in, c.limit), c.want) << c.in;
}

TEST(HelpersTest, LooksBinary) {
  struct Case {
    std::string sample;
    bool binary;
  };
  // The explicit length 9 keeps the text after the NUL, where a plain literal would end. A
  // character cut off at the end counts as text, since a sample may stop in the middle of one; C3
  // followed by 28 is no cut but a wrong second byte.
  const Case cases[] = {
      {std::string("text\0more", 9), true},
      {"plain text\n", false},
      {"caf\xC3", false},            // last character cut after its first byte
      {"\xE2\x82", false},           // cut three-byte character
      {"\xC3\x28", true},
      {"\xFF", true},
      {"", false},
      {std::string(8192, 'a') + "\xFF", false},  // only the first 8192 bytes count
      {std::string(9000, 'a') + std::string(1, '\0'), true},  // but NUL anywhere
  };
  // Quotes just the first 20 bytes, so that a failure with a sample of thousands stays readable.
  for (const auto& c : cases) EXPECT_EQ(looksBinary(c.sample), c.binary) << Quote(c.sample.substr(0, 20));
}

TEST(HelpersTest, TrimPartialRune) {
  struct Case {
    std::string in, want;
  };
  // An ending is dropped if more bytes could still complete it, whether one, two or three bytes of
  // the character are there. Bytes that can never become valid stay, as do continuation bytes with
  // no lead, so that real damage is not hidden. E2 82 41 stays too, because the 41 has already
  // broken the sequence.
  const Case cases[] = {
      {"ab\xC3", "ab"},
      {"ab\xE2\x82", "ab"},
      {"ab\xF0\x9F\x98", "ab"},
      {"ab\xF0\x9F", "ab"},
      {"ab\xC3\xA9", "ab\xC3\xA9"},          // complete
      {"abc", "abc"},                        // ASCII
      {"ab\xE0\x80", "ab\xE0\x80"},          // second byte out of E0's range
      {"ab\xED\xA0", "ab\xED\xA0"},          // surrogate range
      {"ab\xF4\x90\x80", "ab\xF4\x90\x80"},  // beyond U+10FFFF
      {"ab\xE2\x82\x41", "ab\xE2\x82\x41"},
      {"ab\xC0", "ab\xC0"},                  // invalid lead byte
      {"\x80\x80\x80\x80", "\x80\x80\x80\x80"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimPartialRune(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace kestro::tools
