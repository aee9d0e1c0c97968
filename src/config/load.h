// Reading both settings files of a home together.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "config/env.h"
#include "config/home.h"

namespace kestro::config {

struct LoadedSettings {
  Env env;
  Config config;
  Status status;
};

// Reads .env, then config.json. A .env failure gives the Env read so far,
// the default Config and "<.env path>: <reason>"; otherwise the config
// read (defaults where the file is missing or bad) and its error unchanged.
// Nothing is validated here.
[[nodiscard]] LoadedSettings Load(const Home& home);

}  // namespace kestro::config
