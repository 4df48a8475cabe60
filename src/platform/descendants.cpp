// Finding descendants through /proc without allocating: the directory is read with getdents64
// into a static buffer, each process's parent taken from its stat file.
#include "platform/descendants.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zv::platform {
namespace {

constexpr int kMaxProcs = 32768;
// The table the scan fills; one scan at a time (a crash path may cut into another one: it then
// waits for nothing and simply scans again into the same table, which is good enough there).
pid_t g_pid[kMaxProcs];
pid_t g_ppid[kMaxProcs];
bool g_mark[kMaxProcs];
char g_dirbuf[32768];

struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

bool parse_pid(const char* s, pid_t* out) {
    if (!*s) return false;
    long v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + (*s - '0');
        if (v > 0x7fffffff) return false;
    }
    *out = static_cast<pid_t>(v);
    return true;
}

// The parent of `pid` from /proc/<pid>/stat ("pid (comm) state ppid ..."); -1 when gone.
pid_t parent_of(pid_t pid) {
    char path[64] = "/proc/";
    char digits[16];
    int n = 0;
    for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = char('0' + v % 10);
    int at = 6;
    while (n > 0) path[at++] = digits[--n];
    const char* tail = "/stat";
    for (int i = 0; tail[i]; ++i) path[at++] = tail[i];
    path[at] = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[512];
    ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return -1;
    buf[got] = 0;
    // The command name may hold blanks and parentheses: the last ')' ends it.
    char* close_paren = nullptr;
    for (char* p = buf; *p; ++p)
        if (*p == ')') close_paren = p;
    if (!close_paren || close_paren[1] != ' ' || !close_paren[2] || close_paren[3] != ' ')
        return -1;
    long v = 0;
    for (char* p = close_paren + 4; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
    return static_cast<pid_t>(v);
}

// Fills the table with every process and marks the descendants of this one; returns the count
// of processes read.
// Calls f(pid, ppid) for every process /proc lists. It needs nothing but the buffer it is given,
// so the fatal-signal path can walk with a static one.
template <class F>
void each_process(char* buf, std::size_t size, F&& f) {
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    for (;;) {
        long got = ::syscall(SYS_getdents64, dir, buf, size);
        if (got <= 0) break;
        for (long off = 0; off < got;) {
            auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
            off += d->d_reclen;
            pid_t pid;
            if (!parse_pid(d->d_name, &pid)) continue;
            pid_t ppid = parent_of(pid);
            if (ppid >= 0) f(pid, ppid);
        }
    }
    ::close(dir);
}

int scan() {
    int count = 0;
    each_process(g_dirbuf, sizeof g_dirbuf, [&](pid_t pid, pid_t ppid) {
        if (count >= kMaxProcs) return;
        g_pid[count] = pid;
        g_ppid[count] = ppid;
        g_mark[count] = false;
        ++count;
    });
    // Marks spread from this process down, one generation per pass.
    const pid_t self = ::getpid();
    for (bool grew = true; grew;) {
        grew = false;
        for (int i = 0; i < count; ++i) {
            if (g_mark[i] || g_pid[i] == self) continue;
            bool below = g_ppid[i] == self;
            for (int j = 0; !below && j < count; ++j) below = g_mark[j] && g_pid[j] == g_ppid[i];
            if (below) g_mark[i] = grew = true;
        }
    }
    return count;
}

// True when this process has no child, alive or unreaped, of any kind.
bool no_children() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 && errno == ECHILD;
}

}  // namespace

bool become_subreaper() {
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

int kill_descendants() {
    int saved = errno;
    int count = scan(), sent = 0;
    for (int i = 0; i < count; ++i)
        if (g_mark[i] && ::kill(g_pid[i], SIGKILL) == 0) ++sent;
    errno = saved;
    return sent;
}

namespace {

// The state letter of /proc/<pid>/stat; 0 when the process is gone.
char state_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return 0;
    buf[got] = 0;
    char* close_paren = nullptr;
    for (char* p = buf; *p; ++p)
        if (*p == ')') close_paren = p;
    return close_paren && close_paren[1] == ' ' ? close_paren[2] : 0;
}

// Every process now, by parent.
std::unordered_multimap<pid_t, pid_t> children_by_parent() {
    std::unordered_multimap<pid_t, pid_t> by_parent;
    alignas(8) char buf[16384];
    each_process(buf, sizeof buf, [&](pid_t pid, pid_t ppid) { by_parent.emplace(ppid, pid); });
    return by_parent;
}

}  // namespace

