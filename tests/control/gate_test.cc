/*
 * Checks which hosts, origins and tokens the control gate accepts, with 8080 as the server's port.
 * The host and origin tests run tables of accepted and refused strings, and a failing row prints
 * its input. The token tests cover both sides: comparing a presented token with the expected one,
 * and making new ones.
 */
#include "control/gate.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::control {
namespace {

TEST(GateTest, HostAllowed) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true},   {"localhost:8080", true},   {"LocalHost:8080", true},
      {"[::1]:8080", true},       {"127.0.0.1", false},       {"localhost", false},
      {"127.0.0.1:80", false},    {"127.0.0.1:80800", false}, {"evil.example:8080", false},
      {"127.0.0.2:8080", false},  {"", false},                {" 127.0.0.1:8080", false},
      {"localhost.:8080", false}, {"[::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostAllowed(c.host, 8080), c.allowed) << c.host;
}

TEST(GateTest, OriginAllowed) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  // An allowed address counts only as the origin's own host, so the one in the query of
  // evil.example is refused.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080/", true},
      {"HTTP://LOCALHOST:8080", true},
      {"http://[::1]:8080", true},
      {"http://user@localhost:8080", true},
      {"null", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:8081", false},
      {"https://evil.example", false},
      {"http://evil.example/?x=http://127.0.0.1:8080", false},
      {"//127.0.0.1:8080", false},
      {"1http://127.0.0.1:8080", false},
      {"::::", false},
      {"file://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginAllowed(c.origin, 8080), c.allowed) << c.origin;
}

TEST(GateTest, TokenMatches) {
  const std::string token(48, 'a');
  EXPECT_TRUE(TokenMatches(token, token));
  EXPECT_FALSE(TokenMatches(std::string(47, 'a') + "b", token));
  EXPECT_FALSE(TokenMatches(token.substr(1), token));
  EXPECT_FALSE(TokenMatches(token + "a", token));
  EXPECT_FALSE(TokenMatches("", token));
  // Two equal but empty strings still must not match.
  EXPECT_FALSE(TokenMatches("", ""));
}

TEST(GateTest, NewTokensAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto token = NewToken();
    // ASSERT leaves the test here, since the lines below dereference the optional.
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 48u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace kestro::control
