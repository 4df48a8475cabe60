// Finding descendants by walking down through the kernel's children lists (proc_table), never by
// reading every process of the machine; each one found is held (a pidfd, or its number and start
// time) before it is signalled.
#include "platform/descendants.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace zv::platform {
namespace {

// The walk of kill_descendants: static, so a crash path needs no allocation. One walk at a
// time; a crash that cuts into another simply walks again into the same table.
constexpr int kMaxProcs = 32768;
// The most children of one parent a walk takes in one read of its lists: a fan-out of this many
// is read whole (a thousand `sleep &` are a few kilobytes of numbers).
constexpr std::size_t kMaxChildren = 65536;
pid_t g_walk[kMaxProcs];
pid_t g_walk_parent[kMaxProcs];
proc::Held g_walk_held[kMaxProcs];

// How a process is named in a command's answer: its program and, when the next word is a
// subcommand or a script's name (letters, digits, "-", "_", "."), that word too, so a daemon a
// command started ("git credential-cache--daemon") reads apart from the command ("git"). Its
// kernel name (`comm`) when its command line cannot be read.
std::string process_label(pid_t pid, const char* comm) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    char buf[256];
    ssize_t got = -1;
    if (int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
        got = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
    }
    if (got <= 0) return comm;
    buf[got] = 0;
    std::string_view program(buf);
    if (auto slash = program.rfind('/'); slash != std::string_view::npos)
        program.remove_prefix(slash + 1);
    auto printable = [](std::string_view w) {
        if (w.empty() || w.size() > 40) return false;
        for (unsigned char c : w)
            if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
        return true;
    };
    // A program that rewrote its command line ("nginx: master process") keeps its kernel name.
    if (!printable(program)) return comm;
    std::string label(program);
    const auto first_end = std::strlen(buf) + 1;
    if (first_end < static_cast<std::size_t>(got)) {
        std::string_view next(buf + first_end);
        if (printable(next) && next.front() != '-') label += " " + std::string(next);
    }
    return label;
}

std::atomic<int> g_watched{0};
std::atomic<unsigned long> g_ended{0};

// What lies below `root`: each process found is held and stopped (so it neither starts another
// nor hands its children on), and the walk is repeated from everything held until it finds
// nothing new; a process forked before its parent stopped shows up in the next pass, so even a
// fork storm runs out. Bounded in time all the same. `names` gets the names of those running.
struct TreeWalk {
    std::vector<HeldProcess> held;
    std::vector<std::string> names;
    std::unordered_set<pid_t> seen;

    void take(const HeldProcess& h) {
        seen.insert(h.pid);
        proc::send(h, SIGSTOP);
        proc::Stat st;
        if (proc::read_stat(h.pid, &st) && st.state != 'Z' && st.state != 'X')
            names.push_back(process_label(h.pid, st.name));
        held.push_back(h);
    }

    void walk(pid_t root, bool from_root) {
        std::vector<pid_t> kids(kMaxChildren);
        const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        seen.insert(root);
        while (std::chrono::steady_clock::now() < stop_by) {
            bool grew = false;
            std::vector<pid_t> parents;
            if (from_root) parents.push_back(root);
            for (const auto& h : held) parents.push_back(h.pid);
            for (pid_t p : parents) {
                int n = proc::children_of(p, kids.data(), static_cast<int>(kids.size()));
                for (int i = 0; i < n; ++i) {
                    const pid_t c = kids[static_cast<std::size_t>(i)];
                    HeldProcess h;
                    if (seen.count(c) || !proc::hold(c, p, &h)) continue;
                    take(h);
                    grew = true;
                }
            }
            if (!grew) break;
        }
    }

