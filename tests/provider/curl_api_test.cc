/*
 * Checks that libcurl is loaded at run time into one shared function table, and that a library
 * which cannot be used gives a readable error instead.
 */
#include "provider/curl_api.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::provider {
namespace {

TEST(CurlApiTest, LoadsOnceAndWorks) {
  // Sized before the threads start, so the captured slot references stay valid and each thread
  // writes its own.
  std::vector<const CurlApi*> seen(4);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) {
      threads.emplace_back([&slot] {
        auto api = Curl();
        slot = api ? *api : nullptr;
      });
    }
  }
  // The threads have joined by now. A failed load was stored as null, so this stops the test
  // before the table is dereferenced.
  ASSERT_NE(seen[0], nullptr);
  for (const auto* api : seen) EXPECT_EQ(api, seen[0]);

  // A call through the table, variadic setopt included.
  const CurlApi& curl = *seen[0];
  CURL* easy = curl.easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl.easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
  curl.easy_cleanup(easy);
  EXPECT_STREQ(curl.easy_strerror(CURLE_OK), "No error");
}

TEST(CurlApiTest, UnusableLibraryGivesAClearError) {
  struct Case {
    std::string library;
    std::string reason;  // part of the loader's text after the prefix
  };
  // The two rows fail at different stages, opening the file and then finding a symbol. The reasons
  // are the Linux dynamic loader's own wording.
  const std::vector<Case> cases = {
      {"libkestro-no-such-curl.so.4", "cannot open shared object file"},
      // A library that opens but is not libcurl.
      {"libm.so.6", "undefined symbol: curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto api = LoadCurl(c.library);
    ASSERT_FALSE(api);
    const std::string message = api.error().Message();
    EXPECT_EQ(message.rfind("cannot load libcurl (" + c.library + "): ", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace kestro::provider
