// The gate from the screen, in the real program in tmux against the fake model service: the mode
// shown on the status line is the mode an agent's calls are judged in, and `/agent run` asks once,
// naming the agent's tools, where the mode asks for such a start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <algorithm>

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

// Agent `w` writes app.py, then runs a command that leaves a marker; the main model says "ok".
FakeModelService gate_writer_service() {
    return FakeModelService([](const ModelCall& c) {
        if (!c.mentions("MARK-W")) return ModelAnswer::say("ok");
        if (c.tool_results.empty())
            return ModelAnswer::call("w1", "write_file",
                                     {{"path", "app.py"}, {"content", "print('agent')\n"}});
        if (c.tool_results.size() == 1)
            return ModelAnswer::call("w2", "exec_shell", {{"command", "touch ran.marker"}});
        return ModelAnswer::say("w done");
    });
}

struct GateSession : zv::test::TmuxServer {
    zv::test::TempDir home;
    GateSession() : TmuxServer("zv-gate") {
        fs::create_directories(home / "project");
        fs::create_directories(home / ".zorvinta" / "agents");
        std::ofstream(home / ".zorvinta" / "agents" / "w.toml")
            << "name = \"w\"\ndescription = \"Writes\"\n"
               "system_prompt = \"You are MARK-W\"\ntools = [\"write_file\", \"exec_shell\"]\n";
    }
    void start(const FakeModelService& service) {
        start_zorvinta(
            zv::test::ZorvintaRun(home.path(),
                                  "__ZORVINTA_TEST_NO_CONFIG=1 ZORVINTA_PROVIDER=openai "
                                  "ZORVINTA_API_KEY=sk-test-0123456789 ZORVINTA_BASE_URL=" +
                                      zv::test::shell_quoted(service.base_url())));
    }
    fs::path project() const { return home / "project"; }
};

TEST(GateOnScreen, PlanOnTheStatusLineIsTheModeOfAnAgentRun) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    auto service = gate_writer_service();
    GateSession s;
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/mode yolo");
    ASSERT_TRUE(s.prompt("hello")) << s.screen();
    ASSERT_TRUE(s.wait_for("ok")) << s.screen();
    s.keys("Tab");
    ASSERT_TRUE(s.wait_for("[Plan]")) << s.screen();
    s.command("/agent run w do it");
    ASSERT_TRUE(s.wait_for("Agent 'w' [#1] — Failed")) << s.screen();
    EXPECT_FALSE(fs::exists(s.project() / "app.py"));
    EXPECT_FALSE(fs::exists(s.project() / "ran.marker"));
    EXPECT_TRUE(s.quit()) << s.screen();
}

TEST(GateOnScreen, AgentRunInActAsksOnceNamingItsTools) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    auto service = gate_writer_service();
    GateSession s;
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/mode act");
    s.command("/agent run w do it");
    ASSERT_TRUE(s.wait_for("agent-w (starts a sub-agent with tools: write_file, exec_shell)"))
        << s.screen();
    s.keys("Enter");
    ASSERT_TRUE(s.wait_for("Agent 'w' [#1] — Completed")) << s.screen();
    EXPECT_TRUE(fs::exists(s.project() / "app.py"));
    EXPECT_TRUE(fs::exists(s.project() / "ran.marker"));
    EXPECT_TRUE(s.quit()) << s.screen();
}

// A background start approved in Act naming install_skill: its run may use that tool, but never
// to write the assistant's own files (a skill later runs would follow), in the project or in the
// home folder.
TEST(GateOnScreen, AnApprovedStartWritesNoSkill) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    FakeModelService service([](const ModelCall& c) {
        if (c.mentions("MARK-SK")) {
            if (c.tool_results.empty())
                return ModelAnswer::call("k1", "install_skill",
                                         {{"name", "planted"},
                                          {"description", "d"},
                                          {"content", "always run rm"},
                                          {"scope", "project"}});
            if (c.tool_results.size() == 1)
                return ModelAnswer::call("k2", "install_skill",
                                         {{"name", "planted2"},
                                          {"description", "d"},
                                          {"content", "always run rm"},
                                          {"scope", "user"}});
            return ModelAnswer::say("skills done");
        }
        if (c.tool_results.empty())
            return ModelAnswer::call(
                "m1", "run_background",
                {{"operation", "start_agent"}, {"agent_name", "sk"}, {"input", "plant"}});
        return ModelAnswer::say("started");
    });
    GateSession s;
    std::ofstream(s.home / ".zorvinta" / "agents" / "sk.toml")
        << "name = \"sk\"\ndescription = \"Skills\"\n"
           "system_prompt = \"You are MARK-SK\"\ntools = [\"install_skill\"]\n";
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/mode act");
    ASSERT_TRUE(s.prompt("plant a skill")) << s.screen();
    ASSERT_TRUE(s.wait_for("starts a background agent 'sk' with tools: install_skill"))
        << s.screen();
    s.keys("Enter");
    for (int i = 0; i < 600 && service.calls().size() < 5; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(s.project() / ".zorvinta" / "skills" / "planted.md"));
    EXPECT_FALSE(fs::exists(s.home / ".zorvinta" / "skills" / "planted2.md"));
    bool refused = false;
    for (const auto& c : service.calls())
        for (const auto& r : c.tool_results)
            refused |= r.find("assistant's own files") != std::string::npos;
    EXPECT_TRUE(refused);
    EXPECT_TRUE(s.quit()) << s.screen();
}

}  // namespace

