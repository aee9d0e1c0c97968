/*
 * Checks how provider settings become a wire format, a request URL and request headers, and how
 * header names are normalised. In the format and URL tables a row gives either the wanted value or
 * the exact error text, so a reworded message fails as well as a changed rule. Small helpers fill
 * just the fields a row cares about and leave the rest at their defaults. Header lists are
 * compared as ordered vectors, so the order of the fields is checked too.
 */
#include "provider/settings.h"

#include <gtest/gtest.h>

namespace kestro::provider {
namespace {

// Leaves the default URL, key and header fields of Settings untouched, which is why an empty base
// can still yield a public endpoint. The default model m keeps rows about other fields clear of
// the MODEL checks.
Settings Make(std::string provider, std::string base, std::string model = "m", std::string format = "") {
  Settings s;
  s.Provider = std::move(provider);
  s.BaseURL = std::move(base);
  s.Model = std::move(model);
  s.APIFormat = std::move(format);
  return s;
}

TEST(SettingsTest, Format) {
  struct Case {
    std::string provider, api_format, want, error;
  };
  // Only custom reads the API format: gemini with openai still gives gemini, and openai_compatible
  // with gemini gives openai. The match is exact, so OpenAI in mixed case is refused, and openai
  // is a format but not a provider name.
  const std::vector<Case> cases = {
      {"gemini", "openai", "gemini", ""},
      {"anthropic", "", "anthropic", ""},
      {"openai_compatible", "gemini", "openai", ""},
      {"custom", "gemini", "gemini", ""},
      {"custom", "openai", "openai", ""},
      {"custom", "anthropic", "anthropic", ""},
      {"custom", "", "", "provider custom needs API_FORMAT=gemini|openai|anthropic, got \"\""},
      {"custom", "OpenAI", "", "provider custom needs API_FORMAT=gemini|openai|anthropic, got \"OpenAI\""},
      {"openai", "", "", "unknown provider \"openai\" (use gemini, openai_compatible, anthropic or custom)"},
      {"", "", "", "unknown provider \"\" (use gemini, openai_compatible, anthropic or custom)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.api_format);
    auto got = Make(c.provider, "", "m", c.api_format).Format();
    // An empty error column marks a row that must succeed. The ASSERT lines guard the access to
    // the value or error below them, and a failing one leaves the whole test, so later rows are
    // not run.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(SettingsTest, Endpoint) {
  struct Case {
    Settings settings;
    std::string want;
    std::string error;
  };
  // For gemini a leading models/ is cut before one is added, and the base loses its own query.
  // Slashes in the model stay while other reserved characters are escaped: m 1?#% becomes
  // m%201%3f%23%25. Dots are refused only as a whole segment, so g..1 and .x pass. An
  // openai_compatible base without a path gets /v1/chat/completions, one with a path gets
  // /chat/completions, a complete one is not extended, and a query is kept. Custom is used as
  // given once outer spaces are trimmed.
  const std::vector<Case> cases = {
      {Make("gemini", "", "models/gemini-2.5-pro"),
       "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse", ""},
      {Make("gemini", "http://localhost:8080/custom/?key=x", "g1"),
       "http://localhost:8080/custom/models/g1:streamGenerateContent?alt=sse", ""},
      {Make("gemini", "", "models/"), "", "MODEL is required"},
      {Make("gemini", "", ""), "", "MODEL is required"},
      {Make("gemini", "", "my model"),
       "https://generativelanguage.googleapis.com/v1beta/models/my%20model:streamGenerateContent?alt=sse", ""},
      {Make("gemini", "", "tunedModels/x"),
       "https://generativelanguage.googleapis.com/v1beta/models/tunedModels/x:streamGenerateContent?alt=sse", ""},
      {Make("gemini", "http://proxy.example/v1", "publishers/google/models/m 1?#%"),
       "http://proxy.example/v1/models/publishers/google/models/m%201%3f%23%25:streamGenerateContent?alt=sse", ""},
      {Make("gemini", "", "models/g..1/.x"),
       "https://generativelanguage.googleapis.com/v1beta/models/g..1/.x:streamGenerateContent?alt=sse", ""},
      {Make("gemini", "", "../../upload/x"), "", "MODEL \"../../upload/x\" must not hold \".\" or \"..\" path segments"},
      {Make("gemini", "", "models/a/./b"), "", "MODEL \"a/./b\" must not hold \".\" or \"..\" path segments"},
      {Make("gemini", "", "a/.."), "", "MODEL \"a/..\" must not hold \".\" or \"..\" path segments"},
      {Make("anthropic", ""), "https://api.anthropic.com/v1/messages", ""},
      {Make("anthropic", "http://gw.example/api/"), "http://gw.example/api/messages", ""},
      {Make("anthropic", "http://gw.example/v1/messages"), "http://gw.example/v1/messages", ""},
      {Make("openai_compatible", "http://localhost:8080"), "http://localhost:8080/v1/chat/completions", ""},
      {Make("openai_compatible", "  http://localhost:8080/  "), "http://localhost:8080/v1/chat/completions", ""},
      {Make("openai_compatible", "https://g.example/v1beta/openai"),
       "https://g.example/v1beta/openai/chat/completions", ""},
      {Make("openai_compatible", "https://o.example/v1/chat/completions"),
       "https://o.example/v1/chat/completions", ""},
      {Make("openai_compatible", "https://o.example/v1/chat/completions//"),
       "https://o.example/v1/chat/completions", ""},
      {Make("openai_compatible", "http://h.example/v1?api-version=2"),
       "http://h.example/v1/chat/completions?api-version=2", ""},
      {Make("openai_compatible", "https://[::1]:8443"), "https://[::1]:8443/v1/chat/completions", ""},
      {Make("openai_compatible", ""), "", "BASE_URL is required for provider openai_compatible"},
      {Make("openai_compatible", "   "), "", "BASE_URL is required for provider openai_compatible"},
      {Make("openai_compatible", "not a url"), "", "BASE_URL must be an absolute URL, got \"not a url\""},
      {Make("openai_compatible", "/v1"), "", "BASE_URL must be an absolute URL, got \"/v1\""},
      {Make("openai_compatible", "http://"), "", "BASE_URL must be an absolute URL, got \"http://\""},
      {Make("custom", "http://h.example/x/y/?z=1", "m", "openai"), "http://h.example/x/y/?z=1", ""},
      {Make("custom", " http://h.example ", "m", "anthropic"), "http://h.example", ""},
      {Make("custom", "", "m", "gemini"), "", "BASE_URL is required for provider custom"},
      {Make("custom", "localhost:8080", "m", "openai"), "",
       "custom BASE_URL must be an absolute URL, got \"localhost:8080\""},
      {Make("custom", "http://h.example", "m", ""), "",
       "provider custom needs API_FORMAT=gemini|openai|anthropic, got \"\""},
      {Make("nope", "http://h.example"), "",
       "unknown provider \"nope\" (use gemini, openai_compatible, anthropic or custom)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.Provider + " " + c.settings.BaseURL + " " + c.settings.Model);
    auto got = Endpoint(c.settings);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// With an empty base the host comes from the default URL fields and the version path is added
// after it, /v1 for anthropic and /v1beta for gemini. A local server can thus take the place of
// the public host without BaseURL.
TEST(SettingsTest, DefaultHostsAreSettings) {
  auto s = Make("anthropic", "");
  s.AnthropicDefaultURL = "http://127.0.0.1:9";
  EXPECT_EQ(Endpoint(s).value(), "http://127.0.0.1:9/v1/messages");
  s = Make("gemini", "", "g");
  s.GeminiDefaultURL = "http://127.0.0.1:9";
  EXPECT_EQ(Endpoint(s).value(), "http://127.0.0.1:9/v1beta/models/g:streamGenerateContent?alt=sse");
}

using Fields = std::vector<Headers::Field>;

TEST(SettingsTest, AuthHeaders) {
  struct Case {
    std::string name;
    std::string format;
    Settings settings;
    Fields want;
  };
  auto with = [](std::string key, std::string style, std::map<std::string, std::string> extra = {},
                 std::string version = "") {
    Settings s;
    s.APIKey = std::move(key);
    s.AuthStyle = std::move(style);
    s.ExtraHeaders = std::move(extra);
    s.AnthropicVersion = std::move(version);
    return s;
  };
  const Fields base = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  // Copies base first, so rows cannot alter each other's expected list.
  auto plus = [&](Fields more) {
    Fields all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // An empty style follows the format: Authorization for openai, X-Goog-Api-Key for gemini,
  // X-Api-Key for anthropic. A named style wins over the format; none, an unknown style or an
  // empty key adds no credentials. Anthropic-Version does not depend on the key. An extra header
  // replaces a field of the same name whatever its case and keeps its place, so ACCEPT changes the
  // second field instead of adding a third.
  const std::vector<Case> cases = {
      {"openai bearer", "openai", with("k", ""), plus({{"Authorization", "Bearer k"}})},
      {"gemini key header", "gemini", with("k", ""), plus({{"X-Goog-Api-Key", "k"}})},
      {"anthropic", "anthropic", with("k", ""), plus({{"X-Api-Key", "k"}, {"Anthropic-Version", "2023-06-01"}})},
      {"anthropic version", "anthropic", with("", "", {}, "2024-01-01"),
       plus({{"Anthropic-Version", "2024-01-01"}})},
      {"no key no auth", "openai", with("", "bearer"), base},
      {"style none", "openai", with("k", "none"), base},
      {"unknown style", "openai", with("k", "basic"), base},
      {"x-api-key on openai", "openai", with("k", "x-api-key"), plus({{"X-Api-Key", "k"}})},
      {"bearer on gemini", "gemini", with("k", "bearer"), plus({{"Authorization", "Bearer k"}})},
      {"extra replaces auth", "openai", with("k", "", {{"authorization", "Token t"}}),
       plus({{"Authorization", "Token t"}})},
      {"extra replaces accept, adds more", "openai", with("", "", {{"ACCEPT", "*/*"}, {"x-trace", "1"}}),
       Fields{{"Content-Type", "application/json"}, {"Accept", "*/*"}, {"X-Trace", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(authHeaders(c.format, c.settings).Fields(), c.want);
  }
}

// Each part between hyphens gets a capital first letter and small letters after it. A name with a
// space is no valid header name and comes back unchanged, not as Bad header.
TEST(HeadersTest, CanonicalKeys) {
  EXPECT_EQ(CanonicalHeaderKey("x-goog-api-key"), "X-Goog-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

TEST(HeadersTest, SetAddGetDel) {
  Headers h;
  h.Add("set-cookie", "a");
  // A second Add under another spelling is kept as a second field of the same name; Get then
  // returns the first value, a.
  h.Add("Set-Cookie", "b");
  h.Set("x-one", "1");
  ASSERT_NE(h.Get("SET-COOKIE"), nullptr);
  EXPECT_EQ(*h.Get("set-cookie"), "a");
  // Set leaves one field where Add had made two, at the place of the first, so Set-Cookie still
  // comes before X-One.
  h.Set("SET-cookie", "c");
  EXPECT_EQ(h.Fields(), (Fields{{"Set-Cookie", "c"}, {"X-One", "1"}}));
  h.Del("x-ONE");
  EXPECT_EQ(h.Get("x-one"), nullptr);
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace kestro::provider
