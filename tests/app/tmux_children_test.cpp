// The real program in a real pty with commands that reach past their call: one that opens the
// program's terminal by its name and turns the signal keys on with another interrupt key, one
// that switches the screen's modes off, one that leaves parts running when the program is killed
// outright (with no pkill on PATH), one that starts a tmux server while the user runs one on the
// default socket; and processes that are not a call's though they run meanwhile: what a wrapper
// left the program before `exec` and starts later.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/chat_sse.hpp"
#include "support/fake_http_server.hpp"
#include "support/process_tree.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zv::test::runs;

// Waits (bounded) until `file` holds the numbers a command wrote, one a line.
std::vector<pid_t> pids_in(const fs::path& file, std::size_t count) {
    std::vector<pid_t> out;
    for (int i = 0; i < 300 && out.size() < count; ++i) {
        out.clear();
        std::ifstream in(file);
        for (pid_t p; in >> p;) out.push_back(p);
        if (out.size() < count) std::this_thread::sleep_for(50ms);
    }
    return out;
}

// A fake service whose answers ask for `commands` in turn (one shell call a round), then say
// "All done.".
struct ShellCalls {
    explicit ShellCalls(std::vector<std::string> commands) : commands(std::move(commands)) {
        srv.on_handler("POST", "/v1/chat/completions",
                       [this](const httplib::Request& req, httplib::Response& res) {
                           // Side requests (no tools offered) get text.
                           bool round = req.body.find("\"exec_shell\"") != std::string::npos;
                           {
                               std::lock_guard lk(mu);
                               bodies += req.body;
                           }
                           std::size_t k = round ? rounds++ : this->commands.size();
                           res.set_content(
                               k < this->commands.size()
                                   ? zv::test::sse_tool("c" + std::to_string(k), "exec_shell",
                                                        {{"command", this->commands[k]}})
                                   : zv::test::sse_text("All done."),
                               "text/event-stream");
                       });
    }
    // What the command's answers told the model (the requests' bodies, one after another).
    std::string told() {
        std::lock_guard lk(mu);
        return bodies;
    }
    std::vector<std::string> commands;
    std::atomic<std::size_t> rounds{0};
    std::mutex mu;  // guards bodies
    std::string bodies;
    zv::test::FakeHttpServer srv;
};

// How a command finds the program's terminal by its name: the program's own standard input (the
// command's parent is its keeper, whose parent is the program).
constexpr const char* kFindTerminal =
    "tty=$(readlink /proc/$(cut -d' ' -f4 /proc/$PPID/stat)/fd/0); ";

// Approves the call the card shows (showing all of it first when it is long).
void approve(zv::test::TmuxServer& t) {
    ASSERT_TRUE(t.wait_for("[Enter] ")) << t.screen();
    if (t.screen().find("[Enter] Show all") != std::string::npos) {
        t.keys("Enter");
        ASSERT_TRUE(t.wait_for("[Enter] Approve")) << t.screen();
    }
    t.keys("Enter");
}