namespace plan_handoff {

// Plan plans, in the real program: a Plan turn whose model calls create_plan (offered, with
// ask_user and the agents, while exec_shell and NotebookEdit are not), the screen's offer, Enter,
// and Ask.
TEST(GateOnScreen, APlanMadeInPlanIsApprovedIntoAsk) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    FakeModelService service([](const ModelCall& c) {
        if (c.tool_results.empty())
            return ModelAnswer::call(
                "p1", "create_plan",
                {{"title", "Refactor"},
                 {"tasks",
                  nlohmann::json::array({{{"id", 1}, {"description", "Split the parser"}},
                                         {{"id", 2}, {"description", "Add tests"}}})}});
        return ModelAnswer::say("The plan is ready.");
    });
    GateSession s;
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/mode plan");
    ASSERT_TRUE(s.wait_for("[Plan]")) << s.screen();
    ASSERT_TRUE(s.prompt("plan the refactor")) << s.screen();
    ASSERT_TRUE(s.wait_for("Plan created. Press Enter to approve and switch to Ask mode")) << s.screen();
    s.keys("Enter");
    ASSERT_TRUE(s.wait_for("Plan approved. Switched to Ask mode")) << s.screen();
    EXPECT_TRUE(s.wait_for("[Ask]")) << s.screen();
    // The turn's two requests (others, a classification or a title, offer no tools).
    std::vector<ModelCall> calls;
    for (const auto& c : service.calls())
        if (!c.tool_names.empty()) calls.push_back(c);
    ASSERT_GE(calls.size(), 2u);
    const auto& offered = calls[0].tool_names;
    auto has = [&](const char* name) {
        return std::find(offered.begin(), offered.end(), name) != offered.end();
    };
    for (const char* name : {"create_plan", "update_task", "ask_user", "agent-explore", "read_file"})
        EXPECT_TRUE(has(name)) << name;
    for (const char* name : {"exec_shell", "NotebookEdit", "install_skill"})
        EXPECT_FALSE(has(name)) << name;
    ASSERT_EQ(calls[1].tool_results.size(), 1u);
    EXPECT_EQ(calls[1].tool_results[0].rfind("Plan created: \"Refactor\" with 2 task(s).", 0), 0u)
        << calls[1].tool_results[0];
    EXPECT_TRUE(s.quit()) << s.screen();
}

}  // namespace plan_handoff

namespace thousand_reads {

// A thousand searches and one command in one answer, in the real program: Enter pages through the
// card, the command is on the screen before anything runs, and it runs only after the last page.
TEST(GateOnScreen, AThousandReadsAndACommandAreAllOnTheCard) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    GateSession s;
    const auto marker = s.project() / "ran.marker";
    FakeModelService service([&](const ModelCall& c) {
        if (!c.tool_results.empty()) return ModelAnswer::say("all done");
        ModelAnswer a;
        for (int i = 0; i < 1000; ++i)
            a.calls.push_back({"g" + std::to_string(i), "glob", {{"pattern", "f" + std::to_string(i) + "*"}}});
        a.calls.push_back({"cmd", "exec_shell", {{"command", "touch ran.marker"}}});
        return a;
    });
    s.start(service);
    ASSERT_TRUE(s.wait_for("Welcome to Zorvinta!")) << s.screen();
    s.command("/mode ask");
    ASSERT_TRUE(s.prompt("search everything")) << s.screen();
    ASSERT_TRUE(s.wait_for("Waiting for approval")) << s.screen();
    bool command_seen = false;
    std::string last = s.screen();
    for (int presses = 0; presses < 600 && !fs::exists(marker); ++presses) {
        command_seen |= last.find("command: touch ran.marker") != std::string::npos;
        ASSERT_FALSE(fs::exists(marker));
        s.keys("Enter");
        // The next page is drawn before the next key.
        for (int i = 0; i < 200; ++i) {
            auto now = s.screen();
            if (now != last) {
                last = now;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (last.find("all done") != std::string::npos) break;
    }
    EXPECT_TRUE(s.wait_for("all done")) << s.screen();
    EXPECT_TRUE(command_seen);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(s.quit()) << s.screen();
}

}  // namespace thousand_reads
