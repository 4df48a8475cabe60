// Start-up against a real SQLite file in a temporary home: the one-time move of a legacy database
// with its journals, resuming the newest session, a fresh session, the state seeded for the first
// frame, and the terminal check that comes before anything is started.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/session_commands.hpp"
#include "app/session_db.hpp"
#include "app/startup_fixture.hpp"
#include "mcp/pool.hpp"
#include "persistence/actor.hpp"
#include "persistence/journal.hpp"
#include "persistence/messages.hpp"
#include "platform/paths.hpp"
#include "support/mcp_servers.hpp"
#include "support/temp_dir.hpp"
#include "tools/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace pm = zv::persistence::msg;
using namespace std::chrono_literals;
using zv::app::App;
using zv::app::AppOptions;
using zv::test::TempDir;

struct StoredTurn {
    std::int32_t seq;
    std::string role;
    std::string content;
};

// Writes sessions through the real actor; answers once everything is on disk.
void seed(const fs::path& db, const std::string& id, const std::vector<StoredTurn>& turns,
          std::optional<std::vector<std::string>> scope = {}) {
    auto p = zv::persistence::start_persistence(db);
    ASSERT_TRUE(p.tx.send(pm::CreateSession{id, "/work", "m", "auto", {}, "normal"}));
    for (const auto& t : turns) {
        ASSERT_TRUE(p.tx.send(zv::persistence::save_turn(id, t.seq, t.role, t.content)));
    }
    if (scope) {
        ASSERT_TRUE(p.tx.send(pm::SetScopePath{id, *scope}));
    }
    ASSERT_TRUE(zv::persistence::ask(p.tx, pm::ListSessions{}, 30s));
    p.tx.close();
    p.actor.join();
}

std::vector<zv::persistence::SessionRecord> sessions_in(const fs::path& db) {
    auto p = zv::persistence::start_persistence(db);
    auto rows = zv::persistence::ask(p.tx, pm::ListSessions{}, 30s);
    p.tx.close();
    p.actor.join();
    return rows.value_or(std::vector<zv::persistence::SessionRecord>{});
}

std::vector<zv::persistence::TurnRecord> turns_in(const fs::path& db, const std::string& id) {
    auto p = zv::persistence::start_persistence(db);
    auto rows = zv::persistence::ask(p.tx, pm::LoadTurns{id, {}}, 30s);
    p.tx.close();
    p.actor.join();
    return rows.value_or(std::vector<zv::persistence::TurnRecord>{});
}

// A configuration that keeps everything inside the test's folder.
zv::config::Config test_config(const TempDir& dir) {
    auto c = zv::config::Config::defaults();
    c.data_dir = dir / "legacy";
    return c;
}

std::unique_ptr<App> start(zv::config::Config c, bool resume, const fs::path& db) {
    AppOptions o;
    o.terminal = std::make_unique<zv::test::FakeTerminal>();
    o.database_path = db;
    auto app = App::create(std::move(c), resume, std::move(o));
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
    return app.ok() ? std::move(*app) : nullptr;
}

const zv::app_state::ReadyState& ready(const App& app) {
    auto* r = app.state.as<zv::app_state::ReadyState>();
    EXPECT_NE(r, nullptr);
    return *r;
}

std::vector<std::pair<zv::types::MessageRole, std::string>> cells(const App& app) {
    std::vector<std::pair<zv::types::MessageRole, std::string>> out;
    for (const auto& c : ready(app).transcript.cells) out.emplace_back(c.role, c.content);
    return out;
}

