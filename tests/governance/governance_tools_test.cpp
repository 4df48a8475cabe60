// The govern_* tools over one shared state: replies and errors of each tool, the plan changes
// they make, the workspace files and the agent definitions they write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "agent/agent_def.hpp"
#include "governance/tools.hpp"
#include "support/temp_dir.hpp"
#include "tools/judged_start.hpp"

namespace zv::governance {
namespace {

using nlohmann::json;
using types::GovTaskStatus;

// Drives the governance tools by name with JSON arguments against one shared plan state and a
// temporary folder. A test then checks the reply or error text, the plan held in the state, the
// files under the folder, and the engine operations left on the queue. Members are built in
// declaration order: the state takes the folder, the queue and the results store, and the tool map
// takes the state, so moving one above what it uses would read an unbuilt member. The small
// helpers below report failures without ending the test, so a later step still runs after a failed
// one.
struct Fixture : ::testing::Test {
    zv::test::TempDir tmp;
    // The state is built from this queue, and what the tools send through the state arrives here,
    // where drained() takes it out.
    RequestQueue queue{0};
    std::shared_ptr<types::SharedAgentResults> results =
        std::make_shared<types::SharedAgentResults>();
    std::shared_ptr<SharedGovernanceState> state = std::make_shared<SharedGovernanceState>(
        tmp.path() / "agents", std::vector<std::filesystem::path>{tmp.path() / "project"}, queue,
        results);
    // The lambda runs while the fixture is being constructed and reads state through this, so
    // state must stay declared above it.
    std::map<std::string, std::shared_ptr<tools::Tool>> tools_by_name = [this] {
        std::map<std::string, std::shared_ptr<tools::Tool>> m;
        for (auto& t : make_governance_tools(state)) m[t->name()] = t;
        return m;
    }();

    // at() throws on a name that is not registered, so a misspelt tool name fails the test instead
    // of adding a null entry to the map.
    tools::ToolResult call(const std::string& name, json args) {
        return tools_by_name.at(name)->execute(std::move(args), CancelFlag());
    }
    // Expects success and hands back the reply. On failure it records the error text and returns
    // an empty string, which a caller that parses JSON will then reject with an exception.
    std::string ok(const std::string& name, json args) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().text());
        return r.ok() ? r.value() : std::string();
    }
    // Expects a refusal and hands back its text. It also pins the error kind, so each refusal
    // checked through here must be an Execution error, whichever tool gave it.
    std::string fails(const std::string& name, json args) {
        auto r = call(name, std::move(args));
        EXPECT_FALSE(r.ok()) << name << " succeeded: " << (r.ok() ? r.value() : "");
        if (r.ok()) return {};
        EXPECT_EQ(r.error().kind(), tools::ToolError::Kind::Execution);
        return r.error().text();
    }
    // The requirement is fixed to "req"; the dispatch test looks for that word in the prompt sent
    // to an agent.
    std::string new_plan(const std::string& title = "Login") {
        auto reply = json::parse(ok("govern_init", {{"title", title}, {"requirement", "req"}}));
        return reply["id"];
    }
    // Returns a copy made while the lock is held. Tests can therefore keep a plan as a snapshot,
    // call a tool and compare, and the lock is free again before the next tool call.
    types::GovPlan plan(const std::string& id) { return state->lock()->plan_map.at(id); }
    // Adds a task and cuts its id out of the reply text, from "(id: " up to the next closing
    // bracket. The match points into reply, so the reply is kept in a named variable until the id
    // has been copied out.
    std::string add(const std::string& plan_id, const std::string& parent, const std::string& d) {
        auto reply = ok("govern_add_task",
                        {{"gov_plan_id", plan_id}, {"parent_task_id", parent}, {"description", d}});
        std::smatch m;
        EXPECT_TRUE(std::regex_search(reply, m, std::regex(R"(\(id: ([^)]+)\))"))) << reply;
        return m[1];
    }
    // An agent definition in the agents folder, so that tasks can be given to it.
    void define(const std::string& name) {
        // ASSERT in a helper leaves only the helper; the calling test goes on and fails later,
        // when the agent turns out to be undefined.
        ASSERT_TRUE(agent::AgentManager(tmp.path() / "agents").save({name, "d", "p"}).ok());
    }
    // Empties the queue without waiting and returns the operations in the order they were sent. A
    // second call sees only what was sent after the first.
    std::vector<types::EngineOp> drained() {
        std::vector<types::EngineOp> out;
        while (auto r = queue.try_recv().value) out.push_back(std::move(*r));
        return out;
    }
};

// The order is part of what is checked: the test without a queue at the end picks tools by
// position, for example 0 for govern_init, 5 for govern_assign and 7 for govern_dispatch.
TEST_F(Fixture, RegistersThirteenGovernanceToolsInOrder) {
    std::vector<std::string> names;
    for (auto& t : make_governance_tools(state)) {
        names.push_back(t->name());
        EXPECT_EQ(t->category(), tools::ToolCategory::Governance);
        EXPECT_FALSE(t->daily_disabled());
        EXPECT_EQ(t->input_schema()["type"], "object");
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "govern_init", "govern_init_workspace", "govern_decompose",
                         "govern_scan_agents", "govern_create_agent", "govern_assign",
                         "govern_elaborate", "govern_dispatch", "govern_verify", "govern_remediate",
                         "govern_status", "govern_add_task", "govern_update_task"}));
    // Position 10 is govern_status, which may be called with no arguments at all to list the
    // plans.
    EXPECT_FALSE(make_governance_tools(state)[10]->input_schema().contains("required"));
}

