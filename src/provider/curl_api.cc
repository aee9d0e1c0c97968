#include "provider/curl_api.h"

namespace kestro::provider {
namespace {

Result<std::shared_ptr<const CurlApi>> loadAndInit(const std::string& library) {
  auto lib = platform::DynamicLibrary::Open(library);
  if (!lib) return Fail(lib.error());
  auto api = std::make_shared<CurlApi>(std::move(*lib));
  // dlsym yields a data pointer; POSIX guarantees it converts to a function pointer.
#define KESTRO_CURL_RESOLVE(name)                                          \
  if (auto address = api->library.Symbol("curl_" #name); !address) {     \
    return Fail(address.error());                                          \
  } else {                                                                 \
    api->name = reinterpret_cast<decltype(api->name)>(*address);           \
  }
  KESTRO_CURL_FUNCTIONS(KESTRO_CURL_RESOLVE)
#undef KESTRO_CURL_RESOLVE
  if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Failf("global initialisation: {}", api->easy_strerror(rc));
  }
  return std::shared_ptr<const CurlApi>(std::move(api));
}

}  // namespace

Result<std::shared_ptr<const CurlApi>> LoadCurl(const std::string& library) {
  auto api = loadAndInit(library);
  if (!api) return Fail(Errorf("cannot load libcurl ({}): {}", library, api.error().Message()));
  return api;
}

Result<const CurlApi*> Curl() {
  // Never destroyed: a worker still finishing a transfer at exit must not
  // find the library unloaded under it.
  static const auto* const loaded = new Result<std::shared_ptr<const CurlApi>>(LoadCurl(kLibcurlName));
  if (!*loaded) return Fail(loaded->error());
  return loaded->value().get();
}

}  // namespace kestro::provider
