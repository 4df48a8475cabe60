// The reaper: a SIGCHLD handler writing to a pipe, one thread reading it, and the table of owned
// children. The children are listed from /proc/self/task/*/children, so a child that is owned is
// never waited for here, not even with WNOWAIT.
#include "platform/reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/live_groups.hpp"
#include "platform/spawn_setup.hpp"
#include "runtime/thread_name.hpp"

namespace zv::platform {
namespace {

std::shared_mutex& spawn_mutex() {
    static auto* m = new std::shared_mutex;
    return *m;
}

std::mutex& owned_mu_ref() {
    static auto* m = new std::mutex;
    return *m;
}
std::unordered_set<pid_t>& owned() {
    static auto* s = new std::unordered_set<pid_t>;
    return *s;
}

int g_wake_write = -1;

void wake_reaper() {
    int saved = errno;
    char b = 1;
    if (g_wake_write >= 0) (void)!::write(g_wake_write, &b, 1);
    errno = saved;
}

void on_child(int) {
    wake_reaper();
}

// No child at all, ended or not: one system call, where listing them reads a file per thread.
bool childless() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The pids of this process's children, as each of its threads started them.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/children", e->d_name);
        FILE* f = std::fopen(path, "re");
        if (!f) continue;
        long pid;
        while (std::fscanf(f, "%ld", &pid) == 1) out.push_back(static_cast<pid_t>(pid));
        std::fclose(f);
    }
    ::closedir(d);
    return out;
}

}  // namespace

OwnedSpawn::OwnedSpawn() : lock_(spawn_mutex()) {}
OwnedSpawn::~OwnedSpawn() = default;

void OwnedSpawn::own(pid_t pid) {
    if (pid <= 0) return;
    {
        std::lock_guard lk(owned_mu_ref());
        owned().insert(pid);
    }
    // A child lives now: the reaper, asleep while there was none, starts looking again.
    wake_reaper();
}

void disown_child(pid_t pid) {
    detail::forget_started(pid);
    std::lock_guard lk(owned_mu_ref());
    owned().erase(pid);
}

int reap_orphans() {
    std::unique_lock spawning(spawn_mutex());
    int reaped = 0;
    if (childless()) return 0;
    for (pid_t pid : children()) {
        {
            std::lock_guard lk(owned_mu_ref());
            if (owned().count(pid)) continue;
        }
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid, &status, WNOHANG | __WALL);
        while (r < 0 && errno == EINTR);
        if (r == pid) {
            detail::forget_started(pid);
            ++reaped;
        }
    }
    return reaped;
}

void start_reaper() {
    static std::once_flag once;
    std::call_once(once, [] {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_wake_write = p[1];
        // Only the reaper's thread hears SIGCHLD: no other thread's wait is cut short by it.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, nullptr);
        struct sigaction sa {};
        sa.sa_handler = on_child;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        ::sigaction(SIGCHLD, &sa, nullptr);
        std::thread([read_end = p[0], chld] {
            runtime::name_this_thread("zv-reaper");
            pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
            bool watching = true;
            for (;;) {
                // While a child lives (or sessions it made are known), a wake-up each second
                // makes up for a SIGCHLD lost between two passes and keeps the watchers told of
                // the sessions descendants made, so that they end them too if this process is
                // killed. Without one the thread sleeps until a child is started or ends.
                pollfd pf{read_end, POLLIN, 0};
                ::poll(&pf, 1, watching ? 1000 : -1);
                char b[64];
                while (::read(read_end, b, sizeof b) > 0) {
                }
                reap_orphans();
                watching = announce_sessions();
            }
        }).detach();
    });
}

}  // namespace zv::platform