// No task_id is passed, yet the answer is about the plan, so the plan lookup has to come before
// the checks on other arguments. govern_update_task is not in the list because it has its own
// message for an id that is not a string.
TEST_F(Fixture, EveryPlanToolAnswersPlanNotFoundOnAnEmptyState) {
    EXPECT_EQ(ok("govern_status", json::object()), "No active governance plans.");
    for (const char* t : {"govern_decompose", "govern_scan_agents", "govern_assign",
                          "govern_elaborate", "govern_dispatch", "govern_verify",
                          "govern_remediate", "govern_status", "govern_add_task"})
        for (json args : {json{{"gov_plan_id", ""}, {"description", "x"}},
                          json{{"gov_plan_id", 7}, {"description", "x"}}}) {
            // With an id that is not a string, govern_status is left out here; for that tool only
            // the empty string is pinned to "Plan not found".
            if (std::string(t) == "govern_status" && !args["gov_plan_id"].is_string()) continue;
            EXPECT_EQ(fails(t, args), "Plan not found") << t;
        }
}

TEST_F(Fixture, InitBuildsThePlanAndAnswersItAsIndentedJson) {
    auto reply = ok("govern_init", {{"title", "User Login"}, {"requirement", "log users in"}});
    EXPECT_TRUE(reply.starts_with("{\n  \"id\": \"")) << reply;
    EXPECT_EQ(reply.back(), '}');
    auto j = json::parse(reply);
    std::string id = j["id"];
    EXPECT_EQ(id.size(), 36u);
    // The root task's id is derived from the plan's id, which lets other tests write it as id +
    // "-root" without asking for it.
    EXPECT_EQ(j["root"]["id"], id + "-root");
    EXPECT_EQ(j["root"]["description"], "User Login");
    EXPECT_EQ(j["phase"], "decompose");
    EXPECT_EQ(j["deliverable"]["summary"], "log users in");
    EXPECT_TRUE(j["root"]["detail"].is_null());
    // A fresh plan carries the same time in both fields; later tests rely on updated_at to tell
    // whether a call changed the plan.
    EXPECT_EQ(j["created_at"], j["updated_at"]);
    EXPECT_TRUE(
        std::regex_match(std::string(j["created_at"]), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));

    // A title that is not a string counts as not given and gets the default, and a missing
    // requirement becomes empty. An empty title, in contrast, was given and is kept as it is.
    auto untitled = json::parse(ok("govern_init", {{"title", 3}}));
    EXPECT_EQ(untitled["title"], "Untitled Plan");
    EXPECT_EQ(untitled["requirement"], "");
    EXPECT_EQ(json::parse(ok("govern_init", {{"title", ""}}))["root"]["description"], "");
    // Three govern_init calls succeeded above, so three plans stand side by side; equal or empty
    // titles do not matter because plans are keyed by id.
    EXPECT_EQ(state->lock()->plan_map.size(), 3u);

    // The title shows twice because the root task takes the plan title as its description.
    EXPECT_EQ(ok("govern_decompose", {{"gov_plan_id", id}}),
              "Plan 'User Login' has 0 milestones and root task 'User Login'. Decomposition "
              "would be done via LLM here.");
}

TEST_F(Fixture, AddTaskBuildsLevelsDedupsAndRefusesBadParents) {
    auto id = new_plan();
    auto root = id + "-root";
    // The word "root" and, two lines below, an empty parent both stand for the root task. A new id
    // is the parent's id plus "-sub-" and a suffix, so the id shows where the task was first
    // placed.
    auto a = add(id, "root", "Design");
    EXPECT_TRUE(a.starts_with(root + "-sub-"));
    auto b = add(id, "", "Build");
    auto c = add(id, a, "Schema");
    EXPECT_TRUE(c.starts_with(a + "-sub-"));
    auto p = plan(id);
    ASSERT_EQ(p.root.children.size(), 2u);
    EXPECT_EQ(p.root.children[0].level, 1);
    EXPECT_EQ(p.root.children[0].children[0].level, 2);
    EXPECT_EQ(p.root.children[1].id, b);

    // A duplicate under the same parent is a successful call, not an error, but it must leave both
    // the child list and updated_at as they were.
    auto before = plan(id).updated_at;
    EXPECT_EQ(ok("govern_add_task",
                 {{"gov_plan_id", id}, {"parent_task_id", "root"}, {"description", "Design"}}),
              "Task 'Design' already exists under parent 'Login', skipped (dedup).");
    EXPECT_EQ(plan(id).root.children.size(), 2u);
    EXPECT_EQ(plan(id).updated_at, before);
    add(id, b, "Design");  // the same text under another parent is a new task

    // The alias for the root is matched by exact case: "ROOT" is looked up as an ordinary task id
    // and is not found.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {{{"gov_plan_id", id}, {"parent_task_id", "root"}}, "description cannot be empty"},
        {{{"gov_plan_id", id}, {"parent_task_id", "ROOT"}, {"description", "x"}},
         "Parent task 'ROOT' not found in plan"},
    };
    for (auto& c : cases) EXPECT_EQ(fails("govern_add_task", c.args), c.error);

    // The root's full id works as a parent too. The goal type "Core" is not accepted with a
    // capital and is dropped without an error, while an empty detail counts as given and is stored
    // as an empty string rather than left unset.
    auto reply = ok("govern_add_task", {{"gov_plan_id", id},
                                        {"parent_task_id", root},
                                        {"description", "Ops"},
                                        {"goal_type", "Core"},
                                        {"detail", ""}});
    EXPECT_NE(reply.find("added as child of 'Login' (level 1)."), std::string::npos) << reply;
    // The copy needs a name of its own, because the reference taken next points into it and would
    // dangle if it pointed into the temporary from plan(id).
    auto after = plan(id);
    auto& ops = after.root.children.back();
    EXPECT_FALSE(ops.goal_type);
    EXPECT_EQ(ops.detail, "");
}

