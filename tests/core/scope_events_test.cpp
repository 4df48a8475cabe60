// The perception scope and the event log against a real SQLite store: changing the scope (with
// folders created only after the user agreed), restoring stored folders that moved or vanished,
// recording events across a session switch and a restart, and the /events answers.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/engine.hpp"
#include "engine_fixture.hpp"
#include "governance/state.hpp"
#include "persistence/actor.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/file_backup.hpp"

namespace zv::core::test {
namespace {

namespace fs = std::filesystem;
namespace pmsg = persistence::msg;
namespace op = types::op;
namespace ev = types::ev;

struct StoreRig {
    explicit StoreRig(const fs::path& db) : store(persistence::start_persistence(db)) {}
    ~StoreRig() {
        store.tx.close();
        store.actor.join();
    }
    void create_session(const std::string& id) {
        store.tx.send(pmsg::CreateSession{id, std::nullopt, "m", "openai", std::nullopt, "normal"});
    }
    // An engine set-up that records into session `id` of this store.
    std::function<void(EngineSetup&)> recording_into(std::string id) {
        return [this, id = std::move(id)](EngineSetup& s) {
            s.persist_tx = store.tx;
            s.session_id = id;
        };
    }
    persistence::Persistence store;
};

std::vector<fs::path> governance_scope(EngineHarness& h) {
    return h.engine->governance_state->lock()->scope_paths;
}

template <class E>
std::vector<E> events_of(const std::vector<types::EngineEvent>& evs) {
    std::vector<E> out;
    for (const auto& e : evs)
        if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
}

// Events up to and including the first E.
template <class E>
std::vector<types::EngineEvent> collect(EngineHarness& h) {
    std::vector<types::EngineEvent> out;
    for (int i = 0; i < 500; ++i) {
        auto e = h.next();
        bool done = std::holds_alternative<E>(e);
        out.push_back(std::move(e));
        if (done) break;
    }
    return out;
}

TEST(Scope, ChangedOnlyWithExistingOrAgreedFoldersAndKeptWithTheSession) {
    zv::test::TempDir data;
    StoreRig db(data.path() / "sessions.db");
    db.create_session("s1");
    EngineHarness h(db.recording_into("s1"));
    auto a = h.tmp.path() / "a";
    fs::create_directories(a);
    fs::create_directory_symlink(a, h.tmp.path() / "link-to-a");
    h.engine->register_governance_tools();
    h.start();
    collect<ev::ScopeInfo>(h);

    // Existing folders: one event with their real paths, stored with the session.
    h.send(op::SetScope{{(h.tmp.path() / "link-to-a").string(), a.string()}});
    auto evs = collect<ev::ScopeInfo>(h);
    ASSERT_EQ(evs.size(), 1u);
    auto real_a = fs::canonical(a).string();
    EXPECT_EQ(std::get<ev::ScopeInfo>(evs.back()).paths,
              (std::vector<std::string>{real_a, real_a}));
    EXPECT_EQ(tools::backups::backup_root(), fs::canonical(a));
    // The govern_* tools work in the same folders.
    EXPECT_EQ(governance_scope(h), (std::vector<fs::path>{real_a, real_a}));

    // A missing folder: asked first; rejected leaves the scope; a prompt meanwhile is answered
    // busy, not lost silently.
    auto b = h.tmp.path() / "new" / "b";
    h.send(op::SetScope{{a.string(), b.string()}});
    auto asked = collect<ev::ScopeCreatePrompt>(h);
    EXPECT_EQ(std::get<ev::ScopeCreatePrompt>(asked.back()).paths,
              std::vector<std::string>{b.string()});
    h.send(op::SubmitPrompt{"hello", types::InteractionMode::Act});
    auto busy = collect<ev::StatusUpdate>(h);
    EXPECT_NE(std::get<ev::StatusUpdate>(busy.back()).message.find("busy"), std::string::npos);
    h.send(op::ScopeCreateReject{});
    evs = collect<ev::ScopeInfo>(h);
    EXPECT_EQ(std::get<ev::ScopeInfo>(evs.back()).paths,
              (std::vector<std::string>{real_a, real_a}));
    EXPECT_FALSE(fs::exists(b));
    // Approved: created, after the existing one.
    h.send(op::SetScope{{b.string(), a.string()}});
    collect<ev::ScopeCreatePrompt>(h);
    h.send(op::ScopeCreateApprove{});
    evs = collect<ev::ScopeInfo>(h);
    EXPECT_TRUE(fs::is_directory(b));
    EXPECT_EQ(std::get<ev::ScopeInfo>(evs.back()).paths,
              (std::vector<std::string>{real_a, fs::canonical(b).string()}));
    EXPECT_EQ(governance_scope(h), (std::vector<fs::path>{real_a, fs::canonical(b)}));
    h.stop();
    auto stored =
        persistence::ask(db.store.tx, pmsg::GetScopePath{"s1", {}}, std::chrono::seconds(10));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (std::vector<std::string>{real_a, fs::canonical(b).string()}));
}

TEST(Scope, StoredFoldersAreResolvedAgainOnASwitch) {
    zv::test::TempDir data;
    StoreRig db(data.path() / "sessions.db");
    zv::test::TempDir dirs;
    auto kept = dirs.path() / "kept", gone = dirs.path() / "gone", target = dirs.path() / "t";
    fs::create_directories(kept);
    fs::create_directories(gone);
    fs::create_directories(target);
    db.create_session("s1");
    db.create_session("s2");
    db.store.tx.send(pmsg::SetScopePath{"s2", {gone.string(), kept.string()}});
    // The folder is deleted, and the kept one replaced by a link elsewhere.
    fs::remove(gone);
    fs::rename(kept, dirs.path() / "old-kept");
    fs::create_directory_symlink(target, kept);
    EngineHarness h(db.recording_into("s1"));
    h.engine->register_governance_tools();
    h.start();
    collect<ev::ScopeInfo>(h);
    h.send(op::EngineSessionSwitch{"s2"});
    auto evs = collect<ev::SessionSwitched>(h);
    auto infos = events_of<ev::ScopeInfo>(evs);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].paths, std::vector<std::string>{fs::canonical(target).string()});
    bool told = false;
    for (const auto& s : events_of<ev::StatusUpdate>(evs))
        told |= s.message.find(gone.string()) != std::string::npos;
    EXPECT_TRUE(told);
    // Backups and the govern_* tools follow.
    EXPECT_EQ(tools::backups::backup_root(), fs::canonical(target));
    EXPECT_EQ(governance_scope(h), std::vector<fs::path>{fs::canonical(target)});
}

