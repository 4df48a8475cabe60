// The keeper of one call: its entry (run before main, so nothing else of the program runs in
// it), its loop, and the program's side of its status pipe and multiplexer folder.
#include "platform/call_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/descendants.hpp"
#include "platform/spawn_setup.hpp"

namespace zv::platform::detail {
namespace {

constexpr const char kKeeperFlag[] = "--zv-call-keeper";

// The command's end as one line: "x<code>" or "s<signal>"; "e<errno>" when it never started.
void report(char kind, int value) {
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%c%d\n", kind, value);
    (void)!::write(kKeeperStatus, line, static_cast<std::size_t>(n));
    ::close(kKeeperStatus);
}

void report_end(int raw) {
    if (WIFSIGNALED(raw))
        report('s', WTERMSIG(raw));
    else
        report('x', WEXITSTATUS(raw));
}

// `command`: the program's path, then its argument vector.
[[noreturn]] void keeper_main(char** command, char** envp) {
    // Its lifeline and status pipe are its own: not dumpable, its /proc/<pid>/fd opens for no
    // process of the account that cannot trace it (the command it starts included), so none can
    // hold the lifeline open past the program or write a record in the command's place.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Its orphans come back here, not to the program.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::prctl(PR_SET_NAME, "zv-keeper", 0, 0, 0);
    // The signals sent to the call (Esc's SIGTERM, to the keeper's group and to each part) are
    // the command's: the keeper stays until the call has ended.
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP,
                  SIGTTIN, SIGTTOU})
        ::signal(s, SIG_IGN);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    const int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    const pid_t cmd = start_kept_command(command[0], command + 1, envp);
    const int start_errno = errno;
    // The keeper holds none of the command's streams: their readers see end-of-file when the
    // command and what it left have closed them.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    bool reported = false;
    if (cmd < 0) {
        report('e', start_errno);
        reported = true;
    }
    for (;;) {
        pollfd p[2] = {{kKeeperLifeline, POLLIN, 0}, {sfd, POLLIN, 0}};
        // Without a signalfd, ended children are looked for every tenth of a second.
        if (::poll(p, sfd >= 0 ? 2 : 1, sfd >= 0 ? -1 : 100) < 0 && errno != EINTR) break;
        signalfd_siginfo info;
        while (sfd >= 0 && ::read(sfd, &info, sizeof info) > 0) {
        }
        int raw = 0;
        pid_t ended;
        while ((ended = ::waitpid(-1, &raw, WNOHANG | __WALL)) > 0)
            if (ended == cmd && !reported) {
                report_end(raw);
                reported = true;
            }
        // The program is gone, or done with the call: nothing below the keeper outlives it.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) break;
    }
    end_everything_below();
    ::_exit(0);
}

// Run before main and before the program's own static objects (glibc hands constructors the
// arguments): in a keeper, nothing of the program but the keeper runs.
__attribute__((constructor(101))) void keeper_entry(int argc, char** argv, char** envp) {
    if (argc >= 4 && std::strcmp(argv[1], kKeeperFlag) == 0) keeper_main(argv + 2, envp);
}

}  // namespace

namespace {

// Where the program's own code is mapped from (the file holding this function): its path, device
// and inode, from this process's map. False when the map cannot be read.
bool own_mapping(std::string& path, unsigned long& major_no, unsigned long& minor_no,
                 unsigned long& inode) {
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return false;
    const auto here = reinterpret_cast<std::uintptr_t>(&own_mapping);
    char line[4096 + 128];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, maps)) {
        unsigned long long lo = 0, hi = 0;
        int path_at = 0;
        if (std::sscanf(line, "%llx-%llx %*s %*s %lx:%lx %lu %n", &lo, &hi, &major_no, &minor_no,
                        &inode, &path_at) < 5)
            continue;
        if (here < lo || here >= hi || path_at <= 0) continue;
        path = line + path_at;
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        found = !path.empty() && path.front() == '/';
    }
    std::fclose(maps);
    return found;
}

}  // namespace

