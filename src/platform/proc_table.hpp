// The one reading of the process table: a process's stat line, its children, this program's
// descendants and the processes it held from its start. Everything here reads /proc with system
// calls into buffers the caller gives (no allocation, no lock), so the crash paths use it too.
// Only this program's own descendants are ever read, never every process of the machine.
#pragma once

#include <sys/types.h>

namespace zv::platform::proc {

// One entry of a folder as getdents64 fills it in.
struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// The fields of /proc/<pid>/stat the program uses.
struct Stat {
    char state = 0;  // 'R', 'S', 'Z', …; 0 when the process is gone
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t sid = 0;
    unsigned long long start = 0;  // clock ticks after boot
    char name[17] = {};            // the command's name (comm), cut at 16 bytes
};

// Reads the stat line of `pid`; false when it is gone. Async-signal-safe.
bool read_stat(pid_t pid, Stat* out);

// The children of `pid`, from every thread's children list, into out[0..cap); how many were
// found (those past `cap` are not listed). Async-signal-safe.
int children_of(pid_t pid, pid_t* out, int cap);

// True when this process has no child, ended or alive, of any kind: one system call.
bool no_children();

// A process taken to be signalled: by a pidfd where the kernel gives one, otherwise (pidfd_open
// refused: an old kernel, a seccomp profile) by its number and start time, checked again before
// each signal, so a number that was reused by then is never signalled.
struct Held {
    pid_t pid = -1;
    int fd = -1;
    unsigned long long start = 0;
};

// Takes `pid` while its parent is `parent` (a child's number cannot be reused before its parent
// reaps it); false when it is gone or the number is someone else's already. Async-signal-safe.
bool hold(pid_t pid, pid_t parent, Held* out);
// Sends `sig` to the held process; false once it is gone. Async-signal-safe.
bool send(const Held& h, int sig);
// Lets go of it (closes the pidfd). Async-signal-safe.
void drop(Held& h);
// Whether it has ended (a zombie counts); the pidfd reads as ready then.
bool ended(const Held& h);

// Notes the children this process has when it starts (a wrapper's `job & exec zorvinta` leaves
// them with it): they and what they start are never ended by this program. Call it once, early.
void note_inherited();
// True when `pid` is one of them, still the same process. Async-signal-safe.
bool inherited(pid_t pid);

}  // namespace zv::platform::proc
