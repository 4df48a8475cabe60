// A long resumed session on a real SQLite file: start-up reads its newest turns only, the older
// ones come back page by page into the transcript (each once, in order, above a turn added after
// the resume), and a page read for a transcript that has changed meanwhile is dropped.
#include "app/older_turns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "app/app.hpp"
#include "app/session_db.hpp"
#include "app_state/reducer.hpp"
#include "app_state/state_helpers.hpp"
#include "persistence/actor.hpp"
#include "persistence/messages.hpp"
#include "support/temp_dir.hpp"
#include "tui/fake_terminal.hpp"

namespace {

namespace fs = std::filesystem;
namespace pm = zv::persistence::msg;
using namespace std::chrono_literals;
using zv::app::App;
using zv::test::TempDir;

constexpr int kStored = 650;  // the newest 200 at start-up, then two full pages and a short one

std::string stored_text(int seq) {
    return (seq % 2 ? "question " : "answer ") + std::to_string(seq);
}

void seed_long_session(const fs::path& db, const std::string& id, int turns) {
    auto p = zv::persistence::start_persistence(db);
    ASSERT_TRUE(p.tx.send(pm::CreateSession{id, "/work", "m", "auto", {}, "normal"}));
    for (int seq = 1; seq <= turns; ++seq)
        ASSERT_TRUE(p.tx.send(
            zv::persistence::save_turn(id, seq, seq % 2 ? "user" : "assistant", stored_text(seq))));
    ASSERT_TRUE(zv::persistence::ask(p.tx, pm::ListSessions{}, 30s));
    p.tx.close();
    p.actor.join();
}

// Serves keys a script queues before each poll, and never spins the loop flat out.
class PagingTerminal : public zv::test::FakeTerminal {
  public:
    std::function<void()> before_poll;
    zv::Result<bool> poll(std::chrono::milliseconds timeout) override {
        if (before_poll) before_poll();
        if (events.empty() && timeout.count() > 0) std::this_thread::sleep_for(1ms);
        return FakeTerminal::poll(timeout);
    }
    void key(zv::tui::KeyInput k) {
        events.push_back(zv::tui::KeyEvent{k, zv::tui::KeyKind::Press, false});
    }
    void type(const std::string& text) {
        for (char c : text) key({zv::tui::KeyCode::Char, static_cast<char32_t>(c)});
        key({zv::tui::KeyCode::Enter});
    }
    // Ctrl+C once the keys queued so far are taken: the script is over.
    void quit_when_idle() {
        if (!events.empty()) return;
        zv::tui::KeyInput c{zv::tui::KeyCode::Char, U'c'};
        c.ctrl = true;
        key(c);
    }
};

// The program on `db`: the latest session resumed, or a new one.
std::unique_ptr<App> resume(const TempDir& dir, const fs::path& db,
                            std::unique_ptr<zv::tui::TerminalBackend> term = nullptr,
                            bool resumed = true) {
    auto config = zv::config::Config::defaults();
    config.data_dir = dir / "data";
    zv::app::AppOptions o;
    o.terminal = term ? std::move(term) : std::make_unique<zv::test::FakeTerminal>();
    o.database_path = db;
    auto app = App::create(std::move(config), resumed, std::move(o));
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
    return app.ok() ? std::move(*app) : nullptr;
}

zv::app_state::ReadyState* ready(App& app) {
    return app.state.as<zv::app_state::ReadyState>();
}

TEST(OlderTurns, ComeBackOnceAndInOrderAboveATurnAddedAfterTheResume) {
    TempDir dir;
    const fs::path db = dir / "memory/sessions.db";
    seed_long_session(db, "long", kStored);
    auto term = std::make_unique<PagingTerminal>();
    auto* t = term.get();
    auto app = resume(dir, db, std::move(term));
    ASSERT_TRUE(app);

    // Start-up holds the welcome cell and the newest turns; the rest is noted, not read.
    {
        auto& tr = ready(*app)->transcript;
        ASSERT_EQ(tr.cells.size(), 1u + zv::app::kResumedTurns);
        EXPECT_EQ(tr.cells[1].content, stored_text(kStored - zv::app::kResumedTurns + 1));
        EXPECT_EQ(tr.cells.back().content, stored_text(kStored));
        ASSERT_TRUE(tr.older);
        EXPECT_EQ(tr.older->before_seq, kStored - zv::app::kResumedTurns + 1);
        EXPECT_EQ(tr.older->first_cell_id, tr.cells[1].id);
    }

    // A prompt and its answer (the offline echo, stored as turns 651 and 652), then a page up
    // at a time until the first older page has come, then a double Up for the very first turn.
    enum class Step { Prompt, Answer, PageUp, Top, Done } step = Step::Prompt;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::size_t pages_seen = 0;
    t->before_poll = [&] {
        auto* r = ready(*app);
        if (std::chrono::steady_clock::now() > deadline) step = Step::Done;
        switch (step) {
            case Step::Prompt:
                t->type("after resume");
                step = Step::Answer;
                break;
            case Step::Answer:
                if (r && !r->turn_open &&
                    r->transcript.cells.back().content.starts_with("You said"))
                    step = Step::PageUp;
                break;
            case Step::PageUp:
                if (!r) break;
                if (r->transcript.older &&
                    r->transcript.older->before_seq < kStored - zv::app::kResumedTurns + 1) {
                    pages_seen = r->transcript.cells.size();
                    t->key({zv::tui::KeyCode::Up});
                    t->key({zv::tui::KeyCode::Up});
                    step = Step::Top;
                } else if (t->events.empty()) {
                    t->key({zv::tui::KeyCode::PageUp});
                }
                break;
            case Step::Top:
                if (r && !r->transcript.older && !app->older_read) step = Step::Done;
                break;
            case Step::Done:
                break;
        }
        if (step == Step::Done) t->quit_when_idle();
    };
    auto st = app->run();
    ASSERT_TRUE(st) << st.error();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the script did not finish";

    // One page came while scrolling, then every other turn at once for the top.
    EXPECT_EQ(pages_seen, 1u + zv::app::kResumedTurns + 2 + zv::app::kOlderTurnsPage);
    const auto& r = *ready(*app);
    EXPECT_FALSE(r.transcript.older);
    EXPECT_EQ(r.scroll, 0u);  // the view the double Up asked for: the very first message
    std::vector<std::string> got;
    for (std::size_t i = 1; i < r.transcript.cells.size(); ++i)
        got.push_back(r.transcript.cells[i].content);
    ASSERT_EQ(got.size(), std::size_t(kStored) + 2);
    for (int seq = 1; seq <= kStored; ++seq) ASSERT_EQ(got[seq - 1], stored_text(seq)) << seq;
    EXPECT_EQ(got[kStored], "after resume");
    EXPECT_TRUE(got[kStored + 1].starts_with("You said: after resume")) << got[kStored + 1];
    // Every cell has an id of its own.
    std::set<std::string> ids;
    for (const auto& c : r.transcript.cells) ids.insert(c.id);
    EXPECT_EQ(ids.size(), r.transcript.cells.size());
}

// A long live conversation (the offline echo, a real store) lets its oldest turns go between
// turns and reads them back when the view goes to the top: the transcript is then what it was,
// cell for cell, under the welcome text.
TEST(OlderTurns, ALiveConversationLetsItsOldestTurnsGoAndReadsThemBack) {
    TempDir dir;
    auto term = std::make_unique<PagingTerminal>();
    auto* t = term.get();
    auto app = resume(dir, dir / "memory/sessions.db", std::move(term), false);
    ASSERT_TRUE(app);

    constexpr int kTurns = 12;
    constexpr std::size_t kKeep = 5, kSlack = 2;
    enum class Step { Send, Wait, LetGo, Top, Done } step = Step::Send;
    int sent = 0;
    bool let_go = false, early = false;
    std::vector<std::string> before;
    zv::app_state::OlderTurns noted;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    t->before_poll = [&] {
        auto* r = ready(*app);
        if (std::chrono::steady_clock::now() > deadline) step = Step::Done;
        switch (step) {
            case Step::Send:
                if (!r || r->turn_open) break;
                ++sent;
                t->type("message " + std::to_string(sent));
                step = Step::Wait;
                break;
            case Step::Wait:
                if (!r || r->turn_open ||
                    !r->transcript.cells.back().content.starts_with("You said: message " +
                                                                    std::to_string(sent)))
                    break;
                // Too few turns yet: nothing goes.
                early = early || zv::app::let_go_older_turns(*r, app->transcript_cache.get(), kKeep,
                                                             kSlack + kTurns);
                step = sent < kTurns ? Step::Send : Step::LetGo;
                break;
            case Step::LetGo:
                for (const auto& c : r->transcript.cells) before.push_back(c.content);
                // Scrolled up, nothing goes; at the end, the oldest seven turns do.
                r->scroll = 3;
                EXPECT_FALSE(
                    zv::app::let_go_older_turns(*r, app->transcript_cache.get(), kKeep, kSlack));
                r->scroll = zv::app_state::kFollowEnd;
                let_go =
                    zv::app::let_go_older_turns(*r, app->transcript_cache.get(), kKeep, kSlack);
                if (r->transcript.older) noted = *r->transcript.older;
                step = Step::Top;
                for (int i = 0; i < 2; ++i) t->key({zv::tui::KeyCode::Up});
                break;
            case Step::Top:
                if (r && !r->transcript.older && !app->older_read) step = Step::Done;
                break;
            case Step::Done:
                break;
        }
        if (step == Step::Done) t->quit_when_idle();
    };
    auto st = app->run();
    ASSERT_TRUE(st) << st.error();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the script did not finish";
    EXPECT_FALSE(early);
    ASSERT_TRUE(let_go);
    // The cut is the eighth message: stored as turn 15 (each turn is a question and an answer).
    EXPECT_EQ(noted.before_seq, 2 * (kTurns - int(kKeep)) + 1);
    EXPECT_TRUE(noted.session_id.size() > 0);
    const auto& r = *ready(*app);
    std::vector<std::string> after;
    for (const auto& c : r.transcript.cells) after.push_back(c.content);
    EXPECT_EQ(after, before);
    EXPECT_EQ(r.transcript.cells[0].content, zv::app_state::kWelcomeText);
    // Every turn read back is marked again, in order, so that a later cut finds it.
    ASSERT_EQ(r.transcript.turn_marks.size(), std::size_t(kTurns));
    for (int i = 0; i < kTurns; ++i) {
        const auto& m = r.transcript.turn_marks[i];
        EXPECT_EQ(m.seq, 2 * i + 1);
        auto cell = std::find_if(r.transcript.cells.begin(), r.transcript.cells.end(),
                                 [&](const auto& c) { return c.id == m.cell_id; });
        ASSERT_NE(cell, r.transcript.cells.end());
        EXPECT_EQ(cell->content, "message " + std::to_string(i + 1));
    }
}

// What the store cannot give back (a command and its answer, an error, thinking) stays in memory
// when the turns around it go, and comes back in its place, as it was, whatever the size of the
// pages the turns are read back in; a second cut after reading back lets go the same way.
TEST(OlderTurns, CellsTheStoreCannotGiveBackComeBackInTheirPlace) {
    using zv::types::MessageRole;
    using Shown = std::tuple<MessageRole, std::string, bool>;
    struct Row {
        MessageRole role;
        const char* text;
        std::int32_t seq;  // stored as this turn (0: shown only)
        bool collapsed = false;
    };
    const std::vector<Row> rows = {
        {MessageRole::User, "/status", 0},
        {MessageRole::System, "## System Status\n\n**Mode:**    Act", 0},
        {MessageRole::User, "q1", 1},
        {MessageRole::Assistant, "a1", 2},
        {MessageRole::User, "q2", 3},
        {MessageRole::Assistant, "a2", 4},
        {MessageRole::System, "Unknown command '/x'. Use /help to see all commands.", 0, true},
        {MessageRole::User, "q3", 5},
        {MessageRole::Assistant, "a3", 6},
        {MessageRole::User, "q4", 7},
        {MessageRole::Thinking, "Thinking (1.0s)\nhmm", 0, true},
        {MessageRole::Assistant, "a4", 8},
        {MessageRole::User, "q5", 9},
        {MessageRole::Assistant, "a5", 10},
    };
    std::vector<zv::persistence::TurnRecord> stored;
    for (const auto& r : rows)
        if (r.seq)
            stored.push_back(zv::persistence::TurnRecord::make(
                "live", r.seq, r.role == MessageRole::User ? "user" : "assistant", r.text));
    // The store's answer: the newest `limit` turns before `before` (0: all), oldest first.
    auto page_before = [&](std::int32_t before, std::int32_t limit, bool store_lost) {
        std::vector<zv::persistence::TurnRecord> page;
        if (store_lost) return page;
        for (const auto& t : stored)
            if (t.seq < before) page.push_back(t);
        if (limit > 0 && page.size() > std::size_t(limit))
            page.erase(page.begin(), page.end() - limit);
        return page;
    };
    auto shown = [](const zv::app_state::Transcript& t) {
        std::vector<Shown> out;
        for (const auto& c : t.cells) out.emplace_back(c.role, c.content, c.collapsed);
        return out;
    };

    for (std::int32_t limit : {0, 1, 2, 3, 4, 200}) {
        for (bool store_lost : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "page of " << limit << (store_lost ? ", lost" : ""));
            zv::app_state::CellIds ids{7};
            const auto now = std::chrono::steady_clock::now();
            zv::app_state::ReadyState chat;
            zv::app_state::add_cell(chat.transcript, ids, now, MessageRole::System,
                                    std::string(zv::app_state::kWelcomeText));
            std::vector<std::string> shown_only_ids;
            for (const auto& r : rows) {
                zv::app_state::add_cell(chat.transcript, ids, now, r.role, r.text, r.collapsed);
                if (r.role == MessageRole::User && r.seq)
                    chat.transcript.turn_marks.push_back(
                        {chat.transcript.cells.back().id, "live", r.seq});
                if (!r.seq) shown_only_ids.push_back(chat.transcript.cells.back().id);
            }
            const auto before = shown(chat.transcript);
            const auto marks = chat.transcript.turn_marks;

            for (int round = 0; round < (store_lost ? 1 : 2); ++round) {
                ASSERT_TRUE(zv::app::let_go_older_turns(chat, nullptr, 1, 0));
                // Only the welcome text and the newest turn are shown.
                ASSERT_EQ(chat.transcript.cells.size(), 3u);
                EXPECT_EQ(chat.transcript.cells[1].content, "q5");
                for (int reads = 0; chat.transcript.older; ++reads) {
                    ASSERT_LT(reads, 20);
                    const auto asked = *chat.transcript.older;
                    ASSERT_TRUE(zv::app::insert_older_turns(
                        chat, ids, asked, limit, page_before(asked.before_seq, limit, store_lost),
                        now, nullptr));
                }
                EXPECT_TRUE(chat.transcript.held.empty());
                if (store_lost) {
                    // The turns the store lost are gone; what was held is back, in order.
                    std::vector<std::string> got;
                    for (const auto& c : chat.transcript.cells) got.push_back(c.content);
                    EXPECT_EQ(
                        got, (std::vector<std::string>{
                                 std::string(zv::app_state::kWelcomeText), "/status", rows[1].text,
                                 "q2", "a2", rows[6].text, "q4", rows[10].text, "a4", "q5", "a5"}));
                    continue;
                }
                EXPECT_EQ(shown(chat.transcript), before);
                // The held cells are the very cells shown, and every turn is marked again.
                for (const auto& id : shown_only_ids)
                    EXPECT_TRUE(std::any_of(chat.transcript.cells.begin(),
                                            chat.transcript.cells.end(),
                                            [&](const auto& c) { return c.id == id; }))
                        << id;
                ASSERT_EQ(chat.transcript.turn_marks.size(), marks.size());
                for (std::size_t i = 0; i < marks.size(); ++i) {
                    EXPECT_EQ(chat.transcript.turn_marks[i].seq, marks[i].seq);
                    auto cell =
                        std::find_if(chat.transcript.cells.begin(), chat.transcript.cells.end(),
                                     [&](const auto& c) {
                                         return c.id == chat.transcript.turn_marks[i].cell_id;
                                     });
                    ASSERT_NE(cell, chat.transcript.cells.end());
                    EXPECT_EQ(cell->content, "q" + std::to_string(i + 1));
                }
            }
        }
    }
}

