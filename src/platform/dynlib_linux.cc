#include "platform/dynlib.h"

#include <dlfcn.h>

#include <utility>

namespace kestro::platform {
namespace {

// The loader's reason for the last failure of this thread, or `fallback`
// when it has none.
std::string loaderError(std::string_view fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::Open(const std::string& name) {
  dlerror();  // drop a stale reason left by an earlier call
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(Error(loaderError(name + ": cannot open shared object")));
  return DynamicLibrary(handle, name);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<void*> DynamicLibrary::Symbol(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  // A symbol may legitimately be null; only dlerror tells a failure apart.
  if (const char* text = dlerror(); text != nullptr) return Fail(Error(std::string(text)));
  if (address == nullptr) return Fail(Errorf("{}: symbol {} is null", name_, name));
  return address;
}

}  // namespace kestro::platform