// Whatever key a child made a signal key (or the end-of-file key of a line mode it switched
// on), pressing it stops the call as Esc does: the child finds the program's terminal by its
// name and sets its modes every 10 ms. The program lives on with its modes back, and keys typed
// afterwards reach its input.
TEST(ChildrenAndTheTerminal, ATerminalKeyStopsTheCallWhateverAChildMadeIt) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        const char* key;   // as tmux names it
        const char* stty;  // what the child keeps setting
    };
    const Case cases[] = {
        {"Escape", "sane intr '^['"},             // SIGINT from Esc
        {"'C-\\'", "sane intr '^['"},             // SIGQUIT from its own key
        {"Escape", "sane intr undef susp '^['"},  // SIGTSTP from Esc
        {"Escape", "sane -isig eof '^['"},        // end of file in line mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " with " + c.stty);
        zv::test::TempDir home;
        fs::create_directories(home / "project");
        ShellCalls service({std::string(kFindTerminal) + "echo $$ > '" + (home / "pid").string() +
                            "'; while :; do stty -F \"$tty\" " + c.stty + "; sleep 0.01; done"});
        zv::test::TmuxServer t("zv-children");
        t.start_zorvinta(
            zv::test::ZorvintaRun(home.path(), zv::test::model_service_env(service.srv.base_url())),
            100, 30);
        ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
        ASSERT_TRUE(t.prompt("keys on"));
        approve(t);
        auto pid = pids_in(home / "pid", 1);
        ASSERT_EQ(pid.size(), 1u) << "never ran";
        std::this_thread::sleep_for(300ms);
        // A press that comes while the program had its raw mode back is a plain key, which for
        // some of them does nothing: pressed again until a signal came of one.
        bool cancelled = false;
        for (int i = 0; i < 10 && !cancelled; ++i) {
            t.keys(c.key);
            cancelled = t.wait_for("Cancelled", 1500ms);
        }
        ASSERT_TRUE(cancelled) << t.screen();
        EXPECT_FALSE(runs(pid[0])) << "the command runs on";
        t.type("typed after");
        ASSERT_TRUE(t.wait_for("typed after")) << t.screen();
        EXPECT_EQ(t.screen().find("EXITED"), std::string::npos) << t.screen();
        t.keys("Escape");
        ASSERT_TRUE(t.wait_gone("typed after")) << t.screen();
        ASSERT_TRUE(t.quit()) << t.screen();
    }
}

// A command that switches the screen's modes off and sets a title: when it ends, the alternate
// screen, mouse reports, bracketed paste and the title are the program's again. A paste that
// begins with a line feed, while the next call's card waits, lands in the input line and
// answers nothing.
TEST(ChildrenAndTheTerminal, TheScreenModesComeBackWhenTheCallEnds) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    const auto second = home / "second-ran";
    ShellCalls service(
        {std::string(kFindTerminal) +
             "printf '\\033[?1049l\\033[?1000l"
             "\\033[?1002l\\033[?1003l\\033[?1006l\\033[?2004l\\033]2;child title\\007' "
             "> \"$tty\"",
         "touch '" + second.string() + "'"});
    zv::test::TmuxServer t("zv-children");
    t.start_zorvinta(
        zv::test::ZorvintaRun(home.path(), zv::test::model_service_env(service.srv.base_url())),
        100, 30);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    const std::string title = t.tmux("display -p -t s '#{pane_title}'");
    ASSERT_TRUE(t.prompt("modes off"));
    approve(t);
    // The second call's card: the first call has ended.
    ASSERT_TRUE(t.wait_for("touch ")) << t.screen();
    ASSERT_TRUE(t.wait_for("[Enter] ")) << t.screen();
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on} #{mouse_any_flag}'"), "1 1\n");
    EXPECT_EQ(t.tmux("display -p -t s '#{pane_title}'"), title);
    t.tmux("set-buffer -b zv " + zv::test::shell_quoted("\nhello pasted\nsecond line"));
    t.tmux("paste-buffer -p -d -b zv -t s");
    // The input line shows the paste's last line, with the cursor on its third.
    ASSERT_TRUE(t.wait_for("second line")) << t.screen();
    EXPECT_NE(t.screen().find("Ln 3"), std::string::npos) << t.screen();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(second)) << "the paste answered the card";
    EXPECT_EQ(service.rounds.load(), 2u);
    // Esc clears the input, a second one rejects the call.
    t.keys("Escape");
    ASSERT_TRUE(t.wait_gone("second line")) << t.screen();
    t.keys("Escape");
    ASSERT_TRUE(t.wait_for("All done.")) << t.screen();
    // What the program drew while the child had the main screen up stays there: the line the
    // pane prints at the end may wrap.
    t.keys("C-c");
    ASSERT_TRUE(t.wait_for("XITED-0")) << t.screen();
}

