#include "platform/dynlib.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::platform {
namespace {

// libm is on every glibc system and is not linked into this test twice over:
// a real library to open, with a known function to call.
constexpr const char* kLibm = "libm.so.6";

TEST(DynamicLibraryTest, OpensALibraryAndCallsItsFunction) {
  auto lib = DynamicLibrary::Open(kLibm);
  ASSERT_TRUE(lib) << lib.error().Message();
  auto cos = lib->Symbol("cos");
  ASSERT_TRUE(cos) << cos.error().Message();
  auto fn = reinterpret_cast<double (*)(double)>(*cos);
  EXPECT_EQ(fn(0.0), 1.0);

  // The handle moves with the object; the symbol stays usable through it.
  DynamicLibrary moved = std::move(*lib);
  auto again = moved.Symbol("cos");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *cos);
  EXPECT_EQ(moved.Name(), kLibm);
}

TEST(DynamicLibraryTest, FailuresCarryTheLoadersReason) {
  struct Case {
    std::string library, symbol;  // symbol empty: the open itself fails
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"libkestro-no-such-library.so.1", "",
       {"libkestro-no-such-library.so.1", "cannot open shared object file"}},
      {"/nonexistent/dir/libx.so", "", {"/nonexistent/dir/libx.so", "No such file or directory"}},
      {kLibm, "kestro_no_such_symbol", {"undefined symbol", "kestro_no_such_symbol"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library + " " + c.symbol);
    auto lib = DynamicLibrary::Open(c.library);
    std::string message;
    if (c.symbol.empty()) {
      ASSERT_FALSE(lib);
      message = lib.error().Message();
    } else {
      ASSERT_TRUE(lib) << lib.error().Message();
      auto sym = lib->Symbol(c.symbol.c_str());
      ASSERT_FALSE(sym);
      message = sym.error().Message();
    }
    for (const auto& part : c.want) EXPECT_NE(message.find(part), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace kestro::platform
