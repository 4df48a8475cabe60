// Opening a window that follows a log: the launcher is started through a short-lived middle
// process, so it belongs to no group of ours and nothing is left for us to reap but the middle
// one, which ends at once.
#include "platform/log_window.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/child_env.hpp"
#include "platform/reaper.hpp"
#include "platform/spawn_setup.hpp"

namespace zv::platform {
namespace {

bool set(const char* var) {
    const char* v = std::getenv(var);
    return v && *v;
}

std::optional<std::string> find_program(const std::string& prog) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view p = path;
    while (!p.empty()) {
        auto c = p.find(':');
        std::string dir(p.substr(0, c));
        if (!dir.empty()) {
            auto full = dir + "/" + prog;
            if (access(full.c_str(), X_OK) == 0) return full;
        }
        if (c == std::string_view::npos) break;
        p.remove_prefix(c + 1);
    }
    return std::nullopt;
}

}  // namespace

LogWindowHost current_log_window_host() {
    LogWindowHost h;
    h.in_tmux = set("TMUX");
    h.has_display = set("DISPLAY") || set("WAYLAND_DISPLAY");
    if (h.in_tmux) h.tmux = find_program("tmux");
    if (h.has_display) h.terminal_emulator = find_program("x-terminal-emulator");
    return h;
}

std::optional<std::vector<std::string>> log_window_command(const LogWindowHost& host,
                                                           const std::filesystem::path& file,
                                                           long owner) {
    // `--pid` ends the follow (and so the window) once this program is gone; "--" keeps a file
    // name that starts with "-" a file name.
    std::vector<std::string> follow = {"tail", "-f", "--pid=" + std::to_string(owner), "--",
                                       std::filesystem::absolute(file).string()};
    std::vector<std::string> argv;
    if (host.in_tmux && host.tmux) {
        // With more than one word after the options tmux runs them as they are, without a shell.
        argv = {*host.tmux, "new-window", "-d", "-n", "Agent Log", "--"};
    } else if (host.has_display && host.terminal_emulator) {
        argv = {*host.terminal_emulator, "-T", "Agent Log", "-e"};
    } else {
        return std::nullopt;
    }
    argv.insert(argv.end(), follow.begin(), follow.end());
    return argv;
}

bool open_log_window(const std::filesystem::path& file) {
    auto argv = log_window_command(current_log_window_host(), file, static_cast<long>(getpid()));
    if (!argv) return false;
    // Everything the children need is made before the fork: after it only async-signal-safe calls.
    auto args = detail::spawn_argv(*argv);
    ChildEnvironment env;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    OwnedSpawn spawning;
    pid_t middle = fork();
    if (middle > 0) spawning.own(middle);
    if (middle < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (middle == 0) {
        pid_t launcher = fork();
        if (launcher == 0) {
            setsid();
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int s :
                 {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
                sigaction(s, &dfl, nullptr);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            execve(args[0], args.data(), env.envp());
            int e = errno;
            (void)!write(report[1], &e, sizeof e);
            _exit(127);
        }
        _exit(launcher < 0 ? 1 : 0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    disown_child(middle);
    // The report closes unwritten when exec succeeds.
    int e = 0;
    ssize_t n;
    while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

}  // namespace zv::platform
