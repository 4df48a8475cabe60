// The dashboard's three tabs in the real program (tmux) on real data: agent files of a temporary
// home and an agent run against a fake model service, project and user skill files, and the MCP
// server the project installs from npm, connected with its tools.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>

#include "support/fake_model_service.hpp"
#include "support/mcp_servers.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::test::have_tmux;
using zv::test::ModelAnswer;
using zv::test::ModelCall;
using zv::test::zorvinta_program;

// A gate the fake service's handler waits at, so that the test sees the run while it runs.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 60s, [&] { return open; });
    }
};

TEST(TmuxDashboards, AgentsFromTheHomeFolderRunWithRAndTheResultUnderV) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zorvinta_program()));
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    home.write(".zorvinta/agents/helper.toml",
               "name = \"helper\"\n"
               "description = \"Answers in one line\"\n"
               "system_prompt = \"You are HELPER-MARK.\"\n"
               // Read-only: its run starts without a question (one that may act asks first).
               "tools = [\"read_file\"]\n");
    home.write(".zorvinta/agents/翻訳.toml",
               "name = \"翻訳\"\n"
               "description = \"日本語に翻訳する 🎌\"\n"
               "system_prompt = \"Translate.\"\n"
               "daily_disabled = true\n");
    Gate gate;
    zv::test::FakeModelService service([&](const ModelCall& call) {
        if (call.mentions("HELPER-MARK")) {
            gate.wait();
            return ModelAnswer::say("The helper's answer: 42.");
        }
        return ModelAnswer::say(call.mentions("and now?") ? "Noted." : "{}");
    });
    zv::test::TmuxServer t("zv-dash");
    t.start_zorvinta(
        zv::test::ZorvintaRun(home.path(), zv::test::model_service_env(service.base_url())));
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();

    t.keys("C-d");
    ASSERT_TRUE(t.wait_for("[1] MCP Servers")) << t.screen();
    t.keys("2");
    ASSERT_TRUE(t.wait_for("helper")) << t.screen();
    ASSERT_TRUE(t.wait_for("翻訳")) << t.screen();
    auto s = t.screen();
    EXPECT_NE(s.find("idle — Answers in one line"), std::string::npos) << s;
    EXPECT_NE(s.find("idle — 日本語に翻訳する 🎌"), std::string::npos) << s;
    EXPECT_NE(s.find("🔒 Governance Only"), std::string::npos) << s;

    // Enter shows the selected agent's details.
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("📋 Agent: helper")) << t.screen();
    EXPECT_NE(t.screen().find("Model: (default)"), std::string::npos) << t.screen();

    t.keys("r");
    ASSERT_TRUE(t.wait_for("Run Agent: helper")) << t.screen();
    t.type("what is the answer?");
    ASSERT_TRUE(t.wait_for("Input:  what is the answer?")) << t.screen();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("running — Answers in one line")) << t.screen();
    gate.release();
    ASSERT_TRUE(t.wait_for("idle — Answers in one line")) << t.screen();

    t.keys("v");
    ASSERT_TRUE(t.wait_for("──── Results (1) ────")) << t.screen();
    ASSERT_TRUE(t.wait_for("#1 helper Completed")) << t.screen();
    // Enter on the result hands it to the conversation: the conversation lists the run, and the
    // next prompt's request carries the result.
    t.keys("Enter");
    t.keys("Escape");
    ASSERT_TRUE(t.wait_gone("──── Results")) << t.screen();
    t.keys("Escape");
    ASSERT_TRUE(t.wait_for("Agent 'helper' [#1] — Completed | what is the answer?")) << t.screen();
    ASSERT_TRUE(t.prompt("and now?")) << t.screen();
    ASSERT_TRUE(t.wait_for("Noted.")) << t.screen();
    ASSERT_TRUE(t.quit()) << t.screen();
    bool asked = false, injected = false;
    for (const auto& c : service.calls()) {
        asked |= c.mentions("HELPER-MARK") && c.mentions("what is the answer?");
        injected |= c.mentions("and now?") && c.mentions("The helper's answer: 42.");
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(injected);
}

