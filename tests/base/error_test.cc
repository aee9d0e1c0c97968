/*
 * Checks that an Error keeps its kind, cause and attached detail through layers of wrapping, and
 * that a failed Result carries its formatted message.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

constexpr ErrorKind kErrTest{"test"};
constexpr ErrorKind kErrOther{"other"};

struct OwnerDetail : ErrorDetail {
  int pid = 0;
};

TEST(ErrorTest, WrapKeepsCauseAndKindThroughLayers) {
  Error inner = Error("session is locked", &kErrTest);
  // Each layer puts its text and a colon before the inner message. Cause steps back one layer
  // only, not to the innermost error.
  Error outer = Wrapf(Wrap(inner, "open session"), "start engine for {}", "s1");
  EXPECT_EQ(outer.Message(), "start engine for s1: open session: session is locked");
  EXPECT_TRUE(Is(outer, kErrTest));
  EXPECT_FALSE(Is(outer, kErrOther));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "open session: session is locked");
}

TEST(ErrorTest, DetailFoundThroughWrapping) {
  auto detail = std::make_shared<OwnerDetail>();
  detail->pid = 42;
  Error err = Wrap(Error("locked").WithDetail(detail), "acquire");
  // The detail sits on the inner error; As finds it from the outer one by following the chain.
  const OwnerDetail* found = As<OwnerDetail>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->pid, 42);
  EXPECT_EQ(As<OwnerDetail>(Error("plain")), nullptr);
}

TEST(ErrorTest, ResultHelpers) {
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return Failf("{} is odd", n);
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "3 is odd");
  EXPECT_EQ(fmt::format("x: {}", half(5).error()), "x: 5 is odd");
}

}  // namespace
}  // namespace kestro
