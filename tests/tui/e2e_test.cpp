// The interface in a real pty: tmux runs the driver, the test types, pastes and kills it, and
// checks the screen and the terminal modes it leaves behind. Waits are tmux wait-for channels
// (signalled by the driver after each frame), never sleeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Tmux : zv::test::TmuxServer {
    Tmux() : TmuxServer("zv-e2e") {}
    std::string channel = "zv-frame-" + std::to_string(getpid());
    // Waits for frames until the screen holds text; false after 30 s without a frame.
    bool wait_for_text(const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (screen().find(text) != std::string::npos) return true;
            if (std::system(("timeout 30 tmux -L " + sock + " wait-for " + channel).c_str()) != 0)
                return screen().find(text) != std::string::npos;
        }
        return false;
    }
};

}  // namespace

TEST(EndToEnd, WelcomeTypingPasteAndRestoreAfterSigterm) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    // The driver is built next to this test.
    std::string driver =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zv_tui_driver").string();
    ASSERT_TRUE(std::filesystem::exists(driver)) << driver;
    zv::test::TempDir d;
    std::string pidfile = (d / "pid").string(), stty = (d / "stty").string();
    Tmux t;
    std::string script = "ZV_FRAME_CHANNEL=" + t.channel + " " + driver + " " + pidfile +
                         "; stty -a > " + stty + "; echo DRIVER-ENDED; tmux wait-for -S " +
                         t.channel + "-end; sleep 60";
    t.tmux("-f /dev/null new-session -d -s s -x 100 -y 30 \"" + script + "\"");
    ASSERT_TRUE(t.wait_for_text("Type a message and press Enter to chat")) << t.screen();
    EXPECT_NE(t.screen().find("⚡ Zorvinta"), std::string::npos);
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on} #{cursor_flag}'"), "1 1\n");

    t.tmux("send-keys -t s -l 'hello there'");
    ASSERT_TRUE(t.wait_for_text("> hello there")) << t.screen();
    t.tmux("send-keys -t s Enter");
    ASSERT_TRUE(t.wait_for_text("◇ hello there")) << t.screen();

    t.tmux("set-buffer -b p 'first line\nsecond line'");
    t.tmux("paste-buffer -p -r -d -b p -t s");
    ASSERT_TRUE(t.wait_for_text("│  second line")) << t.screen();
    EXPECT_NE(t.screen().find("│  Pasted: first line"), std::string::npos);

    std::string pid = zv::test::read_file(pidfile);
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);
    ASSERT_EQ(
        std::system(("timeout 30 tmux -L " + t.sock + " wait-for " + t.channel + "-end").c_str()),
        0);
    std::string after = t.screen();
    EXPECT_NE(after.find("DRIVER-ENDED"), std::string::npos);
    EXPECT_EQ(after.find("Zorvinta"), std::string::npos) << after;
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on} #{cursor_flag} #{mouse_any_flag}'"),
              "0 1 0\n");
    std::string modes = zv::test::read_file(stty);
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos);
}
