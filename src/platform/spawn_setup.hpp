// Internal to the platform layer: the one place where this program starts a process. Every
// launcher here (the piped child, the group runner, the guarded group, the clipboard helper, the
// keeper, the log window) hands its plan to start_child, so what every child gets is decided
// once: a session of its own with no controlling terminal, every standard stream named (a pipe or
// file of ours, else the null device), no other descriptor of ours but the ones it is handed,
// signals at their defaults, and, for the program's own work, a bound on the memory it may take.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace zv::platform::detail {

struct ChildStart {
    // argv[0] is looked up on PATH when it has no slash.
    const std::vector<std::string>* argv = nullptr;
    char* const* envp = nullptr;
    const std::filesystem::path* cwd = nullptr;
    // Descriptors of ours that become the child's standard streams; -1: the null device.
    int in = -1, out = -1, err = -1;
    // Further descriptors the child gets: {descriptor here, number in the child (3 and up)}.
    std::vector<std::pair<int, int>> extra;
    // The most memory the child may claim (its data: heap and writable private mappings), set by
    // the kernel before it runs a line of its own; 0 leaves the limits this process has.
    std::size_t memory = 0;
    // The caller waits for the child and takes its status itself (see reaper.hpp); otherwise the
    // reaper collects it when it ends.
    bool owned = true;
    // The child becomes the reaper of its own orphaned descendants (kept across its exec): a
    // part of a command that leaves its parent stays below the command's leader while that
    // runs, rather than coming back to this program among every other command's.
    bool subreaper = false;
};

// Starts the child; its pid (which is also its session and group id), or the errno of what
// failed before the program ran (not found, not executable, the folder missing, …).
Result<pid_t, int> start_child(const ChildStart& how);

// True when `sid` is the session of a child started above that has not been reaped: the watchers
// of descendants that made sessions of their own leave it to its owner.
bool is_started_session(pid_t sid);
// True when `pid` is a child started above and not yet reaped.
inline bool is_started(pid_t pid) {
    return is_started_session(pid);
}
// The child was reaped: its id may be anyone's now.
void forget_started(pid_t pid);

// The null-terminated pointer vector exec wants; it points into `argv`, which must outlive it.
std::vector<char*> spawn_argv(const std::vector<std::string>& argv);

// A close-on-exec pidfd for `pid`, or -1 where the kernel has none.
int open_pidfd(pid_t pid);

}  // namespace zv::platform::detail
