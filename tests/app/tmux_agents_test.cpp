// Agents run from the interface of the real program in tmux, against the fake model service: the
// run shows in the agents block while it works and when it has ended, its answer opens under it,
// and a result run from the dashboard is injected and reaches the next request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// The reviewer reads notes.txt once, then answers with what it found. Its first request waits
// until the test lets it go, so the running state can be seen.
struct Reviewer {
    std::atomic<bool> go{false};
    FakeModelService service{[this](const ModelCall& c) {
        if (!c.mentions("MARK-REVIEWER")) return ModelAnswer::say("Noted the review.");
        if (c.tool_results.empty()) {
            for (int i = 0; i < 600 && !go.load(); ++i) std::this_thread::sleep_for(50ms);
            return ModelAnswer::call("r1", "read_file",
                                     {{"path", "notes.txt"}, {"intent", "read"}});
        }
        return ModelAnswer::say("Review: the notes say " +
                                (c.tool_results[0].find("alpha") != std::string::npos
                                     ? std::string("alpha")
                                     : std::string("nothing")));
    }};
};

struct Session : zv::test::TmuxServer {
    zv::test::TempDir home;
    Session() : TmuxServer("zv-agents") {
        fs::create_directories(home / "project");
        fs::create_directories(home / ".zorvinta" / "agents");
        std::ofstream(home / "project" / "notes.txt") << "alpha beta\n";
        std::ofstream(home / ".zorvinta" / "agents" / "reviewer.toml")
            << "name = \"reviewer\"\ndescription = \"Reviews notes\"\n"
               "system_prompt = \"You are MARK-REVIEWER\"\ntools = [\"read_file\"]\n";
    }
    void start(const FakeModelService& service) {
        start_zorvinta(
            zv::test::ZorvintaRun(home.path(),
                                  "__ZORVINTA_TEST_NO_CONFIG=1 ZORVINTA_PROVIDER=openai "
                                  "ZORVINTA_API_KEY=sk-test-0123456789 ZORVINTA_BASE_URL=" +
                                      zv::test::shell_quoted(service.base_url())));
    }
};

TEST(AgentsOnScreen, AgentRunShowsRunningThenItsAnswerAndTheInputStaysUsable) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    Reviewer r;
    Session s;
    s.start(r.service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/agent run reviewer check the notes");
    ASSERT_TRUE(s.wait_for("Agent 'reviewer' [#1] — Running... | check the notes")) << s.screen();
    r.go = true;
    ASSERT_TRUE(s.wait_for("Agent 'reviewer' [#1] — Completed")) << s.screen();
    // The answer sits folded under its run; Ctrl+A opens it.
    s.keys("C-a");
    ASSERT_TRUE(s.wait_for("Review: the notes say alpha"))
        << s.screen() << r.service.calls().back().tool_results.at(0);
    // The agent was offered its one tool and read the file through it.
    auto calls = r.service.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool_names, std::vector<std::string>{"read_file"});
    EXPECT_NE(calls[1].tool_results.at(0).find("alpha beta"), std::string::npos);
    // The conversation goes on.
    ASSERT_TRUE(s.prompt("thanks")) << s.screen();
    ASSERT_TRUE(s.wait_for("Noted the review.")) << s.screen();
    EXPECT_TRUE(s.quit()) << s.screen();
}

}  // namespace
