// The reaper of the children nobody waits for (a clipboard helper that goes on serving its text, a
// keeper of a call whose owner gave up on it): the reaper collects each as soon as it ends
// (SIGCHLD wakes it).
// Children an owner waits for itself are "owned" from before they are started until the owner
// has taken their exit status, and the reaper never touches them.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <shared_mutex>

namespace zv::platform {

// Held while a child is started and made owned: the reaper does not look at the children in
// between, so it cannot take the status of one that ended before it was made owned.
class OwnedSpawn {
  public:
    OwnedSpawn();
    ~OwnedSpawn();
    OwnedSpawn(const OwnedSpawn&) = delete;
    OwnedSpawn& operator=(const OwnedSpawn&) = delete;
    // The started child's owner will wait for it.
    void own(pid_t pid);

  private:
    std::shared_lock<std::shared_mutex> lock_;
};

// Held while this program's children are looked at as orphans (end_tree): no child is half
// started meanwhile, known neither as started nor by its command's mark.
std::unique_lock<std::shared_mutex> hold_spawns();

// The owner has taken the child's status (or given up on it).
void disown_child(pid_t pid);

// Starts the reaper thread (once). Call it before any other thread is started: SIGCHLD is then
// blocked in every thread but the reaper's.
void start_reaper();

// Wakes the reaper's thread to look again. Async-signal-safe.
void wake_reaper();

// One pass now: every ended child that is not owned is reaped; returns how many.
int reap_orphans();

}  // namespace zv::platform
