// The window that follows an agent's log: which launcher a host gets, and a real tmux server in
// which the window opens running tail on the file, follows it, and closes once its owner ends.
#include "platform/log_window.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace zv::platform {
namespace {

using Argv = std::vector<std::string>;

TEST(LogWindow, CommandFollowsTheHost) {
    LogWindowHost tmux{true, true, "/usr/bin/x-terminal-emulator", "/usr/bin/tmux"};
    LogWindowHost display{false, true, "/usr/bin/x-terminal-emulator", std::nullopt};
    LogWindowHost tmux_missing{true, true, "/usr/bin/x-terminal-emulator", std::nullopt};
    LogWindowHost no_terminal{false, true, std::nullopt, std::nullopt};
    LogWindowHost headless{false, false, std::nullopt, std::nullopt};
    const std::string file = "/tmp/logs/-x; rm -rf ~.log";
    const Argv follow = {"tail", "-f", "--pid=42", "--", file};
    auto with = [&](Argv head) {
        head.insert(head.end(), follow.begin(), follow.end());
        return head;
    };
    struct Case {
        const char* what;
        LogWindowHost host;
        std::optional<Argv> want;
    } cases[] = {
        {"tmux first", tmux, with({"/usr/bin/tmux", "new-window", "-d", "-n", "Agent Log", "--"})},
        {"a display", display, with({"/usr/bin/x-terminal-emulator", "-T", "Agent Log", "-e"})},
        {"tmux not installed", tmux_missing,
         with({"/usr/bin/x-terminal-emulator", "-T", "Agent Log", "-e"})},
        {"no terminal program", no_terminal, std::nullopt},
        {"no display", headless, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(log_window_command(c.host, file, 42), c.want) << c.what;
}

TEST(LogWindow, NothingOpensWithoutTmuxOrDisplay) {
    test::ScopedEnv a("TMUX", std::nullopt), b("DISPLAY", std::nullopt),
        c("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_FALSE(open_log_window("/tmp/whatever.log"));
}

// The window names of the server, with the command each one's pane runs.
std::string windows(const test::TmuxServer& t) {
    return t.tmux("list-windows -a -F '#{window_name}|#{pane_current_command}|#{pane_pid}'");
}

bool eventually(const std::function<bool()>& ok) {
    for (int i = 0; i < 100; ++i) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok();
}

TEST(LogWindow, OpensATmuxWindowFollowingTheLogAndLeavesNoChild) {
    test::TmuxServer t("zv-logwin");
    t.start("sleep 600", 100, 20);
    auto where = t.tmux("display-message -p -t s '#{socket_path},#{pid},#{session_id}'");
    ASSERT_FALSE(where.empty());
    where.erase(where.find_last_not_of('\n') + 1);
    where.erase(where.rfind(",$") + 1, 1);  // "$0" in the variable is "0"
    test::ScopedEnv in_tmux("TMUX", where), no_pane("TMUX_PANE", std::nullopt),
        no_display("DISPLAY", std::nullopt);

    test::TempDir dir;
    auto log = dir.path() / "run 1.log";
    std::ofstream(log) << "[00:00:00] Agent 'reviewer' started\n";
    ASSERT_TRUE(open_log_window(log));
    // The launcher was not awaited, and nothing of ours is left to reap.
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    ASSERT_TRUE(eventually([&] { return windows(t).find("Agent Log|tail|") != std::string::npos; }))
        << windows(t);
    // The session's own window is still the one shown.
    auto shown = t.tmux("display-message -p -t s '#{window_name}'");
    EXPECT_EQ(shown.find("Agent Log"), std::string::npos) << shown;
    std::ofstream(log, std::ios::app) << "[00:00:01] Agent 'reviewer' completed\n";
    EXPECT_TRUE(eventually([&] {
        return t.tmux("capture-pane -p -t 's:Agent Log'").find("Agent 'reviewer' completed") !=
               std::string::npos;
    })) << t.tmux("capture-pane -p -t 's:Agent Log'");
}

TEST(LogWindow, TheWindowClosesOnceItsOwnerHasEnded) {
    test::TmuxServer t("zv-logwin-end");
    test::ScopedEnv no_tmux("TMUX", std::nullopt), no_pane("TMUX_PANE", std::nullopt);
    t.start("sleep 600");
    test::TempDir dir;
    auto log = dir.path() / "a.log";
    std::ofstream(log) << "line\n";
    auto owner = Child::spawn({"sleep", "600"});
    ASSERT_TRUE(owner);
    LogWindowHost host{true, false, std::nullopt, "tmux"};
    auto argv = *log_window_command(host, log, owner->pid());
    argv.insert(argv.begin() + 1, {"-L", t.sock});
    auto r = run_capture(argv);
    ASSERT_TRUE(r && r->status.success());
    ASSERT_TRUE(eventually([&] { return windows(t).find("Agent Log|tail|") != std::string::npos; }))
        << windows(t);
    owner->kill_and_reap();
    EXPECT_TRUE(eventually([&] { return windows(t).find("Agent Log") == std::string::npos; }))
        << windows(t);
}

}  // namespace
}  // namespace zv::platform
