// The one place a child process starts: vfork, then in the child only system calls on what the
// parent prepared (no allocation, no lock), then exec. What failed before the exec is written to
// the parent's memory, which the child shares until then, so a missing program is reported as
// the error it is.
#include "platform/spawn_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/reaper.hpp"

namespace zv::platform::detail {
namespace {

// Signals put back to their default in every child, whatever this process does with them.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT,  SIGTERM, SIGQUIT, SIGHUP,
                                   SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU};

// Everything the child does between the vfork and the exec, prepared by the parent.
struct Plan {
    const char* file;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    // {source, target}: each source is a copy above every target, so no dup2 overwrites another.
    std::array<std::pair<int, int>, 64> moves;
    int move_count;
    int first_closed;  // every descriptor from here up is closed
    bool limit_memory;
    rlimit memory;
    sigset_t unblocked;
    volatile int* failure;
};

[[noreturn]] void fail(const Plan& p) {
    *p.failure = errno ? errno : EINVAL;
    ::_exit(127);
}

// Where the kernel (or a filter) refuses close_range: every descriptor from `first` up that
// /proc/self/fd lists is closed one by one, the listing read again until it shows none. False
// (errno set) when the list cannot be read: the child is then not started at all, rather than
// started holding the program's sockets and files.
bool close_listed(int first) {
    for (int round = 0; round < 64; ++round) {
        int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return false;
        alignas(8) char buf[4096];
        bool closed_any = false;
        for (;;) {
            long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
            if (got < 0) {
                ::close(dir);
                return false;
            }
            if (got == 0) break;
            for (long off = 0; off < got;) {
                auto* d = reinterpret_cast<proc::Dirent64*>(buf + off);
                off += d->d_reclen;
                long fd = 0;
                const char* s = d->d_name;
                if (*s < '0' || *s > '9') continue;
                for (; *s >= '0' && *s <= '9'; ++s) fd = fd * 10 + (*s - '0');
                if (fd >= first && fd != dir && fd < 0x7fffffff) {
                    ::close(static_cast<int>(fd));
                    closed_any = true;
                }
            }
        }
        ::close(dir);
        if (!closed_any) return true;
    }
    errno = EMFILE;
    return false;
}

[[noreturn, gnu::noinline]] void run_child(const Plan& p) {
    // A handler of this process must never run here: signals are blocked until the exec, and
    // every handled one goes back to its default before they are unblocked.
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0) continue;
        bool reset = old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL;
        for (int d : kDefaultSignals) reset = reset || d == s;
        if (!reset) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(s, &dfl, nullptr);
    }
    // A session of its own: no controlling terminal, so /dev/tty cannot be opened, no terminal
    // signal reaches it, and it cannot take the terminal's foreground. Its group id is its pid.
    if (::setsid() < 0) fail(p);
    if (p.limit_memory && ::setrlimit(RLIMIT_DATA, &p.memory) != 0) fail(p);
    for (int i = 0; i < p.move_count; ++i)
        if (::dup2(p.moves[i].first, p.moves[i].second) < 0) fail(p);
    if (::syscall(SYS_close_range, static_cast<unsigned>(p.first_closed), ~0U, 0U) != 0 &&
        !close_listed(p.first_closed))
        fail(p);
    if (p.cwd && ::chdir(p.cwd) != 0) fail(p);
    ::sigprocmask(SIG_SETMASK, &p.unblocked, nullptr);
    ::execve(p.file, p.argv, p.envp);
    fail(p);
}

struct Closer {
    std::vector<int> fds;
    ~Closer() {
        for (int fd : fds) ::close(fd);
    }
};

}  // namespace