TEST_F(Fixture, AddTaskAndRemediateStopAtTheDepthThatStillReadsBack) {
    auto id = new_plan();
    std::string parent = "root";
    // Each new task becomes the parent of the next, so after the loop the last one sits at level
    // kGovMaxTaskDepth. The repeated text "level" is no duplicate, since each copy has a different
    // parent.
    for (int i = 1; i <= types::kGovMaxTaskDepth; ++i) parent = add(id, parent, "level");
    EXPECT_NE(fails("govern_add_task",
                    {{"gov_plan_id", id}, {"parent_task_id", parent}, {"description", "deeper"}})
                  .find("too deep"),
              std::string::npos);
    // Remediation also adds a child task, so it has to obey the same depth limit as adding a task
    // directly.
    EXPECT_NE(
        fails("govern_remediate", {{"gov_plan_id", id}, {"task_id", parent}}).find("too deep"),
        std::string::npos);
    // What the tools allow is what the plan file can hold.
    auto text = types::gov_plan_to_json(plan(id));
    // The deepest plan the tools can build is written out and read back. If the tools' limit were
    // raised above the reader's, a plan could be saved that no longer loads.
    ASSERT_TRUE(types::gov_plan_from_json(text).ok());
}

TEST_F(Fixture, UpdateTaskChangesGivenFieldsAndRefusesUnknownStatus) {
    auto id = new_plan();
    auto a = add(id, "root", "Design");
    // Statuses are sent in lower case with underscores but reported in the reply under their
    // capitalised names, so the reply's form cannot be sent back as an argument, as the next call
    // shows.
    EXPECT_EQ(ok("govern_update_task", {{"gov_plan_id", id},
                                        {"task_id", a},
                                        {"status", "in_progress"},
                                        {"agent", "architect"},
                                        {"goal_type", "supporting"},
                                        {"detail", "d"}}),
              "Task 'Design' (id: " + a + ") updated. Status: InProgress, Agent: architect");
    // The bad status is sent together with a new description. The call must be refused as a whole,
    // so the description still reads "Design" afterwards, and the error has to name the five
    // accepted values.
    auto err = fails(
        "govern_update_task",
        {{"gov_plan_id", id}, {"task_id", a}, {"status", "Completed"}, {"description", "changed"}});
    EXPECT_TRUE(err.starts_with("Unknown status: Completed")) << err;
    for (auto* s : {"pending", "in_progress", "completed", "skipped", "failed"})
        EXPECT_NE(err.find(s), std::string::npos) << s;
    EXPECT_EQ(plan(id).root.children[0].description, "Design");
    // Empty strings are treated differently by field: an empty agent clears the assignment, while
    // an empty goal type leaves the earlier value, Supporting, in place.
    EXPECT_EQ(ok("govern_update_task",
                 {{"gov_plan_id", id}, {"task_id", a}, {"agent", ""}, {"goal_type", ""}}),
              "Task 'Design' (id: " + a + ") updated. Status: InProgress, Agent: none");
    EXPECT_EQ(plan(id).root.children[0].goal_type, types::GoalType::Supporting);
    EXPECT_EQ(fails("govern_update_task", {{"gov_plan_id", id}, {"task_id", 3}}),
              "gov_plan_id and task_id are required");
    EXPECT_EQ(fails("govern_update_task", {{"gov_plan_id", id}, {"task_id", "nope"}}),
              "Task 'nope' not found in plan");
}

TEST_F(Fixture, StatusCountsLeavesAndRoundsHalvesToEven) {
    auto id = new_plan("P");
    // A root without children counts as a leaf itself, so an empty plan shows 0/1 and the
    // percentage never divides by zero here.
    EXPECT_EQ(ok("govern_status", {{"gov_plan_id", id}}),
              "📋 Plan: P\n   Phase: Decompose\n   Progress: 0/1 (0%)\n   Milestones: 0\n   "
              "Tasks: 1 root + 1 total leaves");
    std::vector<std::string> leaves;
    for (int i = 0; i < 8; ++i) leaves.push_back(add(id, "root", "t" + std::to_string(i)));
    // Completes the first n leaves. Calls overlap, since done(3) completes leaf 0 again, but
    // completing a finished leaf does not count it twice.
    auto done = [&](int n) {
        for (int i = 0; i < n; ++i)
            ok("govern_update_task",
               {{"gov_plan_id", id}, {"task_id", leaves[i]}, {"status", "completed"}});
    };
    done(1);
    // Eight leaves give exact halves: 1/8 is 12.5 and goes down to 12, 3/8 is 37.5 and goes up to
    // 38, and 5/8 is 62.5 and goes down to 62. Rounding halves up would give 13 and 63 instead.
    EXPECT_NE(ok("govern_status", {{"gov_plan_id", id}}).find("1/8 (12%)"), std::string::npos);
    done(3);
    EXPECT_NE(ok("govern_status", {{"gov_plan_id", id}}).find("3/8 (38%)"), std::string::npos);
    done(5);
    auto one = ok("govern_status", {{"gov_plan_id", id}});
    EXPECT_NE(one.find("5/8 (62%)"), std::string::npos);
    // The first number covers the whole tree, the root plus its eight children, although the text
    // calls it "root"; only the second number is the leaves.
    EXPECT_NE(one.find("Tasks: 9 root + 8 total leaves"), std::string::npos);
    auto all = ok("govern_status", json::object());
    EXPECT_EQ(all, "Active governance plans (1):\n  [" + id + "] P — Decompose — 5/8 (62%)\n");
    // An empty id is a failed lookup, unlike a missing id, which asks for the list of plans.
    EXPECT_EQ(fails("govern_status", {{"gov_plan_id", ""}}), "Plan not found");
}

