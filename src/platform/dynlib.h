// Shared libraries opened at run time, for dependencies that only some
// commands need: a command that never uses one does not pay for loading it
// (and everything it pulls in) at start.
#pragma once

#include <string>

#include "base/error.h"

namespace kestro::platform {

// An opened shared library. Closing it (on destruction) invalidates every
// symbol looked up through it, so a library whose functions stay in use for
// the life of the process is simply kept open.
class DynamicLibrary {
 public:
  // Opens `name` (a file name searched like the dynamic loader does, or a
  // path) with all its symbols bound now and kept out of the global scope.
  // The error holds the loader's reason, e.g. "libx.so.1: cannot open
  // shared object file: No such file or directory".
  static Result<DynamicLibrary> Open(const std::string& name);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of the symbol `name`; an error if the library lacks it.
  Result<void*> Symbol(const char* name) const;

  const std::string& Name() const { return name_; }

 private:
  DynamicLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace kestro::platform
