// /proc read with getdents64, open and read into fixed buffers: safe in a signal handler.
#include "platform/proc_table.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace zv::platform::proc {
namespace {

// Appends the decimal digits of `v` at `at`; the new end.
char* put_number(char* at, long v) {
    char digits[24];
    int n = 0;
    do digits[n++] = char('0' + v % 10);
    while ((v /= 10) > 0 && n < 23);
    while (n > 0) *at++ = digits[--n];
    return at;
}

char* put_text(char* at, const char* s) {
    while (*s) *at++ = *s++;
    return at;
}

bool parse_number(const char* s, long* out) {
    if (*s < '0' || *s > '9') return false;
    long v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + (*s - '0');
        if (v > 0x7fffffff) return false;
    }
    *out = v;
    return true;
}

// Reads what fits of a small file; the bytes read, -1 when it cannot be opened.
ssize_t read_small(const char* path, char* buf, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t got;
    do got = ::read(fd, buf, size);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    return got;
}

// Calls f(name) for each entry of a folder (not "." or "..").
template <class F>
bool each_entry(const char* path, F&& f) {
    int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(8) char buf[2048];
    for (;;) {
        long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (got <= 0) break;
        for (long off = 0; off < got;) {
            auto* d = reinterpret_cast<Dirent64*>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] != '.') f(d->d_name);
        }
    }
    ::close(dir);
    return true;
}

// Whether the kernel lists children (CONFIG_PROC_CHILDREN): 1 yes, 0 no, -1 not known yet.
std::atomic<int> g_children_files{-1};

// Without children lists: every process's parent, read from its stat line.
int children_by_scan(pid_t pid, pid_t* out, int cap) {
    int n = 0;
    each_entry("/proc", [&](const char* name) {
        long v;
        Stat st;
        if (!parse_number(name, &v) || !read_stat(static_cast<pid_t>(v), &st)) return;
        if (st.ppid == pid && n < cap) out[n++] = static_cast<pid_t>(v);
    });
    return n;
}

constexpr int kInheritedSlots = 256;
std::array<std::atomic<pid_t>, kInheritedSlots> g_inherited_pid{};
std::array<std::atomic<int>, kInheritedSlots> g_inherited_fd{};
std::array<std::atomic<unsigned long long>, kInheritedSlots> g_inherited_start{};

}  // namespace

bool read_stat(pid_t pid, Stat* out) {
    char path[48];
    char* end = put_text(put_number(put_text(path, "/proc/"), pid), "/stat");
    *end = 0;
    char buf[512];
    ssize_t got = read_small(path, buf, sizeof buf - 1);
    if (got <= 0) return false;
    buf[got] = 0;
    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice threads itrealvalue starttime …": the name may hold
    // blanks and parentheses, the last ')' ends it.
    char* open_paren = std::strchr(buf, '(');
    char* close_paren = std::strrchr(buf, ')');
    if (!open_paren || !close_paren || close_paren < open_paren || close_paren[1] != ' ')
        return false;
    Stat s;
    std::size_t name_len = std::min<std::size_t>(close_paren - open_paren - 1, 16);
    std::memcpy(s.name, open_paren + 1, name_len);
    s.name[name_len] = 0;
    const char* p = close_paren + 2;
    s.state = *p;
    // Fields after the state, counted from 1 (ppid) to 19 (starttime).
    unsigned long long field[20] = {};
    int at = 0;
    for (++p; *p && at < 19;) {
        while (*p == ' ') ++p;
        bool negative = *p == '-';
        if (negative) ++p;
        unsigned long long v = 0;
        while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned long long>(*p++ - '0');
        field[++at] = negative ? 0 : v;
        while (*p && *p != ' ') ++p;
    }
    if (at < 19) return false;
    s.ppid = static_cast<pid_t>(field[1]);
    s.pgrp = static_cast<pid_t>(field[2]);
    s.sid = static_cast<pid_t>(field[3]);
    s.start = field[19];
    *out = s;
    return true;
}

