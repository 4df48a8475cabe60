// A fixed table of lock-free slots: a crash must be able to read it from a signal handler.
#include "platform/live_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fd_io.hpp"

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

std::mutex lifelines_mu;  // guards the two below
std::vector<int>& lifelines() {
    static std::vector<int> fds;
    return fds;
}
std::set<pid_t>& announced() {
    static std::set<pid_t> sids;
    return sids;
}

struct ProcLine {
    pid_t ppid = 0;
    pid_t sid = 0;
};

// Parent and session of every process, from /proc/<pid>/stat ("pid (comm) state ppid pgrp
// session ..."; the command's name may hold blanks and parentheses, the last ')' ends it).
std::unordered_map<pid_t, ProcLine> process_table() {
    std::unordered_map<pid_t, ProcLine> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || !end || *end) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0, sid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &sid) !=
            4)
            continue;
        out[static_cast<pid_t>(pid)] = {static_cast<pid_t>(ppid), static_cast<pid_t>(sid)};
    }
    ::closedir(d);
    return out;
}

// The sessions that descendants of this process are in, other than this process's own: the ones
// they made with `setsid`, still there after their leader ended.
std::set<pid_t> descendant_sessions() {
    auto table = process_table();
    const pid_t self = ::getpid();
    const pid_t own = ::getsid(0);
    std::set<pid_t> out;
    for (const auto& [pid, p] : table) {
        if (p.sid == own || p.sid <= 0 || out.count(p.sid)) continue;
        // Up the parents to this process (bounded: a table read while it changes may loop).
        pid_t at = p.ppid;
        for (int hops = 0; at > 1 && at != self && hops < 256; ++hops) {
            auto it = table.find(at);
            if (it == table.end()) break;
            at = it->second.ppid;
        }
        if (at == self) out.insert(p.sid);
    }
    return out;
}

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

void announce_sessions() {
    {
        std::lock_guard lk(lifelines_mu);
        if (lifelines().empty() && announced().empty()) return;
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
    if (!lines.empty()) tell(lifelines(), lines);
}

int tracked_group_count() {
    int n = 0;
    for (auto& slot : g_groups) n += slot.load() > 0;
    return n;
}

}  // namespace zv::platform
