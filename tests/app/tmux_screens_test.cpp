// The file tree and the sign-in of the real program in a real pty (tmux): a project with a huge
// folder, a link loop, an unreadable folder, a binary file and a file full of escape sequences;
// signing in and out against a fake sign-in service on 127.0.0.1, with the password looked for
// on every captured screen, in the logs and in the configuration file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zv::test::have_tmux;
using zv::test::zorvinta_program;

// The pane of these tests keeps every screen it captured, to look for secrets afterwards.
struct Tmux : zv::test::TmuxServer {
    Tmux() : TmuxServer("zv-screens") { keep_screens = true; }
};

TEST(TmuxFileTree, HugeFolderLinkLoopUnreadableFolderBinaryAndEscapeSequences) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zorvinta_program()));
    zv::test::TempDir home;
    const fs::path project = home / "project";
    fs::create_directories(project / "big");
    for (int i = 0; i < 20000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.txt", i);
        std::ofstream(project / "big" / name) << "x";
    }
    fs::create_directories(project / "loop");
    fs::create_directory_symlink(project / "loop", project / "loop" / "again");
    fs::create_directories(project / "locked" / "inside");
    fs::permissions(project / "locked", fs::perms::none);
    std::ofstream(project / "bin.dat", std::ios::binary) << std::string("ab\0cd", 5);
    std::ofstream(project / "evil.txt", std::ios::binary)
        << "T \x1b]0;PWNED\x07\nC \x1b[2J\nU \xc2\x9b"
           "31m\nR \x9b"
           "2J\n";

    // As root every folder is readable: the program then runs as nobody, so that the locked
    // folder really is unreadable to it.
    std::string as_user;
    if (::geteuid() == 0) {
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "running as root without setpriv: no folder can be unreadable";
        as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        for (auto& p : fs::recursive_directory_iterator(
                 home.path(), fs::directory_options::skip_permission_denied))
            if (p.path() != project / "locked")
                ::chmod(p.path().c_str(), p.is_directory() ? 0777 : 0666);
        ::chmod(home.path().c_str(), 0777);
    }
    Tmux t;
    zv::test::ZorvintaRun run(home.path());
    run.as_user = as_user;
    t.start_zorvinta(run, 200, 50);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.capture();
    const std::string title = t.tmux("display -p -t s '#{pane_title}'");
    t.keys("C-b");
    ASSERT_TRUE(t.wait_for("▸ loop")) << t.capture();
    // Folders first, then files, by name.
    auto s = t.capture();
    EXPECT_LT(s.find("▸ big"), s.find("▸ locked"));
    EXPECT_LT(s.find("▸ loop"), s.find("bin.dat"));
    EXPECT_LT(s.find("bin.dat"), s.find("evil.txt"));

    t.keys("Right");  // big: 20,000 files, the first 5,000 listed
    ASSERT_TRUE(t.wait_for("f00000.txt")) << t.capture();
    EXPECT_TRUE(t.wait_for("Folder big holds more entries than the tree lists")) << t.capture();
    t.keys("Left");
    ASSERT_TRUE(t.wait_for("▸ big")) << t.capture();

    t.keys("Down");
    t.keys("Enter");  // locked
    ASSERT_TRUE(t.wait_for("Cannot read folder locked: Permission denied")) << t.capture();
    t.keys("Down");
    t.keys("Right");  // loop, then the link back to it
    ASSERT_TRUE(t.wait_for("▸ again")) << t.capture();
    t.keys("Down");
    t.keys("Right");
    ASSERT_TRUE(t.wait_for("▾ again")) << t.capture();
    s = t.capture();
    auto again = s.find("▾ again");
    EXPECT_EQ(s.find("again", again + 10), std::string::npos) << "the loop opened empty\n" << s;

    t.keys("Down");
    t.keys("Enter");  // bin.dat
    ASSERT_TRUE(t.wait_for("[Cannot read file: bin")) << t.capture();
    t.keys("Down");
    t.keys("Enter");  // evil.txt
    ASSERT_TRUE(t.wait_for("Preview: evil.txt")) << t.capture();
    ASSERT_TRUE(
        t.wait_for("   4  R \xEF\xBF\xBD"
                   "2J"))
        << t.capture();
    s = t.capture();
    EXPECT_NE(s.find("   1  T  ]0;PWNED"), std::string::npos) << s;
    EXPECT_NE(s.find("   2  C  [2J"), std::string::npos) << s;
    EXPECT_NE(s.find("   3  U  31m"), std::string::npos) << s;
    // The terminal's title and screen are untouched: the tree is still there, the title as before.
    EXPECT_NE(s.find("▸ big"), std::string::npos);
    EXPECT_EQ(t.tmux("display -p -t s '#{pane_title}'"), title);
    ASSERT_TRUE(t.quit()) << t.capture();
    fs::permissions(project / "locked", fs::perms::owner_all);
}

