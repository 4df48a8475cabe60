// The private tmux server of the pty tests and the shell line that runs zorvinta in it.
#include "support/tmux.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/shell.hpp"

namespace zv::test {

namespace fs = std::filesystem;

bool have_tmux() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

fs::path zorvinta_program() {
    if (const char* dir = std::getenv("ZV_BINARY_DIR"); dir && *dir)
        return fs::path(dir) / "src/cli/zorvinta";
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() /
           "src/cli/zorvinta";
}

std::string zorvinta_line(const ZorvintaRun& run) {
    const fs::path project = run.project.empty() ? run.home / "project" : run.project;
    const char* path = std::getenv("PATH");
    std::string line = "cd " + shell_quoted(project.string()) + " && " + run.as_user +
                       "env -i HOME=" + shell_quoted(run.home.string()) +
                       " PATH=" + shell_quoted(path ? path : "/usr/bin:/bin") +
                       " TERM=xterm-256color ";
    // A ThreadSanitizer build's program reads the same suppressions as the tests.
    if (const char* tsan = std::getenv("TSAN_OPTIONS"); tsan && *tsan)
        line += "TSAN_OPTIONS=" + shell_quoted(tsan) + " ";
    if (!run.env.empty()) line += run.env + " ";
    line += shell_quoted(zorvinta_program().string());
    if (!run.args.empty()) line += " " + run.args;
    line += "; echo EXITED-$?; ";
    if (!run.after.empty()) line += run.after + "; ";
    return line + "sleep 120";
}

std::string model_service_env(const std::string& base_url, const std::string& api_key) {
    return "__ZORVINTA_TEST_NO_CONFIG=1 ZORVINTA_PROVIDER=openai ZORVINTA_API_KEY=" +
           shell_quoted(api_key) + " ZORVINTA_BASE_URL=" + shell_quoted(base_url);
}

namespace {

// A server being shut down is never reused: every object gets a socket of its own.
std::string next_socket(const std::string& prefix) {
    static std::atomic<int> n{0};
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

}  // namespace

TmuxServer::TmuxServer(const std::string& socket_prefix) : sock(next_socket(socket_prefix)) {}

TmuxServer::~TmuxServer() {
    tmux("kill-server");
}

std::string TmuxServer::tmux(const std::string& args) const {
    return shell_output("tmux -L " + sock + " " + args + " 2>&1");
}

std::string TmuxServer::screen() const {
    return tmux("capture-pane -p -t s");
}

void TmuxServer::start(const std::string& script, int width, int height) {
    // The server outlives its last session: a session started again never meets a server that
    // is still going away after the one before was killed.
    tmux("kill-session -t s");
    tmux("-f /dev/null new-session -d -s s -x " + std::to_string(width) + " -y " +
         std::to_string(height) + " " + shell_quoted(script) + " \\; set -s exit-empty off");
}

void TmuxServer::start_zorvinta(const ZorvintaRun& run, int width, int height) {
    start(zorvinta_line(run), width, height);
}

std::string TmuxServer::capture() {
    std::string s = screen();
    if (keep_screens) seen.push_back(s);
    return s;
}

bool TmuxServer::wait_for(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (capture().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool TmuxServer::wait_gone(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (capture().find(text) == std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void TmuxServer::keys(const std::string& names) {
    if (names != "Enter") {
        tmux("send-keys -t s " + names);
        return;
    }
    // A lone Enter is pressed as a user would: once what it answers has been on the screen a
    // moment. The program holds back an Enter that came too soon (a slow machine may wake late
    // to see that it was not), and says so (asking first to wait a moment): then it is pressed
    // again, after the longer pause the program asks for after an Enter held back.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 0 ? 400 : 900));
        tmux("send-keys -t s Enter");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto now = screen();
        if (now.find("again to approve") == std::string::npos &&
            now.find("Enter again to submit") == std::string::npos &&
            now.find("wait a moment before pressing it again") == std::string::npos)
            return;
    }
}

void TmuxServer::type(const std::string& text) {
    tmux("send-keys -t s -l " + shell_quoted(text));
}

bool TmuxServer::prompt(const std::string& text) {
    type(text);
    if (!wait_for(text)) return false;
    keys("Enter");
    return true;
}

void TmuxServer::command(const std::string& text) {
    type(text);
    keys("Enter");
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (screen().find("> " + text) == std::string::npos) return;
    }
    keys("Enter");
}

bool TmuxServer::quit() {
    keys("C-c");
    return wait_for("EXITED-0");
}

}  // namespace zv::test
