// Moving the engine between stored sessions: the OpenAI-compatible provider against a fake service
// on 127.0.0.1, a real SQLite session database and the plan files on a temporary data folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "engine_fixture.hpp"
#include "persistence/actor.hpp"
#include "support/chat_sse.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "tools/files/file_backup.hpp"
#include "types/task_plan.hpp"

namespace zv::core::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace op = types::op;
namespace ev = types::ev;
using zv::test::sse_text;
using zv::test::sse_tool;
using zv::test::text_chunk;
namespace pm = persistence::msg;

types::PlanData plan_of(std::string title) {
    return types::PlanData{std::move(title), {types::PlanTask{1, "first step", {}}}};
}

// The model: a prompt that mentions "make a plan" gets a create_plan call titled by the prompt's
// last word; anything else (and the round after a tool result) gets "noted: <prompt>".
class FakeModel {
  public:
    FakeModel() {
        srv.on_handler(
            "POST", "/v1/chat/completions",
            [](const httplib::Request& req, httplib::Response& res) {
                auto body = nlohmann::json::parse(req.body);
                // The last message that is not one of the engine's instructions.
                nlohmann::json last;
                for (const auto& m : body["messages"])
                    if (m["role"] != "system") last = m;
                std::string said = last["content"].is_string() ? last["content"] : "";
                if (last["role"] == "user" && said.find("make a plan") == 0) {
                    auto title = said.substr(said.rfind(' ') + 1);
                    auto args = nlohmann::json{
                        {"title", title}, {"tasks", {{{"id", 1}, {"description", "first step"}}}}};
                    res.set_content(sse_tool("c1", "create_plan", args), "text/event-stream");
                    return;
                }
                res.set_content(sse_text("noted: " + said), "text/event-stream");
            });
    }
    zv::test::FakeHttpServer srv;
};

class SessionSwitch : public ::testing::Test {
  protected:
    zv::test::TempDir tmp;
    FakeModel model;
    persistence::Persistence store = persistence::start_persistence(tmp / "memory/sessions.db");
    Channel<types::EngineOp> ops{32};
    Channel<types::EngineEvent> events{256};
    std::unique_ptr<Engine> engine;
    std::jthread loop;

    fs::path data() const { return tmp.path() / "data"; }
    fs::path plan_path(const std::string& id) const { return data() / "plans" / (id + ".json"); }

    void add_session(const std::string& id, int turns, std::optional<fs::path> scope = {}) {
        fs::create_directories(tmp / id);
        ASSERT_TRUE(store.tx.send(pm::CreateSession{id, (tmp / id).string(), "gpt-4o", "openai",
                                                    std::nullopt, "normal"}));
        for (int seq = 1; seq <= turns; ++seq)
            ASSERT_TRUE(store.tx.send(persistence::save_turn(
                id, seq, seq % 2 ? "user" : "assistant", id + " turn " + std::to_string(seq))));
        if (scope) {
            fs::create_directories(*scope);  // stored folders are resolved again on a switch
            ASSERT_TRUE(store.tx.send(pm::SetScopePath{id, {scope->string()}}));
        }
    }
    void write_plan(const std::string& id, const types::PlanData& p) {
        fs::create_directories(plan_path(id).parent_path());
        std::ofstream(plan_path(id)) << types::plan_data_to_json(p);
    }
    std::optional<types::PlanData> stored_plan(const std::string& id) {
        std::ifstream in(plan_path(id));
        if (!in) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto p = types::plan_data_from_json(text);
        if (!p) return std::nullopt;
        return p.value();
    }

    void start(const std::string& session, std::function<void(Engine&)> prepare = {}) {
        auto s = openai_engine_setup(model.srv.base_url(), ops, events);
        s.persist_tx = store.tx;
        s.session_id = session;
        s.workspace = tmp / session;
        s.config.data_dir = data();
        engine = std::make_unique<Engine>(std::move(s));
        // No memories and so no introduction requests after a turn: the service sees only turns.
        engine->memory_enabled = false;
        if (prepare) prepare(*engine);
        loop = std::jthread([this] { engine->run(); });
    }
    void stop() {
        if (loop.joinable()) {
            ops.send(op::Shutdown{});
            loop.join();
        }
        engine.reset();
        while (events.try_recv().value) {
        }
    }
    void TearDown() override {
        stop();
        store.tx.close();
        store.actor.join();
    }