TEST_F(Fixture, ElaborateSetsDetailAndGoalOnlyWhenGiven) {
    auto id = new_plan("P");
    auto a = add(id, "root", "Design");
    // Without a task_id the root task is elaborated, hence the plan title in the reply. The
    // milestones argument is accepted but leaves the plan's milestones empty.
    EXPECT_EQ(ok("govern_elaborate", {{"gov_plan_id", id}, {"milestones", {"m1"}}}),
              "Task 'P' elaborated.");
    EXPECT_TRUE(plan(id).milestones.empty());
    EXPECT_EQ(ok("govern_elaborate",
                 {{"gov_plan_id", id}, {"task_id", a}, {"detail", ""}, {"goal_type", "core"}}),
              "Task 'Design' elaborated.");
    // This call gives no detail, so the empty detail stored by the call before must survive it.
    ok("govern_elaborate", {{"gov_plan_id", id}, {"task_id", a}, {"goal_type", "CORE"}});
    EXPECT_EQ(plan(id).root.children[0].goal_type, types::GoalType::Core);
    EXPECT_EQ(plan(id).root.children[0].detail, "");
    auto before = plan(id).updated_at;
    // An empty task_id does not fall back to the root the way a missing one does. The failed
    // lookup must not touch updated_at either.
    EXPECT_EQ(fails("govern_elaborate", {{"gov_plan_id", id}, {"task_id", ""}}), "Task not found");
    EXPECT_EQ(plan(id).updated_at, before);
}

TEST_F(Fixture, VerifyReportsAndRemediateAddsFixTasks) {
    auto id = new_plan("P");
    auto a = add(id, "root", "Design");
    EXPECT_EQ(ok("govern_verify", {{"gov_plan_id", id}, {"task_id", a}}),
              "⏳ Task 'Design' is Pending. Not ready for verification.");
    ok("govern_update_task", {{"gov_plan_id", id}, {"task_id", a}, {"status", "completed"}});
    EXPECT_EQ(ok("govern_verify", {{"gov_plan_id", id}, {"task_id", a}}),
              "✅ Task 'Design' is completed. Files produced: .");
    // The test writes the produced files straight into the shared state to get a filled list. The
    // lock taken here lasts to the end of the statement, so the tool call that follows can take it
    // again.
    state->lock()->plan_map.at(id).root.children[0].produced_files = {"a.md", "b.md"};
    auto before = plan(id);
    EXPECT_EQ(ok("govern_verify", {{"gov_plan_id", id}, {"task_id", a}}),
              "✅ Task 'Design' is completed. Files produced: a.md, b.md.");
    // Whole plans are compared, which proves that verifying only reads: status, phase and times
    // all stay the same.
    EXPECT_EQ(plan(id), before);

    EXPECT_EQ(
        ok("govern_remediate", {{"gov_plan_id", id}, {"task_id", a}, {"fix_description", "x"}}),
        "Remediation task added to 'Design'.");
    // The fix description is optional, and leaving it out still adds a child, with an empty
    // description. Remediating a task that has already failed is allowed.
    ok("govern_remediate", {{"gov_plan_id", id}, {"task_id", a}});
    auto p = plan(id);
    auto& t = p.root.children[0];
    // Remediation does three things at once: the completed task turns Failed, the plan moves to
    // the Remediate phase, and the fix becomes a child one level below the task, here level 2
    // under a level 1 task.
    EXPECT_EQ(t.status, GovTaskStatus::Failed);
    EXPECT_EQ(p.phase, types::GovPhase::Remediate);
    ASSERT_EQ(t.children.size(), 2u);
    EXPECT_TRUE(t.children[0].id.starts_with(a + "-fix-"));
    EXPECT_NE(t.children[0].id, t.children[1].id);
    EXPECT_EQ(t.children[0].level, 2);
    EXPECT_EQ(t.children[0].deliverable_hint, "Remediation");
    EXPECT_EQ(t.children[1].description, "");
    EXPECT_EQ(fails("govern_verify", {{"gov_plan_id", id}, {"task_id", "zz"}}), "Task not found");
    EXPECT_EQ(fails("govern_remediate", {{"gov_plan_id", id}, {"task_id", "zz"}}),
              "Task not found");
}

TEST_F(Fixture, WorkspaceIsCreatedOnceAndNeverOverwritten) {
    auto reply = ok("govern_init_workspace", {{"plan_title", "ignored"}});
    auto ws = tmp.path() / "project" / ".zorvinta" / "workspace";
    EXPECT_EQ(reply, "Workspace initialized at " + ws.string() +
                         " (artifacts/, references/, ARTIFACT_INDEX.md, README.md)");
    EXPECT_TRUE(std::filesystem::is_directory(ws / "artifacts"));
    EXPECT_TRUE(std::filesystem::is_directory(ws / "references"));
    // Only the byte count of each template is pinned, so any edit to the template text has to
    // change the number here as well.
    EXPECT_EQ(zv::test::read_file(ws / "ARTIFACT_INDEX.md").size(), 132u);
    EXPECT_EQ(zv::test::read_file(ws / "README.md").size(), 961u);
    { std::ofstream(ws / "ARTIFACT_INDEX.md") << "changed"; }
    // One file is edited and the other removed before the second call. The edited one must be kept
    // and the removed one written again, so the choice is made for each file and not for the
    // folder as a whole.
    std::filesystem::remove(ws / "README.md");
    EXPECT_EQ(ok("govern_init_workspace", json::object()), reply);
    EXPECT_EQ(zv::test::read_file(ws / "ARTIFACT_INDEX.md"), "changed");
    EXPECT_EQ(zv::test::read_file(ws / "README.md").size(), 961u);

    // With no scope path there is no folder to put the workspace in, and the call must fail rather
    // than choose one.
    state->lock()->set_scope_paths({});
    EXPECT_EQ(fails("govern_init_workspace", json::object()),
              "Warning: no scope_paths set — workspace not initialized. Set scope first.");
}

