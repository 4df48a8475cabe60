// The real program in a real pty: tmux starts zorvinta with an empty home and no keys, the test
// types a prompt, reads the offline echo reply, quits, checks the terminal it leaves behind, and
// starts it again with `resume` to find the conversation. Waits poll the screen for the expected
// text under a deadline.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "persistence/actor.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Acceptance, EchoReplyQuitRestoresTheTerminalAndResumeShowsTheTranscript) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zv::test::zorvinta_program())) << zv::test::zorvinta_program();
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    // No keys from the caller's environment or the account's configuration file: the offline
    // echo provider answers.
    zv::test::TmuxServer t("zv-accept");

    zv::test::ZorvintaRun run(home.path());
    run.after = "stty -a";
    t.start_zorvinta(run);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on}'"), "1\n");
    t.type("hello acceptance");
    ASSERT_TRUE(t.wait_for("> hello acceptance")) << t.screen();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("You said: hello acceptance")) << t.screen();

    ASSERT_TRUE(t.quit()) << t.screen();
    const auto after = t.screen();
    EXPECT_EQ(after.find("Welcome to Zorvinta!"), std::string::npos) << after;
    EXPECT_EQ(t.tmux("display -p -t s '#{alternate_on} #{cursor_flag} #{mouse_any_flag}'"),
              "0 1 0\n");
    ASSERT_TRUE(t.wait_for("speed")) << after;  // stty's report of the restored modes
    EXPECT_NE(t.screen().find(" icanon"), std::string::npos);
    EXPECT_EQ(t.screen().find("-icanon"), std::string::npos);

    run.after.clear();
    run.args = "resume";
    t.start_zorvinta(run);
    ASSERT_TRUE(t.wait_for("You said: hello acceptance")) << t.screen();
    EXPECT_NE(t.screen().find("hello acceptance"), std::string::npos);
    ASSERT_TRUE(t.quit()) << t.screen();
}

// A stop signal hands the terminal back in its normal mode while the program is stopped; after
// `fg` the screen is drawn again whole, keys are read raw again and the draft is kept. The
// program runs as a job of an interactive shell, as it does for a user.
TEST(Acceptance, StopAndFgHandTheTerminalBackAndTakeItAgain) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zv::test::zorvinta_program())) << zv::test::zorvinta_program();
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    zv::test::TmuxServer t("zv-accept");
    const char* path = std::getenv("PATH");
    t.start("env -i HOME=" + home.path().string() + " PATH=" + (path ? path : "/usr/bin:/bin") +
            " TERM=xterm-256color PS1='SH$ ' bash --norc --noprofile -i");
    ASSERT_TRUE(t.wait_for("SH$")) << t.screen();
    t.type("cd " + (home / "project").string() + " && " + zv::test::zorvinta_program().string());
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    t.type("draft kept");
    ASSERT_TRUE(t.wait_for("> draft kept")) << t.screen();

    std::string found;
    {
        const std::string shell = t.tmux("display -p -t s '#{pane_pid}'");
        FILE* p =
            popen(("pgrep -P " + std::to_string(std::stoi(shell)) + " -x zorvinta").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[64] = {};
        if (fgets(buf, sizeof buf, p)) found = buf;
        pclose(p);
    }
    ASSERT_FALSE(found.empty()) << "no zorvinta under the pane's shell";
    const pid_t pid = std::stoi(found);
    auto modes = [&] { return t.tmux("display -p -t s '#{alternate_on} #{mouse_any_flag}'"); };

    ASSERT_EQ(kill(pid, SIGTSTP), 0);
    ASSERT_TRUE(t.wait_for("Stopped")) << t.screen();
    EXPECT_EQ(modes(), "0 0\n");
    EXPECT_EQ(t.screen().find("Welcome to Zorvinta!"), std::string::npos) << t.screen();

    t.type("fg");
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    ASSERT_TRUE(t.wait_for("> draft kept")) << t.screen();
    EXPECT_EQ(modes(), "1 1\n");
    EXPECT_EQ(t.screen().find("Stopped"), std::string::npos) << t.screen();
    t.type("!");  // shown at once: keys are read raw again
    ASSERT_TRUE(t.wait_for("> draft kept!")) << t.screen();

    t.keys("C-c");
    ASSERT_TRUE(t.wait_gone("Welcome to Zorvinta!")) << t.screen();
    t.type("stty -a");
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("speed")) << t.screen();
    EXPECT_NE(t.screen().find(" icanon"), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("-icanon"), std::string::npos) << t.screen();
    EXPECT_EQ(modes(), "0 0\n");
}

