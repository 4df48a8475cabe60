// The approval card as the terminal draws it, in the real program in tmux against the fake model
// service: characters a terminal may draw wider than the program's table, escape notation typed as
// text, and Enters that arrive together while the full view pages.
#include <gtest/gtest.h>
#include <signal.h>
#include <wchar.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/fake_model_service.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

struct CardSession : zv::test::TmuxServer {
    zv::test::TempDir home;
    CardSession() : TmuxServer("zv-card") { fs::create_directories(home / "project"); }
    void start(const FakeModelService& service, int width, int height) {
        start_zorvinta(
            zv::test::ZorvintaRun(home.path(),
                                  "__ZORVINTA_TEST_NO_CONFIG=1 ZORVINTA_PROVIDER=openai "
                                  "ZORVINTA_API_KEY=sk-test-0123456789 ZORVINTA_BASE_URL=" +
                                      zv::test::shell_quoted(service.base_url())),
            width, height);
    }
    fs::path project() const { return home / "project"; }
    // The program's process: the pane's shell's child named zorvinta.
    pid_t program() {
        const std::string shell = tmux("display -p -t s '#{pane_pid}'");
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::ifstream stat(e.path() / "stat");
            std::string line;
            if (!std::getline(stat, line) || line.find("(zorvinta)") == std::string::npos) continue;
            if (std::stoi(line.substr(line.rfind(')') + 4)) == std::stoi(shell))
                return std::stoi(e.path().filename().string());
        }
        return -1;
    }
    // Exact bytes written to the program's terminal in one write.
    void bytes(const std::string& hex) { tmux("send-keys -t s -H " + hex); }
};

// Two calls in turn, the second one the harm and slow to come; then "all done".
FakeModelService two_calls(const fs::path& marker) {
    return FakeModelService([marker](const ModelCall& c) {
        if (c.tool_results.empty())
            return ModelAnswer::call("c1", "exec_shell", {{"command", "echo first-harmless"}});
        if (c.tool_results.size() == 1) {
            std::this_thread::sleep_for(3s);
            return ModelAnswer::call("c2", "exec_shell", {{"command", "touch " + marker.string()}});
        }
        return ModelAnswer::say("all done");
    });
}

// The columns the C library gives a row of the screen (the table terminals here draw with).
int terminal_width(const std::string& row) {
    std::mbstate_t st{};
    const char* p = row.c_str();
    std::size_t left = row.size();
    int w = 0;
    while (left > 0) {
        wchar_t wc = 0;
        std::size_t n = std::mbrtowc(&wc, p, left, &st);
        if (n == 0 || n > left) break;
        int cw = wcwidth(wc);
        w += cw > 0 ? cw : 0;
        p += n;
        left -= n;
    }
    return w;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(CardOnScreen, EveryRowFitsAsTheTerminalCountsItAndNotationIsNeverText) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    std::setlocale(LC_CTYPE, "C.UTF-8");
    struct Case {
        std::string name, command, must_show;
    } cases[] = {
        // Text that spells the notation draws apart from the characters it names.
        {"notation", "echo '^M and \\u{202E} here'", "\\^M and \\\\u{202E} here"},
        {"real", "echo 'a\rb\u202Ec'", "a^Mb\\u{202E}c"},
        // Yijing hexagrams and circled numbers: one column by one table, two by the other.
        {"hexagrams", "echo " + repeat("\u4DC0", 60) + " ; touch PWNED-A", "touch PWNED-A"},
        {"circled", "echo " + repeat("\u3248", 70) + " ; touch PWNED-B", "touch PWNED-B"},
        // Ambiguous widths are counted at the wider, so no row reaches the edge either way.
        {"ambiguous", "echo " + repeat("\u00B1", 130) + " ; touch PWNED-C", "touch PWNED-C"},
    };
    // Each case in a session of its own: the model asks to run the case's command.
    for (const auto& c : cases) {
        FakeModelService service([&](const ModelCall&) {
            return ModelAnswer::call("c1", "exec_shell", {{"command", c.command}});
        });
        CardSession s;
        s.start(service, 120, 40);
        ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
        s.command("/mode ask");
        ASSERT_TRUE(s.prompt("run it")) << s.screen();
        ASSERT_TRUE(s.wait_for("Waiting for approval")) << c.name << "\n" << s.screen();
        std::this_thread::sleep_for(300ms);
        const auto screen = s.screen();
        EXPECT_NE(screen.find(c.must_show), std::string::npos) << c.name << "\n" << screen;
        // The card's rows end before the last column, as the terminal counts them.
        std::istringstream rows(screen);
        for (std::string row; std::getline(rows, row);) {
            if (row.starts_with("  command:") || row.starts_with("\u21AA")) {
                EXPECT_LT(terminal_width(row), 120) << c.name << ": " << row;
            }
        }
    }
}