TEST_F(Fixture, WorkspaceRefusesLinksThatLeadOutside) {
    auto project = tmp.path() / "project";
    auto outside = tmp.path() / "outside";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(outside);
    // First case: the top folder itself is a link. The call must stop before it creates anything,
    // so the folder the link points to stays empty.
    std::filesystem::create_symlink(outside, project / ".zorvinta");
    auto err = fails("govern_init_workspace", json::object());
    EXPECT_TRUE(err.starts_with("Failed to create artifacts dir: ")) << err;
    EXPECT_TRUE(std::filesystem::is_empty(outside));

    std::filesystem::remove(project / ".zorvinta");
    std::filesystem::create_directories(project / ".zorvinta" / "workspace");
    // Second case: the link's target does not exist yet. An ordinary open for writing would follow
    // the link and create the target, so the test checks afterwards that no file has appeared
    // there.
    std::filesystem::create_symlink(outside / "index.md",
                                    project / ".zorvinta" / "workspace" / "ARTIFACT_INDEX.md");
    err = fails("govern_init_workspace", json::object());
    EXPECT_TRUE(err.starts_with("Failed to write ARTIFACT_INDEX.md: ")) << err;
    EXPECT_FALSE(std::filesystem::exists(outside / "index.md"));

    // Third case: no link, but a plain file sits where the artifacts folder belongs. Its parent
    // folders are created first so that this file is the only obstacle.
    state->lock()->set_scope_paths({tmp.path() / "file2"});
    std::filesystem::create_directories(tmp.path() / "file2" / ".zorvinta" / "workspace");
    { std::ofstream(tmp.path() / "file2" / ".zorvinta" / "workspace" / "artifacts") << "x"; }
    err = fails("govern_init_workspace", json::object());
    EXPECT_TRUE(err.starts_with("Failed to create artifacts dir: ")) << err;
}

TEST_F(Fixture, AgentsAreScannedCreatedTrimmedAndNeverReplaceAUsersOwn) {
    auto id = new_plan();
    EXPECT_EQ(fails("govern_scan_agents", json::object()), "Plan not found");
    EXPECT_EQ(ok("govern_scan_agents", {{"gov_plan_id", id}}),
              "No agents found in the agent directory.");
    // The name is stored without its surrounding spaces, and the number in the tools list is
    // dropped while the two strings keep their order.
    EXPECT_EQ(ok("govern_create_agent", {{"name", "  coder "},
                                         {"description", "writes code"},
                                         {"system_prompt", "You code."},
                                         {"tools", {"read_file", 3, "write_file"}}}),
              "Agent 'coder' created successfully (governance-only, daily_disabled=true).");
    auto saved = zv::test::read_file(tmp.path() / "agents" / "coder.toml");
    EXPECT_EQ(saved,
              "name = \"coder\"\ndescription = \"writes code\"\nsystem_prompt = \"You code.\"\n"
              "tools = [\n    \"read_file\",\n    \"write_file\",\n]\ndaily_disabled = true\n");
    // Saving the file is not enough: the engine is also told about the new agent by one queued
    // operation that carries the trimmed name.
    auto ops = drained();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(std::get<types::op::AgentGovernanceCreated>(ops[0]).name, "coder");
    // A governance agent may be replaced; a user's own (daily_disabled false) never.
    ok("govern_create_agent", {{"name", "coder"}, {"description", "v2"}, {"model", ""}});
    // A model that was given, even as an empty string, is written to the file; the first version
    // above had no model line because none was passed.
    EXPECT_NE(zv::test::read_file(tmp.path() / "agents" / "coder.toml").find("model = \"\""),
              std::string::npos);
    // This file has no daily_disabled key at all, which counts as false, so the agent is the
    // user's own and must stay byte for byte the same.
    const std::string mine = "name = \"mine\"\ndescription = \"user's\"\nsystem_prompt = \"\"\n";
    tmp.write("agents/mine.toml", mine);
    EXPECT_EQ(fails("govern_create_agent", {{"name", "mine"}}),
              "Failed to create agent: Agent 'mine' already exists");
    EXPECT_EQ(zv::test::read_file(tmp.path() / "agents" / "mine.toml"), mine);
    // A file that does not read, or a link (even to a governance agent), counts as the user's
    // and is neither replaced nor followed.
    tmp.write("agents/odd.toml", "name = [");
    tmp.write("outside.toml",
              "name = \"x\"\ndescription = \"\"\nsystem_prompt = \"\"\n"
              "daily_disabled = true\n");
    std::filesystem::create_symlink(tmp.path() / "outside.toml", tmp.path() / "agents/linked.toml");
    for (const char* name : {"odd", "linked"})
        EXPECT_EQ(fails("govern_create_agent", {{"name", name}}),
                  std::string("Failed to create agent: Agent '") + name + "' already exists");
    EXPECT_EQ(zv::test::read_file(tmp.path() / "agents" / "odd.toml"), "name = [");
    EXPECT_TRUE(zv::test::read_file(tmp.path() / "outside.toml").starts_with("name = \"x\""));
    // Both entries are cleared away so that the scan below counts only coder, mine and the broken
    // file written for it.
    std::filesystem::remove(tmp.path() / "agents/linked.toml");
    std::filesystem::remove(tmp.path() / "agents/odd.toml");
    // A name of spaces alone is refused like an empty one, and the message quotes the name as it
    // was sent, spaces included. "../x" shows that a name cannot lead out of the agents folder.
    for (auto* bad : {"two words", "", "  ", "../x"})
        EXPECT_EQ(fails("govern_create_agent", {{"name", bad}}),
                  std::string("Failed to create agent: Invalid agent name '") + bad +
                      "': must be alphanumeric with hyphens/underscores");
    // A definition that cannot be parsed is passed over by the scan without failing it, so three
    // files give "Found 2 agents".
    tmp.write("agents/broken.toml", "name = [");
    auto list = ok("govern_scan_agents", {{"gov_plan_id", id}});
    EXPECT_TRUE(list.starts_with("Found 2 agents:\n")) << list;
    EXPECT_NE(list.find("  - coder: v2\n"), std::string::npos);
    EXPECT_NE(list.find("  - mine: user's\n"), std::string::npos);
}

