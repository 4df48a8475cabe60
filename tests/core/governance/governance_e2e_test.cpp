// Governance mode end to end: the OpenAI-compatible provider against a scripted fake model service
// on 127.0.0.1, a real SQLite session database, the real tools on a temporary project and an
// agents folder. The model, as project lead, builds a plan, creates an agent, sets up the
// workspace and dispatches two tasks whose agents run at once; after a restart of the engine the
// session is resumed, one task is verified, the other remediated and its fix dispatched and
// verified. Agent runs are stood in for by threads that do what a sub-agent is told.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <regex>

#include "../engine_fixture.hpp"
#include "persistence/actor.hpp"
#include "support/chat_sse.hpp"
#include "support/fake_http_server.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/files/write_file.hpp"
#include "tools/wait.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using nlohmann::json;
using zv::test::sse;
using zv::test::sse_text;
using zv::test::tool_chunk;

// Turns one scripted model answer into an event stream: a chunk per call, then the [DONE] marker.
// The number of chunks already built serves as the call's index, so the second call of round 3
// gets the id "r3c1" and index 1. Because the round is part of the id, ids stay distinct across
// the whole conversation.
std::string sse_calls(const std::vector<std::pair<std::string, json>>& calls, int round) {
    std::vector<std::string> chunks;
    for (const auto& [name, args] : calls) {
        int i = static_cast<int>(chunks.size());
        chunks.push_back(tool_chunk(fmt::format("r{}c{}", round, i), name, args.dump(), i));
    }
    chunks.push_back("[DONE]");
    return sse(chunks);
}

// Whether every tool message of the request follows an assistant message carrying its call.
bool tool_messages_have_calls(const json& body) {
    // The set grows as the messages are walked in order, so a call that appears after its result
    // does not count. A history that lost an assistant message but kept its tool results returns
    // false.
    std::set<std::string> calls;
    for (const auto& m : body["messages"]) {
        if (m["role"] == "assistant" && m.contains("tool_calls"))
            for (const auto& c : m["tool_calls"]) calls.insert(c["id"].get<std::string>());
        if (m["role"] == "tool" && !calls.count(m["tool_call_id"].get<std::string>())) return false;
    }
    return true;
}

// The lead's view of the conversation: every tool result so far.
std::vector<std::string> tool_results(const json& body) {
    // Results keep the order of the messages, so back() is the newest one, and a round with two
    // calls leaves its results in the last two places.
    std::vector<std::string> out;
    for (const auto& m : body["messages"])
        if (m["role"] == "tool") out.push_back(m["content"]);
    return out;
}

std::string id_in(const std::string& reply) {
    std::smatch m;
    // Takes the text between "(id: " and the next closing bracket, so "Added (id: abc)" gives
    // "abc". A reply without that pattern gives an empty string.
    return std::regex_search(reply, m, std::regex(R"(\(id: ([^)]+)\))")) ? m[1].str() : "";
}

// Member order matters here. Destruction runs in reverse, so the loop thread is joined first, then
// the engine goes, then the channels it works on. The thread takes no stop token, so send Shutdown
// before the scope ends or the join has nothing to end the loop.
struct EngineRun {
    Channel<types::EngineOp> ops{32};
    Channel<types::EngineEvent> events{256};
    std::unique_ptr<Engine> engine;
    std::jthread loop;
};

