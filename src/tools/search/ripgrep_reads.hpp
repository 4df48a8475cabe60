// What ripgrep reads besides the files it searches, as its own manual lists it (rg(1): AUTOMATIC
// FILTERING, CONFIGURATION FILES, the --no-ignore-* options), and the look for one of them that
// holds a search: a FIFO keeps ripgrep in open() until a writer comes, a device feeds it without
// end. The look runs only once a search has stopped getting anywhere, so an honest search pays
// nothing for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel.hpp"

namespace zv::tools {

// One thing ripgrep reads: where, which files, and where its manual says so.
struct RipgrepRead {
    std::string_view place;
    std::string_view files;
    std::string_view source;
};
std::span<const RipgrepRead> ripgrep_reads();

// One run of ripgrep: the folder it runs in and the paths it was given (absolute, or relative to
// `cwd`).
struct RipgrepSearch {
    std::filesystem::path cwd;
    std::vector<std::filesystem::path> roots;
};

// The first file ripgrep reads for `search` that is a FIFO, a device or a socket, or a link to
// one, as a text naming it (quoted) and why; nothing when there is none or `cancel` is raised.
// `pid` is the ripgrep that runs: the folders it holds open are looked at before the whole walk.
std::optional<std::string> ripgrep_hold(const RipgrepSearch& search, pid_t pid,
                                        const CancelFlag* cancel);

}  // namespace zv::tools
