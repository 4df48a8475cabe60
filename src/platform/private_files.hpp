// Files and folders that only their owner may read: the conversations, the logs, the settings.
#pragma once

#include <filesystem>
#include <system_error>

namespace zv::platform {

// Creates `dir` and its missing parents with mode 0700; folders that exist are left as they are.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Makes `path` a private file: created empty with mode 0600 when `create` and it is missing; an
// existing regular file of ours loses every group and other permission. Links are not followed.
std::error_code make_private_file(const std::filesystem::path& path, bool create = true);

}  // namespace zv::platform
