// Where the configuration lives: the ".zorvinta" folder under the user's profile folder
// (platform::profile_dir: HOME when absolute, else the account's home).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "config/config.hpp"
#include "config/error.hpp"
#include "runtime/result.hpp"

namespace zv::config {

// The user's profile folder; nullopt when it cannot be determined.
std::optional<std::filesystem::path> config_home();

// Replaces how config_home() finds the profile folder, for the tests of a missing one (HOME moves
// it otherwise); nullptr restores the default.
using HomeProvider = std::function<std::optional<std::filesystem::path>()>;
void set_home_provider(HomeProvider provider);

// True when __ZORVINTA_TEST_NO_CONFIG is set (to any valid UTF-8 text, the empty one included).
bool test_isolation(const EnvLookup& env = process_env);

// <profile>/.zorvinta/config.toml when something exists there. Io "test isolation" under the test
// switch, Io "not found" when nothing is there, Io "home folder not found" without a profile.
Result<std::filesystem::path, ConfigError> config_file_path(const EnvLookup& env = process_env);

// <profile>/.zorvinta/config.toml whether or not it exists; ignores the test switch. Without a
// profile folder it fails rather than inventing a folder named "~".
Result<std::filesystem::path, ConfigError> default_config_path();

}  // namespace zv::config