TEST_F(Fixture, AssignMarksTheTaskInProgress) {
    auto id = new_plan();
    auto a = add(id, "root", "Design");
    define("architect");
    // The task is completed first, so the InProgress seen below can only come from the assignment,
    // which reopens a finished task.
    ok("govern_update_task", {{"gov_plan_id", id}, {"task_id", a}, {"status", "completed"}});
    EXPECT_EQ(
        ok("govern_assign", {{"gov_plan_id", id}, {"task_id", a}, {"agent_name", "architect"}}),
        "Task 'Design' assigned to agent 'architect'.");
    EXPECT_EQ(plan(id).root.children[0].status, GovTaskStatus::InProgress);
    EXPECT_EQ(plan(id).root.children[0].agent_assigned, "architect");
    // No agent name is given here, yet the answer names the task: the task is looked up before the
    // agent name is checked.
    EXPECT_EQ(fails("govern_assign", {{"gov_plan_id", id}, {"task_id", "x"}}),
              "Task 'x' not found in plan.");
}

// A name that breaks the agent-name rule, or names no defined agent, is refused and changes
// nothing.
TEST_F(Fixture, AssignRefusesBadAndUndefinedAgentNames) {
    auto id = new_plan();
    auto a = add(id, "root", "Design");
    const std::pair<const char*, const char*> cases[] = {
        {"", "Invalid agent name '': must be alphanumeric with hyphens/underscores"},
        {"../../../etc/evil",
         "Invalid agent name '../../../etc/evil': must be alphanumeric with hyphens/underscores"},
        {"ghost", "Agent 'ghost' not found"},
    };
    // All cases use the same task, and it is checked after each one, so a change left behind by a
    // refused name shows up at once.
    for (const auto& [name, why] : cases) {
        EXPECT_EQ(
            fails("govern_assign", {{"gov_plan_id", id}, {"task_id", a}, {"agent_name", name}}),
            why);
        EXPECT_EQ(plan(id).root.children[0].status, GovTaskStatus::Pending);
        EXPECT_FALSE(plan(id).root.children[0].agent_assigned);
    }
}

// The same task named many times gives one run; a task whose agent was removed gives none.
TEST_F(Fixture, DispatchRunsOneAgentPerTaskAndOnlyDefinedOnes) {
    auto id = new_plan();
    auto a = add(id, "root", "Design");
    auto b = add(id, "root", "Build");
    define("architect");
    define("coder");
    ok("govern_assign", {{"gov_plan_id", id}, {"task_id", a}, {"agent_name", "architect"}});
    ok("govern_assign", {{"gov_plan_id", id}, {"task_id", b}, {"agent_name", "coder"}});
    // The file is removed only after the assignment, because assigning an undefined agent is
    // refused. Dispatch therefore has to look the agent up again by itself.
    std::filesystem::remove(tmp.path() / "agents" / "coder.toml");
    json ids = json::array();
    // Thirty copies of one task and one other task make 31 ids. The reply counts all of them below
    // the line, but only one agent starts: the copies collapse into one run and the second task
    // has lost its agent.
    for (int i = 0; i < 30; ++i) ids.push_back(a);
    ids.push_back(b);
    auto reply = ok("govern_dispatch", {{"gov_plan_id", id}, {"task_ids", ids}});
    EXPECT_TRUE(reply.starts_with("Dispatched 1/31 tasks:\n")) << reply;
    EXPECT_NE(reply.find("  agent 'coder' not spawned (no such agent)"), std::string::npos)
        << reply;
    auto ops = drained();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(std::get<types::op::SpawnAgent>(ops[0]).name, "architect");
}

// The built-in agents have no file, yet the engine can start them: they are assigned and
// dispatched like any defined agent.
TEST_F(Fixture, BuiltInAgentsAreAssignedAndDispatched) {
    auto id = new_plan();
    auto a = add(id, "root", "Survey the code");
    auto b = add(id, "root", "Read the docs online");
    EXPECT_EQ(ok("govern_assign", {{"gov_plan_id", id}, {"task_id", a}, {"agent_name", "explore"}}),
              "Task 'Survey the code' assigned to agent 'explore'.");
    ok("govern_assign", {{"gov_plan_id", id}, {"task_id", b}, {"agent_name", "web_search"}});
    auto reply = ok("govern_dispatch", {{"gov_plan_id", id}, {"task_ids", {a, b}}});
    // Agents start in the order of task_ids, which is why the operations checked below can be read
    // by position.
    EXPECT_TRUE(reply.starts_with("Dispatched 2/2 tasks:\n  spawned agent 'explore'")) << reply;
    auto ops = drained();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(std::get<types::op::SpawnAgent>(ops[0]).name, "explore");
    EXPECT_EQ(std::get<types::op::SpawnAgent>(ops[1]).name, "web_search");
}

