// Where the user's folders are. The home folder is HOME, else USERPROFILE; the profile folder is
// the account's home as the password database records it.
#pragma once

#include <filesystem>
#include <optional>

namespace zv::platform {

// HOME, else USERPROFILE; nullopt when neither is set to a non-empty value.
std::optional<std::filesystem::path> home_dir();

// The account's home from the password database (getpwuid_r), else home_dir().
std::optional<std::filesystem::path> profile_dir();

}  // namespace zv::platform
