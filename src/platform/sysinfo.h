// Facts about the machine kestro runs on.
#pragma once

#include <string>

namespace kestro::platform {

// The operating system and processor architecture in lower case, joined by
// "/", with the architecture in the usual short names: "linux/amd64",
// "linux/arm64", "linux/386". Unknown machines keep the system's own name
// for the architecture.
std::string SystemName();

}  // namespace kestro::platform