// Two sessions, each with a prompt; `/session switch` goes back to the first, and the prompt
// typed there is stored under it.
TEST(Acceptance, SessionSwitchThenPromptStoresTheTurnUnderTheSessionSwitchedTo) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zv::test::zorvinta_program())) << zv::test::zorvinta_program();
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    const zv::test::ZorvintaRun run(home.path());
    zv::test::TmuxServer t("zv-accept");
    auto prompt = [&](const std::string& text) {
        t.type(text);
        ASSERT_TRUE(t.wait_for("> " + text)) << t.screen();
        t.keys("Enter");
        ASSERT_TRUE(t.wait_for("You said: " + text)) << t.screen();
    };

    t.start_zorvinta(run);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    prompt("alpha first");
    ASSERT_TRUE(t.quit()) << t.screen();

    t.start_zorvinta(run);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    prompt("beta second");

    const auto db = home / ".zorvinta/memory/sessions.db";
    auto turns_of = [&](zv::persistence::PersistTx& tx, const std::string& id) {
        return zv::persistence::ask(tx, zv::persistence::msg::LoadTurns{id, {}},
                                    std::chrono::seconds(30))
            .value_or(std::vector<zv::persistence::TurnRecord>{});
    };
    std::string first, second;
    {
        auto store = zv::persistence::start_persistence(db);
        auto sessions = zv::persistence::ask(store.tx, zv::persistence::msg::ListSessions{},
                                             std::chrono::seconds(30));
        ASSERT_TRUE(sessions);
        for (const auto& s : *sessions) {
            auto turns = turns_of(store.tx, s.id);
            if (!turns.empty() && turns[0].content == "alpha first") first = s.id;
            if (!turns.empty() && turns[0].content == "beta second") second = s.id;
        }
        store.tx.close();
        store.actor.join();
    }
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());

    const std::string command = "/session switch " + first;
    t.type(command);
    ASSERT_TRUE(t.wait_for("> " + command)) << t.screen();
    // The first Enter closes the command completion, the second sends the command.
    t.keys("Enter");
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("Switched to session '" + first + "'")) << t.screen();
    EXPECT_EQ(t.screen().find("beta second"), std::string::npos) << t.screen();
    prompt("gamma third");
    ASSERT_TRUE(t.quit()) << t.screen();

    auto store = zv::persistence::start_persistence(db);
    // The echo's reply is its first line.
    auto contents = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& turn : turns_of(store.tx, id))
            out.push_back(turn.content.substr(0, turn.content.find('\n')));
        return out;
    };
    auto in_first = contents(first), in_second = contents(second);
    store.tx.close();
    store.actor.join();
    EXPECT_EQ(in_first, (std::vector<std::string>{"alpha first", "You said: alpha first",
                                                  "gamma third", "You said: gamma third"}));
    EXPECT_EQ(in_second, (std::vector<std::string>{"beta second", "You said: beta second"}));
}

