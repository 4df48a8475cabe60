// The governance screen in the real program (tmux) against a fake model service: Ctrl+G opens it,
// a prompt runs a round in which the model makes a plan with the governance tools, the plan and
// the conversation show, and Esc goes back to the conversation screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_model_service.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

// The project lead: a plan first, then two tasks under its root, then a short report.
ModelAnswer lead(const ModelCall& call) {
    bool governing = std::find(call.tool_names.begin(), call.tool_names.end(), "govern_init") !=
                     call.tool_names.end();
    if (!governing) return ModelAnswer::say("{}");
    const auto& results = call.tool_results;
    if (results.empty())
        return ModelAnswer::call(
            "c1", "govern_init",
            {{"title", "Shop 🛒 ショップ"}, {"requirement", "An online shop"}});
    if (results.size() == 1) {
        auto plan = nlohmann::json::parse(results[0], nullptr, false);
        std::string id = plan.is_object() ? plan.value("id", "") : "";
        ModelAnswer a;
        a.calls = {{"c2",
                    "govern_add_task",
                    {{"gov_plan_id", id}, {"parent_task_id", "root"}, {"description", "Design"}}},
                   {"c3",
                    "govern_add_task",
                    {{"gov_plan_id", id}, {"parent_task_id", "root"}, {"description", "Build"}}}};
        return a;
    }
    return ModelAnswer::say("The plan has two tasks.");
}

TEST(TmuxGovernance, CtrlGOpensTheScreenAPromptMakesAPlanEscReturns) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(zv::test::zorvinta_program()));
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    zv::test::FakeModelService service(lead);
    zv::test::TmuxServer t("zv-gov");
    t.start_zorvinta(
        zv::test::ZorvintaRun(home.path(), zv::test::model_service_env(service.base_url())));
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();

    t.keys("C-g");
    ASSERT_TRUE(t.wait_for("⚡ Governance Mode")) << t.screen();
    ASSERT_TRUE(t.wait_for("Welcome to Governance Mode.")) << t.screen();
    auto s = t.screen();
    EXPECT_NE(s.find("(no plan)"), std::string::npos) << s;
    EXPECT_NE(s.find("💬 DISCUSS — Discussing requirements"), std::string::npos) << s;
    EXPECT_NE(s.find("(no agents dispatched)"), std::string::npos) << s;

    t.type("Plan an online shop");
    ASSERT_TRUE(t.wait_for("Plan an online shop")) << t.screen();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("The plan has two tasks.")) << t.screen();
    ASSERT_TRUE(t.wait_for("☐ Build")) << t.screen();
    s = t.screen();
    EXPECT_NE(s.find("Shop 🛒 ショップ"), std::string::npos) << s;
    EXPECT_NE(s.find("📋 Tasks"), std::string::npos) << s;
    EXPECT_NE(s.find("☐ Design"), std::string::npos) << s;
    EXPECT_NE(s.find("0/2 (0%)"), std::string::npos) << s;
    EXPECT_NE(s.find("Governance> The plan has two tasks."), std::string::npos) << s;
    // While the session runs, the prompt and a line per tool call show, as after a resume.
    EXPECT_NE(s.find("You> Plan an online shop"), std::string::npos) << s;
    EXPECT_NE(s.find("🛠 govern_init"), std::string::npos) << s;
    EXPECT_NE(s.find("→ completed ("), std::string::npos) << s;
    EXPECT_NE(s.find("🛠 govern_add_task"), std::string::npos) << s;

    t.keys("Escape");
    ASSERT_TRUE(t.wait_for("Type a message")) << t.screen();
    EXPECT_EQ(t.screen().find("Governance Mode"), std::string::npos) << t.screen();
    ASSERT_TRUE(t.quit()) << t.screen();
}

// Ctrl+C leaves the program from the governance screen too, as its welcome text says.
TEST(TmuxGovernance, CtrlCQuitsFromTheGovernanceScreen) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    zv::test::FakeModelService service(lead);
    zv::test::TmuxServer t("zv-gov-quit");
    t.start_zorvinta(
        zv::test::ZorvintaRun(home.path(), zv::test::model_service_env(service.base_url())));
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    t.keys("C-g");
    ASSERT_TRUE(t.wait_for("Welcome to Governance Mode.")) << t.screen();
    ASSERT_TRUE(t.quit()) << t.screen();  // Ctrl+C, then the pane's "EXITED-0"
}

}  // namespace
