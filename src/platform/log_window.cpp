// Opening a window that follows a log: the launcher is started through a short-lived shell, so it
// belongs to no group of ours and nothing is left for us to reap but the shell, which ends at once.
#include "platform/log_window.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/child_env.hpp"
#include "platform/process.hpp"
#include "platform/reaper.hpp"
#include "platform/spawn_setup.hpp"

namespace zv::platform {
namespace {

bool set(const char* var) {
    const char* v = std::getenv(var);
    return v && *v;
}

// A helper on PATH's absolute entries (find_program), or nothing.
std::optional<std::string> helper(const std::string& prog) {
    auto found = find_program(prog);
    return found ? std::optional<std::string>(*found) : std::nullopt;
}

}  // namespace

LogWindowHost current_log_window_host() {
    LogWindowHost h;
    h.in_tmux = set("TMUX");
    h.has_display = set("DISPLAY") || set("WAYLAND_DISPLAY");
    if (h.in_tmux) h.tmux = helper("tmux");
    if (h.has_display) h.terminal_emulator = helper("x-terminal-emulator");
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
    // The launcher is started in the background of a shell that ends at once, so it belongs to
    // no group of ours and is nobody's child here to wait for.
    std::vector<std::string> shell = {"sh", "-c", "\"$@\" &", "zv-log-window"};
    shell.insert(shell.end(), argv->begin(), argv->end());
    ChildEnvironment env;
    detail::ChildStart how;
    how.argv = &shell;
    how.envp = env.envp();
    auto started = detail::start_child(how);
    if (!started) return false;
    int status = 0;
    while (waitpid(started.value(), &status, 0) < 0 && errno == EINTR) {
    }
    disown_child(started.value());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zv::platform
