// The reaper: a SIGCHLD handler writing to a pipe, one thread reading it, and the table of owned
// children. The children are listed by the kernel (proc_table), so a child that is owned is
// never waited for here, not even with WNOWAIT.
#include "platform/reaper.hpp"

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

#include "platform/proc_table.hpp"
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

void on_child(int) {
    wake_reaper();
}

}  // namespace

void wake_reaper() {
    int saved = errno;
    char b = 1;
    if (g_wake_write >= 0) (void)!::write(g_wake_write, &b, 1);
    errno = saved;
}

OwnedSpawn::OwnedSpawn() : lock_(spawn_mutex()) {}

std::unique_lock<std::shared_mutex> hold_spawns() {
    return std::unique_lock(spawn_mutex());
}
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
    std::lock_guard lk(owned_mu_ref());
    owned().erase(pid);
}

int reap_orphans() {
    std::unique_lock spawning(spawn_mutex());
    int reaped = 0;
    if (proc::no_children()) return 0;
    std::vector<pid_t> children(4096);
    children.resize(static_cast<std::size_t>(
        proc::children_of(::getpid(), children.data(), static_cast<int>(children.size()))));
    for (pid_t pid : children) {
        {
            std::lock_guard lk(owned_mu_ref());
            if (owned().count(pid)) continue;
        }
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid, &status, WNOHANG | __WALL);
        while (r < 0 && errno == EINTR);
        if (r == pid) {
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
            for (;;) {
                // Asleep until a child is started or ends.
                pollfd pf{read_end, POLLIN, 0};
                ::poll(&pf, 1, -1);
                char b[64];
                while (::read(read_end, b, sizeof b) > 0) {
                }
                reap_orphans();
            }
        }).detach();
    });
}

}  // namespace zv::platform