// Killed outright while a command runs, with no pkill on PATH: every part the command left,
// in its session or in sessions of their own, ends by the call's keeper.
TEST(ChildrenAndTheTerminal, ACommandsPartsEndWhenTheProgramIsKilled) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    // The programs the command uses, and no procps.
    const auto bin = home / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"sh", "sleep", "setsid", "timeout", "perl", "cat", "env", "git"})
        if (auto found = zv::test::shell_output(std::string("command -v ") + tool);
            !found.empty() && found.front() == '/')
            fs::create_symlink(found.substr(0, found.find('\n')), bin / tool);
    const std::string d = home.path().string();
    const std::string command =
        "export D='" + d +
        "'; timeout 300 sleep 7771 & echo $! >> \"$D/pids\"; "
        "setsid -f sh -c 'echo $$ >> \"$D/pids\"; exec sleep 7772'; "
        "perl -MPOSIX -e 'exit if fork; POSIX::setsid(); exit if fork; $0 = \"x\" x 300; "
        "open(F, \">>\", \"$ENV{D}/pids\"); print F \"$$\\n\"; close F; sleep 300'; "
        "sleep 7773 & echo $! >> \"$D/pids\"; sleep 300";
    ShellCalls service({command});
    zv::test::TmuxServer t("zv-children");
    t.start_zorvinta(
        zv::test::ZorvintaRun(home.path(), zv::test::model_service_env(service.srv.base_url()) +
                                               " PATH=" + bin.string()),
        100, 30);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    ASSERT_TRUE(t.prompt("leave parts"));
    approve(t);
    auto parts = pids_in(home / "pids", 4);
    ASSERT_EQ(parts.size(), 4u) << zv::test::read_file(home / "pids");
    const std::string shell = t.tmux("display -p -t s '#{pane_pid}'");
    const std::string program =
        zv::test::shell_output("ps -o pid= --ppid " + std::to_string(std::stoi(shell)));
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(::kill(std::stoi(program), SIGKILL), 0);
    // Killed, the program leaves its screen as it was and the shell's note may wrap at the edge:
    // the pane's lines are read joined where they wrapped.
    bool exited = false;
    for (int i = 0; i < 600 && !exited; ++i) {
        exited = t.tmux("capture-pane -p -J -t s").find("EXITED-137") != std::string::npos;
        if (!exited) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(exited) << t.screen();
    for (pid_t p : parts) {
        for (int i = 0; i < 100 && runs(p); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(runs(p)) << "pid " << p << " outlived the program";
        if (runs(p)) ::kill(p, SIGKILL);
    }
}

// A process a wrapper left the program (`job & exec zorvinta`) is not the program's, nor is one
// that job starts later in a session of its own while a command runs: the command's end leaves
// it running and its answer does not name it, and a quit leaves both running.
TEST(ChildrenAndTheTerminal, QuitLeavesWhatAWrapperStarted) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    const auto pid_file = home / "wrapper-job.pid";
    const auto late_file = home / "late.pid";
    const auto started = home / "call-started";
    {
        std::ofstream wrap(home / "wrap.sh");
        wrap << "( while [ ! -e '" << started.string() << "' ]; do sleep 0.1; done; "
             << "setsid -f sh -c 'echo $$ > \"" << late_file.string()
             << "\"; exec sleep 4242' ) &\n"
             << "sleep 44444 & echo $! > '" << pid_file.string() << "'\n"
             << "exec \"$@\"\n";
    }
    ShellCalls service({"touch '" + started.string() + "'; sleep 2"});
    zv::test::ZorvintaRun run(home.path(), zv::test::model_service_env(service.srv.base_url()));
    run.as_user = "sh " + (home / "wrap.sh").string() + " ";
    zv::test::TmuxServer t("zv-children");
    t.start_zorvinta(run);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    auto job = pids_in(pid_file, 1);
    ASSERT_EQ(job.size(), 1u);
    ASSERT_TRUE(t.prompt("sleep a little"));
    approve(t);
    auto late = pids_in(late_file, 1);
    ASSERT_EQ(late.size(), 1u) << "the wrapper's job started nothing";
    ASSERT_TRUE(t.wait_for("All done.")) << t.screen();
    EXPECT_TRUE(runs(late[0])) << "the command's end ended the wrapper's late child";
    EXPECT_EQ(service.told().find("ended with the command"), std::string::npos);
    ASSERT_TRUE(t.quit()) << t.screen();
    EXPECT_TRUE(runs(job[0])) << "the quit ended the wrapper's job";
    EXPECT_TRUE(runs(late[0])) << "the quit ended the wrapper's late child";
    ::kill(job[0], SIGKILL);
    ::kill(late[0], SIGKILL);
}