// One stored session of `turns` turns under `home`: "question N: what comes next?" and
// "answer N: the next one." in turn.
void store_questions(const fs::path& home, int turns) {
    auto store = zv::persistence::start_persistence(home / ".zorvinta/memory/sessions.db");
    const std::string id = "00000000-0000-4000-8000-000000000042";
    store.tx.send(zv::persistence::msg::CreateSession{id, "/tmp", "m", "auto", {}});
    for (int i = 0; i < turns; ++i) {
        bool user = i % 2 == 0;
        auto text = user ? "question " + std::to_string(i / 2) + ": what comes next?"
                         : "answer " + std::to_string(i / 2) + ": the next one.";
        // The store's inbox never waits: a full one (a loaded machine) takes the turn again later.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            zv::persistence::msg::SaveTurn save;
            save.turn =
                zv::persistence::TurnRecord::make(id, i + 1, user ? "user" : "assistant", text);
            if (store.tx.send(std::move(save))) break;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "turn " << i << " not stored";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // A query answered after every turn sent before it: all are stored before the close, which
    // on a slow machine would drop what is still queued.
    ASSERT_TRUE(zv::persistence::ask(store.tx, zv::persistence::msg::ListSessions{},
                                     std::chrono::seconds(300)));
    store.tx.close();
    store.actor.join();
}

// A resumed session of 4,000 turns: the first frame shows its end, a double Up reaches its very
// first message, a page down moves on from there, and a double Down follows the end again.
TEST(Acceptance, ResumedLongSessionScrollsToItsFirstMessageAndBack) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zv::test::zorvinta_program())) << zv::test::zorvinta_program();
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    store_questions(home.path(), 4000);
    zv::test::TmuxServer t("zv-accept");
    zv::test::ZorvintaRun run(home.path());
    run.args = "resume";
    t.start_zorvinta(run, 100, 30);
    ASSERT_TRUE(t.wait_for("answer 1999: the next one.")) << t.screen();
    // Two presses are a double press when they come close together: on a loaded machine the
    // program may take them apart as two single ones, which move the view by a row each; the
    // pair is sent again then.
    auto double_press = [&](const std::string& key, const std::string& shows) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            t.keys(key + " " + key);
            if (t.wait_for(shows, std::chrono::seconds(15))) return true;
        }
        return false;
    };
    ASSERT_TRUE(double_press("Up", "question 0: what comes next?")) << t.screen();
    EXPECT_EQ(t.screen().find("answer 1999"), std::string::npos) << t.screen();
    t.keys("PageDown");
    ASSERT_TRUE(t.wait_gone("question 0: what comes next?")) << t.screen();
    ASSERT_TRUE(t.wait_for("question 5:")) << t.screen();
    ASSERT_TRUE(double_press("Down", "answer 1999: the next one.")) << t.screen();
    ASSERT_TRUE(t.quit()) << t.screen();
}

// The transcript's rows of a screen (between the header and the input's rule), each without the
// scrollbar at its end.
std::vector<std::string> transcript_rows(const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream in(screen);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) {
            first = false;
            continue;
        }
        if (line.starts_with("\u2500\u2500\u2500")) break;
        for (const char* bar : {"\u2591", "\u2588"})
            if (line.ends_with(bar)) line.resize(line.size() - std::strlen(bar));
        while (!line.empty() && line.back() == ' ') line.pop_back();
        rows.push_back(line);
    }
    return rows;
}

// Scrolling up a resumed session past the turns start-up read: the older ones come in above the
// view while it moves, and every page up moves it by exactly ten rows, over two pages read back.
TEST(Acceptance, ScrollingUpPastWhatResumeReadMovesTheViewEvenly) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zv::test::zorvinta_program())) << zv::test::zorvinta_program();
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    store_questions(home.path(), 1000);
    zv::test::TmuxServer t("zv-accept");
    zv::test::ZorvintaRun run(home.path());
    run.args = "resume";
    t.start_zorvinta(run, 100, 30);
    ASSERT_TRUE(t.wait_for("answer 499: the next one.")) << t.screen();
    // The rows to compare with once start-up has drawn its last frame: the same rows on two
    // looks in a row.
    auto rows = transcript_rows(t.screen());
    for (int looks = 0; looks < 600; ++looks) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto again = transcript_rows(t.screen());
        if (again == rows) break;
        rows = std::move(again);
    }
    ASSERT_GT(rows.size(), 12u);
    for (int press = 0; press < 50; ++press) {
        const auto before = t.screen();
        t.keys("PageUp");
        // The rows shown before, ten rows lower: nothing jumps when older turns come in.
        auto moved = [&](const std::vector<std::string>& now) {
            if (now.size() != rows.size()) return false;
            for (std::size_t i = 0; i + 10 < rows.size(); ++i)
                if (now[i + 10] != rows[i]) return false;
            return true;
        };
        std::vector<std::string> now;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = transcript_rows(t.screen());
        } while (!moved(now) && std::chrono::steady_clock::now() < deadline);
        ASSERT_TRUE(moved(now)) << "page up " << press << " from\n"
                                << before << "\nto\n"
                                << t.screen();
        rows = now;
    }
    // Fifty pages of ten rows above the end: turns start-up had not read (it read questions 400
    // to 499).
    const auto screen = t.screen();
    auto at = screen.find("question ");
    ASSERT_NE(at, std::string::npos) << screen;
    EXPECT_LT(std::stoi(screen.substr(at + 9)), 300) << screen;
    ASSERT_TRUE(t.quit()) << t.screen();
}

