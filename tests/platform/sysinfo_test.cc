/*
 * Checks that SystemName reports "linux/" followed by the architecture, with the full string
 * pinned only on x86-64 and arm64 builds.
 */
#include "platform/sysinfo.h"

#include <string>

#include <gtest/gtest.h>

namespace kestro::platform {
namespace {

TEST(SystemNameTest, NamesTheRunningSystem) {
  const std::string name = platform::SystemName();
  EXPECT_TRUE(name.starts_with("linux/")) << name;
#if defined(__x86_64__)
  EXPECT_EQ(name, "linux/amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(name, "linux/arm64");
#endif
}

}  // namespace
}  // namespace kestro::platform
