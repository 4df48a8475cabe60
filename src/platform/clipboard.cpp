// Clipboard through OSC 52 or a helper program fed on its standard input.
#include "platform/clipboard.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/child_env.hpp"
#include "platform/fd_io.hpp"
#include "platform/openssl_library.hpp"
#include "platform/spawn_setup.hpp"

namespace zv::platform {

std::optional<std::string> osc52_sequence(std::string_view text) {
    if (std::string problem; !open_openssl_library(problem)) return std::nullopt;
    std::string b64(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return std::nullopt;
    b64.resize(std::size_t(n));
    return "\x1b]52;c;" + b64 + "\x07";
}

static bool on_path(const std::string& prog) {
    if (prog.find('/') != std::string::npos) return access(prog.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view p = path;
    while (!p.empty()) {
        auto c = p.find(':');
        std::string dir(p.substr(0, c));
        if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
        if (c == std::string_view::npos) break;
        p.remove_prefix(c + 1);
    }
    return false;
}

// Helpers still serving a selection when their copy returned.
static std::mutex g_serving_mu;
static std::vector<pid_t> g_serving;

static void reap_ended_helpers() {
    std::lock_guard lk(g_serving_mu);
    std::erase_if(g_serving, [](pid_t pid) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

static bool run_helper(const std::vector<std::string>& cmd, std::string_view text, int wait_ms) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    std::vector<char*> argv = detail::spawn_argv(cmd);
    ChildEnvironment env;
    pid_t pid;
    reap_ended_helpers();
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.envp());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        return false;
    }
    // A helper that exits early must not kill us with SIGPIPE.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    write_all(fds[1], text);
    sigaction(SIGPIPE, &old, nullptr);
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A helper that keeps serving the selection (xclip does) is reaped once it has ended, at a
    // later copy or when the program ends; no thread waits for it.
    std::lock_guard lk(g_serving_mu);
    g_serving.push_back(pid);
    return true;
}

std::string copy_to_clipboard(std::string_view text, const ClipboardOptions& opt) {
    if (opt.terminal_fd >= 0 && (!opt.require_tty || isatty(opt.terminal_fd))) {
        // Without the OpenSSL library there is no sequence: the helpers below are tried.
        if (auto seq = osc52_sequence(text); seq && write_all(opt.terminal_fd, *seq) == 0)
            return "osc52";
    }
    for (const auto& cmd : opt.commands) {
        if (cmd.empty() || !on_path(cmd[0])) continue;
        if (run_helper(cmd, text, opt.wait_ms)) return cmd[0];
    }
    return "";
}

}  // namespace zv::platform