// One streamed answer of an OpenAI-compatible service: a shell call first, then a short text.
std::string shell_call_then_text(bool call, const std::string& command) {
    nlohmann::json delta;
    if (call) {
        nlohmann::json fn = {{"name", "exec_shell"},
                             {"arguments", nlohmann::json{{"command", command}}.dump()}};
        delta["tool_calls"] =
            nlohmann::json::array({{{"index", 0}, {"id", "c1"}, {"function", fn}}});
    } else {
        delta["content"] = "All done.";
    }
    nlohmann::json chunk;
    chunk["choices"] = nlohmann::json::array({{{"delta", delta}}});
    return "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n";
}

std::string mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "missing";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
    return buf;
}

// A shell call of several lines, one of them 600 characters long, on a small screen: the prompt
// says that not everything is shown and Enter first shows it all; only the next Enter runs it.
// The command runs without the assistant's key in its environment, and the files of a fresh
// start are private.
TEST(Acceptance, ApprovalShowsTheWholeCommandAndChildrenGetNoKey) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zv::test::zorvinta_program())) << zv::test::zorvinta_program();
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    const auto marker = home / "approved";
    const auto env_out = home / "env.txt";
    const std::string command = "true\necho " + std::string(600, 'x') + " >/dev/null\nenv > " +
                                env_out.string() + "\ntouch " + marker.string();

    zv::test::FakeHttpServer srv;
    std::atomic<int> n{0};
    srv.on_handler(
        "POST", "/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
            // The prompt's first round (it offers the tools) gets the call; the
            // round after the result, and side requests, get text.
            bool call = req.body.find("\"exec_shell\"") != std::string::npos &&
                        req.body.find("\"tool_call_id\"") == std::string::npos;
            if (call) ++n;
            res.set_content(shell_call_then_text(call && n == 1, command), "text/event-stream");
        });
    zv::test::TmuxServer t("zv-accept");
    t.start_zorvinta(zv::test::ZorvintaRun(home.path(), zv::test::model_service_env(
                                                            srv.base_url(), "sk-test-secret-4711")),
                     80, 24);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    for (auto [path, mode] :
         {std::pair{home / ".zorvinta", "700"}, std::pair{home / ".zorvinta/logs", "700"},
          std::pair{home / ".zorvinta/memory", "700"},
          std::pair{home / ".zorvinta/memory/sessions.db", "600"}})
        EXPECT_EQ(mode_of(path), mode) << path;
    for (const char* companion : {"-wal", "-shm"}) {
        auto p = fs::path((home / ".zorvinta/memory/sessions.db").string() + companion);
        if (fs::exists(p)) {
            EXPECT_EQ(mode_of(p), "600") << p;
        }
    }

    t.type("clean up");
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("more lines not shown")) << t.screen();
    auto band = t.screen();
    EXPECT_NE(band.find("command: true \u21B5"), std::string::npos) << band;
    EXPECT_NE(band.find("[Enter] Show all"), std::string::npos) << band;
    EXPECT_EQ(band.find("Approve"), std::string::npos) << band;

    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("[Enter] Approve")) << t.screen();
    auto full = t.screen();
    EXPECT_NE(full.find("touch " + marker.string().substr(0, 20)), std::string::npos) << full;
    EXPECT_NE(full.find("env > "), std::string::npos) << full;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker));  // nothing ran yet

    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("All done.")) << t.screen();
    EXPECT_TRUE(fs::exists(marker));
    std::ifstream in(env_out);
    std::stringstream env;
    env << in.rdbuf();
    // A variable holding the program's key stays with it; every other reaches the command.
    EXPECT_EQ(("\n" + env.str()).find("\nZORVINTA_API_KEY="), std::string::npos) << env.str();
    EXPECT_EQ(env.str().find("sk-test-secret"), std::string::npos) << env.str();
    EXPECT_NE(("\n" + env.str()).find("\nZORVINTA_PROVIDER=openai"), std::string::npos)
        << env.str();
    EXPECT_NE(env.str().find("PATH="), std::string::npos) << env.str();

    ASSERT_TRUE(t.quit()) << t.screen();
}

