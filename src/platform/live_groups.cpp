// A fixed table of lock-free slots: a crash must be able to read it from a signal handler.
#include "platform/live_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/child_env.hpp"
#include "platform/fd_io.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/spawn_setup.hpp"

namespace zv::platform {
namespace {

constexpr int kSlots = 1024;
std::array<std::atomic<pid_t>, kSlots> g_groups{};

}  // namespace

bool track_group(pid_t pgid) {
    if (pgid <= 0) return false;
    for (auto& slot : g_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pgid)) return true;
    }
    return false;
}

void untrack_group(pid_t pgid) {
    if (pgid <= 0) return;
    for (auto& slot : g_groups) {
        pid_t expected = pgid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void kill_tracked_groups() {
    for (auto& slot : g_groups) {
        pid_t g = slot.load();
        if (g > 0) ::kill(-g, SIGKILL);
    }
}

namespace {

// Never destroyed: the reaper's thread, which is never joined, reads them until the process is
// gone, static destructors and all.
std::mutex& lifelines_mu = *new std::mutex;  // guards the two below
std::vector<int>& lifelines() {
    static auto* fds = new std::vector<int>;
    return *fds;
}
std::set<pid_t>& announced() {
    static auto* sids = new std::set<pid_t>;
    return *sids;
}

// The sessions that descendants of this process made with `setsid`, still there after their leader
// ended: not this process's own, nor the one each child is started in (its owner ends that).
// Found by walking down from this process, so the cost is that of its own descendants.
std::set<pid_t> descendant_sessions() {
    const pid_t own = ::getsid(0);
    std::set<pid_t> out;
    std::vector<pid_t> walk(1024);
    int n = proc::children_of(::getpid(), walk.data(), static_cast<int>(walk.size()));
    walk.resize(static_cast<std::size_t>(n));
    pid_t kids[1024];
    for (std::size_t i = 0; i < walk.size() && walk.size() < 65536; ++i) {
        proc::Stat st;
        if (proc::read_stat(walk[i], &st) && st.sid > 0 && st.sid != own &&
            !detail::is_started_session(st.sid) && !proc::inherited(walk[i]))
            out.insert(st.sid);
        if (proc::inherited(walk[i])) continue;
        int k = proc::children_of(walk[i], kids, 1024);
        walk.insert(walk.end(), kids, kids + k);
    }
    return out;
}

// The keeper: a small shell of its own process group that this program starts when a descendant
// first leaves its session, told of each such session on its lifeline, and that ends them all
// when the lifeline closes without a word. The watchers of the groups end the sessions too, but a
// session can outlive the command that made it and its watcher.
constexpr const char* kKeeperScript =
    "trap '' TERM INT HUP; " ZV_END_SESSIONS ZV_LIFELINE_SESSIONS "S=$s; f; k KILL";

// Starts the keeper; the write end of its lifeline, or -1.
int start_keeper() {
    int life[2];
    if (::pipe2(life, O_CLOEXEC) != 0) return -1;
    static const std::vector<std::string> argv = {"sh", "-c", kKeeperScript, "zv-keeper"};
    ChildEnvironment env;
    detail::ChildStart how;
    how.argv = &argv;
    how.envp = env.envp();
    how.extra.emplace_back(life[0], 3);
    how.memory = kChildMemory;
    // Nobody waits for it: it outlives the commands, and the reaper collects it at its end.
    how.owned = false;
    auto started = detail::start_child(how);
    const int rc = started ? 0 : started.error();
    ::close(life[0]);
    if (rc != 0) {
        ::close(life[1]);
        return -1;
    }
    return life[1];
}

int keeper_fd = -1;  // guarded by lifelines_mu; stays open for the program's life
pid_t keeper_owner = 0;  // the process that started it: a forked copy starts its own

void tell(const std::vector<int>& fds, const std::string& line) {
    for (int fd : fds) write_some_no_sigpipe(fd, line.data(), line.size());
}

}  // namespace

void track_lifeline(int fd) {
    if (fd < 0) return;
    // A watcher that stopped reading must not stall the reaper: a full pipe drops the line.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard lk(lifelines_mu);
    lifelines().push_back(fd);
    std::string all;
    for (pid_t sid : announced()) all += std::to_string(sid) + "\n";
    if (!all.empty()) tell({fd}, all);
}

void untrack_lifeline(int fd) {
    std::lock_guard lk(lifelines_mu);
    auto& v = lifelines();
    v.erase(std::remove(v.begin(), v.end(), fd), v.end());
}

const char* keeper_script() {
    return kKeeperScript;
}

void announce_sessions() {
    // Without a child there is no descendant: the common case costs one system call.
    const bool childless = proc::no_children();
    if (childless) {
        std::lock_guard lk(lifelines_mu);
        if (announced().empty()) return;
    }
    auto now = descendant_sessions();
    std::lock_guard lk(lifelines_mu);
    auto& known = announced();
    std::string lines;
    for (pid_t sid : now)
        if (known.insert(sid).second) lines += std::to_string(sid) + "\n";
    // A session that ended is taken back, so its id, once reused, is never ended by mistake.
    for (auto it = known.begin(); it != known.end();) {
        if (now.count(*it)) {
            ++it;
            continue;
        }
        lines += "-" + std::to_string(*it) + "\n";
        it = known.erase(it);
    }
    if (lines.empty()) return;
    if ((keeper_fd < 0 || keeper_owner != ::getpid()) && !now.empty()) {
        keeper_fd = start_keeper();
        keeper_owner = ::getpid();
        if (keeper_fd >= 0) {
            ::fcntl(keeper_fd, F_SETFL, ::fcntl(keeper_fd, F_GETFL) | O_NONBLOCK);
            // The keeper hears of every session known so far, not only the new ones.
            std::string all;
            for (pid_t sid : known) all += std::to_string(sid) + "\n";
            tell({keeper_fd}, all);
            tell(lifelines(), lines);
            return;
        }
    }
    std::vector<int> fds = lifelines();
    if (keeper_fd >= 0) fds.push_back(keeper_fd);
    tell(fds, lines);
}

int tracked_group_count() {
    int n = 0;
    for (auto& slot : g_groups) n += slot.load() > 0;
    return n;
}

}  // namespace zv::platform
