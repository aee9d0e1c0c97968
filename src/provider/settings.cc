/*
 * Turns the settings into what a request needs besides its body: the wire format, the URL and the
 * headers. Endpoint asks Format first, so a bad provider is reported before a bad URL; it then has
 * libcurl take the base URL apart and puts the path of that format onto it. A custom provider's
 * URL is only checked and goes out as given, trimmed of white space. authHeaders works apart from
 * the URL and takes the format from its caller.
 */
#include "provider/settings.h"

#include <memory>
#include <optional>

#include "base/text.h"
#include "llm/types.h"
#include "provider/curl_api.h"

namespace kestro::provider {
namespace {

// An absolute URL taken apart by libcurl.
class ParsedURL {
 public:
  // nullopt unless text parses with a scheme and a host.
  static std::optional<ParsedURL> Parse(const CurlApi& curl, const std::string& text) {
    ParsedURL url(curl);
    if (!url.handle_) return std::nullopt;
    // No flag lets libcurl guess a scheme, so "example.com/v1" is refused; the flag given only
    // admits schemes that this libcurl cannot transfer itself.
    if (curl.url_set(url.handle_.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return std::nullopt;
    }
    auto host = url.get(CURLUPART_HOST);
    if (!host || host->empty() || !url.get(CURLUPART_SCHEME)) return std::nullopt;
    return url;
  }

  std::string Path() const { return get(CURLUPART_PATH).value_or(""); }
  bool SetPath(const std::string& path) { return set(CURLUPART_PATH, path.c_str()); }
  bool SetQuery(const std::string& query) { return set(CURLUPART_QUERY, query.c_str()); }
  std::optional<std::string> String() const { return get(CURLUPART_URL); }

 private:
  // The deleter carries the function table because the handle has to be released through it, so
  // the table must outlive each ParsedURL.
  struct Free {
    const CurlApi* curl;
    void operator()(CURLU* u) const { curl->url_cleanup(u); }
  };

  explicit ParsedURL(const CurlApi& curl) : curl_(&curl), handle_(curl.url(), Free{&curl}) {}

  // libcurl allocates the text it hands out, so it is copied and then released with libcurl's own
  // free. A part that libcurl reports as missing comes back as nullopt.
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_->url_get(handle_.get(), part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string value(out);
    curl_->free(out);
    return value;
  }
  bool set(CURLUPart part, const char* value) { return curl_->url_set(handle_.get(), part, value, 0) == CURLUE_OK; }

  const CurlApi* curl_;
  std::unique_ptr<CURLU, Free> handle_;
};

// Escapes a model name for use in the URL path: unreserved characters, the
// sub-delimiters that paths allow and "/" stay as they are, so names such as
// "tunedModels/x" or "publishers/google/models/m" reach the server as paths.
std::string escapeModelPath(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  // Taken as unsigned so that a byte above 0x7F gives two hex digits: "é" in UTF-8 becomes
  // "%C3%A9". A "%" is not kept either, so a name that was escaped beforehand is escaped again.
  for (unsigned char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Whether the model name has a "." or ".." segment, which URL handling
// resolves away and which would send the request somewhere else.
bool hasDotSegment(std::string_view model) {
  // Whole segments are compared: "a/../b" is refused while "m-1.5" passes.
  for (const auto& segment : Split(model, "/")) {
    if (segment == "." || segment == "..") return true;
  }
  return false;
}

// "/v1/" becomes "/v1", and "/" becomes "", which Endpoint takes as no path given and replaces
// with the default of the format.
std::string trimTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

Result<std::string> Settings::Format() const {
  if (Provider == "gemini") return std::string(llm::kFormatGemini);
  if (Provider == "anthropic") return std::string(llm::kFormatAnthropic);
  if (Provider == "openai_compatible") return std::string(llm::kFormatOpenAI);
  if (Provider == "custom") {
    if (APIFormat == llm::kFormatGemini || APIFormat == llm::kFormatOpenAI || APIFormat == llm::kFormatAnthropic) {
      return APIFormat;
    }
    return Failf("provider custom needs API_FORMAT=gemini|openai|anthropic, got {}", Quote(APIFormat));
  }
  return Failf("unknown provider {} (use gemini, openai_compatible, anthropic or custom)", Quote(Provider));
}

Result<std::string> Endpoint(const Settings& settings) {
  auto format = settings.Format();
  if (!format) return Fail(format.error());
  std::string base(TrimSpace(settings.BaseURL));
  bool has_default = settings.Provider == "gemini" || settings.Provider == "anthropic";
  if (base.empty() && !has_default) return Failf("BASE_URL is required for provider {}", settings.Provider);

  auto curl = Curl();
  if (!curl) return Fail(curl.error());
  if (settings.Provider == "custom") {
    if (!ParsedURL::Parse(**curl, base)) return Failf("custom BASE_URL must be an absolute URL, got {}", Quote(base));
    return base;
  }

  if (base.empty()) base = *format == llm::kFormatGemini ? settings.GeminiDefaultURL : settings.AnthropicDefaultURL;
  auto url = ParsedURL::Parse(**curl, base);
  if (!url) return Failf("BASE_URL must be an absolute URL, got {}", Quote(base));
  std::string path = trimTrailingSlashes(url->Path());

  bool ok = true;
  if (*format == llm::kFormatGemini) {
    std::string_view model = settings.Model;
    if (HasPrefix(model, "models/")) model.remove_prefix(7);
    // Tested after the prefix is gone, so "models/" alone counts as missing too.
    if (model.empty()) return Failf("MODEL is required");
    if (hasDotSegment(model)) return Failf("MODEL {} must not hold \".\" or \"..\" path segments", Quote(model));
    if (path.empty()) path = "/v1beta";
    // With no base path and the model "models/m" the path becomes
    // "/v1beta/models/m:streamGenerateContent". SetQuery replaces a query that the base URL had.
    ok = url->SetPath(path + "/models/" + escapeModelPath(model) + ":streamGenerateContent") &&
         url->SetQuery("alt=sse");
  } else {
    std::string_view suffix = *format == llm::kFormatOpenAI ? "/chat/completions" : "/messages";
    if (path.empty()) path = "/v1";
    // The base URL may already name the full endpoint: "/v1/chat/completions" stays, while "/api"
    // becomes "/api/chat/completions". Only the path is set here, so a query in the base URL
    // survives.
    if (!HasSuffix(path, suffix)) path += suffix;
    ok = url->SetPath(path);
  }
  auto out = ok ? url->String() : std::nullopt;
  if (!out) return Failf("BASE_URL must be an absolute URL, got {}", Quote(base));
  return *out;
}

Headers authHeaders(const std::string& format, const Settings& settings) {
  Headers h;
  h.Set("Content-Type", "application/json");
  h.Set("Accept", "text/event-stream");
  std::string style = settings.AuthStyle;
  if (style.empty()) {
    style = format == llm::kFormatGemini ? "x-goog-api-key" : format == llm::kFormatAnthropic ? "x-api-key" : "bearer";
  }
  // Without a key, or with a style other than these three, such as "none", no auth header is set.
  if (!settings.APIKey.empty()) {
    if (style == "bearer") {
      h.Set("Authorization", "Bearer " + settings.APIKey);
    } else if (style == "x-api-key" || style == "x-goog-api-key") {
      h.Set(style, settings.APIKey);
    }
  }
  if (format == llm::kFormatAnthropic) {
    h.Set("anthropic-version", settings.AnthropicVersion.empty() ? "2023-06-01" : settings.AnthropicVersion);
  }
  for (const auto& [name, value] : settings.ExtraHeaders) h.Set(name, value);
  return h;
}

}  // namespace kestro::provider
