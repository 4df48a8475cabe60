// The interface in a real pty: tmux runs the driver, the test types, pastes and kills it, and
// checks the screen and the terminal modes it leaves behind. Waits are tmux wait-for channels
// (signalled by the driver after each frame), never sleeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/tmux.hpp"
#include "tui/buffer.hpp"
#include "tui/output.hpp"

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
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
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
    t.start(script, 100, 30);
    ASSERT_TRUE(t.wait_for_text("Type a message and press Enter to chat")) << t.screen();
    EXPECT_NE(t.screen().find("⚡ Zorvinta"), std::string::npos);
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on} #{cursor_flag}'"), "1 1\n");

    t.type("hello there");
    ASSERT_TRUE(t.wait_for_text("> hello there")) << t.screen();
    t.keys("Enter");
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

// Terminals disagree on the width of emoji sequences (skin tones, flags, joined families,
// presentation selectors). Whatever width the terminal gives them, a frame drawn over an older
// one leaves none of the old cells on screen.
TEST(EndToEnd, EmojiSequencesLeaveNoStrayCells) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    using namespace zv::tui;
    const std::vector<std::string> rows = {
        "A\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
        "B end",  // family
        "A\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
        "B end",  // skin tone
        "A\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"
        "B end",  // flag
        "A\xE2\x9D\xA4\xEF\xB8\x8F"
        "B end",  // VS16
        "A\xE4\xB8\xAD"
        "B end",  // wide
    };
    Rect area{0, 0, 20, std::uint16_t(rows.size())};
    Buffer old_frame(area), new_frame(area);
    for (std::uint16_t y = 0; y < area.height; ++y) {
        old_frame.set_string(0, y, std::string(20, 'x'), Style{});
        new_frame.set_string(0, y, rows[y], Style{});
    }
    zv::test::TempDir d;
    std::string bytes = "\x1b[2J" + diff_frames(Buffer(area), old_frame, std::nullopt) +
                        diff_frames(old_frame, new_frame, std::nullopt);
    std::ofstream((d / "frames").string(), std::ios::binary) << bytes;
    zv::test::TmuxServer t("zv-emoji");
    t.start("cat " + (d / "frames").string() + "; tmux wait-for -S drawn; sleep 60", 20,
            int(rows.size()));
    ASSERT_EQ(std::system(("timeout 30 tmux -L " + t.sock + " wait-for drawn").c_str()), 0);
    std::string screen = t.screen();
    EXPECT_EQ(screen.find('x'), std::string::npos) << screen;
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = screen.find("B end", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, rows.size()) << screen;
}

namespace {

std::string tui_driver() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zv_tui_driver")
        .string();
}

}  // namespace

TEST(EndToEnd, AThreadOutOfStackStillRestoresTheTerminal) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir d;
    std::string stty = (d / "stty").string(), status = (d / "status").string();
    Tmux t;
    t.start("ZV_FRAME_CHANNEL=" + t.channel + " " + tui_driver() + "; echo $? > " + status +
                "; stty -a > " + stty + "; echo DRIVER-ENDED; tmux wait-for -S " + t.channel +
                "-end; sleep 60",
            100, 30);
    ASSERT_TRUE(t.wait_for_text("Type a message and press Enter to chat")) << t.screen();
    t.type("overflow");
    ASSERT_TRUE(t.wait_for_text("> overflow")) << t.screen();
    t.keys("Enter");
    ASSERT_EQ(
        std::system(("timeout 60 tmux -L " + t.sock + " wait-for " + t.channel + "-end").c_str()),
        0);
    // Killed by SIGSEGV (128 + 11), with the screen, the cursor and the modes given back.
    EXPECT_EQ(zv::test::read_file(status), "139\n");
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on} #{cursor_flag} #{mouse_any_flag}'"),
              "0 1 0\n");
    std::string modes = zv::test::read_file(stty);
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-echo "), std::string::npos) << modes;
}

TEST(EndToEnd, APromptTypedBeforeTheFirstFrameIsSent) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Tmux t;
    // The driver starts only once the keys are in the terminal's queue, as on a loaded machine.
    t.start("tmux wait-for " + t.channel + "-typed; ZV_FRAME_CHANNEL=" + t.channel + " " +
                tui_driver() + "; sleep 60",
            100, 30);
    t.type("typed early");
    t.keys("Enter");
    t.tmux("wait-for -S " + t.channel + "-typed");
    ASSERT_TRUE(t.wait_for_text("◇ typed early")) << t.screen();
}

TEST(EndToEnd, CtrlZSuspendsAndContinueRedraws) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir d;
    std::string pidfile = (d / "pid").string();
    Tmux t;
    // A shell with job control, as the user's: the stopped driver is its job until `fg`.
    auto script =
        d.write("run.sh", "set -m\nZV_FRAME_CHANNEL=" + t.channel + " " + tui_driver() + " " +
                              pidfile + "\ntmux wait-for " + t.channel + "-fg\nfg\nsleep 60\n");
    t.start("bash " + script.string(), 100, 30);
    ASSERT_TRUE(t.wait_for_text("Type a message and press Enter to chat")) << t.screen();
    const pid_t pid = std::stoi(zv::test::read_file(pidfile));
    t.keys("C-z");
    // Stopped (state T), with the normal screen back while it is.
    auto state = [&] {
        std::string stat = zv::test::read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    };
    for (int i = 0; i < 3000 && state() != 'T'; ++i) usleep(10'000);
    ASSERT_EQ(state(), 'T');
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on}'"), "0\n");
    t.tmux("wait-for -S " + t.channel + "-fg");
    ASSERT_TRUE(t.wait_for_text("Type a message and press Enter to chat")) << t.screen();
    t.type("back");
    ASSERT_TRUE(t.wait_for_text("> back")) << t.screen();
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on}'"), "1\n");
    kill(pid, SIGTERM);
}