// A dispatch carries out what it was judged on: each worker it sends takes the judged start of
// its own agent (approved or not), and a worker the judgement did not name takes none.
TEST_F(Fixture, EachWorkerCarriesItsOwnJudgedStart) {
    auto id = new_plan();
    auto a = add(id, "root", "Survey the code");
    auto b = add(id, "root", "Read the docs online");
    ok("govern_assign", {{"gov_plan_id", id}, {"task_id", a}, {"agent_name", "explore"}});
    ok("govern_assign", {{"gov_plan_id", id}, {"task_id", b}, {"agent_name", "web_search"}});
    types::op::JudgedStart explore{
        "agent", "explore", "judged prompt", std::nullopt, std::vector<std::string>{"read_file"},
        true};
    {
        // Only explore is named in the scope. The web_search worker is sent by the same call, so
        // its empty judged field shows that a start is matched by agent name and not handed to the
        // whole dispatch.
        tools::JudgedStartScope judged(std::nullopt, {explore});
        ok("govern_dispatch", {{"gov_plan_id", id}, {"task_ids", {a, b}}});
    }
    auto ops = drained();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(std::get<types::op::SpawnAgent>(ops[0]).judged, explore);
    EXPECT_FALSE(std::get<types::op::SpawnAgent>(ops[1]).judged);
    // Outside a judged call, a dispatch's workers carry nothing.
    auto c = add(id, "root", "Again");
    ok("govern_assign", {{"gov_plan_id", id}, {"task_id", c}, {"agent_name", "explore"}});
    ok("govern_dispatch", {{"gov_plan_id", id}, {"task_ids", {c}}});
    ops = drained();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_FALSE(std::get<types::op::SpawnAgent>(ops[0]).judged);
}

// With no profile folder there is no agents folder: a file of the working folder is never read
// as an agent, and the built-in agents are still found.
TEST_F(Fixture, NoAgentsFolderFindsOnlyTheBuiltInAgents) {
    auto bare = std::make_shared<SharedGovernanceState>(
        std::filesystem::path(), std::vector<std::filesystem::path>{tmp.path() / "project"}, queue,
        results);
    std::map<std::string, std::shared_ptr<tools::Tool>> bare_tools;
    for (auto& t : make_governance_tools(bare)) bare_tools[t->name()] = t;
    // A valid coder definition is placed in a folder that then becomes the working folder. If the
    // empty agents path were joined as a relative path, "coder.toml" would be found there and the
    // assignment would wrongly succeed.
    std::filesystem::create_directories(tmp.path() / "work");
    ASSERT_TRUE(agent::AgentManager(tmp.path() / "work").save({"coder", "d", "p"}).ok());
    auto call_bare = [&](const std::string& name, json args) {
        return bare_tools.at(name)->execute(std::move(args), CancelFlag());
    };
    auto id =
        json::parse(call_bare("govern_init", {{"title", "T"}, {"requirement", "r"}}).value())["id"]
            .get<std::string>();
    auto added =
        call_bare("govern_add_task",
                  {{"gov_plan_id", id}, {"parent_task_id", "root"}, {"description", "Build"}})
            .value();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(added, m, std::regex(R"(\(id: ([^)]+)\))"))) << added;
    std::string task_id = m[1];
    // The working folder belongs to the whole process, so it is put back right after the two calls
    // and before the results are checked.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path() / "work");
    auto coder = call_bare("govern_assign",
                           {{"gov_plan_id", id}, {"task_id", task_id}, {"agent_name", "coder"}});
    auto builtin = call_bare(
        "govern_assign", {{"gov_plan_id", id}, {"task_id", task_id}, {"agent_name", "explore"}});
    std::filesystem::current_path(old);
    EXPECT_FALSE(coder.ok());
    EXPECT_TRUE(builtin.ok()) << builtin.error().text();
}

