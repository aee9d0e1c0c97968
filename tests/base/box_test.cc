/*
 * Checks that Box behaves like an optional: an empty one equals nullopt and throws on value(), and
 * a copy owns its own string.
 */
#include "base/box.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro {
namespace {

TEST(BoxTest, ReadsLikeOptionalAndCopiesDeeply) {
  Box<std::string> empty;
  EXPECT_FALSE(empty.has_value());
  EXPECT_TRUE(empty == std::nullopt);
  EXPECT_THROW((void)empty.value(), std::bad_optional_access);

  Box<std::string> a = std::string("text");
  Box<std::string> b = a;
  b->append("!");
  EXPECT_EQ(*a, "text");
  EXPECT_EQ(*b, "text!");
  EXPECT_FALSE(a == b);
  b = *a;
  EXPECT_TRUE(a == b);

  Box<std::string> from_optional = std::optional<std::string>("o");
  EXPECT_EQ(from_optional.value(), "o");
  from_optional = std::nullopt;
  EXPECT_FALSE(from_optional);
  EXPECT_EQ(empty.emplace(3, 'x'), "xxx");
  // An optional keeps the whole string inline plus a flag; a Box must stay smaller than that.
  EXPECT_LT(sizeof(Box<std::string>), sizeof(std::optional<std::string>));
}

}  // namespace
}  // namespace kestro
