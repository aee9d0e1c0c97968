// The process manager is only pointed to from the tool environment; its
// definition lives with the process tools.
#pragma once

namespace kestro::tools {

class Manager;

}  // namespace kestro::tools
