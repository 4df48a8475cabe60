// Every process this program started, however it got there: the program makes itself the reaper
// of its orphaned descendants, so that one that left its group (`setsid`) still comes back to it,
// and at its end it kills and reaps all of them. What it did not start (a child a wrapper left it
// before `exec zorvinta`) it leaves alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zv::platform {

// Makes this process the subreaper of its descendants and notes the children it already has
// (never ended here); false when the system refuses.
bool become_subreaper();

// SIGKILL to every descendant of this process but the inherited ones and what lies below them;
// returns how many were sent. Async-signal-safe: meant for the crash paths too.
int kill_descendants();

// Kills those descendants and reaps this process's children until none is left or `bound` has
// passed; returns how many were still there at the end. For the program's end, when no owner
// waits for a child any more.
int end_descendants(std::chrono::milliseconds bound);

// A process held by a pidfd (never by its number alone, which may be someone else's once it
// is reaped), with the number it had when it was taken.
struct HeldProcess {
    pid_t pid = -1;
    int fd = -1;
};
void release(std::vector<HeldProcess>& held);

// The variable every process of one of the user's commands (a call, a job, a hook, a server)
// inherits, with a value of its own per start: a part of the command that left its parent
// (a double fork, `setsid -f`) and came back to this program as an orphan is still known as the
// command's by it. The launcher keeps the value it gave; nothing reads it back from the leader.
std::pair<std::string, std::string> call_mark();

// A command of the user's runs under `mark` from the start of `leader`. `watched`: a call, a job
// or a hook (a child may touch the terminal or leave processes while it runs), as against a
// server that lives all session.
void begin_call(const std::string& mark, pid_t leader, bool watched);
void end_call(const std::string& mark);
// How many watched commands run now, and how many have ended since the start.
int calls_running();
unsigned long calls_ended();

// Ends `root` and everything of its command: what lies below it in the process tree, whatever
// group or session each part moved to (each process found is held by a pidfd and stopped, so it
// can neither start another nor hand its children on, and the walk is repeated until it finds
// nothing new), and the orphans that came back to this program carrying `mark`, or no mark at
// all when they started while this command alone of the running ones did. Then all of them,
// with `root`'s group, get SIGKILL. The same whether `root` still runs or has ended (but is not
// yet reaped: call it before). Returns once none of them runs (or after a bounded wait): the
// names of the processes it found running besides `root`. `also`: processes found earlier
// (see signal_tree), taken too.
std::vector<std::string> end_tree(pid_t root, const std::string& mark,
                                  const std::vector<HeldProcess>& also = {});

// Sends `sig` to `root`'s group and to every process below `root`; returns them held, for
// end_tree to take along once their parents are gone.
std::vector<HeldProcess> signal_tree(pid_t root, int sig);

}  // namespace zv::platform
