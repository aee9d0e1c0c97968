/*
 * Checks the helpers for building model requests: turning attachments into Base64 data or a
 * placeholder text, cleaning up tool arguments, making call ids, and merging and encoding JSON
 * bodies. Most tests walk a table of inputs and expected outputs, so a new case is usually one
 * more row. The attachment tests build a media value and a request, with an in-memory loader
 * standing in for blob storage. The encoding tests compare exact output bytes, so key order and
 * spacing matter.
 */
#include "provider/common.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

namespace kestro::provider {
namespace {

// A 1x1 PNG.
const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
    "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80"
    "\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

// Blobs held in memory; counts loads.
class MapLoader : public BlobLoader {
 public:
  std::map<std::string, std::string> blobs;
  int loads = 0;
  Result<std::string> Load(const std::string& id) override {
    // Counted before the lookup, so a failed load counts too and a zero proves that no load was
    // tried.
    loads++;
    auto it = blobs.find(id);
    if (it == blobs.end()) return Failf("blob {} not found", id);
    return it->second;
  }
};

llm::Media media(std::string kind, std::string mime, std::string blob, std::string name = "", std::string path = "") {
  llm::Media m;
  m.Kind = std::move(kind);
  m.MIME = std::move(mime);
  m.Blob = std::move(blob);
  // Fixed whatever the blob holds. It is the length of kPNG and the source of "70 bytes" in the
  // expected texts, even for the PDF rows.
  m.Size = 70;
  m.Name = std::move(name);
  m.Path = std::move(path);
  return m;
}

TEST(MediaPayloadTest, Placeholders) {
  MapLoader loader;
  loader.blobs = {{"png", kPNG}, {"pdf", "%PDF-1.4"}, {"junk", "not an image"}};
  Request request;
  request.Caps.Vision = true;
  request.Caps.PDF = true;
  request.Blobs = &loader;

  struct Case {
    std::string name;
    std::optional<llm::Media> media;
    std::string placeholder;
  };
  // The label falls back from name to path to blob id. An empty blob id means the content was
  // pruned. Blob "a" is not in the loader, so the audio and hologram rows would give the "could
  // not be loaded" text if loading came before the check on accepted kinds.
  const std::vector<Case> cases = {
      {"no media", std::nullopt, "[empty attachment]"},
      {"audio not accepted", media("audio", "audio/wav", "a", "a.wav"),
       "[audio attachment \"a.wav\" omitted: the configured model does not accept audio input]"},
      {"unknown kind", media("hologram", "x/y", "a", "", "/p/h.x"),
       "[hologram attachment \"/p/h.x\" omitted: the configured model does not accept hologram input]"},
      {"pruned with path", media("image", "image/png", "", "shot.png", "/w/shot.png"),
       "[image attachment \"shot.png\" was removed to save context (image/png, 70 bytes); re-open it with "
       "view_file at /w/shot.png]"},
      {"pruned without path", media("pdf", "application/pdf", "", "doc.pdf"),
       "[pdf attachment \"doc.pdf\" was removed to save context (application/pdf, 70 bytes)]"},
      {"load error labelled by blob id", media("pdf", "application/pdf", "gone"),
       "[pdf attachment \"gone\" could not be loaded: blob gone not found]"},
      {"bad image", media("image", "image/png", "junk", "", "/w/x.png"),
       "[image attachment \"/w/x.png\" omitted: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = mediaPayload(c.media ? &*c.media : nullptr, request);
    EXPECT_EQ(got.Data, "");
    // Compares only a prefix, because the bad image row leaves out the error detail in the middle
    // of its text. Extra text at the end of the other rows would not be noticed either.
    EXPECT_EQ(got.Placeholder.substr(0, c.placeholder.size()), c.placeholder);
  }
  // Relies on the bad image row staying last in the table; add new rows above it.
  auto bad = mediaPayload(&*cases.back().media, request);
  EXPECT_TRUE(bad.Placeholder.ends_with("; re-open it with view_file at /w/x.png]")) << bad.Placeholder;

  auto png = media("image", "image/png", "png");
  auto ok = mediaPayload(&png, request);
  EXPECT_EQ(ok.Placeholder, "");
  EXPECT_EQ(ok.Data, Base64(kPNG));

  auto pdf = media("pdf", "application/pdf", "pdf");
  EXPECT_EQ(mediaPayload(&pdf, request).Data, "JVBERi0xLjQ=");
}

TEST(MediaPayloadTest, NotAcceptedWithoutLoading) {
  MapLoader loader;
  loader.blobs = {{"png", kPNG}};
  Request request;
  request.Blobs = &loader;
  auto png = media("image", "image/png", "png", "shot.png");
  // Vision is left at its default here, so the refusal must come before the loader is touched.
  EXPECT_EQ(mediaPayload(&png, request).Placeholder,
            "[image attachment \"shot.png\" omitted: the configured model does not accept image input]");
  EXPECT_EQ(loader.loads, 0);
  request.Caps.Vision = true;
  // With no loader, a media value that has a blob id gets the same text as a pruned one. It has no
  // path, so there is no hint to re-open it.
  request.Blobs = nullptr;
  EXPECT_EQ(mediaPayload(&png, request).Placeholder,
            "[image attachment \"shot.png\" was removed to save context (image/png, 70 bytes)]");
}

TEST(CommonTest, Base64) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  // The explicit length keeps the trailing NUL, which a plain C string constructor would drop. The
  // 24 bits split into 63, 63, 56, 0, giving "//4A".
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
  std::string big((7 << 20) + 1, 'a');  // more than one encoding block; 2 bytes left over
  std::string want;
  // 7340033 bytes make 2446677 full groups of "aaa", each "YWFh", and the last two bytes become
  // "YWE=". Padding or a lost byte at an inner block edge would break the match.
  for (size_t i = 0; i < big.size() / 3; i++) want += "YWFh";
  want += "YWE=";
  EXPECT_EQ(Base64(big), want);
}

TEST(CommonTest, NormaliseArgs) {
  struct Case {
    std::string raw, args, error;
  };
  const std::vector<Case> cases = {
      {"", "{}", ""},
      {" \n\t ", "{}", ""},
      {" {\"a\": 1} \n", "{\"a\": 1}", ""},
      {"{\"n\":1.0}", "{\"n\":1.0}", ""},
      // Tools take an object: other JSON is kept only as the error text.
      {"[1,2]", "{}", "[1,2]"},
      {" null ", "{}", "null"},
      {"5", "{}", "5"},
      {"\"{}\"", "{}", "\"{}\""},
      {"true", "{}", "true"},
      {"  {\"a\": ", "{}", "{\"a\":"},
      {"not json", "{}", "not json"},
      {"{} {}", "{}", "{} {}"},
  };
  // Outer whitespace is trimmed from both results, while the text inside stays as written, so 1.0
  // does not become 1. A string holding "{}" is not unwrapped, and two objects in a row are
  // rejected as a whole.
  for (const auto& c : cases) {
    auto got = normaliseArgs(c.raw);
    EXPECT_EQ(got.Args, c.args) << c.raw;
    EXPECT_EQ(got.ArgsError, c.error) << c.raw;
  }
}

TEST(CommonTest, SynthIDs) {
  std::string first = newSynthID();
  std::smatch m;
  // The prefix is exactly six hex digits, so the split from the decimal counter is clear even
  // though both may contain digits. ASSERT stops the test before the groups are used.
  ASSERT_TRUE(std::regex_match(first, m, std::regex("call_([0-9a-f]{6})([0-9]+)")));
  std::string prefix = m[1];
  long n = std::stol(m[2]);
  // Expects the very next number, so no other id may be drawn in between; this check must stay
  // ahead of the threads below.
  EXPECT_EQ(newSynthID(), "call_" + prefix + std::to_string(n + 1));

  // Concurrent callers never get the same id.
  std::vector<std::vector<std::string>> ids(4);
  {
    // Leaving this scope joins the threads, so the lists are complete before they are read. Each
    // thread writes only its own list, which needs no lock.
    std::vector<std::jthread> threads;
    for (auto& list : ids) {
      threads.emplace_back([&list] {
        for (int i = 0; i < 500; i++) list.push_back(newSynthID());
      });
    }
  }
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), 2000u);
}

