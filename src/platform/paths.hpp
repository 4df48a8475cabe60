// Where the user's folders are: the profile folder that holds ~/.zorvinta and every other
// per-user file, found by the usual POSIX rule.
#pragma once

#include <filesystem>
#include <optional>

namespace zv::platform {

// HOME when it is set to an absolute path, else the account's home in the password database;
// nullopt when neither gives one. Setting HOME alone moves every per-user file.
std::optional<std::filesystem::path> profile_dir();

}  // namespace zv::platform
