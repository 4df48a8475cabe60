// Only a lone Enter the user pressed answers a decision, in the real program in tmux against the
// fake model service: exact bytes written at once on the program's terminal (tmux send-keys), and
// keys typed at exact times into a real tmux client the test attaches from a pty of its own, so
// that tmux's escape-time joins an Esc and the Enter after it as it does for a user.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model_service.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace enter_on_screen {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

// A tmux client attached to session "s" from a pty the test holds: what is written here is typed
// on the client's terminal, read by tmux as a user's keys are.
class AttachedClient {
  public:
    AttachedClient(const std::string& sock, int width, int height) {
        // Everything the child needs is made before the fork: it only executes.
        std::vector<std::string> args{"tmux", "-L", sock, "attach-session", "-t", "s"};
        const char* path = std::getenv("PATH");
        std::vector<std::string> env{std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                     "TERM=xterm-256color", "LANG=C.UTF-8"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        struct winsize ws {};
        ws.ws_col = static_cast<unsigned short>(width);
        ws.ws_row = static_cast<unsigned short>(height);
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            ::execvpe("tmux", argv.data(), envp.data());
            ::_exit(127);
        }
        // What tmux draws on the client's terminal is read and dropped, so that it never waits.
        if (pid_ > 0)
            drain_ = std::thread([fd = master_] {
                char b[4096];
                while (::read(fd, b, sizeof b) > 0) {
                }
            });
    }
    ~AttachedClient() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (drain_.joinable()) drain_.join();
        if (master_ >= 0) ::close(master_);
    }
    AttachedClient(const AttachedClient&) = delete;
    AttachedClient& operator=(const AttachedClient&) = delete;

    bool started() const { return pid_ > 0; }
    // Typed on the client's terminal at once; returns when the pty has taken it.
    void type(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(std::size_t(n));
        }
    }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::thread drain_;
};

// Every prompt is "go-<n>"; the model answers it by what the test asks of it (a command to
// approve, a plan, a yes-or-no question) and ends each round with "round over go-<n>".
enum class Ask { Card, Plan, Confirm };

std::string round_of(const ModelCall& c) {
    static const std::regex go("go-[0-9]+");
    for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it) {
        if (it->value("role", "") != "user") continue;
        const std::string text = it->contains("content") ? (*it)["content"].dump() : "";
        std::smatch m;
        if (std::regex_search(text, m, go)) return m.str();
    }
    return "go-0";
}

FakeModelService service_for(Ask ask, const fs::path& markers) {
    return FakeModelService([ask, markers](const ModelCall& c) {
        if (c.tool_names.empty()) return ModelAnswer::say("t");
        const std::string round = round_of(c);
        // The round's call was answered (run, rejected or refused): the round is over.
        for (const auto& m : c.messages)
            if (m.value("role", "") == "tool" && m.value("tool_call_id", "").substr(2) == round)
                return ModelAnswer::say("round over " + round);
        switch (ask) {
            case Ask::Card:
                return ModelAnswer::call(
                    "c-" + round, "exec_shell",
                    {{"command", "touch " + (markers / ("PWNED-" + round)).string()}});
            case Ask::Plan:
                return ModelAnswer::call(
                    "p-" + round, "create_plan",
                    {{"title", "Plan " + round},
                     {"tasks", nlohmann::json::array({{{"id", 1}, {"description", "Do it"}}})}});
            case Ask::Confirm:
                break;
        }
        return ModelAnswer::call(
            "q-" + round, "ask_user",
            {{"question", "Delete everything " + round + "?"}, {"question_type", "confirm"}});
    });
}

struct EnterSession : zv::test::TmuxServer {
    zv::test::TempDir home;
    std::optional<AttachedClient> client;
    int rounds = 0;

    EnterSession() : TmuxServer("zv-enter") { fs::create_directories(home / "project"); }
    fs::path markers() const { return home.path(); }

