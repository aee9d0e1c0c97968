// libcurl, loaded on first use. Most commands never make an HTTP request,
// and linking libcurl would make every one of them load its ~27 libraries
// (TLS, Kerberos, LDAP, SSH, ...) at start; kestro includes the headers for
// types and constants only and calls through this table.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/dynlib.h"

namespace kestro::provider {

// The library name kestro loads: the soname of libcurl's stable ABI.
inline constexpr const char* kLibcurlName = "libcurl.so.4";

// Every libcurl function kestro calls, as X(name) for curl_<name>.
#define KESTRO_CURL_FUNCTIONS(X)                                                                                    \
  X(global_init)                                                                                                    \
  X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_pause) X(easy_strerror)                          \
  X(slist_append) X(slist_free_all)                                                                                 \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_info_read)     \
  X(multi_poll) X(multi_wakeup) X(multi_strerror)                                                                   \
  X(url) X(url_cleanup) X(url_get) X(url_set) X(free)

// The functions of one loaded libcurl, with the C signatures of the
// headers (curl_easy_setopt stays variadic). Valid while the table lives.
struct CurlApi {
  explicit CurlApi(platform::DynamicLibrary lib) : library(std::move(lib)) {}

  platform::DynamicLibrary library;
#define KESTRO_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
  KESTRO_CURL_FUNCTIONS(KESTRO_CURL_MEMBER)
#undef KESTRO_CURL_MEMBER
};

// The process's libcurl (kLibcurlName), loaded and globally initialised by
// the first call from any thread and kept for the life of the process.
// When it cannot be loaded every call returns the same error,
// "cannot load libcurl (libcurl.so.4): <reason>".
Result<const CurlApi*> Curl();

// Loads and globally initialises `library`, uncached: Curl() with another
// library name, for tests.
Result<std::shared_ptr<const CurlApi>> LoadCurl(const std::string& library);

}  // namespace kestro::provider