std::vector<pid_t> signal_tree(pid_t root, int sig) {
    std::vector<pid_t> found{root};
    if (root <= 0) return {};
    auto by_parent = children_by_parent();
    for (std::size_t i = 0; i < found.size(); ++i) {
        auto [from, to] = by_parent.equal_range(found[i]);
        for (auto it = from; it != to; ++it) found.push_back(it->second);
    }
    ::kill(-root, sig);
    for (pid_t p : found) ::kill(p, sig);
    return found;
}

namespace {

constexpr std::string_view kMarkName = "ZORVINTA_CALL";

// The call mark `pid` started with ("" when it has none, or is gone): /proc/<pid>/environ is
// the environment of its last exec, which a fork keeps.
std::string mark_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string env;
    char buf[16384];
    // Bounded: the mark is looked for in the first 1 MiB.
    for (ssize_t got; env.size() < (1u << 20) && (got = ::read(fd, buf, sizeof buf)) > 0;)
        env.append(buf, static_cast<std::size_t>(got));
    ::close(fd);
    const std::string key = std::string(kMarkName) + "=";
    for (std::size_t at = 0; at < env.size();) {
        auto end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, key.size(), key) == 0)
            return env.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

}  // namespace

std::pair<std::string, std::string> call_mark() {
    static std::atomic<unsigned long> next{0};
    return {std::string(kMarkName), std::to_string(::getpid()) + "-" + std::to_string(++next)};
}

void end_tree(pid_t root, const std::vector<pid_t>& also) {
    if (root <= 0) return;
    const std::string mark = mark_of(root);
    // A leader that has ended already handed its children on: only its group is left to end,
    // with what came back here since a signal_tree.
    const char root_state = state_of(root);
    if ((root_state == 0 || root_state == 'Z') && also.empty()) {
        ::kill(-root, SIGKILL);
        return;
    }
    std::vector<pid_t> held{root};
    std::unordered_set<pid_t> seen{root};
    ::kill(root, SIGSTOP);
    const pid_t self = ::getpid();
    for (pid_t p : also) {
        if (p <= 0 || !seen.insert(p).second || parent_of(p) != self) continue;
        ::kill(p, SIGSTOP);
        held.push_back(p);
    }
    // Each pass stops what the last one found; a process forked before its parent stopped shows
    // up in the next. Bounded, for a tree that keeps growing faster than it is read.
    for (int pass = 0; pass < 64; ++pass) {
        auto by_parent = children_by_parent();
        bool grew = false;
        // Orphans of this call that came back here, known by its mark.
        if (!mark.empty()) {
            auto [from, to] = by_parent.equal_range(self);
            for (auto it = from; it != to; ++it) {
                if (seen.count(it->second) || mark_of(it->second) != mark) continue;
                seen.insert(it->second);
                ::kill(it->second, SIGSTOP);
                held.push_back(it->second);
                grew = true;
            }
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            auto [from, to] = by_parent.equal_range(held[i]);
            for (auto it = from; it != to; ++it) {
                if (!seen.insert(it->second).second) continue;
                ::kill(it->second, SIGSTOP);
                held.push_back(it->second);
                grew = true;
            }
        }
        if (!grew) break;
    }
    ::kill(-root, SIGKILL);
    for (pid_t p : held) ::kill(p, SIGKILL);
    // Done once each is gone or dead awaiting its reaper (its parent, or the reaper here).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (pid_t p : held) {
        while (true) {
            char st = state_of(p);
            if (st == 0 || st == 'Z' || st == 'X') break;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

int end_descendants(std::chrono::milliseconds bound) {
    // Every descendant has a child of this process above it, or is one (orphans come back here):
    // with no child at all there is nothing to find, and /proc need not be read.
    if (no_children()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int left = kill_descendants();
        // Reaped children let their own children come to this process, to be killed next pass.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (left == 0) {
            // Nothing alive below; zombies that were already dead are reaped above.
            return 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace zv::platform