TEST(TmuxDashboards, ProjectAndUserSkillFilesAreListedWithTheirDetails) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zorvinta_program()));
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    home.write("project/.zorvinta/skills/review/SKILL.md",
               "---\n"
               "name: review\n"
               "description: Reviews the diff 🔍\n"
               "runAs: subagent\n"
               "---\n"
               "Review the changes.\n");
    home.write(".zorvinta/skills/commit-msg.md",
               "---\n"
               "description: 写提交信息\n"
               "---\n"
               "Write the commit message.\n");
    zv::test::TmuxServer t("zv-dash");
    t.start_zorvinta(zv::test::ZorvintaRun(home.path()));
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();

    t.keys("C-d");
    ASSERT_TRUE(t.wait_for("[1] MCP Servers")) << t.screen();
    t.keys("3");
    ASSERT_TRUE(t.wait_for("Reviews the diff 🔍")) << t.screen();
    ASSERT_TRUE(t.wait_for("写提交信息")) << t.screen();
    auto s = t.screen();
    EXPECT_NE(s.find("commit-msg"), std::string::npos) << s;
    EXPECT_NE(s.find("review"), std::string::npos) << s;

    // The detail of the selected skill, then back to the list, then back to the conversation.
    const bool review_first = s.find("review") < s.find("commit-msg");
    if (!review_first) t.keys("Down");
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("Run as: subagent")) << t.screen();
    EXPECT_NE(t.screen().find("Name: review"), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("[Esc] Back"), std::string::npos) << t.screen();
    t.keys("Enter");  // the same row's Enter closes it
    ASSERT_TRUE(t.wait_for("写提交信息")) << t.screen();
    t.keys("Escape");
    ASSERT_TRUE(t.wait_for("Type a message")) << t.screen();
    ASSERT_TRUE(t.quit()) << t.screen();
}

// The value after `label` on the screen, with the rows it wraps onto (indented to where the value
// starts) joined back. A break at a blank takes the blank: blanks are left out of the value.
std::string wrapped_value(const std::string& screen, const std::string& label) {
    auto at = screen.find(label);
    if (at == std::string::npos) return {};
    std::istringstream rows(screen.substr(at + label.size()));
    std::string row, value;
    std::getline(rows, value);
    const std::string indent(label.size(), ' ');
    while (std::getline(rows, row) && row.rfind(indent, 0) == 0 && row.size() > indent.size() &&
           row[indent.size()] != ' ')
        value += row.substr(indent.size());
    std::erase(value, ' ');
    return value;
}

TEST(TmuxDashboards, TheNpmMcpServerIsConnectedWithItsToolCount) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    if (zv::test::node_program().empty() || zv::test::everything_server_script().empty())
        GTEST_SKIP() << "node or server-everything is missing (run ./zv test)";
    ASSERT_TRUE(fs::exists(zorvinta_program()));
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    home.write(".zorvinta/config.toml", zv::test::everything_server_toml("everything"));
    zv::test::TmuxServer t("zv-dash");
    t.start_zorvinta(zv::test::ZorvintaRun(home.path()));
    ASSERT_TRUE(t.wait_for("Type a message")) << t.screen();
    // The first frame comes before the server has answered: wait until the list says connected.
    for (int i = 0; i < 30; ++i) {
        t.command("/mcp list");
        if (t.wait_for("tools, connected", std::chrono::seconds(1))) break;
    }
    ASSERT_TRUE(t.wait_for("tools, connected", std::chrono::seconds(1))) << t.screen();
    // The tools as the server itself lists them, to compare with the dashboard's count.
    t.command("/mcp tools everything");
    ASSERT_TRUE(t.wait_for("MCP Tools for 'everything' (")) << t.screen();
    auto listed = t.screen();
    listed = listed.substr(listed.find("MCP Tools for 'everything' (") + 28);
    const std::string count = listed.substr(0, listed.find(')'));
    ASSERT_FALSE(count.empty());
    EXPECT_NE(count, "0");

    t.keys("C-d");
    ASSERT_TRUE(t.wait_for(" everything  — ")) << t.screen();
    auto s = t.screen();
    EXPECT_NE(s.find(" everything  — " + count + " tools — Connected"), std::string::npos)
        << count << "\n"
        << s;
    EXPECT_NE(s.find("●  everything"), std::string::npos) << s;
    // Enter shows its whole command line and its tools.
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("     • echo")) << t.screen();
    // A command line longer than the screen goes on under itself: read it back joined.
    EXPECT_EQ(wrapped_value(t.screen(), "     command: "),
              zv::test::node_program() + zv::test::everything_server_script() + "stdio")
        << t.screen();
    t.keys("Escape");
    ASSERT_TRUE(t.wait_for("Type a message")) << t.screen();
    ASSERT_TRUE(t.quit()) << t.screen();
}

}  // namespace
