// A long resumed session on a real SQLite file: start-up reads its newest turns only, the older
// ones come back page by page into the transcript (each once, in order, above a turn added after
// the resume), and a page read for a transcript that has changed meanwhile is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "app/older_turns.hpp"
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
                if (r && !r->turn_open && r->transcript.cells.back().content.starts_with("You said"))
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
                    !r->transcript.cells.back().content.starts_with(
                        "You said: message " + std::to_string(sent)))
                    break;
                // Too few turns yet: nothing goes.
                early = early || zv::app::let_go_older_turns(*r, app->transcript_cache.get(),
                                                             kKeep, kSlack + kTurns);
                step = sent < kTurns ? Step::Send : Step::LetGo;
                break;
            case Step::LetGo:
                for (const auto& c : r->transcript.cells) before.push_back(c.content);
                // Scrolled up, nothing goes; at the end, the oldest seven turns do.
                r->scroll = 3;
                EXPECT_FALSE(
                    zv::app::let_go_older_turns(*r, app->transcript_cache.get(), kKeep, kSlack));
                r->scroll = zv::app_state::kFollowEnd;
                let_go = zv::app::let_go_older_turns(*r, app->transcript_cache.get(), kKeep, kSlack);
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
    EXPECT_TRUE(r.transcript.turn_marks.size() <= kKeep) << r.transcript.turn_marks.size();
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
    EXPECT_FALSE(zv::app::insert_older_turns(chat, app->state.ids, asked,
                                             zv::app::kOlderTurnsPage, *page, now, nullptr));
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