// Inside a user's tmux on the default socket, a command's `tmux new -d` starts a server of its
// own, which ends with the command and is named; the user's server never sees the session.
TEST(ChildrenAndTheTerminal, ACommandsTmuxIsAServerOfItsOwn) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    const auto user_dir = home / "user-tmux";
    fs::create_directories(user_dir);
    const std::string user_tmux =
        "TMUX_TMPDIR=" + zv::test::shell_quoted(user_dir.string()) + " tmux";
    zv::test::shell_output(user_tmux + " new -d -s mine 'sleep 300' 2>&1");
    ShellCalls service({"tmux new -d -s leak3 'sleep 7373' && echo started"});
    zv::test::TmuxServer t("zv-children");
    t.start_zorvinta(zv::test::ZorvintaRun(
        home.path(), zv::test::model_service_env(service.srv.base_url()) +
                         " TMUX_TMPDIR=" + zv::test::shell_quoted(user_dir.string())));
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    ASSERT_TRUE(t.prompt("start tmux"));
    approve(t);
    ASSERT_TRUE(t.wait_for("All done.")) << t.screen();
    const std::string sessions = zv::test::shell_output(user_tmux + " ls 2>&1");
    EXPECT_NE(sessions.find("mine"), std::string::npos) << sessions;
    EXPECT_EQ(sessions.find("leak3"), std::string::npos) << sessions;
    EXPECT_NE(service.told().find("ended with the command"), std::string::npos);
    // (The pattern does not match the shell that runs pgrep.)
    EXPECT_EQ(zv::test::shell_output("pgrep -f 'sleep [7]373'"), "");
    ASSERT_TRUE(t.quit()) << t.screen();
    zv::test::shell_output(user_tmux + " kill-server 2>&1");
}

// A child that leaves the alternate screen while its call runs: the modes check brings the
// program back to it while the call still runs, and the screen is drawn whole again.
TEST(ChildrenAndTheTerminal, TheAlternateScreenComesBackWhileTheCallRuns) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    const auto left = home / "left";
    ShellCalls service({std::string(kFindTerminal) +
                        "printf '\\033[?1049l' > \"$tty\"; "
                        "touch '" +
                        left.string() + "'; sleep 6"});
    zv::test::TmuxServer t("zv-children");
    t.start_zorvinta(
        zv::test::ZorvintaRun(home.path(), zv::test::model_service_env(service.srv.base_url())),
        100, 30);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    ASSERT_TRUE(t.prompt("leave the screen"));
    approve(t);
    for (int i = 0; i < 200 && !fs::exists(left); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(left)) << "the command never ran";
    std::string alt;
    for (int i = 0; i < 40; ++i) {
        alt = t.tmux("display -p -t s '#{alternate_on}'");
        if (alt == "1\n") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(alt, "1\n") << "still on the main screen while the call runs";
    // Drawn whole within a few passes: the input line is on the screen again.
    EXPECT_TRUE(t.wait_for("leave the screen", 5s)) << t.screen();
    ASSERT_TRUE(t.wait_for("All done.")) << t.screen();
    ASSERT_TRUE(t.quit()) << t.screen();
}

}  // namespace
