// The temporary files of writes. A write goes to a file beside its target that is renamed over it
// at the end; a write killed half-way leaves that file behind. Its name says whose it was
// (".<name>.zv-tmp-<pid>-<random>"), so the next start in the project finds the ones whose
// writer is gone and removes them, and nothing else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_door.hpp"

namespace zv::tools {

// The temporary name of a write and its test (the door for writes names them).
using platform::is_write_temp_name;
using platform::write_temp_path;

// Removes the temporary files under `root` whose writer no longer runs, looking at no more than
// `max_entries` entries (the project's .git is skipped; links are not followed). Returns how many
// were removed.
std::size_t remove_write_leftovers(const std::filesystem::path& root,
                                   std::size_t max_entries = 200000);

}  // namespace zv::tools
