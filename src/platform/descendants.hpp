// Every process this program started, however it got there: the program makes itself the reaper
// of its orphaned descendants, so that one that left its group (`setsid`) still comes back to it,
// and at its end it kills and reaps all of them.
#pragma once

#include <chrono>

namespace zv::platform {

// Makes this process the subreaper of its descendants; false when the system refuses.
bool become_subreaper();

// SIGKILL to every descendant of this process found in /proc now; returns how many were sent.
// Async-signal-safe (system calls and static buffers only): meant for the crash paths too.
int kill_descendants();

// Kills every descendant and reaps this process's children until none is left or `bound` has
// passed; returns how many descendants were still there at the end. For the program's end, when
// no owner waits for a child any more.
int end_descendants(std::chrono::milliseconds bound);

}  // namespace zv::platform
