// The temporary files of writes. A write goes to a file beside its target that is renamed over it
// at the end; a write killed half-way leaves that file behind. Its name says whose it was
// (".<name>.zv-tmp-<pid>-<random>"), so the next start in the project finds the ones whose
// writer is gone and removes them, and nothing else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::tools {

// The temporary name for a write of `target`, in the same folder; `random` is the unique part
// (mkstemp's "XXXXXX" works too).
std::filesystem::path write_temp_path(const std::filesystem::path& target, std::string_view random);

// True when `name` has the form of a write's temporary file; its writer's pid in `pid`.
bool is_write_temp_name(std::string_view name, long* pid = nullptr);

// Removes the temporary files under `root` whose writer no longer runs, looking at no more than
// `max_entries` entries (the project's .git is skipped; links are not followed). Returns how many
// were removed.
std::size_t remove_write_leftovers(const std::filesystem::path& root,
                                   std::size_t max_entries = 200000);

}  // namespace zv::tools