TEST(TmuxSignIn, SignInFailuresTimeOutAndSignOutLeaveNoPasswordBehind) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zorvinta_program()));
    zv::test::TempDir home;
    const fs::path project = home / "project";
    fs::create_directories(project);
    zv::test::FakeHttpServer server;
    server.on_handler(
        "POST", "/api/auth/login", [](const httplib::Request& req, httplib::Response& res) {
            if (req.body.find("\"slow@x.io\"") != std::string::npos) {
                std::this_thread::sleep_for(12s);
            } else if (req.body.find("\"ok@x.io\"") != std::string::npos) {
                res.status = 200;
                res.set_content(R"({"access_token":"acc-tok","refresh_token":"ref-tok"})",
                                "application/json");
                return;
            } else if (req.body.find("\"html@x.io\"") != std::string::npos) {
                res.status = 200;
                res.set_content("<html>oops</html>", "text/html");
                return;
            }
            res.status = 401;
            res.set_content(R"({"message":"Invalid credentials"})", "application/json");
        });
    server.on("DELETE", "/api/auth/logout", zv::test::Reply(204, ""));
    Tmux t;
    t.start_zorvinta(zv::test::ZorvintaRun(home.path(), "ZORVINTA_API_URL=" + server.base_url()));
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.capture();
    const std::string password = "Pw-Never-Shown-42";
    auto sign_in = [&](const std::string& email) {
        t.keys("s");
        ASSERT_TRUE(t.wait_for("[type email]")) << t.capture();
        t.type(email);
        t.keys("Tab");
        t.type(password);
        ASSERT_TRUE(t.wait_for("Password:    ●●●●●●●●●●●●●●●●●")) << t.capture();
        t.keys("Enter");
    };
    t.keys("C-s");
    ASSERT_TRUE(t.wait_for("[s] Sign in")) << t.capture();

    sign_in("bad@x.io");
    ASSERT_TRUE(t.wait_for("Login failed: Invalid credentials")) << t.capture();
    sign_in("html@x.io");
    ASSERT_TRUE(t.wait_for("Login failed: invalid response from server")) << t.capture();

    // No answer: the screen keeps drawing and taking keys while the request waits.
    sign_in("slow@x.io");
    ASSERT_TRUE(t.wait_for("Signing in…")) << t.capture();
    t.keys("Escape");
    // The conversation shows under the overlay too: wait for the overlay to go, well before
    // the request ends.
    EXPECT_TRUE(t.wait_gone("Settings", 5s)) << t.capture();
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.capture();
    t.keys("C-s");
    ASSERT_TRUE(t.wait_for("Signing in…")) << t.capture();
    ASSERT_TRUE(t.wait_for("Login failed: ", 30s)) << t.capture();

    sign_in("ok@x.io");
    ASSERT_TRUE(t.wait_for("Signed in successfully!")) << t.capture();
    const fs::path cfg = home / ".zorvinta/config.toml";
    auto text = zv::test::read_file(cfg);
    EXPECT_NE(text.find("acc-tok"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    t.keys("o");
    ASSERT_TRUE(t.wait_for("Signed out")) << t.capture();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        bool seen = false;
        for (const auto& r : server.requests()) seen |= r.method == "DELETE";
        if (seen) break;
        std::this_thread::sleep_for(50ms);
    }
    bool revoked = false;
    for (const auto& r : server.requests())
        if (r.method == "DELETE") revoked = r.header("Authorization") == "Bearer acc-tok";
    EXPECT_TRUE(revoked);
    EXPECT_EQ(zv::test::read_file(cfg).find("acc-tok"), std::string::npos);

    ASSERT_TRUE(t.quit()) << t.capture();
    // The password was sent (four times) and is nowhere else: not on any screen, in no log file
    // and in no configuration file.
    std::size_t sent = 0;
    for (const auto& r : server.requests()) sent += r.body.find(password) != std::string::npos;
    EXPECT_EQ(sent, 4u);
    for (const auto& s : t.seen) ASSERT_EQ(s.find(password), std::string::npos) << s;
    for (auto& p : fs::recursive_directory_iterator(home.path())) {
        if (p.is_regular_file()) {
            EXPECT_EQ(zv::test::read_file(p.path()).find(password), std::string::npos) << p.path();
        }
    }
}

