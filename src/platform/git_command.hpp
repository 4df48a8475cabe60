// git on a repository the user opened, which may be hostile: a clone's own configuration
// (.git/config, the files it includes, the worktree configuration) belongs to whoever made the
// clone, and several of its settings name commands that git runs on its own (fsmonitor, hooks,
// filter, diff and merge drivers, pagers, editors). Every git process the program starts goes
// through here: those settings are turned off on the command line, the environment names no
// pager, editor or prompt and carries none of the program's keys, and a repository whose own
// files define a driver or include another file can be named before anything runs on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "runtime/cancel.hpp"

namespace zv::platform {

// "git", the settings that turn off what a repository could make git run, then `args`.
std::vector<std::string> git_argv(const std::vector<std::string>& args);

// What a git child's environment sets on top of the parent's: no pager, no editor, no terminal
// prompt, no automatic background maintenance.
std::vector<std::pair<std::string, std::string>> git_environment();

// Options for a git child: the environment above plus `extra`, the program's keys left out.
RunOptions git_run_options(const std::vector<std::pair<std::string, std::string>>& extra = {});

// The first setting of the repository's own configuration files (read as data, never run) that
// would make git run a command the repository chose: a filter, diff or merge driver, an external
// diff, core.sshCommand, core.worktree, or an include. The text names it, e.g. "filter 'evil'".
// Nothing when there is none; an error text when the files cannot be read.
Result<std::optional<std::string>, std::string> repository_command_setting(
    const std::filesystem::path& workspace, const CancelFlag* cancel = nullptr);

}  // namespace zv::platform
