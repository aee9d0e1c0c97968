#include "provider/wire.h"

#include <gtest/gtest.h>

#include "provider/adapter_support.h"

namespace kestro::provider {
namespace {

using json::Value;

TEST(BodyBuilderTest, SplicesAttachmentsAfterEncoding) {
  BodyBuilder builder;
  Value body = Value::Object({{"b", builder.Attachment("data:x/\"y\";base64,", "ABC")},
                              {"a", Value::Array({builder.Attachment("", "DEF"), Value::String("\x01plain")})}});
  auto encoded = builder.Encode("test", std::move(body), Value());
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
  EXPECT_EQ(*encoded, R"({"a":["REVG","\u0001plain"],"b":"data:x/\"y\";base64,QUJD"})");
}

TEST(BodyBuilderTest, ExtraBodyCanDropAttachments) {
  BodyBuilder builder;
  Value body = Value::Object({{"messages", Value::Array({builder.Attachment("", "ABC")})}, {"m", Value::Int(1)}});
  auto encoded = builder.Encode("test", std::move(body), adaptertest::ParseJSON(R"({"messages":[]})"));
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, R"({"m":1,"messages":[]})");
}

TEST(BodyBuilderTest, TokensOfAnotherBuilderAreText) {
  BodyBuilder first, second;
  Value foreign = first.Attachment("", "ABC");
  Value body = Value::Object({{"x", foreign}, {"y", second.Attachment("", "DEF")}});
  auto encoded = second.Encode("test", std::move(body), Value());
  ASSERT_TRUE(encoded.has_value());
  EXPECT_NE(encoded->find("\"y\":\"REVG\""), std::string::npos) << *encoded;
  EXPECT_EQ(encoded->find("QUJD"), std::string::npos) << *encoded;
}

TEST(AttachmentPayloadTest, ZeroBytesBecomeAPlaceholder) {
  adaptertest::MapLoader loader;
  loader.blobs = {{"empty", ""}, {"some", "abc"}};
  Request request;
  request.Caps.Audio = true;
  request.Blobs = &loader;
  auto empty = attachmentPayload(adaptertest::Media("audio", "audio/wav", "empty", 0), request);
  EXPECT_EQ(empty.Bytes, "");
  EXPECT_EQ(empty.Placeholder, "[empty attachment]");
  auto some = attachmentPayload(adaptertest::Media("audio", "audio/wav", "some", 3), request);
  EXPECT_EQ(some.Bytes, "abc");
  EXPECT_EQ(some.Placeholder, "");
}

TEST(NewAdapterTest, MakesEachFormat) {
  for (const char* format : {"gemini", "openai", "anthropic"}) {
    auto adapter = NewAdapter(format, Settings{}, "http://h/x");
    ASSERT_TRUE(adapter.has_value()) << adapter.error().Message();
    EXPECT_EQ((*adapter)->Format(), format);
    auto built = (*adapter)->Build(Request{});
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    EXPECT_EQ(built->Format, format);
    EXPECT_EQ(built->URL, "http://h/x");
  }
  EXPECT_FALSE(NewAdapter("smoke", Settings{}, "http://h/x").has_value());
}

}  // namespace
}  // namespace kestro::provider
