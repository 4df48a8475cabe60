// Path handling shared by every file tool and by the engine's scope checks: the model's path text
// becomes an absolute path, then the real target on disk, and the write guards and scope tests
// run on that real target, never on the raw text.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/file_door.hpp"
#include "tools/tool.hpp"

namespace zv::tools {

// "~" and "~/..." expand with HOME (when set); an absolute path stays; a relative one is joined to
// the current folder (kept relative when that cannot be read). Nothing is read from the disk.
std::filesystem::path resolve_path(std::string_view text);

// The file a path really names (see platform::real_target).
using platform::real_target;

// resolve_path followed by real_target: what a file tool works on.
std::filesystem::path resolve_target(std::string_view text);

// The guards of the file-changing tools; run them on a real target. They read nothing from disk.
Status<ToolError> check_write_path(const std::filesystem::path& path);
Status<ToolError> check_edit_path(const std::filesystem::path& path);

// True when `path` (already a real target) lies inside one of `roots` (each made real first).
bool is_within_roots(const std::filesystem::path& path,
                     std::span<const std::filesystem::path> roots);

// The files (real targets) the gate judged for the call running on this thread, marked by a
// JudgedFilesScope; the door for writes holds every write to them.
using platform::judged_files;
using platform::JudgedFilesScope;

// Refuses a write to `path` (the real target resolved now) when the call was judged on other
// files: a link re-pointed after the gate looked (by an earlier call of the same answer) would
// otherwise send the write elsewhere than the file approved.
Status<ToolError> check_judged_file(const std::filesystem::path& path);

// Opens (creating or truncating) a file for writing without following a link at its last
// component; -1 with errno set on failure. The descriptor is close-on-exec.
int open_for_write_nofollow(const std::filesystem::path& path, bool truncate, bool append);

}  // namespace zv::tools