TEST(Events, RecordedUnderTheirSessionAcrossASwitchAndARestart) {
    zv::test::TempDir data;
    auto path = data.path() / "sessions.db";
    {
        StoreRig db(path);
        db.create_session("s1");
        db.create_session("s2");
        EngineHarness h([&](EngineSetup& s) {
            s.persist_tx = db.store.tx;
            s.session_id = "s1";
        });
        // No memories, so no introduction runs after a turn and the Cancel below finds the
        // engine idle.
        h.engine->memory_enabled = false;
        h.provider->push({{llm::TextDelta{"one"}, llm::Usage{120, 7}, llm::Done{}}});
        h.provider->push({{llm::TextDelta{"two"}, llm::Usage{130, 8}, llm::Done{}}});
        h.start();
        h.send(op::SubmitPrompt{"first question", types::InteractionMode::Act});
        h.until<ev::TurnCompleted>();
        h.send(op::EngineSessionSwitch{"s2"});
        h.until<ev::SessionSwitched>();
        h.send(op::SubmitPrompt{"second question", types::InteractionMode::Act});
        h.until<ev::TurnCompleted>();
        h.send(op::Cancel{});  // outside a turn: an interruption on record
        h.send(op::Events{"list", {"list"}});
        auto timeline = h.until<ev::EventsResult>();
        EXPECT_EQ(timeline.output.rfind("=== Event Timeline | 4 events ===", 0), 0u)
            << timeline.output;
        EXPECT_NE(timeline.output.find("ProviderRequestCompleted | {\"data\": {\"cached_tokens\": "
                                       "null, \"duration_ms\": "),
                  std::string::npos)
            << timeline.output;
        // Local times of day, and the data whole (the transcript wraps it at the spaces after
        // its commas and colons).
        std::regex line(R"(\n\[\d\d:\d\d:\d\d\] UserInterruption \| \{.*\})");
        EXPECT_TRUE(std::regex_search(timeline.output, line)) << timeline.output;
        EXPECT_EQ(timeline.output.find("..."), std::string::npos) << timeline.output;
        h.send(op::Events{"summary", {"summary"}});
        auto summary = h.until<ev::EventsResult>().output;
        EXPECT_EQ(summary.rfind("=== Event Summary | 4 events ===", 0), 0u) << summary;
        EXPECT_NE(summary.find("ProviderRequestCompleted     1"), std::string::npos) << summary;
        EXPECT_NE(summary.find("Tokens: 130 in, 8 out"), std::string::npos) << summary;
        h.stop();  // Shutdown: the last events reach the store before it closes
    }
    StoreRig db(path);
    auto rows = [&](const std::string& s) {
        auto r =
            persistence::ask(db.store.tx, pmsg::QueryEvents{s, std::nullopt, std::nullopt, 100, {}},
                             std::chrono::seconds(10));
        return r ? *r : std::vector<persistence::EventRow>{};
    };
    auto types_of = [](const std::vector<persistence::EventRow>& rs) {
        std::vector<std::string> out;
        for (const auto& r : rs) out.push_back(r.event_type);
        return out;
    };
    auto first = rows("s1"), second = rows("s2");
    EXPECT_EQ(types_of(first),
              (std::vector<std::string>{"UserMessageReceived", "ProviderRequestStarted",
                                        "ProviderRequestCompleted"}));
    EXPECT_EQ(types_of(second),
              (std::vector<std::string>{"UserMessageReceived", "ProviderRequestStarted",
                                        "ProviderRequestCompleted", "UserInterruption"}));
    ASSERT_EQ(first.size(), 3u);
    // Real values: the usage of the answer, an estimate of the request.
    EXPECT_NE(first[2].event_data.find("\"input_tokens\":120"), std::string::npos);
    EXPECT_NE(first[2].event_data.find("\"output_tokens\":7"), std::string::npos);
    EXPECT_EQ(first[1].event_data.find("\"input_tokens_est\":0"), std::string::npos);
}

