// What the process's threads are doing, read from /proc: how many there are, and how often one of
// them went to sleep (a voluntary context switch is one wait that blocked).
#pragma once

namespace zv::test {

// Entries of /proc/self/task.
int thread_count();
// voluntary_ctxt_switches of one thread of this process; -1 when it cannot be read.
long voluntary_switches(long tid);

}  // namespace zv::test
