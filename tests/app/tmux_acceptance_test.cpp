// The real program in a real pty: tmux starts zorvinta with an empty home and no keys, the test
// types a prompt, reads the offline echo reply, quits, checks the terminal it leaves behind, and
// starts it again with `resume` to find the conversation. Waits poll the screen for the expected
// text under a deadline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zv::test::shell_quoted;

fs::path program() {
    if (const char* dir = std::getenv("ZV_BINARY_DIR"); dir && *dir)
        return fs::path(dir) / "src/cli/zorvinta";
    // Run by hand: the executable sits in <build>/tests/app.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() /
           "src/cli/zorvinta";
}

struct Tmux : zv::test::TmuxServer {
    Tmux() : TmuxServer("zv-accept") {}
    void start(const std::string& script) {
        tmux("kill-session -t s");
        tmux("-f /dev/null new-session -d -s s -x 120 -y 40 " + shell_quoted(script));
    }
    // The screen once it shows `text`; the deadline only keeps a broken program from hanging.
    bool wait_for(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST(Acceptance, EchoReplyQuitRestoresTheTerminalAndResumeShowsTheTranscript) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    const auto zorvinta = program();
    ASSERT_TRUE(fs::exists(zorvinta)) << zorvinta;
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    // No keys from the caller's environment or the account's configuration file: the offline
    // echo provider answers.
    const std::string run =
        "cd " + shell_quoted((home / "project").string()) +
        " && env -i __ZORVINTA_TEST_NO_CONFIG=1 HOME=" + shell_quoted(home.path().string()) +
        " PATH=" + shell_quoted(std::getenv("PATH")) + " TERM=xterm-256color " +
        shell_quoted(zorvinta.string());
    Tmux t;

    t.start(run + "; echo EXITED-$?; stty -a; sleep 120");
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on}'"), "1\n");
    t.tmux("send-keys -t s -l 'hello acceptance'");
    ASSERT_TRUE(t.wait_for("> hello acceptance")) << t.screen();
    t.tmux("send-keys -t s Enter");
    ASSERT_TRUE(t.wait_for("You said: hello acceptance")) << t.screen();

    t.tmux("send-keys -t s C-c");
    ASSERT_TRUE(t.wait_for("EXITED-0")) << t.screen();
    const auto after = t.screen();
    EXPECT_EQ(after.find("Welcome to Zorvinta!"), std::string::npos) << after;
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on} #{cursor_flag} #{mouse_any_flag}'"),
              "0 1 0\n");
    ASSERT_TRUE(t.wait_for("speed")) << after;  // stty's report of the restored modes
    EXPECT_NE(t.screen().find(" icanon"), std::string::npos);
    EXPECT_EQ(t.screen().find("-icanon"), std::string::npos);

    t.start(run + " resume; echo EXITED-$?; sleep 120");
    ASSERT_TRUE(t.wait_for("You said: hello acceptance")) << t.screen();
    EXPECT_NE(t.screen().find("hello acceptance"), std::string::npos);
    t.tmux("send-keys -t s C-c");
    ASSERT_TRUE(t.wait_for("EXITED-0")) << t.screen();
}

}  // namespace