TEST(GovernanceEndToEnd, PlanDispatchVerifyRemediateAcrossARestart) {
    zv::test::TempDir tmp;
    auto project = tmp.path() / "project";
    auto data = tmp.path() / "data";
    std::filesystem::create_directories(project);
    // Shared by both engines, the agent threads and the wait tool, so results completed around the
    // restart are still there for the second engine.
    auto results = std::make_shared<types::SharedAgentResults>();

    // What the lead model does, decided from what the request holds.
    std::atomic<int> round{0};
    // Counts requests whose history breaks the call-before-result rule. It must still be 0 at the
    // end, which also covers the history rebuilt after the resume.
    std::atomic<int> refused{0};
    std::string plan_id, design, build, fix;
    std::mutex plan_mu;  // guards the ids above (the service answers on its own threads)
    zv::test::FakeHttpServer srv;
    srv.on_handler(
        "POST", "/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
            auto body = json::parse(req.body);
            if (!tool_messages_have_calls(body)) {
                ++refused;
                res.status = 400;
                res.set_content(R"({"error":{"message":"tool message without its call"}})",
                                "application/json");
                return;
            }
            auto got = tool_results(body);
            // The script advances by one for each accepted request, and a refused one does not use
            // up a step. The counter lives outside the engines, so the second engine continues at
            // round 6. One extra or missing request would shift the rest of the script.
            int r = round++;
            std::lock_guard lk(plan_mu);
            std::vector<std::pair<std::string, json>> calls;
            switch (r) {
                case 0:
                    calls = {
                        {"govern_init", {{"title", "Shop"}, {"requirement", "An online shop"}}}};
                    break;
                case 1:
                    // The result of govern_init is JSON that carries the plan's id, whereas the
                    // task replies are text from which id_in extracts the id.
                    plan_id = json::parse(got.back())["id"];
                    calls = {{"govern_add_task",
                              {{"gov_plan_id", plan_id},
                               {"parent_task_id", "root"},
                               {"description", "Design"}}},
                             {"govern_add_task",
                              {{"gov_plan_id", plan_id},
                               {"parent_task_id", "root"},
                               {"description", "Build"}}}};
                    break;
                case 2:
                    // Round 1 made two calls, Design then Build, so the last two results belong to
                    // them in that order.
                    design = id_in(got[got.size() - 2]);
                    build = id_in(got.back());
                    calls = {{"govern_add_task",
                              {{"gov_plan_id", plan_id},
                               {"parent_task_id", design},
                               {"description", "Schema"}}}};
                    break;
                case 3:
                    // The agent is created ahead of the two assignments in the same answer because
                    // they refer to it by name.
                    calls = {{"govern_create_agent",
                              {{"name", "architect"},
                               {"description", "designs"},
                               {"system_prompt", "You design."},
                               {"tools", {"read_file", "write_file"}}}},
                             {"govern_assign",
                              {{"gov_plan_id", plan_id},
                               {"task_id", design},
                               {"agent_name", "architect"}}},
                             {"govern_assign",
                              {{"gov_plan_id", plan_id},
                               {"task_id", build},
                               {"agent_name", "architect"}}}};
                    break;
                case 4:
                    // The workspace comes before the dispatch, as the agents read the index in it
                    // as soon as they start. json::object() makes the arguments dump as "{}",
                    // where empty braces would give a null value.
                    calls = {{"govern_init_workspace", json::object()},
                             {"govern_dispatch",
                              {{"gov_plan_id", plan_id}, {"task_ids", {design, build}}}}};
                    break;
                case 5:
                    // An answer without tool calls ends the first turn, so the next request
                    // belongs to the turn after the restart.
                    res.set_content(sse_text("Two agents are at work."), "text/event-stream");
                    return;
                // After the restart.
                case 6:
                    // These are the result numbers of the two dispatched agents. The test joins
                    // their threads before it starts the second engine, so both results are
                    // already complete when this call is made.
                    calls = {
                        {"wait", {{"wait_for_agent_results", {1000, 1001}}, {"duration_secs", 5}}}};
                    break;
                case 7:
                    // Both tasks are reported completed first, then each takes its own path:
                    // design is verified, while build is remediated and ends up Failed with a new
                    // fix task beneath it.
                    calls = {
                        {"govern_update_task",
                         {{"gov_plan_id", plan_id}, {"task_id", design}, {"status", "completed"}}},
                        {"govern_update_task",
                         {{"gov_plan_id", plan_id}, {"task_id", build}, {"status", "completed"}}},
                        {"govern_verify", {{"gov_plan_id", plan_id}, {"task_id", design}}},
                        {"govern_remediate",
                         {{"gov_plan_id", plan_id},
                          {"task_id", build},
                          {"fix_description", "Fix the build"}}}};
                    break;
                case 8: {
                    // The fix task's id is read where the plan is kept.
                    auto file = data / "plans";
                    // Plan files that do not parse or that hold another plan are passed over. In
                    // the matching plan the fix is the last child of build, so the remediation
                    // must already be saved when this request arrives.
                    for (const auto& e : std::filesystem::directory_iterator(file)) {
                        auto p = types::gov_plan_from_json(zv::test::read_file(e.path()));
                        if (p && p->id == plan_id) fix = p->root.find(build)->children.back().id;
                    }
                    calls = {
                        {"govern_assign",
                         {{"gov_plan_id", plan_id}, {"task_id", fix}, {"agent_name", "architect"}}},
                        {"govern_dispatch", {{"gov_plan_id", plan_id}, {"task_ids", {fix}}}}};
                    break;
                }
                case 9:
                    calls = {
                        {"govern_update_task",
                         {{"gov_plan_id", plan_id}, {"task_id", fix}, {"status", "completed"}}},
                        {"govern_verify", {{"gov_plan_id", plan_id}, {"task_id", fix}}}};
                    break;
                default:
                    res.set_content(sse_text("All done."), "text/event-stream");
                    return;
            }
            res.set_content(sse_calls(calls, r), "text/event-stream");
        });

    // The agents: each reads the index and writes it back with its row, both at once.
    std::mutex spawn_mu;
    std::vector<std::jthread> agents;
    std::vector<op::SpawnAgent> spawned;
    // Holds the two agents of the first dispatch until both have read the index. Each then writes
    // from a copy that lacks the other's row, so a plain overwrite would lose one of the rows
    // checked later.
    auto barrier = std::make_shared<std::barrier<>>(2);
    auto spawner = [&](Engine&, const op::SpawnAgent& s, bool is_governance) {
        EXPECT_TRUE(is_governance);
        std::lock_guard lk(spawn_mu);
        spawned.push_back(s);
        // The result is opened before the thread exists, so complete() cannot run ahead of
        // start().
        results->with(
            [&](types::AgentResultStore& st) { st.start(s.result_num, s.name, s.input); });
        // Numbers 1000 and 1001 are the parallel pair. The fix agent, 1002, runs alone and would
        // wait at the barrier forever for a second arrival.
        bool pair = s.result_num < 1002;
        // The request and the flag are copied into the thread because it outlives this call. Other
        // locals are used by reference, so the test joins the threads before it ends.
        agents.emplace_back([&, s, pair] {
            std::smatch m;
            std::regex_search(s.input, m, std::regex("Task ID: (\\S+)"));
            std::string tid = m[1];
            auto ws = project / ".zorvinta" / "workspace";
            auto index = zv::test::read_file(ws / "ARTIFACT_INDEX.md");
            if (pair) barrier->arrive_and_wait();
            tools::WriteFileTool write;
            // The file name uses the last 8 characters of the task id, so a 12-character id is cut
            // from position 4. An id shorter than 8 would wrap the subtraction and make substr
            // throw.
            auto art = ws / "artifacts" / (tid.substr(tid.size() - 8) + "-out.md");
            write.execute({{"path", art.string()}, {"content", "# " + tid}}, CancelFlag());
            write.execute({{"path", (ws / "ARTIFACT_INDEX.md").string()},
                           {"content", index + "| " + tid + " | architect | design | out | " +
                                           art.filename().string() + " | ✅ completed |\n"}},
                          CancelFlag());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // The result is completed after both writes, so whoever waits for it can already find
            // the artifact and the index row.
            results->with([&](types::AgentResultStore& st) {
                st.complete(s.result_num, s.name, "wrote " + art.filename().string(), true);
            });
        });
    };

    auto db = tmp.path() / "memory" / "sessions.db";
    auto store = persistence::start_persistence(db);
    // The engine starts under this ordinary session. The governance session has an id of its own,
    // which the test learns from GovernanceSessionState.
    store.tx.send(persistence::msg::CreateSession{"normal", project.string(), "gpt-4o", "openai",
                                                  std::nullopt, "normal"});
    auto start = [&](EngineRun& run) {
        auto s = openai_engine_setup(srv.base_url(), run.ops, run.events);
        s.persist_tx = store.tx;
        s.session_id = "normal";
        s.workspace = project;
        s.config.data_dir = data;
        s.agents_dir = tmp.path() / "agents";
        s.agent_results = results;
        run.engine = std::make_unique<Engine>(std::move(s));
        // Tools are registered first, then the known names are refreshed, then the spawner is set.
        // The loop thread starts last, so it never runs on a half-configured engine.
        run.engine->register_governance_tools();
        run.engine->tool_registry.register_tool(tools::make_wait_tool(
            [] { return std::vector<tools::JobSnapshot>{}; }, results->completion_notify()));
        run.engine->refresh_known_tool_names();
        run.engine->agent_spawner = spawner;
        run.loop = std::jthread([e = run.engine.get()] { e->run(); });
    };
    // Runs one governance prompt; checks the plan file at every update. The file is written
    // before the update is announced, but the engine may have moved on to a later update by the
    // time it is read here: what is read must be this update's plan or a later one's.
    std::string session;
    // Needs the session id to be set already, since it names the plan file. Event kinds are
    // appended to the caller's list, and the final status is returned, or "timeout" if 30 seconds
    // pass without an event.
    auto turn = [&](EngineRun& run, const std::string& prompt, std::vector<std::string>& kinds) {
        run.ops.send(op::SubmitPrompt{prompt, types::InteractionMode::Governance});
        std::vector<types::GovPlan> announced;
        std::vector<std::optional<types::GovPlan>> read;
        auto check = [&] {
            for (std::size_t i = 0; i < read.size(); ++i) {
                bool found = false;
                // The search starts at the update's own position. With three updates, the file
                // read at the second may equal the second or third plan but not the first, and the
                // last read must equal the last plan. A file that did not parse matches nothing.
                for (std::size_t j = i; j < announced.size() && !found; ++j)
                    found = read[i] && *read[i] == announced[j];
                EXPECT_TRUE(found) << "the plan file at update " << i;
            }
        };
        for (;;) {
            auto got = run.events.recv_for(std::chrono::seconds(30));
            if (!got.value) {
                ADD_FAILURE() << "no event";
                return std::string("timeout");
            }
            auto& e = *got.value;
            kinds.push_back(std::string(types::kind_name(e)));
            if (auto* u = std::get_if<ev::GovernancePlanUpdated>(&e)) {
                // Both lists grow together, so one index stands for the same update in each.
                announced.push_back(u->gov_plan->plan());
                auto saved = types::gov_plan_from_json(
                    zv::test::read_file(data / "plans" / (session + ".json")));
                read.push_back(saved.ok() ? std::optional<types::GovPlan>(*saved) : std::nullopt);
            }
            // The user approves what the screen asks (the dispatch of workers that can act).
            if (auto* q = std::get_if<ev::GovernanceAskUser>(&e);
                q && q->tool_id.starts_with("approval:"))
                run.ops.send(op::AskUserResponse{q->tool_id, {types::answer::Confirm{true}, ""}});
            if (auto* c = std::get_if<ev::GovernanceTurnComplete>(&e)) {
                // The comparison waits until the turn is over because a file read early may match
                // a plan announced later.
                check();
                return c->status;
            }
        }
    };

    std::vector<std::string> kinds;
    {
        EngineRun run;
        start(run);
        // Entering the mode brings the session state event with the id. Events taken in this loop
        // are not recorded in kinds, which is why the list later begins with
        // GovernanceTurnStarted.
        run.ops.send(op::SetMode{types::InteractionMode::Governance});
        for (;;) {
            auto got = run.events.recv_for(std::chrono::seconds(30));
            ASSERT_TRUE(got.value);
            if (auto* s = std::get_if<ev::GovernanceSessionState>(&*got.value)) {
                session = s->session_id;
                break;
            }
        }
        EXPECT_EQ(turn(run, "Build an online shop", kinds), "completed");
        run.ops.send(op::Shutdown{});
    }
    // The dispatch's two agents ran at once; both rows stand in the index.
    for (auto& a : agents) a.join();
    // The list is emptied because a jthread that has been joined cannot be joined again, and the
    // loop near the end joins whatever is in it.
    agents.clear();
    auto index = zv::test::read_file(project / ".zorvinta/workspace/ARTIFACT_INDEX.md");
    EXPECT_NE(index.find("| " + design + " | architect"), std::string::npos) << index;
    EXPECT_NE(index.find("| " + build + " | architect"), std::string::npos) << index;
    ASSERT_EQ(spawned.size(), 2u);
    EXPECT_EQ(spawned[0].result_num, 1000u);
    EXPECT_NE(
        zv::test::read_file(tmp.path() / "agents" / "architect.toml").find("daily_disabled = true"),
        std::string::npos);
    // Events of the first turn, in order, with one plan update after each govern_* call.
    auto count = [&](std::string_view k) { return std::count(kinds.begin(), kinds.end(), k); };
    EXPECT_EQ(kinds.front(), "GovernanceTurnStarted");
    // Rounds 0 to 4 make 1 + 2 + 1 + 3 + 2 calls.
    EXPECT_EQ(count("GovernanceToolCallStart"), 9);
    EXPECT_EQ(count("GovernancePlanUpdated"), 9);  // after every govern_* call
    EXPECT_EQ(count("GovernanceVisibilityChanged"), 1);

    // A new engine on the same database and data folder resumes the session and its plan.
    kinds.clear();
    {
        EngineRun run;
        start(run);
        run.ops.send(op::ResumeGovernanceSession{session});
        for (;;) {
            auto got = run.events.recv_for(std::chrono::seconds(30));
            ASSERT_TRUE(got.value);
            if (auto* s = std::get_if<ev::GovernanceSessionState>(&*got.value)) {
                ASSERT_TRUE(s->gov_plan);
                EXPECT_EQ(s->gov_plan->id(), plan_id);
                // The prompt and the nine tool results of the first turn already make ten entries.
                EXPECT_GE(s->transcript.size(), 10u);
                // The stored calls come back as the lines they showed, never as stored JSON.
                std::size_t tool_lines = 0;
                for (const auto& c : s->transcript) {
                    EXPECT_EQ(c.content.find("[Tool calls"), std::string::npos) << c.content;
                    EXPECT_EQ(c.content.find("tool_call_id"), std::string::npos) << c.content;
                    // The space and brace after the name keep govern_init_workspace from matching,
                    // so just the single govern_init call of round 0 is counted.
                    if (c.role == types::MessageRole::Tool &&
                        c.content.starts_with("govern_init {") &&
                        c.content.ends_with(" \u2192 completed"))
                        ++tool_lines;
                }
                EXPECT_EQ(tool_lines, 1u);
                break;
            }
        }
        EXPECT_EQ(turn(run, "Check the work", kinds), "completed");
        run.ops.send(op::Shutdown{});
    }
    for (auto& a : agents) a.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_EQ(spawned.size(), 3u);
    // Numbering carries on over the restart, since the fix agent follows 1000 and 1001.
    EXPECT_EQ(spawned[2].result_num, 1002u);
    auto final_plan =
        types::gov_plan_from_json(zv::test::read_file(data / "plans" / (session + ".json")));
    ASSERT_TRUE(final_plan.ok());
    EXPECT_EQ(final_plan->phase, types::GovPhase::Execute);
    EXPECT_EQ(final_plan->root.find(design)->status, types::GovTaskStatus::Completed);
    // Round 7 first reported build as completed, but the remediation turned it to Failed, and
    // verifying the fix leaves it that way.
    EXPECT_EQ(final_plan->root.find(build)->status, types::GovTaskStatus::Failed);
    EXPECT_EQ(final_plan->root.find(fix)->status, types::GovTaskStatus::Completed);

    // The stored turns: user, assistant with its calls, tool results, final answers.
    auto turns = persistence::ask(store.tx, persistence::msg::LoadTurns{session, {}},
                                  std::chrono::seconds(10));
    ASSERT_TRUE(turns);
    ASSERT_FALSE(turns->empty());
    EXPECT_EQ(turns->front().role, "user");
    EXPECT_EQ(turns->back().content, "All done.");
    int tools_stored = 0;
    for (const auto& t : *turns) {
        EXPECT_EQ(t.domain, "governance");
        if (t.role == "tool") ++tools_stored;
        if (t.role == "assistant" && t.tool_calls) {
            // Stored content keeps this prefix, while the resumed transcript checked above must
            // not show it.
            EXPECT_TRUE(t.content.starts_with("[Tool calls were made: ")) << t.content;
        }
    }
    // The second turn has one wait call, then 4, 2 and 2 governance calls in rounds 7 to 9, which
    // makes nine again.
    EXPECT_EQ(tools_stored, 9 + 9);
    // The channel is closed before the join, and only after the last query has been answered.
    store.tx.close();
    store.actor.join();
}

}  // namespace
}  // namespace zv::core::test
