// kestro's provider client against the scripted model server, in each wire
// format: what the scripted steps become once kestro has read them.
#include <gtest/gtest.h>

#include "base/context.h"
#include "llm/types.h"
#include "provider/errors.h"
#include "provider/provider.h"
#include "provider/settings.h"
#include "support/model_server.h"

namespace kestro {
namespace {

using testing::ModelServer;
using testing::ScriptedUsage;
using testing::Step;

// The order matters: RequestsCarryPathHeadersAndBody sends one request per entry and then reads
// the recorded requests by index, with openai at 0, anthropic at 1 and gemini at 2. A new or moved
// entry needs that test changed too.
constexpr const char* kFormats[] = {"openai", "anthropic", "gemini"};

// The format name serves as the provider name except for openai, which is selected as
// "openai_compatible". Callers start the server first, then take its address from here.
provider::Settings SettingsFor(std::string_view format, const ModelServer& server) {
  provider::Settings s;
  s.Provider = format == "openai" ? "openai_compatible" : std::string(format);
  s.BaseURL = server.URL();
  s.APIKey = "test-key";
  s.Model = "test-model";
  return s;
}

// What one Send gave: the response or the provider error, and the deltas.
struct Outcome {
  // At most one of response and error is set. Both stay empty when Send gives up early because the
  // client could not be created or the request could not be built.
  std::optional<provider::Response> response;
  std::optional<provider::ErrorInfo> error;
  std::vector<provider::Delta> deltas;

  // Joins the matching deltas in arrival order, so the result does not depend on how the stream
  // was split. DeltaCount is what checks the splitting.
  std::string DeltaText(std::string_view kind) const {
    std::string all;
    for (const auto& d : deltas) {
      if (d.Kind == kind) all += d.Text;
    }
    return all;
  }
  int DeltaCount(std::string_view kind) const {
    int n = 0;
    for (const auto& d : deltas) n += d.Kind == kind;
    return n;
  }
};

// Builds a one-message request with the client's own adapter and sends it. The checks are EXPECT
// with an early return because googletest's ASSERT macros only work in functions returning void.
Outcome Send(const provider::Settings& settings) {
  Outcome out;
  auto client = provider::Client::New(settings);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  if (!client) return out;
  provider::Request request;
  request.Model = settings.Model;
  request.Messages.push_back(llm::Message{.Role = llm::kRoleUser, .Parts = {llm::Part{.Type = llm::kPartText, .Text = "hi"}}});
  auto built = (*client)->adapter().Build(request);
  EXPECT_TRUE(built.has_value());
  if (!built) return out;
  // The callback writes into the local Outcome by reference, so it depends on the deltas being
  // delivered before Send returns.
  auto response = (*client)->Send(Context::Background(), *built, [&](const provider::Delta& d) { out.deltas.push_back(d); });
  if (response) {
    out.response = std::move(*response);
  } else {
    out.error = provider::AsError(response.error());
  }
  return out;
}

// Runs one step through a fresh server and kestro's client.
Outcome RoundTrip(std::string_view format, Step step, std::chrono::nanoseconds stall = std::chrono::seconds(120)) {
  // The server lives for just this call, so its script holds this one step and nothing left by an
  // earlier format. The step arrives by value, which lets a test reuse its own copy for each
  // format. The long default stall limit stays out of the way of tests that are not about
  // stalling.
  ModelServer server;
  EXPECT_TRUE(server.Start().has_value());
  server.Push(std::move(step));
  provider::Settings settings = SettingsFor(format, server);
  settings.StallTimeout = stall;
  return Send(settings);
}

TEST(ProviderClientTest, TextUsageAndStop) {
  Step step = Step::Text("Hello from the fake model.");
  step.pieces = 4;
  // Read against the checks below, this is 120 prompt, 30 output, 100 cached and 12 thinking
  // tokens. The cached ones are part of the prompt, so the total is 120 + 30 + 12 = 162.
  step.usage = ScriptedUsage{120, 30, 100, 12};
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    Outcome out = RoundTrip(format, step);
    ASSERT_TRUE(out.response.has_value()) << out.error->Text();
    const llm::Message& m = out.response->Message;
    EXPECT_EQ(m.Role, llm::kRoleAssistant);
    EXPECT_EQ(m.Text(), "Hello from the fake model.");
    EXPECT_EQ(m.FinishReason, llm::kFinishStop);
    EXPECT_EQ(out.DeltaText("text"), "Hello from the fake model.");
    EXPECT_EQ(out.DeltaCount("text"), 4);
    ASSERT_TRUE(out.response->Usage.has_value());
    const llm::Usage& u = *out.response->Usage;
    EXPECT_EQ(u.PromptTokens, 120);
    EXPECT_EQ(u.CachedTokens, 100);
    EXPECT_EQ(u.TotalTokens, 162);
    // Here the completion count is 30 + 12 = 42, and the total is still 120 + 42 = 162. The other
    // formats keep the two numbers apart.
    if (std::string_view(format) == "anthropic") {
      EXPECT_EQ(u.CompletionTokens, 42);  // thinking counts as output there
    } else {
      EXPECT_EQ(u.CompletionTokens, 30);
      EXPECT_EQ(u.ThoughtTokens, 12);
    }
  }
}

TEST(ProviderClientTest, ToolCallsWithArguments) {
  Step step;
  // The second call is scripted with an empty id, to see what the client does when the model
  // supplies none.
  step.tool_calls = {{"view_file", "call_abc", R"({"path":"src/main.cc","max_lines":40})"},
                     {"list_dir", "", R"({"path":"."})"}};
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    Outcome out = RoundTrip(format, step);
    ASSERT_TRUE(out.response.has_value()) << out.error->Text();
    const llm::Message& m = out.response->Message;
    EXPECT_EQ(m.FinishReason, llm::kFinishToolCalls);
    std::vector<llm::ToolCall> calls = m.ToolCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Name, "view_file");
    EXPECT_EQ(calls[0].ID, "call_abc");
    EXPECT_EQ(calls[0].Args, R"({"path":"src/main.cc","max_lines":40})");
    EXPECT_FALSE(calls[0].Synthetic);
    EXPECT_EQ(calls[1].Name, "list_dir");
    EXPECT_EQ(calls[1].Args, R"({"path":"."})");
    // With no id on the wire the client must make one up, starting with "call_", and mark the call
    // Synthetic. The id of the second call is left unchecked for anthropic.
    if (std::string_view(format) != "anthropic") {
      EXPECT_TRUE(calls[1].Synthetic);
      EXPECT_TRUE(calls[1].ID.starts_with("call_"));
    }
    // Tool call deltas carry the names but not the arguments, so joining them gives the two names
    // back to back.
    EXPECT_EQ(out.DeltaText("tool_call"), "view_filelist_dir");
  }
}