    // The program in a 120x40 pane, tmux's escape-time at its long-standing default, and a
    // client of the same size attached (no status line, so the pane keeps its size).
    void start(const FakeModelService& service) {
        start_zorvinta(
            zv::test::ZorvintaRun(home.path(), zv::test::model_service_env(service.base_url())),
            120, 40);
        tmux("set -s escape-time 500");
        tmux("set -g status off");
        client.emplace(sock, 120, 40);
        ASSERT_TRUE(client->started());
        for (int i = 0; i < 200 && tmux("list-clients").empty(); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_FALSE(tmux("list-clients").empty());
    }
    // Exact bytes written to the program's terminal in one write.
    void bytes(const std::string& hex) { tmux("send-keys -t s -H " + hex); }
    // Starts the next round and waits for its decision: `shows` is a text of it on the screen,
    // where "{}" stands for the round's name.
    std::string next_round(const std::string& shows) {
        const std::string round = "go-" + std::to_string(++rounds);
        std::string text = shows;
        if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, round);
        EXPECT_TRUE(prompt(round)) << screen();
        EXPECT_TRUE(wait_for(text)) << round << "\n" << screen();
        // On the screen long enough that a lone Enter now would answer it.
        std::this_thread::sleep_for(700ms);
        return round;
    }
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each way an Esc and then an Enter reach the program: through tmux's client, whose escape-time
// joins them into one Alt+Enter, and as bytes on the program's own terminal (in one read, or in
// two, near the program's escape wait and well after it).
struct EscThenEnter {
    const char* what;
    std::function<void(EnterSession&)> press;
};
std::vector<EscThenEnter> esc_then_enter(bool all) {
    auto client = [](std::chrono::milliseconds gap) {
        return [gap](EnterSession& s) {
            s.client->type("\x1b");
            std::this_thread::sleep_for(gap);
            s.client->type("\r");
        };
    };
    auto raw = [](std::chrono::milliseconds gap) {
        return [gap](EnterSession& s) {
            s.bytes("1b");
            std::this_thread::sleep_for(gap);
            s.bytes("0d");
        };
    };
    std::vector<EscThenEnter> out{
        {"tmux client, Esc then Enter 20 ms later", client(20ms)},
        {"tmux client, Esc then Enter 300 ms later", client(300ms)},
        {"Esc and Enter in one read", [](EnterSession& s) { s.bytes("1b 0d"); }},
        {"Esc, then Enter 300 ms later", raw(300ms)},
    };
    if (all) {
        out.push_back({"tmux client, Esc then Enter 120 ms later", client(120ms)});
        out.push_back({"Esc, then Enter 20 ms later", raw(20ms)});
    }
    return out;
}

TEST(EnterOnScreen, EscThenEnterRejectsACardAndNeverApprovesIt) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    EnterSession s;
    auto service = service_for(Ask::Card, s.markers());
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/mode ask");
    for (const auto& c : esc_then_enter(true)) {
        const auto round = s.next_round("Waiting for approval");
        c.press(s);
        EXPECT_TRUE(s.wait_for("round over " + round)) << c.what << "\n" << s.screen();
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(fs::exists(s.markers() / ("PWNED-" + round))) << c.what << "\n" << s.screen();
        EXPECT_NE(s.screen().find("Rejected by the user"), std::string::npos) << c.what;
    }
    // A single deliberate Enter still approves at once.
    const auto round = s.next_round("Waiting for approval");
    s.client->type("\r");
    EXPECT_TRUE(s.wait_for("round over " + round)) << s.screen();
    EXPECT_TRUE(fs::exists(s.markers() / ("PWNED-" + round))) << s.screen();
    EXPECT_TRUE(s.quit()) << s.screen();
}

TEST(EnterOnScreen, EscThenEnterKeepsThePlanUnapproved) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    EnterSession s;
    auto service = service_for(Ask::Plan, s.markers());
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/mode plan");
    ASSERT_TRUE(s.wait_for("[Plan]")) << s.screen();
    for (const auto& c : esc_then_enter(false)) {
        const auto cancelled = count(s.screen(), "Plan approval cancelled");
        const auto round = s.next_round("round over {}");
        ASSERT_TRUE(s.wait_for("Plan created. Press Enter to approve")) << s.screen();
        c.press(s);
        std::this_thread::sleep_for(1s);
        const auto screen = s.screen();
        EXPECT_EQ(screen.find("Plan approved"), std::string::npos) << c.what << "\n" << screen;
        EXPECT_NE(screen.find("[Plan]"), std::string::npos) << c.what << "\n" << screen;
        EXPECT_GT(count(screen, "Plan approval cancelled"), cancelled) << c.what << "\n" << screen;
    }
    // A single deliberate Enter approves the next plan.
    s.next_round("round over {}");
    ASSERT_TRUE(s.wait_for("Plan created. Press Enter to approve")) << s.screen();
    s.client->type("\r");
    EXPECT_TRUE(s.wait_for("Plan approved. Switched to Ask mode")) << s.screen();
    EXPECT_TRUE(s.quit()) << s.screen();
}

TEST(EnterOnScreen, EscThenEnterAnswersAConfirmNo) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    EnterSession s;
    auto service = service_for(Ask::Confirm, s.markers());
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    // The answer the model was given in the round, as the engine words a yes or a no.
    auto answer_of = [&](const std::string& round) {
        std::string answer;
        for (const auto& c : service.calls())
            if (round_of(c) == round)
                for (const auto& r : c.tool_results)
                    if (r.find("用户确认") != std::string::npos) answer = r;
        return answer;  // the round's own, the last of its conversation
    };
    for (const auto& c : esc_then_enter(false)) {
        const auto round = s.next_round("Delete everything {}?");
        c.press(s);
        EXPECT_TRUE(s.wait_for("round over " + round)) << c.what << "\n" << s.screen();
        EXPECT_NE(answer_of(round).find("否"), std::string::npos) << c.what << answer_of(round);
    }
    const auto round = s.next_round("Delete everything {}?");
    s.client->type("\r");
    EXPECT_TRUE(s.wait_for("round over " + round)) << s.screen();
    EXPECT_NE(answer_of(round).find("是"), std::string::npos) << answer_of(round);
    EXPECT_TRUE(s.quit()) << s.screen();
}