// While the engine waits for an approval or an answer, what the turn recorded so far reaches the
// store about a second later, not only when the turn ends.
TEST(Events, HandedOverWhileTheEngineWaitsForTheUser) {
    zv::test::TempDir data;
    StoreRig db(data.path() / "sessions.db");
    db.create_session("s1");
    EngineHarness h(db.recording_into("s1"));
    h.engine->memory_enabled = false;
    auto write = nlohmann::json({{"path", "out.txt"}, {"content", "x"}}).dump();
    auto ask = nlohmann::json({{"question", "Go on?"}, {"question_type", "text"}}).dump();
    h.provider->push({{call_delta("w1", "write_file", write), llm::Done{}}});
    h.provider->push({{call_delta("q1", "ask_user", ask), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
    // Stored rows, looked at until there are `n` (10 s at most).
    auto stored = [&](std::size_t n) {
        std::size_t have = 0;
        for (int i = 0; i < 500 && have < n; ++i) {
            auto r = persistence::ask(db.store.tx,
                                      pmsg::QueryEvents{"s1", std::nullopt, std::nullopt, 100, {}},
                                      std::chrono::seconds(10));
            have = r ? r->size() : 0;
            if (have < n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return have;
    };
    h.start();
    h.send(op::SubmitPrompt{"write it, then ask me", types::InteractionMode::Act});
    h.until<ev::ToolAwaitingApproval>();
    // The prompt and the first request, started and completed.
    EXPECT_EQ(stored(3), 3u);
    h.send(op::ApproveToolCalls{});
    h.until<ev::AskUserQuestion>();
    EXPECT_EQ(stored(5), 5u);
    h.send(op::AskUserResponse{"q1", {types::answer::Text{"yes"}, ""}});
    h.until<ev::TurnCompleted>();
    h.stop();
    EXPECT_EQ(stored(7), 7u);
}

TEST(Events, HelpPruneAndAnswersWithoutAStore) {
    zv::test::TempDir data;
    StoreRig db(data.path() / "sessions.db");
    EngineHarness h(db.recording_into("s1"));
    h.start();
    struct Row {
        std::string command;
        std::vector<std::string> args;
        std::string output;
    };
    std::vector<Row> rows = {
        {"help", {"help"}, "/events              — Show event timeline\n"},
        {"", {}, "/events              — Show event timeline\n"},
        {"prune", {"prune", "7d"}, "Pruned events older than 7 days."},
        {"prune", {"prune", "7dd"}, "Pruned events older than 7 days."},
        {"prune", {"prune"}, "Pruned events older than 30 days."},
        {"prune", {"prune", "x7"}, "Pruned events older than 30 days."},
        {"prune", {"prune", "-1d"}, "Not pruned: '-1d' is not a positive number of days."},
        {"prune", {"prune", "0"}, "Not pruned: '0' is not a positive number of days."},
        {"prune", {"prune", "999999999999999d"}, "Not pruned:"},
        {"prune", {"prune", "99999999999999999999"}, "Not pruned:"},
        {"summary", {"summary"}, "No events recorded yet."},
    };
    for (const auto& row : rows) {
        h.send(op::Events{row.command, row.args});
        auto r = h.until<ev::EventsResult>();
        EXPECT_EQ(r.output.rfind(row.output, 0), 0u) << row.command << " " << r.output;
        EXPECT_EQ(r.command, row.command);
    }
    h.stop();

    EngineHarness bare;
    bare.start();
    for (std::string c : {"prune", "list"}) {
        bare.send(op::Events{c, {c, "7d"}});
        EXPECT_EQ(bare.until<ev::EventsResult>().output,
                  "Event recording is not available (no persistence).");
    }
}

}  // namespace
}  // namespace zv::core::test
