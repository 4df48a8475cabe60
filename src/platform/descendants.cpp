// Finding descendants by walking down from this process through the kernel's children lists
// (proc_table), never by reading every process of the machine; each one found is taken by a
// pidfd before it is signalled.
#include "platform/descendants.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/live_groups.hpp"
#include "platform/proc_table.hpp"
#include "platform/reaper.hpp"
#include "platform/spawn_setup.hpp"

namespace zv::platform {
namespace {

constexpr std::string_view kMarkName = "ZORVINTA_CALL";

// The walk of kill_descendants: static, so a crash path needs no allocation. One walk at a
// time; a crash that cuts into another simply walks again into the same table.
constexpr int kMaxProcs = 32768;
pid_t g_walk[kMaxProcs];
pid_t g_walk_parent[kMaxProcs];

// The commands that run now: their mark, the start of their leader, whether they are watched.
struct LiveCall {
    std::string mark;
    unsigned long long start = 0;
    bool watched = false;
};
// Never destroyed: the reaper's thread, never joined, may look at them until the process ends.
std::mutex& calls_mu = *new std::mutex;  // guards live_calls()
std::vector<LiveCall>& live_calls() {
    static auto* v = new std::vector<LiveCall>;
    return *v;
}
std::atomic<int> g_watched{0};
std::atomic<unsigned long> g_ended{0};

// The mark's value a process started with; "" when it has none or it cannot be read (an
// environment cleared, or overwritten by a changed process title).
std::string mark_of(pid_t pid) {
    char value[128];
    std::string name(kMarkName);
    return proc::environ_value(pid, name.c_str(), value, sizeof value) ? std::string(value)
                                                                        : std::string();
}

// Whether `pid` is a command's watcher (guarded_group.cpp): a subshell of the leader, so its
// cmdline is the leader's first one. It ends with its command but is none of the command's own.
bool is_watcher(pid_t pid) {
    static constexpr char kStart[] = "sh\0-c\0" ZV_WATCHER_OPENING;
    char path[32], buf[sizeof kStart];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = ::read(fd, buf, sizeof kStart - 1);
    ::close(fd);
    return got == static_cast<ssize_t>(sizeof kStart - 1) &&
           std::memcmp(buf, kStart, sizeof kStart - 1) == 0;
}

// Whether an orphan that came back here is the command's whose mark is `mark` and whose leader
// started at `since`: it carries that mark, or a mark of this program that no running command
// has any more, or no mark at all (its environment cleared, or overwritten by a new process
// title) and it started after that leader. A command's leader is the reaper of its own orphans
// while it runs (ChildStart::subreaper), so they come here only when it has ended: the unmarked
// one that arrives is the ending command's.
bool orphan_of(pid_t pid, const std::string& mark, unsigned long long since) {
    const std::string found = mark_of(pid);
    if (found == mark) return true;
    if (!found.empty()) {
        const std::string ours = std::to_string(::getpid()) + "-";
        if (found.compare(0, ours.size(), ours) != 0) return false;
        std::lock_guard lk(calls_mu);
        const auto& calls = live_calls();
        return std::none_of(calls.begin(), calls.end(),
                            [&](const LiveCall& c) { return c.mark == found; });
    }
    proc::Stat st;
    return proc::read_stat(pid, &st) && st.start >= since;
}

}  // namespace

bool become_subreaper() {
    proc::note_inherited();
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

int kill_descendants() {
    int saved = errno;
    const pid_t self = ::getpid();
    int n = 0;
    {
        pid_t direct[1024];
        int k = proc::children_of(self, direct, 1024);
        for (int i = 0; i < k && n < kMaxProcs; ++i) {
            if (proc::inherited(direct[i])) continue;
            g_walk_parent[n] = self;
            g_walk[n++] = direct[i];
        }
    }
    for (int i = 0; i < n; ++i) {
        int k = proc::children_of(g_walk[i], g_walk + n, kMaxProcs - n);
        for (int j = 0; j < k; ++j) g_walk_parent[n + j] = g_walk[i];
        n += k;
    }
    int sent = 0;
    for (int i = 0; i < n; ++i) {
        int fd = proc::hold(g_walk[i], g_walk_parent[i]);
        if (fd >= 0) {
            sent += proc::send(fd, SIGKILL);
            ::close(fd);
        } else if (errno == ENOSYS && ::kill(g_walk[i], SIGKILL) == 0) {
            ++sent;  // a kernel without pidfds
        }
    }
    errno = saved;
    return sent;
}

int end_descendants(std::chrono::milliseconds bound) {
    // Every descendant has a child of this process above it, or is one (orphans come back here):
    // with no child at all there is nothing to find.
    if (proc::no_children()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int left = kill_descendants();
        // Reaped children let their own children come to this process, to be killed next pass.
        // The inherited ones are reaped too once they end: nobody else is their parent now.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (left == 0) return 0;
        if (std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void release(std::vector<HeldProcess>& held) {
    for (auto& h : held)
        if (h.fd >= 0) ::close(h.fd);
    held.clear();
}

std::pair<std::string, std::string> call_mark() {
    static std::atomic<unsigned long> next{0};
    return {std::string(kMarkName), std::to_string(::getpid()) + "-" + std::to_string(++next)};
}

void begin_call(const std::string& mark, pid_t leader, bool watched) {
    proc::Stat st;
    LiveCall c{mark, proc::read_stat(leader, &st) ? st.start : 0, watched};
    {
        std::lock_guard lk(calls_mu);
        live_calls().push_back(std::move(c));
    }
    if (watched) {
        g_watched.fetch_add(1);
        wake_reaper();  // it looks each second while a command runs
    }
}

void end_call(const std::string& mark) {
    bool watched = false;
    {
        std::lock_guard lk(calls_mu);
        auto& v = live_calls();
        auto it = std::find_if(v.begin(), v.end(), [&](const LiveCall& c) { return c.mark == mark; });
        if (it == v.end()) return;
        watched = it->watched;
        v.erase(it);
    }
    if (watched) {
        g_watched.fetch_sub(1);
        g_ended.fetch_add(1);
    }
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
    pid_t kids[1024];
    for (std::size_t i = 0; i < parents.size() && parents.size() < 65536; ++i) {
        int n = proc::children_of(parents[i], kids, 1024);
        for (int k = 0; k < n; ++k) {
            int fd = proc::hold(kids[k], parents[i]);
            if (fd < 0) continue;
            found.push_back({kids[k], fd});
            parents.push_back(kids[k]);
        }
    }
    // The root is a child here, not yet reaped: its number and group are still its own.
    ::kill(-root, sig);
    ::kill(root, sig);
    for (const auto& h : found) proc::send(h.fd, sig);
    return found;
}

std::vector<std::string> end_tree(pid_t root, const std::string& mark,
                                  const std::vector<HeldProcess>& also) {
    std::vector<std::string> names;
    if (root <= 0) return names;
    const pid_t self = ::getpid();
    proc::Stat root_stat;
    const bool root_runs =
        proc::read_stat(root, &root_stat) && root_stat.state != 'Z' && root_stat.state != 'X';
    unsigned long long since = root_stat.start;
    {
        std::lock_guard lk(calls_mu);
        for (const auto& c : live_calls())
            if (c.mark == mark && c.start > 0) since = c.start;
    }
    int reaper_flag = 0;
    const bool subreaper =
        ::prctl(PR_GET_CHILD_SUBREAPER, &reaper_flag, 0, 0, 0) == 0 && reaper_flag != 0;
    std::vector<HeldProcess> held;
    std::unordered_set<pid_t> seen{root};
    auto take = [&](pid_t pid, int fd) {
        seen.insert(pid);
        proc::send(fd, SIGSTOP);
        proc::Stat st;
        if (names.size() < 1000 && proc::read_stat(pid, &st) && st.state != 'Z' &&
            st.state != 'X' && !is_watcher(pid))
            names.push_back(st.name);
        held.push_back({pid, fd});
    };
    if (root_runs) ::kill(root, SIGSTOP);
    for (const auto& a : also) {
        if (a.fd < 0 || seen.count(a.pid) || !proc::send(a.fd, 0)) continue;
        int fd = ::fcntl(a.fd, F_DUPFD_CLOEXEC, 3);
        if (fd >= 0) take(a.pid, fd);
    }
    // Each pass stops what the last one found; a process forked before its parent stopped shows
    // up in the next, and a stopped one forks no more, so even a fork storm runs out. Bounded in
    // time all the same.
    std::vector<pid_t> kids(4096);
    const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < stop_by) {
        bool grew = false;
        // Orphans of this command that came back here (only a subreaper has any), looked at
        // while no child is being started.
        if (!mark.empty() && subreaper) {
            auto no_spawns = hold_spawns();
            int n = proc::children_of(self, kids.data(), static_cast<int>(kids.size()));
            for (int i = 0; i < n; ++i) {
                const pid_t c = kids[static_cast<std::size_t>(i)];
                if (seen.count(c) || detail::is_started(c) || proc::inherited(c) ||
                    !orphan_of(c, mark, since))
                    continue;
                int fd = proc::hold(c, self);
                if (fd < 0) continue;
                take(c, fd);
                grew = true;
            }
        }
        std::vector<pid_t> parents;
        if (root_runs) parents.push_back(root);
        for (const auto& h : held) parents.push_back(h.pid);
        for (pid_t p : parents) {
            int n = proc::children_of(p, kids.data(), static_cast<int>(kids.size()));
            for (int i = 0; i < n; ++i) {
                const pid_t c = kids[static_cast<std::size_t>(i)];
                if (seen.count(c)) continue;
                int fd = proc::hold(c, p);
                if (fd < 0) continue;
                take(c, fd);
                grew = true;
            }
        }
        if (!grew) break;
    }
    // The leader is not reaped yet: its number and group id are still the command's.
    ::kill(-root, SIGKILL);
    if (root_runs) ::kill(root, SIGKILL);
    for (const auto& h : held) proc::send(h.fd, SIGKILL);
    // Done once each has ended (its pidfd reads as ready), dead and awaiting its reaper.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const auto& h : held) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{h.fd, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno == EINTR) {
        }
    }
    release(held);
    return names;
}

}  // namespace zv::platform
