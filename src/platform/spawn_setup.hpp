// Internal to the platform layer: the one place where this program starts a process. Every
// launcher here (the piped child, the group runner, the guarded group, the clipboard helper, the
// log window) hands its plan to start_child, so what every child gets is decided once: a session
// of its own with no controlling terminal, every standard stream named (a pipe or file of ours,
// else the null device), no other descriptor of ours but the ones it is handed, signals at their
// defaults, and, for the program's own work, a bound on the memory it may take. A call's keeper
// starts its command here too (start_kept_command), in the same form.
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
};

// Starts the child; its pid (which is also its session and group id), or the errno of what
// failed before the program ran (not found, not executable, the folder missing, …).
Result<pid_t, int> start_child(const ChildStart& how);

// The null-terminated pointer vector exec wants; it points into `argv`, which must outlive it.
std::vector<char*> spawn_argv(const std::vector<std::string>& argv);

// In a call's keeper (call_keeper.hpp): starts the program at `path` with `argv`, in a session of
// its own, with the keeper's standard streams, signals at their defaults and no other descriptor,
// killed by the kernel when the keeper dies; its pid, or -1. A program that cannot be run says why on its standard error and exits with 127.
pid_t start_kept_command(const char* path, char* const* argv, char* const* envp);

// A close-on-exec pidfd for `pid`, or -1 where the kernel has none.
int open_pidfd(pid_t pid);

}  // namespace zv::platform::detail
