// The process groups of the children that are still running, kept in a fixed table so that the
// crash and fatal-signal paths can kill them all without taking a lock or allocating.
#pragma once

#include <sys/types.h>

namespace zv::platform {

// Notes a group as live; false when the table is full (the group is then only killed by its
// owner).
bool track_group(pid_t pgid);
// Forgets a group; its owner calls this once the group is killed, before the leader is reaped.
void untrack_group(pid_t pgid);
// SIGKILL to every tracked group. Async-signal-safe: meant for the panic hook and signal handlers.
void kill_tracked_groups();
// How many groups are tracked now (for tests).
int tracked_group_count();

}  // namespace zv::platform