    // The events up to and including the first of kind E (kinds only, the noisy ones left out).
    template <class E>
    std::vector<types::EngineEvent> until() {
        std::vector<types::EngineEvent> seen;
        for (;;) {
            auto got = events.recv_for(30s);
            if (!got.value) {
                ADD_FAILURE() << "no " << typeid(E).name() << " within 30 s";
                return seen;
            }
            bool done = std::holds_alternative<E>(*got.value);
            if (!std::holds_alternative<ev::StatusUpdate>(*got.value) &&
                !std::holds_alternative<ev::ContextMetrics>(*got.value))
                seen.push_back(std::move(*got.value));
            if (done) return seen;
        }
    }
    std::string switch_to(const std::string& id) {
        ops.send(op::EngineSessionSwitch{id});
        auto seen = until<ev::SessionSwitched>();
        return seen.empty() ? "" : std::get<ev::SessionSwitched>(seen.back()).id;
    }
    void prompt(const std::string& text,
                types::InteractionMode mode = types::InteractionMode::Act) {
        ops.send(op::SubmitPrompt{text, mode});
        until<ev::TurnCompleted>();
    }
    std::vector<persistence::TurnRecord> turns(const std::string& id) {
        return persistence::ask(store.tx, pm::LoadTurns{id, {}}, 30s).value();
    }
};

std::vector<std::optional<types::PlanData>> plans_in(const std::vector<types::EngineEvent>& evs) {
    std::vector<std::optional<types::PlanData>> out;
    for (const auto& e : evs)
        if (auto* p = std::get_if<ev::PlanUpdated>(&e)) out.push_back(p->plan);
    return out;
}

TEST_F(SessionSwitch, PromptAfterASwitchIsStoredUnderTheNewSessionContinuingItsNumbering) {
    add_session("sess-a", 2);
    add_session("sess-b", 7, tmp / "sess-b" / "scope");
    start("sess-a");
    until<ev::ScopeInfo>();

    ops.send(op::EngineSessionSwitch{"sess-b"});
    auto seen = until<ev::SessionSwitched>();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], types::EngineEvent{ev::PlanUpdated{std::nullopt}});
    EXPECT_EQ(seen[1], types::EngineEvent{ev::ScopeInfo{{(tmp / "sess-b" / "scope").string()}}});
    EXPECT_EQ(seen[2], types::EngineEvent{ev::SessionSwitched{"sess-b"}});
    EXPECT_EQ(tools::backups::backup_root(), tmp / "sess-b" / "scope");

    prompt("hello b");
    auto b = turns("sess-b");
    ASSERT_EQ(b.size(), 9u);
    EXPECT_EQ(b[7].seq, 8);
    EXPECT_EQ(b[7].content, "hello b");
    EXPECT_EQ(b[8].seq, 9);
    EXPECT_EQ(b[8].content, "noted: hello b");
    EXPECT_EQ(turns("sess-a").size(), 2u);

    // The model saw B's stored conversation after the resume note, and nothing of A's.
    auto sent = nlohmann::json::parse(model.srv.last_request().body).dump();
    EXPECT_NE(sent.find("Resuming previous conversation"), std::string::npos);
    EXPECT_NE(sent.find("sess-b turn 7"), std::string::npos);
    EXPECT_EQ(sent.find("sess-a turn"), std::string::npos);
}

// A chat never moves onto a governance session: the switch is refused, and the next chat prompt
// is filed under the chat's own session, none under the governance one.
TEST_F(SessionSwitch, AChatIsNeverFiledUnderAGovernanceSession) {
    const std::string gov = "gov-00000000-0000-4000-8000-000000000000";
    add_session("sess-a", 2);
    add_session(gov, 2);
    start("sess-a");
    until<ev::ScopeInfo>();
    EXPECT_EQ(switch_to(gov), "sess-a");
    prompt("still a chat");
    EXPECT_EQ(turns(gov).size(), 2u);
    auto a = turns("sess-a");
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[2].content, "still a chat");
}

