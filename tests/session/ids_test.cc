/*
 * Checks which session names ValidateID accepts and that NewID makes names of a fixed shape that
 * pass it.
 */
#include "session/ids.h"

#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace kestro::session {
namespace {

TEST(IDsTest, ValidateID) {
  // The length limit is inclusive: 128 characters pass and 129 fail. Punctuation is allowed inside
  // a name but not as its first character.
  const std::string ok[] = {"a", "0", "20261215-024827-ab12", "A.b_c-d", std::string(128, 'x')};
  for (const auto& id : ok) EXPECT_TRUE(ValidateID(id)) << id;
  const std::string bad[] = {"", std::string(129, 'x'), ".a", "-a", "_a", "a b", "a/b", "caf\xc3\xa9", "a\n"};
  for (const auto& id : bad) EXPECT_FALSE(ValidateID(id)) << id;
  EXPECT_EQ(ValidateID("a b").error().Message(),
            "invalid session name \"a b\": use letters, digits, '.', '_' or '-' (max 128, must start with a letter "
            "or digit)");
}

TEST(IDsTest, NewIDIsLocalTimeAndRandomHex) {
  const std::string a = NewID();
  EXPECT_TRUE(RE2::FullMatch(a, R"(\d{8}-\d{6}-[0-9a-f]{4})")) << a;
  EXPECT_TRUE(ValidateID(a));
  // Two bytes of randomness: a few draws are not all equal.
  bool differs = false;
  // Index 16 is just past "20261215-024827-", so a clock tick between draws cannot pass for
  // randomness.
  for (int i = 0; i < 8 && !differs; ++i) differs = NewID().substr(16) != a.substr(16);
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace kestro::session
