/*
 * Pins the JSON form of the records exchanged over the control interface, in both directions.
 * Encode and Decode put any record through its own ToJSON and FromJSON, so the tests deal only in
 * text and values. Requests are checked for their exact output, for leniency towards unknown keys
 * and null, and for errors that name the record and field; the large state record is written, read
 * back and written again.
 */
#include "control/api.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::control {
namespace {

// Works for any type with a ToJSON that takes a writer. The writer appends to the string it was
// given, so the string is complete once ToJSON returns.
template <class T>
std::string Encode(const T& value) {
  std::string out;
  json::Writer w(out);
  value.ToJSON(w);
  return out;
}

// Text that is not JSON fails with the parser's error; JSON of the wrong shape fails with the
// error of the type's FromJSON.
template <class T>
Result<T> Decode(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  return T::FromJSON(*v);
}

TEST(ApiTest, RequestForms) {
  EXPECT_EQ(Encode(PromptRequest{.Text = "hi"}), R"({"text":"hi"})");
  // An empty text is still written, while an empty attachment list is left out, as the line above
  // shows.
  EXPECT_EQ(Encode(PromptRequest{.Text = "", .Attachments = {"/a", "/b"}}), R"({"text":"","attachments":["/a","/b"]})");
  EXPECT_EQ(Encode(TextRequest{.Text = "n"}), R"({"text":"n"})");
  EXPECT_EQ(Encode(CommandRequest{.Line = "/help"}), R"({"line":"/help"})");
  EXPECT_EQ(Encode(ErrorResponse{.Error = "bad"}), R"({"error":"bad"})");
  // The size is above 4294967295, so a 32-bit field or writer would not get it through.
  EXPECT_EQ(Encode(UploadResponse{.Path = "/x/1-a", .Size = 5000000000}), R"({"path":"/x/1-a","size":5000000000})");
}

TEST(ApiTest, RequestsDecode) {
  // The unknown key has to be ignored, so that a sender which knows more fields can still be
  // understood.
  auto prompt = Decode<PromptRequest>(R"({"text":"hi","attachments":["/a"],"later_key":1})");
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->Text, "hi");
  EXPECT_EQ(prompt->Attachments, std::vector<std::string>{"/a"});
  EXPECT_EQ(Decode<CommandRequest>(R"({"line":"/x"})")->Line, "/x");
  // A null counts as an absent value and leaves the string empty, unlike the number 5 below, which
  // is an error.
  EXPECT_EQ(Decode<TextRequest>(R"({"text":null})")->Text, "");
  EXPECT_EQ(Decode<UploadResponse>(R"({"path":"/p","size":3})")->Size, 3);

  // The error is only the beginning of the expected message, so a row may leave open how the
  // message goes on, as the one with the bad attachment does.
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"text":5})", "prompt request: text: expected a string, got number"},
      {R"({"text":"a","attachments":[1]})", "prompt request: attachments"},
      {R"([])", "prompt request: expected an object, got array"},
      {R"("text")", "prompt request: expected an object, got string"},
  };
  for (const auto& c : cases) {
    auto r = Decode<PromptRequest>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
  }
}

TEST(ApiTest, StateRoundTrip) {
  // Each field gets a value that differs from its default, so a field lost on the way shows up in
  // the text.
  StateResponse s{.Session = "s1",
                  .Title = "a title",
                  .Workspace = "/w",
                  .Model = "m",
                  .State = engine::kStateWorking,
                  .Detail = "round 2",
                  .Counters = {.Context = 1, .Prompt = 2, .Completion = 3, .Thought = 4, .Cached = 5, .Requests = 6,
                               .Estimated = true},
                  .CompactAt = 800,
                  .Tasks = 2,
                  .LastSeq = 99,
                  .PID = 4242,
                  .Role = "service",
                  .Version = "0.1.1"};
  const std::string text = Encode(s);
  EXPECT_EQ(text,
            R"({"session":"s1","title":"a title","workspace":"/w","model":"m","state":"working","detail":"round 2",)"
            R"("counters":{"context":1,"prompt":2,"completion":3,"thought":4,"cached":5,"requests":6,"estimated":true},)"
            R"("compact_at":800,"tasks":2,"last_seq":99,"pid":4242,"role":"service","version":"0.1.1"})");
  auto back = Decode<StateResponse>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Comparing the second encoding with the first covers all fields at once, since the text was
  // pinned just above.
  EXPECT_EQ(Encode(*back), text);

  // Empty strings are written, not left out.
  EXPECT_EQ(Encode(StateResponse{}).find(R"("title":"")") != std::string::npos, true);

  // The error of a nested record is prefixed with the path to it, first the outer record and then
  // the field.
  auto bad = Decode<StateResponse>(R"({"counters":{"prompt":"x"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("state: counters: ")) << bad.error().Message();
}

}  // namespace
}  // namespace kestro::control