TEST(ProviderClientTest, ReasoningWithSignature) {
  Step step = Step::Text("Done.");
  step.reasoning = "First I consider the question.";
  step.signature = "c2lnbmVk";
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    Outcome out = RoundTrip(format, step);
    ASSERT_TRUE(out.response.has_value()) << out.error->Text();
    EXPECT_EQ(out.DeltaText("thought"), step.reasoning);
    // Thought text and signature are gathered over all parts, so the test holds however many
    // thought parts the client produces.
    std::string thought, signature;
    for (const auto& part : out.response->Message.Parts) {
      if (part.Type == llm::kPartThought && part.Thought) {
        thought += part.Thought->Text;
        signature += part.Thought->Signature;
      }
    }
    EXPECT_EQ(thought, step.reasoning);
    // The openai format is expected to lose the signature, while the other two must return it
    // unchanged.
    EXPECT_EQ(signature, std::string_view(format) == "openai" ? "" : step.signature);
    EXPECT_EQ(out.response->Message.Text(), "Done.");
  }
}

TEST(ProviderClientTest, FinishReasons) {
  // The same neutral word goes into the script and must come back out, whatever the wire format in
  // between calls it.
  for (const char* neutral : {"length", "filtered"}) {
    Step step = Step::Text("cut short");
    step.finish = neutral;
    for (const char* format : kFormats) {
      SCOPED_TRACE(std::string(format) + " " + neutral);
      Outcome out = RoundTrip(format, step);
      ASSERT_TRUE(out.response.has_value()) << out.error->Text();
      EXPECT_EQ(out.response->Message.FinishReason, neutral);
    }
  }
}

TEST(ProviderClientTest, HttpErrorsAreClassified) {
  // One row per error class. The 400 must be reported as a context limit rather than a plain bad
  // request, and a row without a Retry-After header must yield a wait of zero.
  struct Case {
    int status;
    std::string message;
    std::string retry_after;
    provider::ErrKind kind;
    std::chrono::seconds wait;
  } cases[] = {
      {429, "slow down", "7", provider::ErrKind::kRateLimit, std::chrono::seconds(7)},
      {529, "overloaded", "", provider::ErrKind::kServer, std::chrono::seconds(0)},
      {400, "prompt is too long: 300000 tokens", "", provider::ErrKind::kContextLimit, std::chrono::seconds(0)},
      {401, "invalid key", "", provider::ErrKind::kAuth, std::chrono::seconds(0)},
  };
  for (const auto& c : cases) {
    Step step = Step::HttpError(c.status, c.message);
    if (!c.retry_after.empty()) step.headers = {{"Retry-After", c.retry_after}};
    for (const char* format : kFormats) {
      SCOPED_TRACE(std::string(format) + " " + std::to_string(c.status));
      Outcome out = RoundTrip(format, step);
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->Kind, c.kind);
      EXPECT_EQ(out.error->Status, c.status);
      EXPECT_EQ(out.error->RetryAfter, c.wait);
      // Only containment is required, so the client may add words around the server's message.
      EXPECT_NE(out.error->Message.find(c.message), std::string::npos) << out.error->Message;
    }
  }
}

