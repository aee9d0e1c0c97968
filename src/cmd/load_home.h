// Loading the agent home for a command that needs a model: resolve it,
// create it on the first run, read and check both settings files.
#pragma once

#include <iosfwd>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "config/env.h"
#include "config/home.h"

namespace kestro::cmd {

struct LoadedHome {
  config::Home home;
  config::Env env;
  config::Config config;
};

// The home and its settings, or nullopt after a message has been written to
// err (the caller then exits with code 2). A home without .env is created and
// the run stops, so that the user can fill in the model settings; every
// configuration problem is listed at once.
std::optional<LoadedHome> loadHome(std::string_view home_flag, std::ostream& err);

}  // namespace kestro::cmd
