// Saving the sign-in tokens into the [auth] section of the user configuration file.
#pragma once

#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "config/error.hpp"
#include "runtime/result.hpp"

namespace zv::config {

// Replaces every [auth] definition in the user configuration file by one section at its end,
// creating the file (mode 0600) when it is missing. Io "test isolation" under the test switch,
// Io "home folder not found" without a profile folder, Io with the system's reason when the file
// cannot be read or written. The file is never left half-written.
Status<ConfigError> save_auth_config(const AuthConfig& auth, const EnvLookup& env = process_env);

// The same on an explicit file (no test switch, no home lookup).
Status<ConfigError> save_auth_config_to(const std::filesystem::path& path, const AuthConfig& auth);

}  // namespace zv::config
