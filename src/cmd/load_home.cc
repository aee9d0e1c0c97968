/*
 * Turns the home flag into checked settings, one stage at a time: resolve the home, look for its
 * env file, load the settings, validate them. Each stage that fails writes its own message and
 * ends the load, so later stages can rely on the earlier ones.
 */
#include "cmd/load_home.h"

#include <ostream>

#include <fmt/format.h>

#include "config/load.h"
#include "platform/files.h"

namespace kestro::cmd {

namespace {

// The first run: create the home and say what to fill in. Always stops.
void createHome(const config::Home& home, std::ostream& err) {
  config::InitResult result = home.Init();
  if (!result.status) {
    err << fmt::format("kestro: cannot create the agent home {}: {}\n", home.Root, result.status.error());
    return;
  }
  err << fmt::format(
      "kestro: first run: created the agent home at {} ({} items).\n"
      "Edit {} (set PROVIDER, BASE_URL, API_KEY, MODEL) and run again. 'kestro doctor' tests the connection.\n",
      home.Root, result.created.size(), home.EnvFile());
}

}  // namespace

std::optional<LoadedHome> loadHome(std::string_view home_flag, std::ostream& err) {
  auto root = config::ResolveHome(home_flag);
  if (!root) {
    err << fmt::format("kestro: {}\n", root.error());
    return std::nullopt;
  }
  config::Home home{*root};
  // Only a definite "does not exist" starts the first run; if the check itself fails, nothing is
  // created and loading goes ahead.
  if (auto exists = platform::Exists(home.EnvFile()); exists && !*exists) {
    createHome(home, err);
    return std::nullopt;
  }
  config::LoadedSettings loaded = config::Load(home);
  if (!loaded.status) {
    err << fmt::format("kestro: {}\n", loaded.status.error());
    return std::nullopt;
  }
  // The env is checked against the loaded config, so both must have loaded before this point.
  std::vector<std::string> problems = loaded.env.ValidateFor(loaded.config);
  for (std::string& p : loaded.config.Validate()) problems.push_back(std::move(p));
  if (!problems.empty()) {
    std::string text = fmt::format("kestro: configuration problems ({}, {}):\n", home.EnvFile(), home.ConfigFile());
    for (const std::string& p : problems) text += fmt::format("  - {}\n", p);
    err << text;
    return std::nullopt;
  }
  // Reached only with an empty problem list, so a returned LoadedHome has passed both validations.
  return LoadedHome{std::move(home), std::move(loaded.env), std::move(loaded.config)};
}

}  // namespace kestro::cmd