Result<pid_t, int> start_child(const ChildStart& how) {
    if (!how.argv || how.argv->empty()) return err(EINVAL);
    auto program = find_program(how.argv->front());
    if (!program) return err(program.error());
    std::vector<char*> args = spawn_argv(*how.argv);
    std::string cwd = how.cwd ? how.cwd->string() : std::string();

    Plan p{};
    p.file = program->c_str();
    p.argv = args.data();
    p.envp = how.envp;
    p.cwd = how.cwd ? cwd.c_str() : nullptr;

    // Copies of every source above every target number: the copies are close-on-exec and the
    // dup2 onto the target clears that for the target alone.
    int top = 2;
    for (const auto& [from, to] : how.extra) top = std::max(top, to);
    if (how.extra.size() + 3 > p.moves.size()) return err(EMFILE);
    Closer copies;
    int null_fd = -1;
    auto copy_of = [&](int fd) -> int {
        if (fd < 0) {
            if (null_fd < 0) {
                null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (null_fd < 0) return -1;
                copies.fds.push_back(null_fd);
            }
            fd = null_fd;
        }
        int c = ::fcntl(fd, F_DUPFD_CLOEXEC, top + 1);
        if (c >= 0) copies.fds.push_back(c);
        return c;
    };
    const int streams[3] = {how.in, how.out, how.err};
    for (int target = 0; target < 3; ++target) {
        int c = copy_of(streams[target]);
        if (c < 0) return err(errno);
        p.moves[p.move_count++] = {c, target};
    }
    for (const auto& [from, to] : how.extra) {
        if (to < 3) return err(EINVAL);
        int c = copy_of(from);
        if (c < 0) return err(errno);
        p.moves[p.move_count++] = {c, to};
    }
    p.first_closed = top + 1;

    if (how.memory > 0) {
        rlimit now{};
        ::getrlimit(RLIMIT_DATA, &now);
        rlim_t bound = static_cast<rlim_t>(how.memory);
        if (now.rlim_max != RLIM_INFINITY) bound = std::min(bound, now.rlim_max);
        p.limit_memory = true;
        p.memory = {bound, bound};
    }

    volatile int failure = 0;
    p.failure = &failure;
    sigset_t all, old;
    sigfillset(&all);
    pid_t pid;
    {
        // The reaper stays away from the children until this one is owned (or failed and reaped).
        OwnedSpawn spawning;
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        // The child starts with nothing blocked, whatever this thread blocks.
        sigemptyset(&p.unblocked);
        pid = ::vfork();
        if (pid == 0) run_child(p);
        const int vfork_errno = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid < 0) return err(vfork_errno);
        if (failure != 0) {
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
            return err(static_cast<int>(failure));
        }
        if (how.owned) spawning.own(pid);
    }
    return pid;
}

std::vector<char*> spawn_argv(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

pid_t start_kept_command(const char* path, char* const* argv, char* const* envp) {
    const pid_t keeper = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // A keeper that is killed outright (SIGKILL, which it cannot catch) takes its command along,
    // as the kernel knows its child: the browser's helpers end with the browser, and nothing of a
    // keeper that is gone goes on under the machine's first process unwatched. A keeper already
    // gone before this line leaves no command to run.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != keeper) ::_exit(127);
    // The keeper ignores these for itself (call_keeper.cpp).
    for (int s : kDefaultSignals) ::signal(s, SIG_DFL);
    for (int s : {SIGUSR1, SIGUSR2, SIGALRM}) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) (void)close_listed(3);
    ::execve(path, argv, envp);
    const int e = errno;
    const char* parts[] = {"zorvinta: ", path, ": ", std::strerror(e), "\n"};
    for (const char* part : parts) (void)!::write(2, part, std::strlen(part));
    ::_exit(127);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace zv::platform::detail

namespace zv::platform {

Result<std::string, int> find_program(const std::string& name) {
    if (name.empty()) return err(ENOENT);
    if (name.find('/') != std::string::npos) return name;
    const char* path = ::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    int failure = ENOENT;
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0) return candidate;
                failure = EACCES;
            }
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return err(failure);
}

}  // namespace zv::platform