    // SIGKILL to each, then done once each has ended (dead and awaiting its reaper).
    void kill_all() {
        for (const auto& h : held) proc::send(h, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (const auto& h : held) {
            while (!proc::ended(h)) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                if (h.fd >= 0) {
                    pollfd p{h.fd, POLLIN, 0};
                    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        }
        release(held);
    }
};

}  // namespace

void note_inherited_children() {
    proc::note_inherited();
}

int kill_descendants() {
    int saved = errno;
    const pid_t self = ::getpid();
    int n = 0;
    {
        // The program's own children are listed into the table, then the inherited ones left out.
        const int k = proc::children_of(self, g_walk, kMaxProcs);
        for (int i = 0; i < k; ++i) {
            if (proc::inherited(g_walk[i])) continue;
            g_walk_parent[n] = self;
            g_walk[n++] = g_walk[i];
        }
    }
    for (int i = 0; i < n; ++i) {
        int k = proc::children_of(g_walk[i], g_walk + n, kMaxProcs - n);
        for (int j = 0; j < k; ++j) g_walk_parent[n + j] = g_walk[i];
        n += k;
    }
    // All are held before any is killed: a part whose parent died first is still the one found.
    int held = 0;
    for (int i = 0; i < n; ++i)
        if (proc::hold(g_walk[i], g_walk_parent[i], &g_walk_held[held])) ++held;
    int sent = 0;
    for (int i = 0; i < held; ++i) {
        sent += proc::send(g_walk_held[i], SIGKILL);
        proc::drop(g_walk_held[i]);
    }
    errno = saved;
    return sent;
}

int end_descendants(std::chrono::milliseconds bound) {
    // Every descendant has a child of this process above it, or is one: with no child at all
    // there is nothing to find.
    if (proc::no_children()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int left = kill_descendants();
        // The inherited ones are reaped too once they end: nobody else is their parent now.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (left == 0) return 0;
        if (std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void release(std::vector<HeldProcess>& held) {
    for (auto& h : held) proc::drop(h);
    held.clear();
}

void begin_call(bool watched) {
    if (!watched) return;
    g_watched.fetch_add(1);
}

void end_call(bool watched) {
    if (!watched) return;
    g_watched.fetch_sub(1);
    g_ended.fetch_add(1);
}

int calls_running() {
    return g_watched.load();
}

unsigned long calls_ended() {
    return g_ended.load();
}

std::vector<HeldProcess> signal_tree(pid_t root, int sig) {
    std::vector<HeldProcess> found;
    if (root <= 0) return found;
    std::vector<pid_t> parents{root};
    std::vector<pid_t> kids(kMaxChildren);
    for (std::size_t i = 0; i < parents.size() && parents.size() < 65536; ++i) {
        int n = proc::children_of(parents[i], kids.data(), static_cast<int>(kids.size()));
        for (int k = 0; k < n; ++k) {
            HeldProcess h;
            if (!proc::hold(kids[k], parents[i], &h)) continue;
            found.push_back(h);
            parents.push_back(kids[k]);
        }
    }
    // The root is a child here, not yet reaped: its number and group are still its own.
    ::kill(-root, sig);
    ::kill(root, sig);
    for (const auto& h : found) proc::send(h, sig);
    return found;
}

std::vector<std::string> end_tree(pid_t root, const std::vector<HeldProcess>& also) {
    if (root <= 0) return {};
    proc::Stat root_stat;
    const bool root_runs =
        proc::read_stat(root, &root_stat) && root_stat.state != 'Z' && root_stat.state != 'X';
    TreeWalk w;
    if (root_runs) ::kill(root, SIGSTOP);
    for (const auto& a : also) {
        if (w.seen.count(a.pid) || !proc::send(a, 0)) continue;
        HeldProcess h = a;
        if (a.fd >= 0 && (h.fd = ::fcntl(a.fd, F_DUPFD_CLOEXEC, 3)) < 0) continue;
        w.take(h);
    }
    w.walk(root, root_runs);
    // The leader is not reaped yet: its number and group id are still the call's.
    ::kill(-root, SIGKILL);
    if (root_runs) ::kill(root, SIGKILL);
    auto names = std::move(w.names);
    w.kill_all();
    return names;
}

void end_everything_below() {
    TreeWalk w;
    w.walk(::getpid(), true);
    w.kill_all();
}

}  // namespace zv::platform
