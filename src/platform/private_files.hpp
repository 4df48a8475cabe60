// Files and folders that only their owner may read: the conversations, the logs, the settings.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace zv::platform {

// Creates `dir` and its missing parents with mode 0700; folders that exist are left as they are.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Makes `path` a private file: created empty with mode 0600 when `create` and it is missing; an
// existing regular file of ours loses every group and other permission. Links are not followed.
std::error_code make_private_file(const std::filesystem::path& path, bool create = true);

// Appends `bytes` to the private file at `path` (created 0600 when missing) and syncs it to the
// disk, the folder too when the file is new. A link at `path`, or anything there that is not a
// regular file of this user, is refused: nothing is written through it. The append is whole or
// nothing (a write cut off is truncated away again), and starts on a line of its own when the file
// ends in the middle of one.
std::error_code append_private_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file at `path` with a private one holding `bytes`: written beside it, synced, then
// renamed over it, so that a crash leaves either the old or the new content.
std::error_code replace_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zv::platform