// The screens a user reaches from the conversation: the agent wizard with its validation line
// and confirmation page, and the dashboard's three tabs with a form.
TEST(TmuxScreens, WizardAndDashboardTabsAreReachedAndLeft) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zorvinta_program()));
    zv::test::TempDir home;
    const fs::path project = home / "project";
    fs::create_directories(project);
    Tmux t;
    t.start_zorvinta(zv::test::ZorvintaRun(home.path()));
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.capture();

    t.type("/agent new");
    ASSERT_TRUE(t.wait_for("> /agent new")) << t.capture();
    t.keys("Enter");  // no popup is drawn for a whole command: Enter runs it
    ASSERT_TRUE(t.wait_for("Step 1/5  —  Name")) << t.capture();
    EXPECT_TRUE(t.wait_for("Name cannot be empty")) << t.capture();
    t.type("翻訳 agent");
    ASSERT_TRUE(t.wait_for("Only letters, numbers, hyphens, and underscores allowed"))
        << t.capture();
    t.keys("BSpace BSpace BSpace BSpace BSpace BSpace");
    t.type("_ja");
    ASSERT_TRUE(t.wait_for("│翻訳_ja")) << t.capture();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("Step 2/5  —  Description")) << t.capture();
    t.type("Translates");
    t.keys("Enter");
    t.type("Translate into Japanese.");
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("Step 4/5  —  Model")) << t.capture();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("(default)")) << t.capture();
    EXPECT_NE(t.capture().find("Name:        翻訳_ja"), std::string::npos) << t.capture();
    t.keys("Escape");
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.capture();

    t.keys("C-d");
    ASSERT_TRUE(t.wait_for(" [1] MCP Servers   [2] Agents    [3] Skills ")) << t.capture();
    t.keys("2");
    ASSERT_TRUE(t.wait_for("No agents found. Press + to create one")) << t.capture();
    t.keys("+");
    ASSERT_TRUE(t.wait_for("╭ New Agent ")) << t.capture();
    t.type("helper");
    ASSERT_TRUE(t.wait_for("Name:    helper▌")) << t.capture();
    t.keys("Escape");
    ASSERT_TRUE(t.wait_for("No agents found.")) << t.capture();
    t.keys("3");
    ASSERT_TRUE(t.wait_for("No skills installed. Press + to install one.")) << t.capture();
    t.keys("1");
    ASSERT_TRUE(t.wait_for("No MCP servers registered. Press + to add one.")) << t.capture();
    t.keys("Escape");
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.capture();
    ASSERT_TRUE(t.quit()) << t.capture();
}

}  // namespace
