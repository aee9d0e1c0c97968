/*
 * Reads both settings files in turn; a .env failure returns before config.json is opened, so one
 * status covers both.
 */
#include "config/load.h"

namespace kestro::config {

LoadedSettings Load(const Home& home) {
  auto [env, env_status] = LoadEnv(home.EnvFile());
  if (!env_status) return {std::move(env), Config{}, Fail(Wrap(env_status.error(), home.EnvFile()))};
  auto [config, config_status] = LoadConfig(home.ConfigFile());
  return {std::move(env), std::move(config), std::move(config_status)};
}

}  // namespace kestro::config