// A live conversation that showed a command's answer before its first turn and another one
// between turns lets its oldest turns go; a search for the answer (Ctrl+F) and a jump to the top
// each bring every cell back as it was, and the search stands on the answer.
TEST(OlderTurns, ALiveConversationGivesBackItsCommandAnswers) {
    using zv::types::MessageRole;
    for (const bool search : {true, false}) {
        SCOPED_TRACE(search ? "search" : "jump to the top");
        TempDir dir;
        auto term = std::make_unique<PagingTerminal>();
        auto* t = term.get();
        auto app = resume(dir, dir / "memory/sessions.db", std::move(term), false);
        ASSERT_TRUE(app);

        constexpr int kTurns = 12;
        constexpr std::size_t kKeep = 5, kSlack = 2;
        enum class Step { Status, Send, Wait, LetGo, Back, Done } step = Step::Status;
        int sent = 0;
        bool let_go = false, status_shown = false, error_typed = false, shown_after_cut = true;
        using Shown = std::tuple<MessageRole, std::string, bool, std::string>;
        auto shown = [](const zv::app_state::Transcript& tr) {
            std::vector<Shown> out;
            for (const auto& c : tr.cells)
                // A stored turn read back is a new cell; a cell only shown is the very one.
                out.emplace_back(c.role, c.content, c.collapsed,
                                 c.role == MessageRole::System ? c.id : "");
            return out;
        };
        auto has = [](const zv::app_state::Transcript& tr, std::string_view text) {
            return std::any_of(tr.cells.begin(), tr.cells.end(), [&](const auto& c) {
                return c.role == MessageRole::System && c.content.find(text) != std::string::npos;
            });
        };
        std::vector<Shown> before;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        t->before_poll = [&] {
            auto* r = ready(*app);
            if (std::chrono::steady_clock::now() > deadline) step = Step::Done;
            switch (step) {
                case Step::Status:
                    if (!r) break;
                    if (!status_shown) {
                        t->type("/status");
                        status_shown = true;
                    } else if (has(r->transcript, "## System Status")) {
                        step = Step::Send;
                    }
                    break;
                case Step::Send:
                    if (!r || r->turn_open) break;
                    // A second answer between the fourth turn and the fifth.
                    if (sent == 4 && !has(r->transcript, "Unknown command '/nosuch'")) {
                        if (!error_typed) t->type("/help nosuch");
                        error_typed = true;
                        break;
                    }
                    ++sent;
                    t->type("message " + std::to_string(sent));
                    step = Step::Wait;
                    break;
                case Step::Wait:
                    if (!r || r->turn_open ||
                        !std::any_of(r->transcript.cells.begin(), r->transcript.cells.end(),
                                     [&](const auto& c) {
                                         return c.content.starts_with("You said: message " +
                                                                      std::to_string(sent));
                                     }))
                        break;
                    step = sent < kTurns ? Step::Send : Step::LetGo;
                    break;
                case Step::LetGo:
                    before = shown(r->transcript);
                    let_go =
                        zv::app::let_go_older_turns(*r, app->transcript_cache.get(), kKeep, kSlack);
                    shown_after_cut = has(r->transcript, "## System Status") ||
                                      has(r->transcript, "Unknown command");
                    if (search) {
                        zv::tui::KeyInput f{zv::tui::KeyCode::Char, U'f'};
                        f.ctrl = true;
                        t->key(f);
                        for (char c : std::string("System Status"))
                            t->key({zv::tui::KeyCode::Char, static_cast<char32_t>(c)});
                    } else {
                        for (int i = 0; i < 2; ++i) t->key({zv::tui::KeyCode::Up});
                    }
                    step = Step::Back;
                    break;
                case Step::Back:
                    if (r && !r->transcript.older && !app->older_read && t->events.empty())
                        step = Step::Done;
                    break;
                case Step::Done:
                    break;
            }
            if (step == Step::Done) t->quit_when_idle();
        };
        auto st = app->run();
        ASSERT_TRUE(st) << st.error();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the script did not finish: step " << int(step) << ", turn " << sent;
        ASSERT_TRUE(let_go);
        EXPECT_FALSE(shown_after_cut);  // both had gone from the screen with their turns
        const auto& r = *ready(*app);
        EXPECT_TRUE(r.transcript.held.empty());
        EXPECT_EQ(shown(r.transcript), before);
        if (search) {
            ASSERT_TRUE(r.search_open);
            auto matches = zv::app_state::search_transcript(r.transcript.cells, r.search_query);
            ASSERT_EQ(matches.size(), 1u);
            ASSERT_LT(r.search_index, matches.size());
            EXPECT_TRUE(r.transcript.cells[matches[r.search_index].first].content.starts_with(
                "## System Status"));
        } else {
            EXPECT_EQ(r.scroll, 0u);
        }
    }
}