int children_of(pid_t pid, pid_t* out, int cap) {
    if (g_children_files.load(std::memory_order_relaxed) == 0)
        return children_by_scan(pid, out, cap);
    char tasks[48];
    *put_text(put_number(put_text(tasks, "/proc/"), pid), "/task") = 0;
    int n = 0;
    bool listed = false, missing = false;
    each_entry(tasks, [&](const char* tid) {
        char path[96];
        char* end = put_text(put_text(put_text(path, tasks), "/"), tid);
        *put_text(end, "/children") = 0;
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            missing = missing || errno == ENOENT;
            return;
        }
        listed = true;
        // Read to its end: a wide fan-out lists thousands of numbers, far more than one read
        // gives, and a number may be cut between two reads.
        char buf[4096];
        long v = 0;
        bool digits = false;
        for (;;) {
            ssize_t got;
            do got = ::read(fd, buf, sizeof buf);
            while (got < 0 && errno == EINTR);
            if (got <= 0) break;
            for (ssize_t i = 0; i < got; ++i) {
                const char c = buf[i];
                if (c >= '0' && c <= '9') {
                    v = v * 10 + (c - '0');
                    digits = true;
                    continue;
                }
                if (digits && n < cap) out[n++] = static_cast<pid_t>(v);
                v = 0;
                digits = false;
            }
        }
        if (digits && n < cap) out[n++] = static_cast<pid_t>(v);
        ::close(fd);
    });
    if (!listed && missing && g_children_files.load(std::memory_order_relaxed) != 1) {
        // The task is there but has no children list: this kernel may keep none.
        char self_list[64];
        *put_text(put_number(put_text(self_list, "/proc/self/task/"), ::getpid()), "/children") = 0;
        if (::access(self_list, R_OK) != 0 && errno == ENOENT) {
            g_children_files.store(0);
            return children_by_scan(pid, out, cap);
        }
    }
    if (listed) g_children_files.store(1, std::memory_order_relaxed);
    return n;
}

bool no_children() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 && errno == ECHILD;
}

bool hold(pid_t pid, pid_t parent, Held* out) {
    if (pid <= 0) return false;
    Stat before;
    if (!read_stat(pid, &before) || before.ppid != parent) return false;
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH) return false;
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    // Whatever was taken is the process meant only while its parent is still the one it was
    // found under and it is the same process (its start time) as the one read before.
    Stat st;
    if (!read_stat(pid, &st) || st.ppid != parent || st.start != before.start) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    *out = Held{pid, fd, st.start};
    return true;
}

bool send(const Held& h, int sig) {
    if (h.pid <= 0) return false;
#ifdef SYS_pidfd_send_signal
    if (h.fd >= 0) return ::syscall(SYS_pidfd_send_signal, h.fd, sig, nullptr, 0) == 0;
#endif
    // By number: only while that number is still the process taken.
    Stat st;
    if (!read_stat(h.pid, &st) || st.start != h.start) return false;
    return ::kill(h.pid, sig) == 0;
}

void drop(Held& h) {
    if (h.fd >= 0) ::close(h.fd);
    h = Held{};
}

bool ended(const Held& h) {
    if (h.fd >= 0) {
        pollfd p{h.fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    Stat st;
    return !read_stat(h.pid, &st) || st.start != h.start || st.state == 'Z' || st.state == 'X';
}

void note_inherited() {
    pid_t kids[kInheritedSlots];
    const pid_t self = ::getpid();
    int n = children_of(self, kids, kInheritedSlots);
    for (int i = 0; i < n; ++i) {
        Held h;
        if (!hold(kids[i], self, &h)) continue;
        g_inherited_fd[static_cast<std::size_t>(i)].store(h.fd);
        g_inherited_start[static_cast<std::size_t>(i)].store(h.start);
        g_inherited_pid[static_cast<std::size_t>(i)].store(kids[i]);
    }
}

bool inherited(pid_t pid) {
    for (std::size_t i = 0; i < g_inherited_pid.size(); ++i) {
        if (g_inherited_pid[i].load() != pid) continue;
        // Alive as the process taken at the start: the number is still that process's.
        return send(Held{pid, g_inherited_fd[i].load(), g_inherited_start[i].load()}, 0);
    }
    return false;
}

}  // namespace zv::platform::proc
