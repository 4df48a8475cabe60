// Every process this program started, however it got there: the program makes itself the reaper
// of its orphaned descendants, so that one that left its group (`setsid`) still comes back to it,
// and at its end it kills and reaps all of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

// Ends `root` and everything below it in the process tree, whatever group or session each part
// moved to: the tree is walked by parent pid from /proc, each process found is stopped (a stopped
// process can neither start another nor die and hand its children to this program, which would
// cut them from the tree), the walk is repeated until it finds nothing new, and then every one of
// them, with `root`'s group, gets SIGKILL. Orphans here that carry `root`'s call_mark are
// taken with it. Returns once none of them runs any more (or after a
// bounded wait). Call it before `root` is reaped. `also`: roots found earlier (see signal_tree)
// that may have come back to this program since; each is taken only while it is a child here.
void end_tree(pid_t root, const std::vector<pid_t>& also = {});

// The variable every process of one of the user's commands (a call, a job, a hook, a server)
// inherits, with a value of its own per start: a part of the command that left its parent
// (a double fork, `setsid -f`) and came back to this program as an orphan is still known as the
// command's by it, and end_tree ends it with the rest. A part that clears its environment is
// known only by its parent and goes at the program's end.
std::pair<std::string, std::string> call_mark();

// Sends `sig` to `root`'s group and to every process below `root`; returns the processes found,
// for end_tree to take along once their parents are gone.
std::vector<pid_t> signal_tree(pid_t root, int sig);

}  // namespace zv::platform