TEST(OlderTurns, APageForATranscriptThatChangedMeanwhileIsDropped) {
    TempDir dir;
    const fs::path db = dir / "memory/sessions.db";
    seed_long_session(db, "long", kStored);
    auto app = resume(dir, db);
    ASSERT_TRUE(app);
    const auto now = std::chrono::steady_clock::now();
    auto settle = [&] {
        for (int i = 0; i < 30000 && app->older_read && !app->older_read->answer.settled(); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(app->older_read && app->older_read->answer.settled());
    };

    // Scrolled near the oldest turn shown: one page is asked for, and no second one meanwhile.
    ready(*app)->scroll = 5;
    zv::app::want_older_turns(*app);
    ASSERT_TRUE(app->older_read);
    EXPECT_EQ(app->older_read->limit, zv::app::kOlderTurnsPage);
    settle();
    // The same page handed in twice (a late duplicate) goes in once.
    const auto asked = app->older_read->asked;
    auto page = app->older_read->answer.recv_for(0ms);
    app->older_read.reset();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), std::size_t(zv::app::kOlderTurnsPage));
    auto& chat = *ready(*app);
    EXPECT_TRUE(zv::app::insert_older_turns(chat, app->state.ids, asked, zv::app::kOlderTurnsPage,
                                            *page, now, nullptr));
    const auto size = chat.transcript.cells.size();
    EXPECT_FALSE(zv::app::insert_older_turns(chat, app->state.ids, asked, zv::app::kOlderTurnsPage,
                                             *page, now, nullptr));
    EXPECT_EQ(chat.transcript.cells.size(), size);
    EXPECT_EQ(chat.transcript.cells[1].content, stored_text(kStored - 400 + 1));

    // The next page is on its way when the user switches to another session: it is dropped,
    // and the other session's transcript is left as it came.
    zv::app::want_older_turns(*app);
    ASSERT_TRUE(app->older_read);
    zv::types::MessageCell other;
    other.role = zv::types::MessageRole::User;
    other.content = "the other session";
    other.id = "other-cell";
    zv::app_state::AppMessage m;
    m.body = zv::types::EngineEvent{zv::types::ev::SessionSwitchedUi{"other", {other}}};
    m.now = now;
    app->state = zv::app_state::update_state(std::move(app->state), std::move(m)).state;
    settle();
    EXPECT_FALSE(zv::app::take_older_turns(*app, now));
    EXPECT_FALSE(app->older_read);
    const auto& switched = ready(*app)->transcript;
    ASSERT_EQ(switched.cells.size(), 2u);
    EXPECT_EQ(switched.cells[1].content, "the other session");
    EXPECT_FALSE(switched.older);
    // Nothing more is asked for the session left.
    ready(*app)->scroll = 0;
    zv::app::want_older_turns(*app);
    EXPECT_FALSE(app->older_read);
}