std::int64_t count_sessions(const fs::path& db, const std::string& id) {
    sqlite3* h = nullptr;
    std::int64_t n = 0;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT count(*) FROM sessions WHERE id = ?1", -1, &st,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}

using zv::types::MessageRole;

TEST(StartupSession, LegacyDatabaseMovesWithItsJournalsOnceAndIsResumed) {
    TempDir dir;
    zv::test::ScopedEnv home("HOME", dir.path().string());
    // A legacy database whose rows are still in its write-ahead log: copied while the writer
    // holds it open, as an earlier version would have left it.
    const fs::path maker = dir / "maker/sessions.db";
    {
        auto p = zv::persistence::start_persistence(maker);
        ASSERT_TRUE(p.tx.send(pm::CreateSession{"legacy-1", "/w", "m", "auto", {}, "normal"}));
        ASSERT_TRUE(p.tx.send(zv::persistence::save_turn("legacy-1", 1, "user", "old question")));
        ASSERT_TRUE(
            p.tx.send(zv::persistence::save_turn("legacy-1", 2, "assistant", "old answer")));
        ASSERT_TRUE(zv::persistence::ask(p.tx, pm::ListSessions{}, 30s));
        fs::create_directories(dir / "legacy");
        for (const char* s : {"", "-wal", "-shm"})
            fs::copy_file(maker.string() + s, (dir / "legacy/sessions.db").string() + s);
        p.tx.close();
        p.actor.join();
    }
    // The main file alone does not hold the session: moving it without its log would lose it.
    fs::copy_file(dir / "legacy/sessions.db", dir / "main-only.db");
    ASSERT_EQ(count_sessions(dir / "main-only.db", "legacy-1"), 0);

    const fs::path target = dir / ".zorvinta/memory/sessions.db";
    ASSERT_EQ(zv::app::session_db_path(), target);
    {
        zv::test::LogCapture logs;
        auto app = start(test_config(dir), true, zv::app::session_db_path());
        ASSERT_TRUE(app);
        EXPECT_TRUE(logs.has("Migrated legacy TUI DB: " + (dir / "legacy/sessions.db").string() +
                             " → " + target.string()));
        EXPECT_EQ(app->session_id, "legacy-1");
        auto c = cells(*app);
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(c[1], std::make_pair(MessageRole::User, std::string("old question")));
        EXPECT_EQ(c[2], std::make_pair(MessageRole::Assistant, std::string("old answer")));
    }
    EXPECT_FALSE(fs::exists(dir / "legacy/sessions.db"));
    EXPECT_FALSE(fs::exists(dir / "legacy/sessions.db-wal"));

    // The next start finds the new database and moves nothing.
    zv::test::LogCapture logs;
    auto again = start(test_config(dir), true, zv::app::session_db_path());
    ASSERT_TRUE(again);
    EXPECT_FALSE(logs.has("Migrated legacy TUI DB"));
    EXPECT_EQ(again->session_id, "legacy-1");
}

TEST(StartupSession, LegacyMoveLeavesEverythingWhenItCannotMoveAll) {
    using Outcome = zv::app::LegacyMove::Outcome;
    struct Case {
        const char* name;
        std::vector<const char*> legacy_files;  // suffixes present at the old place
        std::vector<const char*> target_files;  // suffixes present at the new place
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"no legacy database", {}, {}, Outcome::NotNeeded},
        {"both databases present", {"", "-wal"}, {""}, Outcome::NotNeeded},
        {"stray journal at the new place", {""}, {"-wal"}, Outcome::Failed},
        {"main file only", {""}, {}, Outcome::Moved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path legacy = dir / "old/sessions.db", target = dir / "new/memory/sessions.db";
        for (const char* s : c.legacy_files) dir.write(std::string("old/sessions.db") + s, "old");
        for (const char* s : c.target_files)
            dir.write(std::string("new/memory/sessions.db") + s, "new");
        auto r = zv::app::move_legacy_database(legacy, target);
        EXPECT_EQ(r.outcome, c.outcome) << r.error;
        // The old files stay exactly where they were unless everything moved.
        for (const char* s : c.legacy_files)
            EXPECT_EQ(fs::exists(legacy.string() + s), c.outcome != Outcome::Moved) << s;
        if (c.outcome == Outcome::Moved) {
            for (const char* s : c.legacy_files) {
                EXPECT_EQ(zv::test::read_file(target.string() + s), "old");
            }
        }
    }
}

TEST(StartupSession, LegacyMoveAcrossFileSystemsCopiesOrPutsEverythingBack) {
    TempDir dir;
    struct stat a {
    }, b{};
    if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    const fs::path old_dir = fs::path("/dev/shm") / ("zv-legacy-" + dir.path().filename().string());
    auto write = [](const fs::path& p, const std::string& text) {
        std::FILE* f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    struct Case {
        const char* name;
        bool main_copyable;
    };
    for (const auto& c : {Case{"every file copies", true}, Case{"the main file cannot", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(old_dir);
        fs::create_directories(old_dir);
        const fs::path legacy = old_dir / "sessions.db";
        const fs::path target =
            dir / (std::string("memory-") + (c.main_copyable ? "a" : "b")) / "sessions.db";
        // A folder in place of the main file fails the copy after both journals have gone over.
        if (c.main_copyable)
            write(legacy, "main");
        else
            fs::create_directories(legacy / "inner");
        write(legacy.string() + "-wal", "-wal");
        write(legacy.string() + "-shm", "-shm");

        auto r = zv::app::move_legacy_database(legacy, target);
        if (c.main_copyable) {
            EXPECT_EQ(r.outcome, zv::app::LegacyMove::Outcome::Moved) << r.error;
            EXPECT_EQ(zv::test::read_file(target), "main");
            EXPECT_EQ(zv::test::read_file(target.string() + "-wal"), "-wal");
            EXPECT_FALSE(fs::exists(legacy));
            EXPECT_FALSE(fs::exists(legacy.string() + "-wal"));
        } else {
            EXPECT_EQ(r.outcome, zv::app::LegacyMove::Outcome::Failed);
            EXPECT_EQ(zv::test::read_file(legacy.string() + "-wal"), "-wal");
            EXPECT_EQ(zv::test::read_file(legacy.string() + "-shm"), "-shm");
            EXPECT_FALSE(fs::exists(target.string() + "-wal"));
            EXPECT_FALSE(fs::exists(target.string() + "-shm"));
            EXPECT_FALSE(fs::exists(target));
        }
    }
    fs::remove_all(old_dir);
}

TEST(StartupSession, ResumeShowsStoredTurnsAndContinuesTheirNumbering) {
    TempDir dir;
    const fs::path db = dir / "db/sessions.db";
    seed(db, "older", {{1, "user", "from another day"}});
    seed(db, "s-1",
         {{1, "user", "question"}, {2, "assistant", "answer"}, {7, "tool", "tool output"}});
    auto app = start(test_config(dir), true, db);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->session_id, "s-1");
    auto c = cells(*app);
    ASSERT_EQ(c.size(), 4u);  // the welcome cell, then the turns
    EXPECT_EQ(c[1], std::make_pair(MessageRole::User, std::string("question")));
    EXPECT_EQ(c[2], std::make_pair(MessageRole::Assistant, std::string("answer")));
    EXPECT_EQ(c[3], std::make_pair(MessageRole::Assistant, std::string("tool output")));
    EXPECT_EQ(ready(*app).scroll, zv::app_state::kFollowEnd);

    // The engine holds the resumed conversation: its next turn is numbered after the last one.
    ASSERT_TRUE(
        app->op_tx.send(zv::types::op::SubmitPrompt{"next", zv::types::InteractionMode::Act}));
    bool completed = false;
    while (!completed) {
        auto e = app->event_rx.recv_for(60s);
        ASSERT_TRUE(e) << "the engine did not complete the turn";
        completed = std::holds_alternative<zv::types::ev::TurnCompleted>(*e.value);
    }
    app.reset();
    // The store numbers turns itself: the three seeded ones are 1 to 3, the new one follows.
    auto turns = turns_in(db, "s-1");
    EXPECT_TRUE(std::any_of(turns.begin(), turns.end(), [](const auto& t) {
        return t.role == "user" && t.content == "next" && t.seq == 4;
    }));
}

TEST(StartupSession, FreshStartRegistersANewSessionAndSeedsTheFirstScreen) {
    TempDir dir;
    const fs::path db = dir / "db/sessions.db";
    seed(db, "s-1", {{1, "user", "question"}});
    auto c = test_config(dir);
    c.primary_models = {"model-a", "model-b"};
    c.secondary_model = "model-s";
    c.provider = "openai";
    c.load_warnings = {"config.toml: unknown key 'colour' ignored"};
    zv::test::LogCapture logs;
    auto app = start(c, false, db);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->session_id);
    EXPECT_NE(*app->session_id, "s-1");
    EXPECT_TRUE(logs.has("Session created: " + *app->session_id));
    EXPECT_EQ(cells(*app).size(), 1u);
    const auto& r = ready(*app);
    EXPECT_EQ(r.model, "model-a");
    EXPECT_EQ(r.primary_model, "model-a");
    EXPECT_EQ(r.models, (std::vector<std::string>{"model-a", "model-b"}));
    EXPECT_EQ(r.secondary_model, "model-s");
    EXPECT_EQ(r.startup_label, "openai");
    // The warnings reach the error log once, through the log (not posted again here).
    EXPECT_TRUE(app->pending_events.empty());
    EXPECT_TRUE(app->agent_tools && app->agent_tools->registry.get("read_file"));
    EXPECT_FALSE(app->agent_tools->registry.get("wait"));
    app.reset();

    auto rows = sessions_in(db);
    ASSERT_EQ(rows.size(), 2u);
    auto fresh = std::find_if(rows.begin(), rows.end(), [](auto& s) { return s.id != "s-1"; });
    EXPECT_EQ(fresh->model, "model-a");
    EXPECT_EQ(fresh->provider, "openai");
    EXPECT_EQ(fresh->title, "");
}

// Another program holds the database's write lock while the program starts: the new session's row
// cannot be written yet. It is filed once the lock goes, ahead of the turns, which are all stored
// under it and in order; the first turn does not wait for the store meanwhile.
TEST(StartupSession, ASessionStartedUnderALockIsFiledBeforeItsTurnsOnceTheLockGoes) {
    namespace ev = zv::types::ev;
    TempDir dir;
    const fs::path db = dir / "db/sessions.db";
    seed(db, "older", {{1, "user", "from another day"}});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto app = start(test_config(dir), false, db);
    ASSERT_TRUE(app);
    const std::string id = *app->session_id;
    std::vector<std::string> notices;
    auto until_completed = [&] {
        for (;;) {
            auto e = app->event_rx.recv_for(60s);
            if (!e.value) return false;
            if (auto* n = std::get_if<ev::EventsResult>(&*e.value)) notices.push_back(n->output);
            if (std::holds_alternative<ev::TurnCompleted>(*e.value)) return true;
        }
    };
    auto submit = [&](const char* text) {
        ASSERT_TRUE(
            app->op_tx.send(zv::types::op::SubmitPrompt{text, zv::types::InteractionMode::Act}));
    };
    submit("first");
    ASSERT_TRUE(until_completed()) << "the first turn did not complete under the lock";
    // Shown but not stored: kept in the journal until the store takes it.
    EXPECT_EQ(zv::persistence::count_journal_turns(zv::persistence::journal_path(db)), 2u);
    // The refusal is heard (the row waited out the store's busy time-out) before the lock goes.
    while (notices.empty()) {
        auto e = app->event_rx.recv_for(60s);
        ASSERT_TRUE(e.value) << "no notice of the refused save";
        if (auto* n = std::get_if<ev::EventsResult>(&*e.value)) notices.push_back(n->output);
    }
    EXPECT_EQ(notices.front(),
              "This conversation could not be saved: the database is locked by another program; "
              "retrying.");
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    submit("second");
    ASSERT_TRUE(until_completed());
    while (notices.back() != "Saved.") {
        auto e = app->event_rx.recv_for(60s);
        ASSERT_TRUE(e.value) << "the turns were not saved after the lock went";
        if (auto* n = std::get_if<ev::EventsResult>(&*e.value)) notices.push_back(n->output);
    }
    app.reset();
    // Stored after all, so taken out of the journal again: the next start saves nothing twice.
    EXPECT_FALSE(fs::exists(zv::persistence::journal_path(db)));

    EXPECT_EQ(count_sessions(db, id), 1);
    std::vector<std::pair<std::string, std::string>> stored;
    for (const auto& t : turns_in(db, id))
        stored.emplace_back(t.role, t.role == "user" ? t.content : std::string());
    EXPECT_EQ(stored,
              (std::vector<std::pair<std::string, std::string>>{
                  {"user", "first"}, {"assistant", ""}, {"user", "second"}, {"assistant", ""}}));
}

// Another program holds the database's write lock (a real BEGIN EXCLUSIVE) while two prompts are
// answered: quitting ends within seconds, the unsaved turns wait in a private journal beside the
// database, and the next start files them first, in order, so that its resume shows them all.
TEST(StartupSession, TurnsUnsavedAtTheQuitAreJournaledAndFiledByTheNextStart) {
    namespace ev = zv::types::ev;
    TempDir dir;
    const fs::path db = dir / "db/sessions.db";
    const fs::path journal = zv::persistence::journal_path(db);
    auto app = start(test_config(dir), false, db);
    ASSERT_TRUE(app);
    const std::string id = *app->session_id;
    auto prompt = [&](const char* text) {
        ASSERT_TRUE(
            app->op_tx.send(zv::types::op::SubmitPrompt{text, zv::types::InteractionMode::Act}));
        for (;;) {
            auto e = app->event_rx.recv_for(60s);
            ASSERT_TRUE(e.value) << "no end of the turn for " << text;
            if (std::holds_alternative<ev::TurnCompleted>(*e.value)) return;
        }
    };
    prompt("first");
    for (int i = 0; i < 200 && turns_in(db, id).size() < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(turns_in(db, id).size(), 2u);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    prompt("second");
    prompt("third");
    // Shown answered, so on disk already: a kill now would lose neither.
    EXPECT_EQ(zv::persistence::count_journal_turns(journal), 4u);
    const auto quit = std::chrono::steady_clock::now();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - quit, 12s);

    struct stat st {};
    ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> kept;
    for (const auto& item : zv::persistence::read_journal(journal))
        if (auto* t = std::get_if<zv::persistence::TurnRecord>(&item))
            kept.push_back(t->role == "user" ? t->content : t->role);
    EXPECT_EQ(kept, (std::vector<std::string>{"second", "assistant", "third", "assistant"}));

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    auto next = start(test_config(dir), true, db);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->session_id, id);
    std::vector<std::string> shown;
    for (const auto& [role, content] : cells(*next))
        if (role == MessageRole::User) shown.push_back(content);
    EXPECT_EQ(shown, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(cells(*next).back(),
              std::make_pair(MessageRole::System,
                             std::string("4 turn(s) that an earlier run showed but could not save "
                                         "are saved now.")));
    next.reset();
    std::vector<std::pair<int, std::string>> stored;
    for (const auto& t : turns_in(db, id))
        stored.emplace_back(t.seq, t.role == "user" ? t.content : t.role);
    EXPECT_EQ(stored, (std::vector<std::pair<int, std::string>>{{1, "first"},
                                                                {2, "assistant"},
                                                                {3, "second"},
                                                                {4, "assistant"},
                                                                {5, "third"},
                                                                {6, "assistant"}}));
}

// A mistyped provider with a key: the screen names the provider and the known ones, and says
// the offline echo answers meanwhile; it is not shown as a missing key.
TEST(StartupSession, AnUnknownProviderIsSaidOnTheScreen) {
    TempDir dir;
    auto c = test_config(dir);
    c.provider = "openaii";
    c.api_key = "sk-test-unknown-provider";
    auto app = start(c, false, dir / "db/sessions.db");
    ASSERT_TRUE(app);
    const auto& r = ready(*app);
    EXPECT_TRUE(r.offline);
    EXPECT_EQ(r.offline_reason, "unknown provider 'openaii'");
    EXPECT_EQ(cells(*app).back(),
              std::make_pair(MessageRole::System,
                             std::string("Unknown provider 'openaii' (known: anthropic, openai, "
                                         "openrouter, deepseek, gemini, zhipu, minimax, xiaomi, "
                                         "auto). Until `provider` (or ZORVINTA_PROVIDER) names "
                                         "one of them, the offline echo answers.")));
    app.reset();
    // A known provider without a key is the plain offline case.
    auto plain = start(test_config(dir), false, dir / "db/sessions.db");
    ASSERT_TRUE(plain);
    EXPECT_EQ(ready(*plain).offline_reason, "no API key");
    EXPECT_EQ(cells(*plain).size(), 1u);
}

// A proxy_url that cannot be used is named at the start, its login left out, before any request
// it would refuse.
TEST(StartupSession, AnUnusableProxyIsSaidAtTheStart) {
    TempDir dir;
    auto c = test_config(dir);
    c.proxy_url = "ftp://user:hunter2-secret@proxy.example:21";
    auto app = start(c, false, dir / "db/sessions.db");
    ASSERT_TRUE(app);
    const auto said = cells(*app).back().second;
    EXPECT_TRUE(
        said.starts_with("The proxy cannot be used: invalid proxy URL "
                         "'ftp://proxy.example:21': unsupported proxy scheme 'ftp'."))
        << said;
    EXPECT_EQ(said.find("hunter2"), std::string::npos) << said;
}

TEST(StartupSession, ResumeWithNothingStoredStartsFresh) {
    TempDir dir;
    const fs::path db = dir / "db/sessions.db";
    seed(db, "empty", {});
    zv::test::LogCapture logs;
    auto app = start(test_config(dir), true, db);
    ASSERT_TRUE(app);
    EXPECT_TRUE(logs.has("No saved sessions found, starting fresh"));
    EXPECT_NE(app->session_id, "empty");
    EXPECT_EQ(cells(*app).size(), 1u);
}

TEST(StartupSession, UnreadableTerminalSizeFailsBeforeAnythingStarts) {
    TempDir dir;
    zv::test::LogCapture logs;
    AppOptions o;
    o.terminal = std::make_unique<zv::test::SizelessTerminal>();
    o.database_path = dir / "db/sessions.db";
    auto app = App::create(test_config(dir), false, std::move(o));
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error(), "cannot read the terminal size");
    EXPECT_FALSE(fs::exists(dir / "db"));
    EXPECT_FALSE(logs.has("Session created"));
}

TEST(StartupSession, MentionCandidatesComeFromTheResumedScope) {
    TempDir dir;
    dir.write("project/src/main.cpp", "int main() {}\n");
    struct Case {
        const char* name;
        fs::path scope;
        bool entries;
    };
    for (const auto& c : {Case{"existing scope folder", dir / "project", true},
                          Case{"scope folder gone", dir / "gone", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path db = dir / (std::string("db-") + c.name) / "sessions.db";
        seed(db, "s", {{1, "user", "q"}}, std::vector<std::string>{c.scope.string()});
        auto app = start(test_config(dir), true, db);
        ASSERT_TRUE(app);
        const auto& r = ready(*app);
        ASSERT_EQ(r.mention_entries.has_value(), c.entries);
        if (c.entries) {
            auto& e = *r.mention_entries;
            EXPECT_TRUE(
                std::any_of(e.begin(), e.end(), [](auto& m) { return m.name == "main.cpp"; }));
        }
    }
}

TEST(StartupSession, ConfiguredMcpServersStartAfterTheFirstFrameAndOfferTheirTools) {
    TempDir dir;
    auto c = test_config(dir);
    c.mcp_servers = {{"missing", "/nonexistent/mcp-server", {}, {}, false},
                     {"fake", zv::test::fake_mcp_server(), {}, 7, false}};
    zv::test::LogCapture logs;
    auto app = start(c, false, dir / "db/sessions.db");
    ASSERT_TRUE(app);
    // Nothing is started before the first frame.
    EXPECT_TRUE(app->mcp_pool->server_names().empty());
    ASSERT_TRUE(app->after_first_frame);
    app->after_first_frame();
    app->mcp_starter.join();
    EXPECT_TRUE(logs.has("Failed to register MCP server 'missing' on startup: I/O error: "));
    EXPECT_TRUE(logs.has("MCP server 'fake' connected"));
    EXPECT_EQ(app->mcp_pool->server_names(), std::vector<std::string>{"fake"});

    // The engine registers the proxies on its own thread, in the agents' registry too, where
    // the built-in read_file stays.
    std::shared_ptr<zv::tools::Tool> echo;
    for (int i = 0; i < 200 && !echo; ++i) {
        {
            std::lock_guard lk(app->agent_tools->mu);
            echo = app->agent_tools->registry.get("echo");
        }
        if (!echo) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(echo);
    auto r = echo->execute({{"text", std::string(20, 'x')}}, zv::CancelFlag());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "echo: x...\n\n[MCP result truncated: 26 chars (max 7)]");
    {
        std::lock_guard lk(app->agent_tools->mu);
        EXPECT_EQ(app->agent_tools->registry.get("read_file")->description().find("fake"),
                  std::string::npos);
    }
    EXPECT_TRUE(
        logs.has("MCP tool 'read_file' of server 'fake' not registered: a built-in tool "
                 "has that name"));
}

TEST(StartupSession, DatabaseLivesUnderAnAbsoluteHomeElseTheAccountsHome) {
    {
        zv::test::ScopedEnv h("HOME", "/h");
        EXPECT_EQ(zv::app::session_db_path(), "/h/.zorvinta/memory/sessions.db");
    }
    // A relative or missing HOME says nothing: the password database does.
    std::optional<fs::path> account;
    {
        zv::test::ScopedEnv h("HOME", std::nullopt);
        account = zv::platform::profile_dir();
    }
    ASSERT_TRUE(account);
    for (std::optional<std::string> home :
         {std::optional<std::string>("relative/h"), std::optional<std::string>(),
          std::optional<std::string>("")}) {
        zv::test::ScopedEnv h("HOME", home);
        EXPECT_EQ(zv::platform::profile_dir(), account);
        EXPECT_EQ(zv::app::session_db_path(), *account / ".zorvinta/memory/sessions.db");
    }
}

TEST(SessionLookup, ResolvesAnExactIdOrTheOnlyOneBeginningWithTheText) {
    auto rows = [](std::vector<std::string> ids) {
        std::vector<zv::persistence::SessionRecord> out;
        for (auto& id : ids) {
            zv::persistence::SessionRecord r;
            r.id = id;
            out.push_back(std::move(r));
        }
        return out;
    };
    struct Case {
        std::vector<std::string> ids;
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"ab12", "ab34"}, "ab1", "ab12"}, {{"ab12", "ab34"}, "ab", std::nullopt},
        {{"abc", "abcd"}, "abc", "abc"},   {{"only"}, "", "only"},
        {{"a", "b"}, "", std::nullopt},    {{"a"}, "z", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zv::app::resolve_session_id(c.text, rows(c.ids)), c.expected) << c.text;
}

}  // namespace