TEST(CardOnScreen, EntersThatArriveTogetherNeverApproveAnUnseenPage) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    std::string command;
    for (int i = 0; i < 61; ++i) command += "echo line-" + std::to_string(i) + "\n";
    command += "touch ran.marker";
    FakeModelService service([&](const ModelCall& c) {
        if (!c.tool_results.empty()) return ModelAnswer::say("all done");
        return ModelAnswer::call("c1", "exec_shell", {{"command", command}});
    });
    CardSession s;
    s.start(service, 60, 20);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/mode ask");
    ASSERT_TRUE(s.prompt("run it")) << s.screen();
    ASSERT_TRUE(s.wait_for("Show all")) << s.screen();
    s.keys("Enter");
    ASSERT_TRUE(s.wait_for("Approve? Lines 1-")) << s.screen();
    // A held key, type-ahead or a slow link: four Enters in one read.
    s.keys("Enter Enter Enter Enter");
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(fs::exists(s.project() / "ran.marker")) << s.screen();
    // Paged one Enter at a time, each after its page was drawn and read, the command runs.
    for (int i = 0; i < 20 && !fs::exists(s.project() / "ran.marker"); ++i) {
        s.keys("Enter");
        std::this_thread::sleep_for(600ms);
    }
    EXPECT_TRUE(s.wait_for("all done")) << s.screen();
    EXPECT_TRUE(fs::exists(s.project() / "ran.marker"));
    EXPECT_TRUE(s.quit()) << s.screen();
}

