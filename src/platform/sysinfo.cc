/*
 * Builds the platform name from uname: the system name in lower case, then the machine name passed
 * through an alias table. For example, "Linux" and "x86_64" give "linux/amd64".
 */
#include "platform/sysinfo.h"

#include <sys/utsname.h>

#include <string_view>

#include "base/text.h"

namespace kestro::platform {

namespace {

std::string archName(std::string_view machine) {
  struct Alias {
    std::string_view machine;
    std::string_view name;
  };
  static constexpr Alias kAliases[] = {
      {"x86_64", "amd64"},  {"amd64", "amd64"},  {"aarch64", "arm64"}, {"arm64", "arm64"},
      {"i386", "386"},      {"i486", "386"},     {"i586", "386"},      {"i686", "386"},
      {"armv6l", "arm"},    {"armv7l", "arm"},   {"ppc64le", "ppc64le"}, {"s390x", "s390x"},
      {"riscv64", "riscv64"},
  };
  // The match is exact and comes before lower-casing, so a machine outside the table, such as
  // "mips64", falls through to the last line.
  for (const Alias& alias : kAliases) {
    if (machine == alias.machine) return std::string(alias.name);
  }
  return ToLowerASCII(machine);
}

}  // namespace

std::string SystemName() {
  struct utsname info {};
  if (::uname(&info) != 0) return "linux/unknown";
  return ToLowerASCII(info.sysname) + "/" + archName(info.machine);
}

}  // namespace kestro::platform
