// git on a repository the user opened, which may be hostile: a clone's own configuration
// (.git/config, the files it includes, the worktree configuration) belongs to whoever made the
// clone, and some of its settings name commands that git runs on its own (fsmonitor, hooks,
// filters, diff and merge drivers, pagers, editors, signature programs, credential helpers). Every
// git process the program starts goes through `run_git_command`: the user's own system and global
// configuration apply as they do when the user runs git, the repository's settings that can run
// something are given harmless values git accepts, and the program's guards (no pager, editor,
// prompt, signing or transport) come last. The environment carries none of the program's keys.
// git works on the repository the program judged: found as git finds it, checked against git's
// own search, then named to git (GIT_DIR, GIT_WORK_TREE) so that nothing met on the way can send
// it to another; a `.git` leading elsewhere is taken only for git's own worktrees and submodules.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// The judgment of a repository kept for the git runs of one operation: the first run judges it
// (its files, its nested repositories, git's own search) and later runs in the same folder use
// that judgment, so that what git will open is looked at once per operation, not before every
// run. An operation after which git may meet new files of the repository's making (a restore
// that applied a checkpoint) starts a new one.
struct GitJudgment;

// One thing git reads of a repository (a file, a folder, a setting, a variable), where it
// stands, the documentation that says git reads it, what the judgment does with it before git
// runs, and the size it may have when git reads it whole (0: not bounded by size).
struct GitReadRow {
    std::string_view place;  // "git dir", "common dir", "work tree", "configuration", …
    std::string_view name;
    std::string_view sample;  // a path of the row, relative to the place ("" for none)
    std::string_view source;
    std::string_view judgment;
    std::size_t limit;
};
std::span<const GitReadRow> git_reads();

std::shared_ptr<GitJudgment> new_git_judgment();

struct GitRunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // on top of git's own
    const CancelFlag* cancel = nullptr;
    std::optional<std::chrono::milliseconds> timeout;
    // Standard output kept in memory; past it `out_spill` (when set) is handed all of it as it
    // streams, else the rest is dropped and the output is marked cut (RunOutput::out_cut).
    std::size_t out_limit = kGitOutputLimit;
    std::function<void(std::string_view)> out_spill;
    // False for a command that opens none of the work tree's files (a remote's address): the work
    // tree's ignore, attributes and mailmap files are then not looked at first.
    bool reads_work_tree = true;
    // When set, the judgment of the folder is made once into it and reused (see GitJudgment).
    std::shared_ptr<GitJudgment> judged;
    // When set, asked about the running git (its pid) every `check_every`, and the cancel above
    // no longer ends it on its own: true ends the run (RunOptions::stop_when). The judgment
    // before the run still stops at the cancel.
    std::function<bool(pid_t)> stop_when;
    std::chrono::milliseconds check_every{100};
    // Written to git's standard input (a batch of object names), else it reads /dev/null.
    std::optional<std::string> input;
};

// How a refusal of the judgment begins (what is refused, which file, why and what to do follow):
// the repository's files are not what git may be run on, so no git ran.
inline constexpr std::string_view kGitRefusedHeading = "git is not run on this repository: ";

// Runs `git <args>` in `dir` under the configuration above and collects its output. The error
// kinds are run_capture's; a repository whose configuration cannot be listed is refused as
// StartFailed with git's reason.
Result<RunOutput, RunError> run_git_command(const std::filesystem::path& dir,
                                            const std::vector<std::string>& args,
                                            const GitRunOptions& opts = {});

// git's reason for a run that failed: its standard error, else its standard output (some
// refusals, an unfinished merge among them, are printed there), trimmed.
std::string git_failure_reason(const RunOutput& out);

// The value the program gives a setting of the repository's own files in place of the one written
// there, or nothing when git may read it as written. `key` as git lists it: section and name in
// lower case, a subsection as written; `value` as written.
std::optional<std::string> neutral_git_value(std::string_view key, std::string_view value = {});

// The first setting of the repository's own configuration (its files and what they include, read
// as data, never run, and the work tree's `.lfsconfig`) without which the program's result would
// be wrong or that another program git starts would read: a filter or a merge driver, a
// core.worktree that git did not write itself (a submodule's or a linked worktree's points back
// at the work tree it belongs to), or a setting outside git's own sections (the large-file
// program's, apart from the few that only describe the repository). The text names it and where
// it stands, e.g. "this repository's .git/config defines filter 'evil'". Nothing when there is
// none; an error text when the files cannot be read or a file git would open is no regular file.
Result<std::optional<std::string>, std::string> repository_command_setting(
    const std::filesystem::path& workspace, const CancelFlag* cancel = nullptr,
    const std::shared_ptr<GitJudgment>& judged = nullptr);

// The commit HEAD names in the repository whose top folder is `root`: "" where there is no
// `.git` folder or HEAD names a branch with no commit yet; an error where HEAD or its ref cannot
// be read this way. HEAD,
// the loose ref and packed-refs are read beneath `.git` only (no link followed, a ref name that
// climbs out refused) and within a small size each (4 KiB, packed-refs 32 MiB).
Result<std::string, std::string> read_head_commit(const std::filesystem::path& root);

}  // namespace zv::platform
