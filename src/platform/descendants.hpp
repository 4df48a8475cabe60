// Every process this program started, however it got there: each process of a call runs below
// the call's keeper (call_keeper.hpp), the reaper of its orphans, so what the kernel lists below
// the keeper is the call's, whatever group or session it moved to; at its end the program kills
// and reaps all of its descendants. What it did not start (a child a wrapper left it before
// `exec zorvinta`, and what that one starts) it leaves alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/proc_table.hpp"

namespace zv::platform {

// Notes the children this process has when it starts (never ended here). Call it once, early.
void note_inherited_children();

// SIGKILL to every descendant of this process but the inherited ones and what lies below them;
// returns how many were sent. Async-signal-safe: meant for the crash paths too.
int kill_descendants();

// Kills those descendants and reaps this process's children until none is left or `bound` has
// passed; returns how many were still there at the end. For the program's end, when no owner
// waits for a child any more.
int end_descendants(std::chrono::milliseconds bound);

// A process held by a pidfd, or by its number and start time (never by its number alone, which
// may be someone else's once it is reaped).
using HeldProcess = proc::Held;
void release(std::vector<HeldProcess>& held);

// One of the user's commands (a call, a job, a hook: `watched`, since a child may touch the
// terminal while it runs) or a server began or ended.
void begin_call(bool watched);
void end_call(bool watched);
// How many watched commands run now, and how many have ended since the start.
int calls_running();
unsigned long calls_ended();

// Ends `root` and everything below it in the process tree, whatever group or session each part
// moved to: each process found is held and stopped, so it can neither start another nor hand its
// children on, and the walk is repeated until it finds nothing new. Then all of them, with
// `root`'s group, get SIGKILL. The same whether `root` still runs or has ended (but is not yet
// reaped: call it before). Returns once none of them runs (or after a bounded wait): the names of
// the processes it found running besides `root`. `also`: processes found earlier (see
// signal_tree), taken too.
std::vector<std::string> end_tree(pid_t root, const std::vector<HeldProcess>& also = {});

// In a keeper: the same for everything below this process, which itself goes on.
void end_everything_below();

// Sends `sig` to `root`'s group and to every process below `root`; returns them held, for
// end_tree to take along once their parents are gone.
std::vector<HeldProcess> signal_tree(pid_t root, int sig);

}  // namespace zv::platform