// A long resumed session's history read from the store when the first command comes: the model
// gets exactly what a history restored at start-up gives it, and nothing stored after the resume
// (this engine's own turns, another program's).
TEST_F(SessionSwitch, AHistoryReadOnTheFirstCommandIsTheOneRestoredAtStartUp) {
    add_session("long", 300);
    auto stored = turns("long");
    ASSERT_EQ(stored.size(), 300u);
    start("long", [&](Engine& e) { e.restore_history(stored); });
    prompt("next");
    auto at_once = nlohmann::json::parse(model.srv.last_request().body)["messages"];
    stop();
    ASSERT_TRUE(store.tx.send(persistence::save_turn("long", 0, "user", "written elsewhere")));

    start("long", [&](Engine& e) { e.restore_history_later(300); });
    prompt("next");
    auto later = nlohmann::json::parse(model.srv.last_request().body)["messages"];
    EXPECT_EQ(later, at_once);
    const auto text = later.dump();
    EXPECT_NE(text.find("long turn 1\""), std::string::npos);
    EXPECT_NE(text.find("long turn 300"), std::string::npos);
    EXPECT_EQ(text.find("written elsewhere"), std::string::npos);
    // Its own turns are numbered after everything stored.
    auto all = turns("long");
    ASSERT_EQ(all.size(), 305u);
    EXPECT_EQ(all[303].seq, 304);
    EXPECT_EQ(all[303].content, "next");
    EXPECT_EQ(all[304].content, "noted: next");
}

// A resumed history the store can no longer give back (a store found damaged after the first
// frame refuses every command; a query that fails reads nothing) is said in the conversation,
// and the prompt is still answered.
TEST_F(SessionSwitch, AResumedHistoryThatCannotBeReadIsSaid) {
    add_session("long", 3);
    add_session("bare", 0);
    auto refusing = persistence::start_persistence(tmp / "refusing.db");
    refusing.tx.close();
    refusing.actor.join();
    // A store that has stopped, and one that answers without the turns (a query that failed).
    for (bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped store" : "no turns read");
        start(stopped ? "long" : "bare", [&](Engine& e) {
            if (stopped) e.persist_tx = refusing.tx;
            e.restore_history_later(3);
        });
        ops.send(op::SubmitPrompt{"next", types::InteractionMode::Act});
        auto seen = until<ev::TurnCompleted>();
        auto said = std::find_if(seen.begin(), seen.end(), [](const types::EngineEvent& e) {
            auto* n = std::get_if<ev::Notification>(&e);
            return n && n->level == "notice" &&
                   n->message.find("could not be read back") != std::string::npos;
        });
        EXPECT_NE(said, seen.end());
        auto sent = nlohmann::json::parse(model.srv.last_request().body).dump();
        EXPECT_NE(sent.find("next"), std::string::npos);
        EXPECT_EQ(sent.find("long turn 1"), std::string::npos);
        stop();
    }
}

TEST_F(SessionSwitch, APlanOfOneSessionIsNeitherShownNorSavedInAnother) {
    add_session("sess-a", 2);
    add_session("sess-b", 2);
    write_plan("sess-a", plan_of("alpha"));
    start("sess-a");
    EXPECT_EQ(plans_in(until<ev::ScopeInfo>()).size(), 0u);
    EXPECT_EQ(plans_in(until<ev::PlanUpdated>()),
              (std::vector<std::optional<types::PlanData>>{plan_of("alpha")}));

    EXPECT_EQ(switch_to("sess-b"), "sess-b");
    // B has no plan: a task update there changes nothing and writes nothing.
    ops.send(op::UpdatePlanTask{1, "completed"});
    prompt("make a plan beta", types::InteractionMode::Yolo);
    EXPECT_EQ(stored_plan("sess-b")->title, "beta");
    EXPECT_EQ(stored_plan("sess-a"), plan_of("alpha"));

    ops.send(op::EngineSessionSwitch{"sess-a"});
    auto seen = until<ev::SessionSwitched>();
    EXPECT_EQ(plans_in(seen),
              (std::vector<std::optional<types::PlanData>>{std::nullopt, plan_of("alpha")}));
    EXPECT_EQ(stored_plan("sess-b")->title, "beta");
}