// A search needs every turn: opening it reads all the older ones at once, and the search stays
// on the match it showed, now counted after the older turns' matches.
TEST(OlderTurns, ASearchReadsEveryTurnAndKeepsItsMatch) {
    TempDir dir;
    const fs::path db = dir / "memory/sessions.db";
    seed_long_session(db, "long", kStored);
    auto app = resume(dir, db);
    ASSERT_TRUE(app);
    auto& chat = *ready(*app);
    chat.search_open = true;
    chat.search_query = "answer 64";  // answers 64 and 640 to 648: one of them read at start-up
    chat.search_index = 0;
    zv::app::want_older_turns(*app);
    ASSERT_TRUE(app->older_read);
    EXPECT_EQ(app->older_read->limit, 0);
    for (int i = 0; i < 30000 && !app->older_read->answer.settled(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(zv::app::take_older_turns(*app, std::chrono::steady_clock::now()));
    const auto& r = *ready(*app);
    EXPECT_FALSE(r.transcript.older);
    ASSERT_EQ(r.transcript.cells.size(), 1u + kStored);
    EXPECT_EQ(r.transcript.cells[1].content, stored_text(1));
    EXPECT_EQ(r.search_index, 1u);  // "answer 64" came before
    auto matches = zv::app_state::search_transcript(r.transcript.cells, r.search_query);
    ASSERT_EQ(matches.size(), 6u);
    EXPECT_EQ(r.transcript.cells[matches[r.search_index].first].content, stored_text(640));
}

}  // namespace

// A tool call comes back with its stored result, its mark read from the text: a turn whose call
// ended otherwise than its text says is kept as shown; the others are let go.
TEST(OlderTurns, ACallWhoseMarkTheStoreCannotTellStaysAsShown) {
    using zv::types::MessageRole;
    using zv::types::ToolOutcome;
    struct Case {
        const char* what;
        std::string result;
        std::optional<ToolOutcome> outcome;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"a success", "3 matches", ToolOutcome::Succeeded, false},
        {"a failure its text names", "Error: no such file", ToolOutcome::Failed, false},
        {"a cell read back before", "3 matches", std::nullopt, false},
        {"a rejection", "Rejected by the user", ToolOutcome::Failed, true},
        {"a cancelled call", "cancelled", ToolOutcome::Cancelled, true},
        {"a success whose answer begins \"Error\"", "Error: 2 lines found", ToolOutcome::Succeeded,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zv::app_state::CellIds ids{7};
        const auto now = std::chrono::steady_clock::now();
        zv::app_state::ReadyState chat;
        auto& t = chat.transcript;
        std::int32_t seq = 0;
        for (int turn = 0; turn < 3; ++turn) {
            zv::app_state::add_cell(t, ids, now, MessageRole::User, "q" + std::to_string(turn));
            t.turn_marks.push_back({t.cells.back().id, "live", ++seq});
            if (turn == 0) {
                zv::app_state::add_cell(
                    t, ids, now, MessageRole::Tool,
                    "Tool: grep\nInput: {\n  \"pattern\": \"x\"\n}\n\n" + c.result, true);
                t.cells.edit().back().outcome = c.outcome;
            }
            zv::app_state::add_cell(t, ids, now, MessageRole::Assistant, "a");
            ++seq;
        }
        ASSERT_TRUE(zv::app::let_go_older_turns(chat, nullptr, 1, 0));
        ASSERT_EQ(t.held.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            ASSERT_EQ(t.held[0].cells.size(), 3u);
            EXPECT_EQ(t.held[0].cells[1].outcome, c.outcome);
        }
    }
}
