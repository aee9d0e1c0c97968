#include "provider/gemini_validate.h"

#include <gtest/gtest.h>

namespace kestro::provider {
namespace {

// A body with one user content whose first part is the given function
// response.
std::string bodyWith(const std::string& function_response) {
  return R"({"contents":[{"role":"user","parts":[{"text":"t"},{"functionResponse":)" + function_response + "}]}]}";
}

TEST(RepairGeminiToolResponsePartsTest, Errors) {
  struct Case {
    std::string name, body, message;
  };
  const std::vector<Case> cases = {
      {"empty inline data", bodyWith(R"({"response":{},"parts":[{"inlineData":{"mimeType":"image/png","data":""}}]})"),
       "contents[0].parts[1].functionResponse.parts[0].inlineData requires nonempty mimeType and data"},
      {"missing mime type", bodyWith(R"({"response":{},"parts":[{"inlineData":{"data":"AA=="}}]})"),
       "contents[0].parts[1].functionResponse.parts[0].inlineData requires nonempty mimeType and data"},
      {"text that is not a string", bodyWith(R"({"response":{},"parts":[{"text":1}]})"),
       "contents[0].parts[1].functionResponse.parts[0].text must be a string"},
      {"two members", bodyWith(R"({"response":{},"parts":[{"text":"a","inlineData":{}}]})"),
       "contents[0].parts[1].functionResponse.parts[0] must contain only inlineData (text belongs in "
       "functionResponse.response)"},
      {"other member", bodyWith(R"({"response":{},"parts":[{"fileData":{"fileUri":"x"}}]})"),
       "contents[0].parts[1].functionResponse.parts[0] must contain only inlineData (text belongs in "
       "functionResponse.response)"},
      {"response not an object", bodyWith(R"({"response":"r","parts":[{"text":"a"}]})"),
       "contents[0].parts[1].functionResponse.response must be an object"},
      {"contents not a list", R"({"contents":{}})", "contents: expected a list of objects, got object"},
      {"parts not a list", R"({"contents":[{"parts":"x"}]})", "contents[0].parts: expected a list of objects, got string"},
      {"function response not an object", bodyWith("[]"),
       "contents[0].parts[1].functionResponse: expected an object, got list"},
      {"nested parts not objects", bodyWith(R"({"parts":["x"]})"),
       "contents[0].parts[1].functionResponse.parts: item 0: expected an object, got string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repairGeminiToolResponseParts(std::string_view(c.body));
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(RepairGeminiToolResponsePartsTest, Repairs) {
  struct Case {
    std::string name, body, want;
  };
  const std::vector<Case> cases = {
      {"untouched bodies keep their bytes", R"({ "contents": [ {"parts": [{"functionResponse": {"parts": [{"inlineData": {"mimeType": "a/b", "data": "AA=="}}]}}]} ], "z": 1 })",
       R"({ "contents": [ {"parts": [{"functionResponse": {"parts": [{"inlineData": {"mimeType": "a/b", "data": "AA=="}}]}}]} ], "z": 1 })"},
      {"no contents", "{}", "{}"},
      {"text moves to new notes and parts go", bodyWith(R"({"response":{"output":"o"},"parts":[{"text":"a"},{"text":"b"}]})"),
       R"({"contents":[{"parts":[{"text":"t"},{"functionResponse":{"response":{"attachment_notes":["a","b"],"output":"o"}}}],"role":"user"}]})"},
      {"inline parts stay, notes extend", bodyWith(R"({"response":{"attachment_notes":["x"]},"parts":[{"text":"a"},{"inlineData":{"mimeType":"m/n","data":"AA=="}}]})"),
       R"({"contents":[{"parts":[{"text":"t"},{"functionResponse":{"parts":[{"inlineData":{"data":"AA==","mimeType":"m/n"}}],"response":{"attachment_notes":["x","a"]}}}],"role":"user"}]})"},
      {"a single note becomes a list", bodyWith(R"({"response":{"attachment_notes":"x"},"parts":[{"text":"a"}]})"),
       R"({"contents":[{"parts":[{"text":"t"},{"functionResponse":{"response":{"attachment_notes":["x","a"]}}}],"role":"user"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repairGeminiToolResponseParts(std::string_view(c.body));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace kestro::provider
