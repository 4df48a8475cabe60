// Typing and pasting into the real program in tmux: a burst longer than the key decoder's buffer,
// a paste whose line breaks arrive as CR, and an input longer than the input band.
#include <gtest/gtest.h>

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
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() /
           "src/cli/zorvinta";
}

struct Tmux : zv::test::TmuxServer {
    Tmux() : TmuxServer("zv-input") {}
    bool wait_for(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST(InputAcceptance, BurstsPastesAndLongInputArriveWhole) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    const auto zorvinta = program();
    ASSERT_TRUE(fs::exists(zorvinta)) << zorvinta;
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    const std::string run = "cd " + shell_quoted((home / "project").string()) +
                            " && env -i HOME=" + shell_quoted(home.path().string()) +
                            " PATH=" + shell_quoted(std::getenv("PATH")) + " TERM=xterm-256color " +
                            shell_quoted(zorvinta.string());
    Tmux t;
    t.tmux("-f /dev/null new-session -d -s s -x 80 -y 40 " +
           shell_quoted(run + "; echo EXITED-$?; sleep 120"));
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();

    // 60 words in an 80-column pane: the end of the text stays on screen, beside the cursor.
    std::string words;
    for (int i = 0; i < 60; ++i) words += "w" + std::to_string(i) + "x ";
    words += "endmark";
    t.tmux("send-keys -t s -l " + shell_quoted(words));
    ASSERT_TRUE(t.wait_for("endmark")) << t.screen();
    std::string pos = t.tmux("display -p -t s '#{cursor_x} #{cursor_y}'");
    int cx = std::stoi(pos), cy = std::stoi(pos.substr(pos.find(' ') + 1));
    EXPECT_LT(cx, 80);
    EXPECT_GE(cy, 36) << pos;         // inside the input band at the bottom
    t.tmux("send-keys -t s Escape");  // clears the input line
    // Keys sent right after Esc would read as Alt+key: wait until the Esc was taken.
    ASSERT_TRUE(t.wait_for("> Type a message...")) << t.screen();

    // 400 characters typed at once (the decoder's buffer holds 256) arrive whole.
    std::string burst;
    for (int i = 0; burst.size() < 390; ++i) burst += "b" + std::to_string(i) + " ";
    burst += "tailmark";
    t.tmux("send-keys -t s -l " + shell_quoted(burst));
    ASSERT_TRUE(t.wait_for("tailmark")) << t.screen();
    t.tmux("send-keys -t s Enter");
    ASSERT_TRUE(t.wait_for("You said: b0 b1")) << t.screen();
    ASSERT_TRUE(t.wait_for("tailmark")) << t.screen();

    // A paste from tmux sends its line breaks as CR: the input keeps both lines.
    t.tmux("set-buffer -b p " + shell_quoted("pasted one\npasted two"));
    t.tmux("paste-buffer -p -d -b p -t s");
    ASSERT_TRUE(t.wait_for("  pasted two")) << t.screen();
    EXPECT_NE(t.screen().find("> pasted one"), std::string::npos) << t.screen();

    t.tmux("send-keys -t s C-c");
    ASSERT_TRUE(t.wait_for("EXITED-0")) << t.screen();
}

}  // namespace