// No child holds the terminal: a configured MCP server that writes to /dev/tty as it starts, and
// an approved command that writes to it and runs an interactive shell, reach nothing. The screen
// never shows their text, each learns it has no terminal, the interactive shell runs to its end
// instead of stopping, and Ctrl+C at the prompt afterwards quits.
TEST(Acceptance, NoChildReachesTheTerminal) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zv::test::zorvinta_program())) << zv::test::zorvinta_program();
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    const auto server_said = home / "server.txt";
    const auto command_said = home / "command.txt";
    const auto bash_said = home / "bash.txt";
    home.write(".zorvinta/config.toml",
               "[[mcp_servers]]\nname = \"ttyprobe\"\ncommand = \"sh\"\nargs = [\"-c\", \"(printf "
               "X%sY SERVERTTY > /dev/tty) 2>/dev/null; echo $? > " +
                   server_said.string() + "; sleep 30\"]\n");
    const std::string command = "(printf X%sY COMMANDTTY > /dev/tty) 2>/dev/null; echo $? > " +
                                command_said.string() + "\nbash -i -c 'echo interactive-done' > " +
                                bash_said.string() + " 2>&1";

    zv::test::FakeHttpServer srv;
    std::atomic<int> n{0};
    srv.on_handler(
        "POST", "/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
            bool call = req.body.find("\"exec_shell\"") != std::string::npos &&
                        req.body.find("\"tool_call_id\"") == std::string::npos;
            if (call) ++n;
            res.set_content(shell_call_then_text(call && n == 1, command), "text/event-stream");
        });
    zv::test::TmuxServer t("zv-accept");
    // The configuration file is read (it lists the server); the service comes from the variables.
    t.start_zorvinta(zv::test::ZorvintaRun(home.path(),
                                           "ZORVINTA_PROVIDER=openai "
                                           "ZORVINTA_API_KEY=sk-test-0123456789 "
                                           "ZORVINTA_BASE_URL=" +
                                               srv.base_url()),
                     100, 30);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    for (int i = 0; i < 100 && zv::test::read_file(server_said).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(zv::test::read_file(server_said), "") << "the server never ran";
    EXPECT_NE(zv::test::read_file(server_said), "0\n");

    t.type("probe the terminal");
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("[Enter] ")) << t.screen();
    if (t.screen().find("[Enter] Show all") != std::string::npos) {
        t.keys("Enter");
        ASSERT_TRUE(t.wait_for("[Enter] Approve")) << t.screen();
    }
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("All done.")) << t.screen();
    EXPECT_NE(zv::test::read_file(command_said), "0\n");
    EXPECT_NE(zv::test::read_file(bash_said).find("interactive-done"), std::string::npos)
        << zv::test::read_file(bash_said);
    const auto screen = t.screen();
    EXPECT_EQ(screen.find("TTYY"), std::string::npos) << screen;
    ASSERT_TRUE(t.quit()) << t.screen();
}

}  // namespace
