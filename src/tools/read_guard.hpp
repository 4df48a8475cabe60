// The one rule for every tool that reads or lists files: folders that hold credentials (.ssh,
// .aws, .gnupg, .docker) and the assistant's own configuration file (its keys and sign-in) stay
// closed. It is tested on the real path, so a symbolic link into such a place is refused too.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/tool.hpp"

namespace zv::tools {

// Why `real` (already a real target, see resolve_target) must not be read or listed: the folder
// name that closes it, or the configuration file's path; nothing when it is open.
std::optional<std::string> read_protection(const std::filesystem::path& real);

// PermissionDenied "Cannot read '{shown}': ..." when `real` is closed, else success.
Status<ToolError> check_read_path(const std::filesystem::path& real, std::string_view shown);

// True for a folder name a file walk never enters.
bool is_secret_folder_name(std::string_view name);
std::span<const std::string_view> secret_folder_names();

// What a search started at `real_root` must leave out so that it never reads the configuration
// file: a folder or file name (to exclude wherever met), or nothing when the file is not below.
struct WalkExclusion {
    std::string name;
    bool is_folder = true;
};
std::optional<WalkExclusion> config_exclusion(const std::filesystem::path& real_root);

}  // namespace zv::tools
