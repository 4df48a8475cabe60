// Clipboard through OSC 52 or a helper program fed on its standard input.
#include "platform/clipboard.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/child_env.hpp"
#include "platform/fd_io.hpp"
#include "platform/openssl_library.hpp"
#include "platform/process.hpp"
#include "platform/reaper.hpp"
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

// True when the helper took the text: it ended with status 0, or it still runs after the wait
// (it serves the selection). The helper is owned from before its start until its status is
// taken here, so the reaper never takes it and a reused pid never hands this wait another's
// status; one still running is given to the reaper, like any child nobody waits for.
static bool run_helper(const std::vector<std::string>& cmd, std::string_view text, int wait_ms) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    ChildEnvironment env;
    detail::ChildStart how;
    how.argv = &cmd;
    how.envp = env.envp();
    how.in = fds[0];
    how.memory = kChildMemory;
    auto started = detail::start_child(how);
    const int rc = started ? 0 : started.error();
    const pid_t pid = started ? started.value() : -1;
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
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            disown_child(pid);
            // A helper that could not reach a clipboard (no display) says so by its status: the
            // next one is tried.
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (r < 0 && errno != EINTR) {
            disown_child(pid);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    disown_child(pid);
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
