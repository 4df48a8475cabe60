// git on a repository the user opened, which may be hostile: a clone's own configuration
// (.git/config, the files it includes, the worktree configuration) belongs to whoever made the
// clone, and many of its settings name commands that git runs on its own (fsmonitor, hooks,
// filters, diff and merge drivers, pagers, editors, signature programs, credential helpers). Every
// git process the program starts goes through `run_git_command`: git sees no system or global
// configuration, and every setting of the repository's own files that is not on a short list of
// inert ones is overridden with an empty value, so a setting nobody here has heard of runs nothing
// either. The environment names no pager, editor or prompt and carries none of the program's keys.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "runtime/cancel.hpp"

namespace zv::platform {

// What git may print into the program's memory: a repository's objects can inflate to far more
// than the repository holds (a small pack of a 400 MB text), and a listing past this is cut.
inline constexpr std::size_t kGitOutputLimit = std::size_t(64) << 20;

struct GitRunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // on top of git's own
    const CancelFlag* cancel = nullptr;
    std::optional<std::chrono::milliseconds> timeout;
    // Standard output kept in memory; past it `out_spill` (when set) is handed all of it as it
    // streams, else the rest is dropped and the output is marked cut (RunOutput::out_cut).
    std::size_t out_limit = kGitOutputLimit;
    std::function<void(std::string_view)> out_spill;
};

// Runs `git <args>` in `dir` under the configuration above and collects its output. The error
// kinds are run_capture's; a repository whose configuration cannot be listed is refused as
// StartFailed with git's reason.
Result<RunOutput, RunError> run_git_command(const std::filesystem::path& dir,
                                            const std::vector<std::string>& args,
                                            const GitRunOptions& opts = {});

// Whether git may read this setting of a repository's own files as written: a setting that only
// describes data (the format, remotes' addresses, branch tracking, user name). `key` as git
// lists it: section and name in lower case, a subsection as written.
bool inert_git_setting(std::string_view key);

// The first setting of the repository's own configuration (read as data, never run) that makes
// what git does depend on a command or a file the repository chose, so that the program's result
// would be wrong with the setting turned off: a filter, diff or merge driver, an external diff,
// core.sshCommand, core.worktree, or an include. The text names it, e.g. "filter 'evil'".
// Nothing when there is none; an error text when the files cannot be read.
Result<std::optional<std::string>, std::string> repository_command_setting(
    const std::filesystem::path& workspace, const CancelFlag* cancel = nullptr);

// The commit HEAD names in the repository whose top folder is `root`: "" where there is no
// `.git` folder or HEAD names a branch with no commit yet; an error where HEAD or its ref cannot
// be read this way. HEAD,
// the loose ref and packed-refs are read beneath `.git` only (no link followed, a ref name that
// climbs out refused) and within a small size each (4 KiB, packed-refs 32 MiB).
Result<std::string, std::string> read_head_commit(const std::filesystem::path& root);

}  // namespace zv::platform
