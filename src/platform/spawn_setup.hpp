// Internal to the platform layer: the posix_spawn set-up that every child process here shares,
// so that the group runner and the piped child start their processes the same way.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zv::platform::detail {

// Spawn attributes for a child that starts with nothing blocked, the usual termination and
// job-control signals at their defaults (whatever this process ignores), and a process group
// of its own, so the child and everything it starts can be signalled together.
class ChildSpawnAttr {
  public:
    ChildSpawnAttr();
    ~ChildSpawnAttr();
    ChildSpawnAttr(const ChildSpawnAttr&) = delete;
    ChildSpawnAttr& operator=(const ChildSpawnAttr&) = delete;

    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// The null-terminated pointer vector posix_spawn wants; it points into `argv`, which must
// outlive it.
std::vector<char*> spawn_argv(const std::vector<std::string>& argv);

// A close-on-exec pidfd for `pid`, or -1 where the kernel has none.
int open_pidfd(pid_t pid);

}  // namespace zv::platform::detail
