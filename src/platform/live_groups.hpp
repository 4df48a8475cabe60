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

// The write end of a watcher's lifeline (see guarded_group.hpp): the watcher is told the session
// ids of this program's descendants that left its session (`setsid`), one a line ("-<id>" when
// it ended), and ends those sessions too when the lifeline closes. Forgotten before it is closed.
void track_lifeline(int fd);
void untrack_lifeline(int fd);

// How every watcher's script begins: it runs as `sh -c` with this text first, in a subshell of
// the command's leader, so its /proc cmdline starts with "sh", "-c" and this.
#define ZV_WATCHER_OPENING "( trap '' TERM INT HUP; "

// The part of a watcher's shell script that reads its lifeline (descriptor 3) to its end and
// keeps in $s the sessions it was told of and not taken back.
#define ZV_LIFELINE_SESSIONS                                                    \
    "s=; while read -r l <&3; do case $l in "                                   \
    "-*) s=$(for x in $s; do [ \"$x\" = \"${l#-}\" ] || echo \"$x\"; done) ;; " \
    "*[!0-9]*|'') ;; *) s=\"$s $l\" ;; esac; done; "

// Two shell functions of the watchers. `f` reads every process's /proc stat line once and keeps
// those whose session is one of $S (the caller excepted) in $P, and their process groups (but
// the caller's own) in $G; `k SIG` sends SIG to each of them and to each of those groups, so that
// a process started since the reading goes too. Nothing but the shell is needed.
#define ZV_END_SESSIONS                                                                  \
    "f() { P=; G=; read -r me _ </proc/self/stat; for d in /proc/[0-9]*; do "            \
    "p=${d#/proc/}; [ \"$p\" = \"$me\" ] && continue; l=; "                               \
    "read -r l 2>/dev/null <\"$d/stat\" || continue; l=${l##*) }; set -- $l; "            \
    "for x in $S; do [ \"$4\" = \"$x\" ] && { P=\"$P $p\"; "                              \
    "[ \"$3\" = \"$$\" ] || case \" $G \" in *\" -$3 \"*) ;; *) G=\"$G -$3\" ;; esac; }; "  \
    "done; done; }; "                                                                    \
    "k() { for p in $P $G; do kill -$1 \"$p\" 2>/dev/null; done; }; "

// Tells every tracked lifeline, and the keeper (a watcher of its own, started with the first such
// session, that outlives the commands), about the sessions of descendants of this process that
// came or went since the last call. For the reaper's thread, which calls it at each wake-up; it
// reads this program's descendants only, and nothing while it has no child.
void announce_sessions();

// The keeper's script, for a test to run alone: it reads sessions on descriptor 3 and ends them
// when that closes.
const char* keeper_script();

}  // namespace zv::platform