TEST(ProviderClientTest, InStreamErrorsAreClassified) {
  Step step = Step::StreamError(529, "Overloaded");
  // Some text goes out before the failure, yet the outcome must be the error and not a response
  // holding the partial text.
  step.text = "partial";
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    Outcome out = RoundTrip(format, step);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Kind, provider::ErrKind::kServer);
    EXPECT_EQ(out.error->Status, 529);
    EXPECT_EQ(out.error->Message, "Overloaded");
  }
}

TEST(ProviderClientTest, StallsAndCutsAreRetryable) {
  Step after_headers = Step::Stall(0);
  Step mid_stream = Step::Stall(3);
  Step cut = Step::Text("this will be cut off");
  // The cut comes at 2 of 6 pieces, so the connection ends well before the answer is complete.
  cut.pieces = 6;
  cut.cut_after = 2;
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    for (const Step& stall : {after_headers, mid_stream}) {
      // A limit of 200 ms keeps the test short, and the same figure has to appear in the error
      // message.
      Outcome out = RoundTrip(format, stall, std::chrono::milliseconds(200));
      ASSERT_TRUE(out.error.has_value());
      EXPECT_EQ(out.error->Kind, provider::ErrKind::kStalled);
      EXPECT_EQ(out.error->Message, "no data received for 200ms");
    }
    Outcome out = RoundTrip(format, cut);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Kind, provider::ErrKind::kNetwork);
    EXPECT_TRUE(out.error->IsRetryable());
  }
}

TEST(ProviderClientTest, RequestsCarryPathHeadersAndBody) {
  ModelServer server;
  ASSERT_TRUE(server.Start().has_value());
  // All formats share one server here, so it needs one scripted answer for each of them before the
  // first request.
  for (size_t i = 0; i < std::size(kFormats); ++i) server.Push(Step::Text("ok"));
  for (const char* format : kFormats) {
    ASSERT_TRUE(Send(SettingsFor(format, server)).response.has_value());
  }
  std::vector<testing::RecordedRequest> requests = server.Requests();
  // This must stop the test on a mismatch, since the indexing below would otherwise read past the
  // end of the vector.
  ASSERT_EQ(requests.size(), 3u);

  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].format, "openai");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer test-key");
  EXPECT_EQ(requests[0].Header("Accept"), "text/event-stream");
  auto body = requests[0].Json();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->Find("model")->AsString(), "test-model");
  EXPECT_TRUE(body->Find("stream")->AsBool());

  EXPECT_EQ(requests[1].target, "/v1/messages");
  EXPECT_EQ(requests[1].Header("X-Api-Key"), "test-key");
  EXPECT_EQ(requests[1].Header("Anthropic-Version"), "2023-06-01");

  // This format names the model and asks for streaming in the URL, where the openai request
  // carries both in its body.
  EXPECT_EQ(requests[2].target, "/v1beta/models/test-model:streamGenerateContent?alt=sse");
  EXPECT_EQ(requests[2].Header("X-Goog-Api-Key"), "test-key");
  ASSERT_TRUE(requests[2].Json().has_value());
  EXPECT_NE(requests[2].Json()->Find("contents"), nullptr);
}

TEST(ProviderClientTest, CustomBaseWithAPrefixAndAnEmptyScript) {
  ModelServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Push(Step::Text("via the proxy"));
  // The openai settings are only a starting point. With the provider "custom", APIFormat picks the
  // wire format, and the base URL already ends in the endpoint path behind a proxy prefix.
  provider::Settings s = SettingsFor("openai", server);
  s.Provider = "custom";
  s.APIFormat = "anthropic";
  s.BaseURL = server.URL("/proxy/anthropic/v1/messages");
  Outcome out = Send(s);
  ASSERT_TRUE(out.response.has_value()) << out.error->Text();
  EXPECT_EQ(out.response->Message.Text(), "via the proxy");
  EXPECT_EQ(server.Requests().at(0).format, "anthropic");

  // The single scripted step was used up by the first Send, so this one gets the server's error
  // for an empty script, which must be classified as a server error.
  Outcome none = Send(s);
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->Kind, provider::ErrKind::kServer);
  EXPECT_EQ(none.error->Message, "no scripted answer left");
}

}  // namespace
}  // namespace kestro