TEST_F(SessionSwitch, ASessionWithAPlanAndNoTurnsKeepsItsPlanAcrossASwitchThereAndBack) {
    add_session("sess-a", 2);
    add_session("sess-empty", 0);
    write_plan("sess-empty", plan_of("kept"));
    start("sess-a");
    until<ev::ScopeInfo>();

    ops.send(op::EngineSessionSwitch{"sess-empty"});
    EXPECT_EQ(plans_in(until<ev::SessionSwitched>()),
              (std::vector<std::optional<types::PlanData>>{std::nullopt, plan_of("kept")}));
    EXPECT_EQ(switch_to("sess-a"), "sess-a");
    EXPECT_EQ(stored_plan("sess-empty"), plan_of("kept"));
    ops.send(op::EngineSessionSwitch{"sess-empty"});
    EXPECT_EQ(plans_in(until<ev::SessionSwitched>()).back(), plan_of("kept"));

    // A plan file that cannot be read is never taken for "no plan" and removed.
    { std::ofstream(plan_path("sess-a")) << "{not json"; }
    EXPECT_EQ(switch_to("sess-a"), "sess-a");
    EXPECT_EQ(switch_to("sess-empty"), "sess-empty");
    EXPECT_TRUE(fs::exists(plan_path("sess-a")));
}

TEST_F(SessionSwitch, ASwitchDuringATurnIsRefusedAndTheEngineStaysOnItsSession) {
    add_session("sess-a", 0);
    add_session("sess-b", 0);
    model.srv.on_stream("POST", "/v1/chat/completions", [] {
        zv::test::StreamReply r;
        r.chunks = {"data: " + text_chunk("thinking") + "\n\n"};
        r.end = zv::test::StreamReply::End::Stall;
        return r;
    }());
    start("sess-a");
    until<ev::ScopeInfo>();
    ops.send(op::SubmitPrompt{"long one", types::InteractionMode::Act});
    until<ev::TextDelta>();

    EXPECT_EQ(switch_to("sess-b"), "sess-a");
    ops.send(op::Cancel{});
    until<ev::TurnCompleted>();
    model.srv.release_stalls();
    auto a = turns("sess-a");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0].content, "long one");
    EXPECT_TRUE(turns("sess-b").empty());
}

TEST_F(SessionSwitch, AnIdThatIsNoPlainNameNeverBecomesAPlanFile) {
    add_session("sess-a", 1);
    write_plan("sess-a", plan_of("alpha"));
    start("sess-a");
    until<ev::PlanUpdated>();
    ASSERT_TRUE(store.tx.send(pm::CreateSession{"../escape", {}, "m", "p", {}, "normal"}));
    EXPECT_EQ(switch_to("../escape"), "../escape");
    ops.send(op::UpdatePlanTask{1, "completed"});
    prompt("make a plan outside", types::InteractionMode::Yolo);
    EXPECT_FALSE(fs::exists(data() / "escape.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(data() / "plans"), fs::directory_iterator{}), 1);
    EXPECT_EQ(stored_plan("sess-a"), plan_of("alpha"));
}

TEST_F(SessionSwitch, APlanThatCannotBeWrittenIsReportedAndKeptInMemory) {
    add_session("sess-a", 0);
    start("sess-a");
    until<ev::ScopeInfo>();
    // The plans folder is a link to elsewhere: it is not followed, so the plan cannot be written.
    const auto plans_dir = plan_path("sess-a").parent_path();
    const auto elsewhere = plans_dir.parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(plans_dir);
    fs::create_directory_symlink(elsewhere, plans_dir);
    zv::test::LogCapture logs;
    ops.send(op::SubmitPrompt{"make a plan kept", types::InteractionMode::Yolo});
    auto plans = plans_in(until<ev::TurnCompleted>());
    ASSERT_FALSE(plans.empty());
    EXPECT_EQ(plans.back()->title, "kept");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(logs.has("failed to save plan file " + plan_path("sess-a").string()))
        << logs.text();

    ops.send(op::UpdatePlanTask{1, "completed"});
    auto updated = plans_in(until<ev::PlanUpdated>());
    ASSERT_TRUE(updated.back());
    EXPECT_EQ(updated.back()->tasks[0].status, types::PlanTaskStatus::Completed);
}

}  // namespace
}  // namespace zv::core::test