TEST_F(Fixture, DispatchQueuesSpawnsWithTaskPromptsAndNumbersSkipTheStore) {
    auto id = new_plan("Shop");
    auto a = add(id, "root", "Design");
    auto b = add(id, "root", "Build");
    auto c = add(id, "root", "Unassigned");
    define("architect");
    define("coder");
    ok("govern_assign", {{"gov_plan_id", id}, {"task_id", a}, {"agent_name", "architect"}});
    ok("govern_assign", {{"gov_plan_id", id}, {"task_id", b}, {"agent_name", "coder"}});
    // A skipped task can still be dispatched: it keeps its agent, gets started and ends up
    // InProgress.
    ok("govern_update_task", {{"gov_plan_id", id}, {"task_id", a}, {"status", "skipped"}});
    // In a dependency the first id waits for the second. Build waits for Design, so Build's prompt
    // lists Design as a prerequisite and Design's prompt lists Build as a dependent.
    state->lock()->plan_map.at(id).dependencies.push_back({b, a, types::DepType::Hard});
    // Number 1000 is already in use in the results store, so the new runs must take 1001 and 1002
    // instead of overwriting its entry.
    results->with([](types::AgentResultStore& s) { s.start(1000, "old", "x"); });

    // Of the five entries the number 5 is dropped because it is not a string, leaving four. The
    // unassigned and the missing task count among those four but start nothing, hence 2/4.
    auto reply =
        ok("govern_dispatch", {{"gov_plan_id", id}, {"task_ids", {a, b, c, "missing", 5}}});
    EXPECT_TRUE(
        reply.starts_with("Dispatched 2/4 tasks:\n  spawned agent 'architect' (result "
                          "#1001, task: Design)\n  spawned agent 'coder' (result #1002, "
                          "task: Build)\n\n🔔 Agent result numbers: [1001, 1002]\n"))
        << reply;
    EXPECT_TRUE(
        reply.ends_with("Use `wait(wait_for_agent_results=[1001, 1002])` to efficiently "
                        "wait for all agents to complete."));
    auto ops = drained();
    ASSERT_EQ(ops.size(), 2u);
    auto& s1 = std::get<types::op::SpawnAgent>(ops[1]);
    EXPECT_EQ(s1.result_num, 1002u);
    EXPECT_EQ(s1.name, "coder");
    auto ws = (tmp.path() / "project").string() + "/.zorvinta/workspace/";
    // These pieces pin parts of Build's prompt rather than the whole text. Design still carries
    // the skipped mark here although it is InProgress after the call, so the prompt reflects the
    // plan as it was before the dispatch changed it.
    for (auto* piece :
         {"## Project Context\n\nYou are working on project: **Shop**\nRequirement: req",
          "Position in Plan: Shop > Build (Level 1)\nTask ID: ",
          "⬆️ Pre-requisites (read their artifacts first):\n  - ", ": Design ⏳",
          "Tasks that can be done in parallel with you:\n  - ", " Design — ⏭️\n",
          "Unassigned — ⏳\n\n\n## Deliverable Instructions",
          "| {tid} | coder | design/code | {brief description} | "
          "artifacts/{task-id}-{name}.md | ✅ completed |"})
        EXPECT_NE(s1.input.find(piece), std::string::npos) << piece << "\n---\n" << s1.input;
    EXPECT_NE(s1.input.find("`read_file(\"" + ws + "ARTIFACT_INDEX.md\")`"), std::string::npos);
    auto& s0 = std::get<types::op::SpawnAgent>(ops[0]);
    EXPECT_NE(s0.input.find("⬇️ Dependents (waiting on your output):\n  - " + b +
                            ": Build (waiting for you)"),
              std::string::npos);
    auto p = plan(id);
    EXPECT_EQ(p.phase, types::GovPhase::Execute);
    EXPECT_EQ(p.root.children[0].status, GovTaskStatus::InProgress);
    // The task without an agent was named in the dispatch too, and it must stay Pending because
    // nothing was started for it.
    EXPECT_EQ(p.root.children[2].status, GovTaskStatus::Pending);

    // Leaving out task_ids is a dispatch of nothing, not an error and not a dispatch of the whole
    // plan.
    EXPECT_EQ(ok("govern_dispatch", {{"gov_plan_id", id}}), "Dispatched 0/0 tasks:\n");
    // The same task can be sent again in a later call. It gets the next free number, so the
    // earlier run keeps its own result.
    reply = ok("govern_dispatch", {{"gov_plan_id", id}, {"task_ids", {b}}});
    EXPECT_NE(reply.find("result #1003"), std::string::npos) << reply;
}

TEST_F(Fixture, DispatchWithoutAQueueLeavesTasksPending) {
    // Neither a queue nor a results store is passed, and the scope is empty; planning tools must
    // still work in such a state.
    auto bare = std::make_shared<SharedGovernanceState>(
        tmp.path() / "agents", std::vector<std::filesystem::path>{}, std::nullopt);
    auto tools = make_governance_tools(bare);
    // The tools are picked by position in the registration order: 0 init, 5 assign, 7 dispatch, 11
    // add task, 12 update task.
    auto run = [&](int i, json a) { return tools[i]->execute(std::move(a), CancelFlag()); };
    std::string id = json::parse(run(0, {{"title", "T"}}).value())["id"];
    auto added = run(11, {{"gov_plan_id", id}, {"description", "Solo"}}).value();
    // Skips the five characters of "(id: " and then cuts at the closing bracket. No parent was
    // given, so the task lands directly under the root.
    auto tid = added.substr(added.find("(id: ") + 5);
    tid = tid.substr(0, tid.find(')'));
    ASSERT_TRUE(agent::AgentManager(tmp.path() / "agents").save({"a", "d", "p"}).ok());
    run(5, {{"gov_plan_id", id}, {"task_id", tid}, {"agent_name", "a"}});
    // Assigning has already made the task InProgress. Setting it back to pending is what lets the
    // check below show that a dispatch that starts nothing leaves the status alone.
    run(12, {{"gov_plan_id", id}, {"task_id", tid}, {"status", "pending"}});
    auto reply = run(7, {{"gov_plan_id", id}, {"task_ids", {tid}}}).value();
    EXPECT_NE(reply.find("  agent 'a' not spawned (no op_tx)"), std::string::npos) << reply;
    EXPECT_EQ(bare->lock()->plan_map.at(id).root.children[0].status, GovTaskStatus::Pending);
    // A queue that is there but closed says so.
    RequestQueue closed;
    closed.close();
    // The queue is closed first and then put into the state, so the next dispatch finds a queue
    // but cannot send. The reply must give a different reason than it does for having no queue.
    bare->lock()->requests = closed;
    reply = run(7, {{"gov_plan_id", id}, {"task_ids", {tid}}}).value();
    EXPECT_NE(reply.find("  agent 'a' not spawned (the engine no longer takes agents)"),
              std::string::npos)
        << reply;
}

}  // namespace
}  // namespace zv::governance
