// Path handling shared by every file tool and by the engine's scope checks: the model's path text
// becomes an absolute path, then the real target on disk, and the write guards and scope tests
// run on that real target, never on the raw text.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tools/tool.hpp"

namespace zv::tools {

// "~" and "~/..." expand with HOME (when set); an absolute path stays; a relative one is joined to
// the current folder (kept relative when that cannot be read). Nothing is read from the disk.
std::filesystem::path resolve_path(std::string_view text);

// The file a path really names: ".." and "." are removed lexically, then the deepest ancestor
// that exists is replaced by its canonical form (every symbolic link in it followed) and the rest
// is appended. Relative paths are taken against the current folder first.
std::filesystem::path real_target(const std::filesystem::path& path);

// resolve_path followed by real_target: what a file tool works on.
std::filesystem::path resolve_target(std::string_view text);

// The guards of the file-changing tools; run them on a real target. They read nothing from disk.
Status<ToolError> check_write_path(const std::filesystem::path& path);
Status<ToolError> check_edit_path(const std::filesystem::path& path);

// True when `path` (already a real target) lies inside one of `roots` (each made real first).
bool is_within_roots(const std::filesystem::path& path,
                     std::span<const std::filesystem::path> roots);

// The files (real targets) the gate judged for the call running on this thread; empty when the
// call was not judged on any file.
const std::vector<std::filesystem::path>& judged_files();

// Marks the judged files for as long as it lives, then restores the previous mark.
class JudgedFilesScope {
  public:
    explicit JudgedFilesScope(std::vector<std::filesystem::path> files);
    ~JudgedFilesScope();
    JudgedFilesScope(const JudgedFilesScope&) = delete;
    JudgedFilesScope& operator=(const JudgedFilesScope&) = delete;

  private:
    std::vector<std::filesystem::path> previous_;
};

// Refuses a write to `path` (the real target resolved now) when the call was judged on other
// files: a link re-pointed after the gate looked (by an earlier call of the same answer) would
// otherwise send the write elsewhere than the file approved.
Status<ToolError> check_judged_file(const std::filesystem::path& path);

// Opens (creating or truncating) a file for writing without following a link at its last
// component; -1 with errno set on failure. The descriptor is close-on-exec.
int open_for_write_nofollow(const std::filesystem::path& path, bool truncate, bool append);

}  // namespace zv::tools
