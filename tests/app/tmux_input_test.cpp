// Typing and pasting into the real program in tmux: a burst longer than the key decoder's buffer,
// a paste whose line breaks arrive as CR, and an input longer than the input band.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;

TEST(InputAcceptance, BurstsPastesAndLongInputArriveWhole) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zv::test::zorvinta_program())) << zv::test::zorvinta_program();
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    zv::test::TmuxServer t("zv-input");
    t.start_zorvinta(zv::test::ZorvintaRun(home.path()), 80, 40);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();

    // 60 words in an 80-column pane: the end of the text stays on screen, beside the cursor.
    std::string words;
    for (int i = 0; i < 60; ++i) words += "w" + std::to_string(i) + "x ";
    words += "endmark";
    t.type(words);
    ASSERT_TRUE(t.wait_for("endmark")) << t.screen();
    std::string pos = t.tmux("display -p -t s '#{cursor_x} #{cursor_y}'");
    int cx = std::stoi(pos), cy = std::stoi(pos.substr(pos.find(' ') + 1));
    EXPECT_LT(cx, 80);
    EXPECT_GE(cy, 36) << pos;  // inside the input band at the bottom
    t.keys("Escape");          // clears the input line
    // Keys sent right after Esc would read as Alt+key: wait until the Esc was taken.
    ASSERT_TRUE(t.wait_for("> Type a message...")) << t.screen();

    // 400 characters typed at once (the decoder's buffer holds 256) arrive whole.
    std::string burst;
    for (int i = 0; burst.size() < 390; ++i) burst += "b" + std::to_string(i) + " ";
    burst += "tailmark";
    t.type(burst);
    ASSERT_TRUE(t.wait_for("tailmark")) << t.screen();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("You said: b0 b1")) << t.screen();
    ASSERT_TRUE(t.wait_for("tailmark")) << t.screen();

    // A paste from tmux sends its line breaks as CR: the input keeps both lines.
    t.tmux("set-buffer -b p " + zv::test::shell_quoted("pasted one\npasted two"));
    t.tmux("paste-buffer -p -d -b p -t s");
    ASSERT_TRUE(t.wait_for("  pasted two")) << t.screen();
    EXPECT_NE(t.screen().find("> pasted one"), std::string::npos) << t.screen();

    ASSERT_TRUE(t.quit()) << t.screen();
}

// Home, End, Shift+Tab and Insert as tmux sends them (Home and End as ESC[1~ and ESC[4~ under its
// own terminal type): they move the cursor and the mode and type nothing.
TEST(InputAcceptance, HomeEndShiftTabAndInsertTypeNothing) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zv::test::zorvinta_program())) << zv::test::zorvinta_program();
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    zv::test::TmuxServer t("zv-keys");
    t.start_zorvinta(zv::test::ZorvintaRun(home.path()), 100, 30);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    // Without a key the header says so.
    EXPECT_NE(t.screen().find("offline (no API key)"), std::string::npos) << t.screen();

    t.type("middle");
    ASSERT_TRUE(t.wait_for("> middle")) << t.screen();
    t.keys("Home");
    t.type("A");
    t.keys("End");
    t.type("Z");
    t.keys("IC");
    ASSERT_TRUE(t.wait_for("> AmiddleZ")) << t.screen();
    t.keys("BTab");  // Act back to Ask
    t.type("!");
    ASSERT_TRUE(t.wait_for("> AmiddleZ!")) << t.screen();
    EXPECT_EQ(t.screen().find('?'), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("[Ask]"), std::string::npos) << t.screen();

    ASSERT_TRUE(t.quit()) << t.screen();
}

}  // namespace