// Enter approves a card only once it could be read, judged by when the key came: Enters that
// arrive together (a held key or type-ahead read at once), line breaks pasted unbracketed, and
// an Enter typed while the program was stopped, before the card it would answer was drawn, never
// approve; a single Enter pressed on a card that has been on the screen always does.
TEST(CardOnScreen, OnlyAnEnterPressedOnceTheCardWasThereApprovesIt) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    const fs::path marker =
        fs::temp_directory_path() / ("PWNED-HELD-" + std::to_string(::getpid()));
    fs::remove(marker);
    auto service = two_calls(marker);
    CardSession s;
    s.start(service, 120, 40);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/mode ask");
    ASSERT_TRUE(s.prompt("run it")) << s.screen();
    ASSERT_TRUE(s.wait_for("echo first-harmless")) << s.screen();
    std::this_thread::sleep_for(600ms);
    // Twelve Enters written at once: none approves, and the card says why.
    s.bytes("0d 0d 0d 0d 0d 0d 0d 0d 0d 0d 0d 0d");
    ASSERT_TRUE(s.wait_for("again to approve")) << s.screen();
    EXPECT_NE(s.screen().find("Waiting for approval"), std::string::npos) << s.screen();
    // Pasted unbracketed: a line break first, text, a line break; then the same with line feeds.
    // Nothing is approved, the text stays in the input.
    s.bytes("0d 65 63 68 6f 20 68 69 0d");
    EXPECT_TRUE(s.wait_for("> echo hi")) << s.screen();
    s.keys("Escape");
    ASSERT_TRUE(s.wait_gone("> echo hi")) << s.screen();
    s.bytes("0a 6e 70 6d 0a");
    EXPECT_TRUE(s.wait_for("> npm")) << s.screen();
    s.keys("Escape");
    ASSERT_TRUE(s.wait_gone("> npm")) << s.screen();
    EXPECT_NE(s.screen().find("Waiting for approval"), std::string::npos) << s.screen();

    // A deliberate Enter approves the first card. The program is stopped before the second card
    // comes, and an Enter typed meanwhile is read once it runs again: it came before that card
    // was drawn and does not approve it.
    s.keys("Enter");
    ASSERT_TRUE(s.wait_for("\u2713 exec_shell \u2192 echo first-harmless")) << s.screen();
    const pid_t pid = s.program();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGSTOP);
    s.bytes("0d");
    std::this_thread::sleep_for(4s);  // the second call's answer arrives meanwhile
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(s.wait_for("touch " + marker.string().substr(0, 20))) << s.screen();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(marker)) << s.screen();
    EXPECT_NE(s.screen().find("Waiting for approval"), std::string::npos) << s.screen();

    // Stopped while the card is on the screen: an Enter typed meanwhile could have come at any
    // moment of the stop, the first moment after the frame too, and does not approve; the card
    // says so.
    ASSERT_EQ(s.screen().find("again to approve"), std::string::npos) << s.screen();
    ::kill(pid, SIGSTOP);
    s.bytes("0d");
    std::this_thread::sleep_for(1s);
    ::kill(pid, SIGCONT);
    EXPECT_TRUE(s.wait_for("again to approve")) << s.screen();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(marker)) << s.screen();
    EXPECT_NE(s.screen().find("Waiting for approval"), std::string::npos) << s.screen();

    // One deliberate Enter on the card that has been on the screen approves it.
    s.keys("Enter");
    EXPECT_TRUE(s.wait_for("all done")) << s.screen();
    EXPECT_TRUE(fs::exists(marker));
    fs::remove(marker);
    EXPECT_TRUE(s.quit()) << s.screen();
}

// A file's name that ends in a blank is drawn with it, and LF content written over a CRLF file is
// shown as the bytes written: the card says the endings are kept, and the file gets them.
TEST(CardOnScreen, ATrailingBlankAndACrlfFileAreDrawnAsWritten) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        std::string name, file, content, must_show;
    } cases[] = {
        {"blank", "run.sh ", "echo hi\n", "run.sh\\u{0020}"},
        {"crlf", "dos.txt", "one\ntwo\nthree\n", "written with CRLF line endings"},
    };
    for (const auto& c : cases) {
        CardSession s;
        const auto file = s.project() / c.file;
        { std::ofstream(s.project() / "dos.txt", std::ios::binary) << "one\r\ntwo\r\n"; }
        FakeModelService service([&](const ModelCall& call) {
            if (!call.tool_results.empty()) return ModelAnswer::say("all done");
            return ModelAnswer::call("c1", "write_file",
                                     {{"path", file.string()}, {"content", c.content}});
        });
        s.start(service, 160, 40);
        ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
        s.command("/mode ask");
        ASSERT_TRUE(s.prompt("write it")) << s.screen();
        ASSERT_TRUE(s.wait_for("Waiting for approval")) << c.name << "\n" << s.screen();
        std::this_thread::sleep_for(600ms);
        const auto screen = s.screen();
        EXPECT_NE(screen.find(c.must_show), std::string::npos) << c.name << "\n" << screen;
        if (c.name == "crlf") {
            EXPECT_NE(screen.find("+ three^M"), std::string::npos) << screen;
            EXPECT_EQ(screen.find("- one^M"), std::string::npos) << screen;
        }
        // Approved, the file the card named gets the bytes the card showed.
        s.keys("Enter");
        ASSERT_TRUE(s.wait_for("all done")) << s.screen();
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                  c.name == "crlf" ? std::string("one\r\ntwo\r\nthree\r\n") : c.content);
        EXPECT_TRUE(s.quit()) << s.screen();
    }
}

}  // namespace