const std::vector<std::string>& own_executable() {
    static const std::vector<std::string> start = [] {
        std::vector<std::string> argv{"/proc/self/exe"};
        std::string path;
        unsigned long maj = 0, min = 0, inode = 0;
        struct stat exe {};
        if (!own_mapping(path, maj, min, inode) || ::stat("/proc/self/exe", &exe) != 0) return argv;
        // The kernel's executable is the program's own file: started the usual way.
        if (exe.st_ino == inode && ::major(exe.st_dev) == maj && ::minor(exe.st_dev) == min)
            return argv;
        // Started through the loader: it is asked again to run the program's file.
        argv.push_back(path);
        return argv;
    }();
    return start;
}

Result<std::vector<std::string>, int> keeper_argv(const std::vector<std::string>& argv) {
    if (argv.empty()) return err(EINVAL);
    auto program = find_program(argv.front());
    if (!program) return err(program.error());
    if (::access(program->c_str(), X_OK) != 0) return err(errno);
    // The program as found, then the argument vector as given (its first word as the caller
    // wrote it: a shell's $0 and its messages are the same as without the keeper).
    std::vector<std::string> out = own_executable();
    out.push_back(kKeeperFlag);
    out.push_back(*program);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

int prepare_keeper(const std::vector<std::string>& argv, std::vector<std::string>& kept,
                   int status[2]) {
    auto wrapped = keeper_argv(argv);
    if (!wrapped) return wrapped.error();
    if (::pipe2(status, O_CLOEXEC) != 0) return errno;
    kept = std::move(*wrapped);
    return 0;
}

void hand_keeper_fds(std::vector<std::pair<int, int>>& extra, int lifeline_read, int status_write) {
    extra.emplace_back(lifeline_read, kKeeperLifeline);
    extra.emplace_back(status_write, kKeeperStatus);
}

KeeperStatus::KeeperStatus(int fd) : fd_(fd) {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

KeeperStatus::KeeperStatus(KeeperStatus&& o) noexcept {
    *this = std::move(o);
}

KeeperStatus& KeeperStatus::operator=(KeeperStatus&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

KeeperStatus::~KeeperStatus() {
    if (fd_ >= 0) ::close(fd_);
}

bool KeeperStatus::ended() {
    return read_keeper_status(fd_, status_);
}

bool read_keeper_status(int& fd, std::optional<ExitStatus>& status) {
    if (fd < 0) return true;
    // The record is one short write: it comes whole, or not at all.
    char buf[32];
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return false;
    if (n >= 2 && (buf[0] == 'x' || buf[0] == 's' || buf[0] == 'e')) {
        buf[n] = 0;
        ExitStatus s;
        const int value = std::atoi(buf + 1);
        if (buf[0] == 'x') s.code = value;
        if (buf[0] == 's') s.signal = value;
        if (buf[0] == 'e') {
            s.code = 127;
            s.start_error = value > 0 ? value : EAGAIN;
        }
        status = s;
    }
    ::close(fd);
    fd = -1;
    return true;
}

namespace {

std::mutex& tmux_mu = *new std::mutex;  // guards tmux_dir
std::string& tmux_dir() {
    static auto* s = new std::string;
    return *s;
}

void remove_tmux_dir() {
    std::error_code ec;
    std::filesystem::remove_all(tmux_dir(), ec);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> own_multiplexer() {
    std::lock_guard lk(tmux_mu);
    auto& dir = tmux_dir();
    if (dir.empty()) {
        // Short, in /tmp: tmux makes its socket below it, and a socket's path has little room.
        char name[] = "/tmp/zv-tmux-XXXXXX";
        // Without one, a folder that cannot exist: the call's tmux fails rather than reach the
        // user's default server.
        if (!::mkdtemp(name)) return {{"TMUX_TMPDIR", "/nonexistent/zorvinta-tmux"}};
        dir = name;
        std::atexit(remove_tmux_dir);
    }
    return {{"TMUX_TMPDIR", dir}};
}

}  // namespace zv::platform::detail