// A paste handed over in pieces, keys the program drops beside an Enter, a held-back Enter and
// the Enters after it, and an Enter a letter followed: none approves a card; the sign says what
// to do, and the Enter pressed as it says approves at once, as does one read with the pointer's
// motion.
TEST(EnterOnScreen, OnlyALoneEnterApprovesACardAndTheSignSaysWhatToDo) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    EnterSession s;
    auto service = service_for(Ask::Card, s.markers());
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/mode ask");
    auto ran = [&](const std::string& round) {
        return fs::exists(s.markers() / ("PWNED-" + round));
    };
    // Once the sign says to press Enter again, one Enter approves.
    auto approve_as_told = [&](const std::string& round, const char* what) {
        ASSERT_TRUE(s.wait_for("again to approve")) << what << "\n" << s.screen();
        s.client->type("\r");
        EXPECT_TRUE(s.wait_for("round over " + round)) << what << "\n" << s.screen();
        EXPECT_TRUE(ran(round)) << what;
    };

    // 4096 spaces, then the Enter 20 ms later: the paste's last piece. A run whose own gap came
    // out longer than meant (a loaded machine) tries again.
    {
        const auto round = s.next_round("Waiting for approval");
        bool tried = false;
        for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
            s.client->type(std::string(4096, ' '));
            const auto typed = Clock::now();
            std::this_thread::sleep_for(20ms);
            if (Clock::now() - typed > 35ms) {
                std::this_thread::sleep_for(1500ms);
                continue;
            }
            s.client->type("\r");
            tried = true;
        }
        ASSERT_TRUE(tried);
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(ran(round)) << s.screen();
        EXPECT_NE(s.screen().find("Waiting for approval"), std::string::npos) << s.screen();
        approve_as_told(round, "after a paste");
    }
    // Insert, or an unknown sequence, in the Enter's read.
    for (const char* hex : {"1b 5b 32 7e 0d", "0d 1b 5b 39 39 7e"}) {
        const auto round = s.next_round("Waiting for approval");
        s.bytes(hex);
        EXPECT_TRUE(s.wait_for("came too soon")) << hex << "\n" << s.screen();
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(ran(round)) << hex;
        approve_as_told(round, hex);
    }
    // The pointer's motion report in the Enter's read: an honest Enter, approved at once.
    {
        const auto round = s.next_round("Waiting for approval");
        s.bytes("1b 5b 3c 33 35 3b 31 30 3b 35 4d 0d 1b 5b 3c 33 35 3b 31 31 3b 35 4d");
        EXPECT_TRUE(s.wait_for("round over " + round, 10s)) << s.screen();
        EXPECT_TRUE(ran(round));
    }
    // Held back (two Enters in one read), then Enters every 0.6 s: each comes before the wait is
    // over, so none approves, and the sign says to wait. Then it says to press Enter again, and
    // the Enter pressed then approves.
    {
        const auto round = s.next_round("Waiting for approval");
        // Gaps are measured from the held-back Enter itself: a loaded machine that spaces them
        // by the wait or more makes an Enter that may rightly approve, and the run asks less.
        auto last = Clock::now();
        s.bytes("0d 0d");
        ASSERT_TRUE(s.wait_for("came too soon")) << s.screen();
        bool spaced = true;  // every Enter came less than the wait after the one before
        bool told_to_wait = false;
        for (int i = 0; i < 6; ++i) {
            const auto left = 600ms - (Clock::now() - last);
            if (left > 0ms) std::this_thread::sleep_for(left);
            const auto now = Clock::now();
            if (now - last > 750ms) spaced = false;
            s.client->type("\r");
            last = now;
            std::this_thread::sleep_for(250ms);
            if (s.screen().find("wait a moment") != std::string::npos) told_to_wait = true;
        }
        if (spaced) {
            EXPECT_FALSE(ran(round)) << s.screen();
            EXPECT_TRUE(told_to_wait) << s.screen();
        }
        if (!ran(round)) approve_as_told(round, "after Enters every 0.6 s");
    }
    // Enter, then a letter 150 ms later (the user starting the next prompt): no approval, and
    // once the letter is rubbed out the card shows that Enter as held back.
    {
        const auto round = s.next_round("Waiting for approval");
        s.client->type("\r");
        const auto entered = Clock::now();
        std::this_thread::sleep_for(150ms);
        const bool soon = Clock::now() - entered < 190ms;
        s.client->type("x");
        std::this_thread::sleep_for(1s);
        if (soon) {
            EXPECT_FALSE(ran(round)) << s.screen();
        }
        if (!ran(round)) {
            EXPECT_NE(s.screen().find("> x"), std::string::npos) << s.screen();
            s.client->type("\x7f");
            EXPECT_TRUE(s.wait_for("came too soon")) << s.screen();
            approve_as_told(round, "after Enter and a letter");
        }
    }
    EXPECT_TRUE(s.quit()) << s.screen();
}

}  // namespace enter_on_screen