// A bad test literal records a failure and yields a default value, since ASSERT cannot be used in
// a function that returns a value.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

TEST(CommonTest, ExtraBodyMerge) {
  struct Case {
    std::string name, body, extra, want;
  };
  const std::vector<Case> cases = {
      {"nested object gains a member",
       R"({"contents":[],"generationConfig":{"maxOutputTokens":10,"temperature":0.5}})",
       R"({"generationConfig":{"thinkingConfig":{"thinkingBudget":0}}})",
       R"({"contents":[],"generationConfig":{"maxOutputTokens":10,"temperature":0.5,"thinkingConfig":{"thinkingBudget":0}}})"},
      {"list replaced whole", R"({"messages":[{"role":"user"}],"model":"m"})", R"({"messages":[]})",
       R"({"messages":[],"model":"m"})"},
      {"scalar replaces object", R"({"a":{"b":1}})", R"({"a":2})", R"({"a":2})"},
      {"object replaces scalar", R"({"a":1})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {"new member added", R"({"z":1})", R"({"a":null})", R"({"a":null,"z":1})"},
      {"deep merge", R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":3,"e":4}}})",
       R"({"a":{"b":{"c":1,"d":3,"e":4}}})"},
      {"null extra ignored", R"({"b":1,"a":2})", "null", R"({"a":2,"b":1})"},
  };
  // Objects merge member by member at any depth shown, and anything else is replaced. In the deep
  // merge row c stays 1, d goes from 2 to 3 and e is added. A null member is stored rather than
  // deleting the key, but a null extra as a whole changes nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeBody("gemini", parse(c.body), parse(c.extra));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CommonTest, EncodeBodyIsSortedCompactAndUnescaped) {
  auto got = EncodeBody("openai", parse(R"({"z": {"y": 1, "b": [ {"d":1,"c":2} ]}, "a": "<b> & 1.0", "n": 1.0})"),
                        json::Value());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"a":"<b> & 1.0","n":1.0,"z":{"b":[{"c":2,"d":1}],"y":1}})");
}

TEST(CommonTest, EncodeBodyErrors) {
  auto not_object = EncodeBody("anthropic", json::Value::Array(), json::Value());
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().Message(), "encode anthropic request: the body is not a JSON object");

  auto body = json::Value::Object();
  // Building the value accepts "1e", an exponent with no digits; the error appears only when the
  // body is encoded.
  body.Set("n", json::Value::NumberLiteral("1e"));
  auto bad_number = EncodeBody("gemini", body, json::Value());
  ASSERT_FALSE(bad_number.has_value());
  EXPECT_EQ(bad_number.error().Message(), "encode gemini request: invalid number literal \"1e\"");
}

}  // namespace
}  // namespace kestro::provider
