// Session commands against a real SQLite file through the persistence actor: listing, deleting
// (with the plan files), renaming, naming and switching, and the table and matching rules.
#include "app/session_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "core/engine.hpp"
#include "core/engine_fixture.hpp"
#include "llm/echo.hpp"
#include "persistence/actor.hpp"
#include "support/memory_peak.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zv;
namespace pm = zv::persistence::msg;
namespace ev = zv::types::ev;
using persistence::SessionRecord;

// Fixture that gives a test a database, an application wired to it and, when asked, a running
// engine. Members are destroyed in reverse order, so the declarations matter: the thread goes
// before the engine it runs, and the store before the directory that holds its file.
class SessionCommands : public ::testing::Test {
  protected:
    zv::test::TempDir dir;
    persistence::Persistence store = persistence::start_persistence(dir / "memory/sessions.db");
    app::App app;

    void SetUp() override {
        app.persist_tx = store.tx;
        app.config.data_dir = dir / "data";
        app.state = app_state::AppState::initial(std::chrono::steady_clock::now(), 7);
    }

    // Stores a session and one turn per role, numbered from 1, so roles {"user", "assistant"} give
    // "user says 1" and "assistant says 2". An empty title sends no UpdateTitle. A failed ASSERT
    // here leaves only this helper; the calling test goes on.
    void add(const std::string& id, const std::string& title, std::vector<std::string> roles = {}) {
        ASSERT_TRUE(store.tx.send(pm::CreateSession{id, {}, "m", "p", {}, "normal"}));
        if (!title.empty()) {
            ASSERT_TRUE(store.tx.send(pm::UpdateTitle{id, title}));
        }
        int seq = 0;
        for (const auto& role : roles) {
            ++seq;
            ASSERT_TRUE(store.tx.send(
                persistence::save_turn(id, seq, role, role + " says " + std::to_string(seq))));
        }
    }
    // Writes a stand-alone plan file for the session under the data directory and returns its
    // path, so that a test can check whether deleting the session removed it too.
    std::filesystem::path plan(const std::string& id) {
        auto p = app.config.data_dir / "plans" / (id + ".json");
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "{}";
        return p;
    }
    // Asks the store itself rather than reading the application's events, so it shows what a
    // delete really left. The ids are sorted to make comparisons independent of the listing order.
    std::vector<std::string> stored_ids() {
        auto list = persistence::ask(store.tx, pm::ListSessions{}, 30s);
        std::vector<std::string> ids;
        for (const auto& s : list.value()) ids.push_back(s.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // A real engine on the application's channels, on the echo provider or on one that never
    // answers.
    std::unique_ptr<core::Engine> engine;
    std::jthread engine_thread;
    // The application's two channels are handed over crosswise: the engine reads operations where
    // the application sends them and sends events where the application reads them. The engine
    // needs its own thread because a switch makes the test's thread wait for an answer.
    void start_engine(const std::string& session, bool stalling = false) {
        core::EngineSetup s;
        s.op_rx = app.op_tx;
        s.event_tx = app.event_rx;
        if (stalling) {
            auto p = std::make_shared<core::test::ScriptedProvider>();
            p->push(core::test::Scripted({}, std::nullopt, true));
            s.provider = p;
        } else {
            s.provider = std::make_shared<llm::EchoProvider>();
        }
        s.model = "echo";
        s.persist_tx = store.tx;
        s.session_id = session;
        s.workspace = dir.path();
        s.config.data_dir = dir / "data";
        engine = std::make_unique<core::Engine>(std::move(s));
        engine_thread = std::jthread([this] { engine->run(); });
    }
    // A test that started no engine has nothing to stop. Otherwise Shutdown has to go out before
    // the join, because run() is given no stop token and the join waits until it returns.
    void TearDown() override {
        if (!engine_thread.joinable()) return;
        (void)app.op_tx.send_for(types::op::Shutdown{}, 5s);
        engine_thread.join();
    }
    // The session named by the engine's last answer to a switch, from the events the switch
    // left for the reducer.
    std::optional<std::string> last_engine_answer() {
        std::optional<std::string> id;
        // No early exit: a later answer replaces an earlier one. Only events already moved into
        // drained_events are seen; nothing is received from the channel here.
        for (const auto& e : app.drained_events)
            if (auto* s = std::get_if<ev::SessionSwitched>(&e)) id = s->id;
        return id;
    }
    // Waits until the engine has sent an event of kind E; false after 30 s without one.
    template <class E>
    bool engine_said() {
        // The deadline is looked at between receives of up to 1 s, so the wait can last slightly
        // longer than 30 s.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            // The kept events are searched before receiving, since an earlier call or a switch may
            // already have taken the wanted one off the channel. A match is not removed, so asking
            // again for the same kind succeeds at once.
            for (const auto& e : app.drained_events)
                if (std::holds_alternative<E>(e)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            auto got = app.event_rx.recv_for(1s);
            // What is received is kept, whatever its kind, so that last_engine_answer and later
            // waits can still find it.
            if (got.value) app.drained_events.push_back(std::move(*got.value));
        }
    }

    // Hands over the pending events and empties the list, so the next check sees only what later
    // commands produced.
    std::vector<types::EngineEvent> events() {
        std::vector<types::EngineEvent> out(app.pending_events.begin(), app.pending_events.end());
        app.pending_events.clear();
        return out;
    }
    // Expects exactly one pending event and returns its text. With none it returns early, as
    // back() on an empty vector is undefined; an event of another kind yields a marker that makes
    // the caller's comparison fail readably.
    std::string only_text() {
        auto evs = events();
        EXPECT_EQ(evs.size(), 1u);
        if (evs.empty()) return "";
        auto* r = std::get_if<ev::SessionListResult>(&evs.back());
        return r ? r->output : "(not a text)";
    }
};

TEST_F(SessionCommands, ListSendsTheTableAndTheRowsOrOnlyATextWhenEmpty) {
    app::handle_session_list(app);
    EXPECT_EQ(only_text(), "No sessions found.");

    add("aaaaaaaa-1111", "First", {"user", "assistant"});
    app::handle_session_list(app);
    auto evs = events();
    ASSERT_EQ(evs.size(), 2u);
    const auto& table = std::get<ev::SessionListResult>(evs[0]).output;
    EXPECT_TRUE(table.starts_with("Sessions:\nID           Title")) << table;
    // The table shows the first 8 characters of the id, padded to 12 and followed by one space,
    // which makes the five blanks here. The structured row below keeps the whole id.
    EXPECT_NE(table.find("aaaaaaaa     First"), std::string::npos) << table;
    EXPECT_NE(table.find("user says 1"), std::string::npos) << table;  // the preview
    const auto& rows = std::get<ev::SessionListStructured>(evs[1]).sessions;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "aaaaaaaa-1111");
    EXPECT_EQ(rows[0].message_count, 2);
    // Nineteen characters are a time such as "2026-01-02T03:04:05", without fraction or zone.
    EXPECT_EQ(rows[0].updated_at.size(), 19u);
}

TEST_F(SessionCommands, DeleteResolvesPrefixesRemovesThePlanAndReportsTheRealOutcome) {
    add("abc-1", "one");
    add("abc-12", "two");
    add("xyz-9", "three");
    auto plan1 = plan("abc-1"), plan9 = plan("xyz-9");

    app::handle_session_delete(app, "abc");  // two ids begin with it
    // An ambiguous prefix deletes nothing and is reported as false. The event carries the text as
    // typed, not an id it was resolved to, as "xy" below shows again.
    EXPECT_EQ(events(), (std::vector<types::EngineEvent>{ev::SessionDeleted{"abc", false}}));

    app::handle_session_delete(app, "abc-1");  // equal to one id, a prefix of another
    EXPECT_EQ(events(), (std::vector<types::EngineEvent>{ev::SessionDeleted{"abc-1", true}}));
    EXPECT_FALSE(std::filesystem::exists(plan1));

    app::handle_session_delete(app, "xy");
    EXPECT_EQ(events(), (std::vector<types::EngineEvent>{ev::SessionDeleted{"xy", true}}));
    EXPECT_FALSE(std::filesystem::exists(plan9));
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"abc-12"}));
}

TEST_F(SessionCommands, TheLiveSessionIsNeverDeleted) {
    add("live-1", "current", {"user"});
    add("old-2", "", {});
    auto live_plan = plan("live-1");
    app.session_id = "live-1";

    app::handle_session_delete(app, "live");
    EXPECT_NE(only_text().find("Cannot delete the current session 'live'"), std::string::npos);
    // One batch with three outcomes: the live session is refused, "old" resolves to old-2 and is
    // deleted, and "nothing" matches no session. Hence 1 of 3, counted over the names given.
    app::handle_session_delete_batch(app, {"live-1", "old", "nothing"});
    auto evs = events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(std::get<ev::SessionListResult>(evs[1]).output, "Deleted 1/3 session(s).");
    EXPECT_TRUE(std::filesystem::exists(live_plan));
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"live-1"}));
}

TEST_F(SessionCommands, DeleteBySizeSparesTheCurrentSession) {
    add("empty-a", "");
    add("empty-b", "");
    add("full-c", "", {"user", "assistant"});
    app.session_id = "empty-a";
    app::handle_session_delete_messages(app, 0);
    // The escape takes four hex digits, so this is the sign U+2264 followed by a plain 0. Both
    // empty sessions meet the limit, but the current one is left out of both numbers: 1/1, not
    // 1/2.
    EXPECT_EQ(only_text(), "Deleted 1/1 session(s) with \u22640 messages.");
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"empty-a", "full-c"}));
    // The second run finds only the current session at or below the limit, and that counts as
    // finding none.
    app::handle_session_delete_messages(app, 0);
    EXPECT_EQ(only_text(), "No sessions found with \u22640 messages.");
}

TEST_F(SessionCommands, SwitchMovesTheEngineThenShowsTheTranscriptAndMovesTheCurrentSession) {
    add("s-1", "Alpha Project", {"user", "assistant", "tool"});
    add("s-2", "beta", {});
    app.session_id = "s-2";
    start_engine("s-2");

    // The title is matched without regard to case. The call returns after the engine has answered,
    // so the checks below need no wait of their own.
    app::handle_session_switch(app, "alpha project");
    EXPECT_EQ(last_engine_answer(), "s-1");
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    const auto& ui = std::get<ev::SessionSwitchedUi>(evs[0]);
    EXPECT_EQ(ui.id, "s-1");
    ASSERT_EQ(ui.cells.size(), 3u);
    EXPECT_EQ(ui.cells[0].role, types::MessageRole::User);
    // This turn holds the plain text "tool says 3" and no stored call precedes it; it is shown
    // under the assistant's role, unlike the JSON results in StoredToolCallsComeBackAsToolCells.
    EXPECT_EQ(ui.cells[2].role, types::MessageRole::Assistant);  // a tool turn
    EXPECT_EQ(ui.cells[2].id.size(), 36u);
    EXPECT_EQ(app.session_id, "s-1");
    EXPECT_EQ(engine->session_id, "s-1");

    // Naming now names the session switched to; the one left may be deleted.
    app::handle_session_name(app, "renamed");
    EXPECT_EQ(events(), (std::vector<types::EngineEvent>{ev::SessionRenamed{"s-1", "renamed"}}));
    // s-2 was the current session until the switch, and as such could not have been deleted. That
    // it goes now shows that the guard follows app.session_id.
    app::handle_session_delete(app, "s-2");
    EXPECT_EQ(events(), (std::vector<types::EngineEvent>{ev::SessionDeleted{"s-2", true}}));
    auto title = persistence::ask(store.tx, pm::GetSessionTitle{"s-1", {}}, 30s);
    EXPECT_EQ(title, "renamed");
}

TEST_F(SessionCommands, ASwitchTheEngineRefusesLeavesBothOnTheOldSession) {
    add("busy-1", "busy", {"user"});
    add("other-2", "other", {"user", "assistant"});
    app.session_id = "busy-1";
    // The engine is in a turn whose model never answers.
    start_engine("busy-1", /*stalling=*/true);
    ASSERT_TRUE(app.op_tx.send(types::op::SubmitPrompt{"wait", types::InteractionMode::Act}));
    // Without this wait the switch could reach the engine before the prompt's turn has begun, and
    // the refusal would not be what is tested.
    ASSERT_TRUE(engine_said<ev::TurnStarted>());

    app::handle_session_switch(app, "other");
    EXPECT_EQ(only_text(),
              "The engine stayed on its session: the session was not switched to "
              "'other-2'.");
    EXPECT_EQ(app.session_id, "busy-1");
    // The engine refuses by answering with the session it is still on, so the application compares
    // the id in the answer with the one it asked for.
    EXPECT_EQ(last_engine_answer(), "busy-1");

    // After the turn, what is typed is stored under the session both still show.
    ASSERT_TRUE(app.op_tx.send(types::op::Cancel{}));
    ASSERT_TRUE(engine_said<ev::TurnCompleted>());
    auto turns = persistence::ask(store.tx, pm::LoadTurns{"busy-1", {}}, 30s).value();
    // Turn 0 is the one stored by add and turn 1 is the prompt. The count is a lower bound because
    // the engine may store more for the cancelled turn; other-2 must keep exactly its own two.
    ASSERT_GE(turns.size(), 2u);
    EXPECT_EQ(turns[1].content, "wait");
    EXPECT_EQ(persistence::ask(store.tx, pm::LoadTurns{"other-2", {}}, 30s)->size(), 2u);
}

TEST_F(SessionCommands, ASwitchNobodyAnswersIsTakenBackAndNotShown) {
    add("here-1", "here", {"user"});
    add("there-2", "there", {"user"});
    app.session_id = "here-1";
    // No engine is started here, so the wait is bound to run out; it is shortened to keep the test
    // quick. The operations stay in the channel, where the checks below read them in the order
    // sent.
    app.switch_answer_wait = 100ms;
    app::handle_session_switch(app, "there");
    EXPECT_EQ(only_text(), "The engine did not answer: the session was not switched.");
    EXPECT_EQ(app.session_id, "here-1");
    // Should the engine take the switch late, the next command brings it back.
    EXPECT_EQ(*app.op_tx.try_recv().value,
              types::EngineOp{types::op::EngineSessionSwitch{"there-2"}});
    EXPECT_EQ(*app.op_tx.try_recv().value,
              types::EngineOp{types::op::EngineSessionSwitch{"here-1"}});
}

TEST_F(SessionCommands, SwitchWithTheEngineGoneChangesNothing) {
    add("only-1", "lonely", {"user"});
    app.session_id = "gone-0";
    // On a closed channel the send itself fails, so the answer differs from that of a timeout: the
    // engine has stopped, rather than did not answer.
    app.op_tx.close();
    app::handle_session_switch(app, "only");
    EXPECT_EQ(only_text(), "The engine has stopped: the session was not switched.");
    EXPECT_EQ(app.session_id, "gone-0");
}

TEST_F(SessionCommands, SwitchAndRenameReportWhatTheyCouldNotFind) {
    add("d-1", "Same");
    add("d-2", "same");
    app::handle_session_switch(app, "SAME");
    EXPECT_EQ(only_text(),
              "No unique session found matching 'SAME'. Use /session list to see all sessions.");
    app::handle_session_rename(app, "zzz", "x");
    EXPECT_NE(only_text().find("'zzz'"), std::string::npos);
    // The target is resolved before the engine is told, so a search without a unique match leaves
    // no operation in the channel.
    EXPECT_FALSE(app.op_tx.try_recv());
}

TEST_F(SessionCommands, WithoutPersistenceEveryCommandAnswers) {
    app.persist_tx.reset();
    app::handle_session_list(app);
    EXPECT_EQ(only_text(), "Persistence is not available.");
    app::handle_session_switch(app, "x");
    EXPECT_EQ(only_text(), "Persistence is not available.");
    app::handle_session_delete(app, "x");
    EXPECT_EQ(events(), (std::vector<types::EngineEvent>{ev::SessionDeleted{"x", false}}));
    app::handle_session_name(app, "t");
    // The id is empty because the fixture sets no current session. The new title is still reported
    // back although nothing could be stored.
    EXPECT_EQ(events(), (std::vector<types::EngineEvent>{ev::SessionRenamed{"", "t"}}));
    app::handle_session_delete_batch(app, {"a", "b"});
    EXPECT_EQ(only_text(), "Deleted 0/2 session(s).");
}

// The time is fixed and carries a fraction and a zone, so the table test can see them cut off.
SessionRecord rec(std::string id, std::string title, std::int32_t count = 0,
                  std::optional<std::string> preview = {}) {
    SessionRecord s;
    s.id = std::move(id);
    s.title = std::move(title);
    s.updated_at = "2026-01-02T03:04:05.678Z";
    s.message_count = count;
    s.preview = std::move(preview);
    return s;
}

TEST(SessionTable, ColumnsCutOnCharacterBoundariesAndPadByCharacters) {
    // One title at the limit of 26 bytes and one just past it: the first is shown whole, the
    // second loses its last letter.
    const std::string t26(26, 't'), t27(27, 'u');
    const std::string cjk = "\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05\u4e06\u4e07\u4e08\u4e09";
    auto text = app::session_list_text({
        rec("12345678", t26, 3, "hi"),
        rec("0123456789abcdef", t27),
        rec("c", cjk),
        rec("d", "", 123456, "p"),
    });
    auto line = [&](int n) {
        std::size_t pos = 0;
        for (int i = 0; i < n; ++i) pos = text.find('\n', pos) + 1;
        return text.substr(pos, text.find('\n', pos) - pos);
    };
    auto sp = [](std::size_t n) { return std::string(n, ' '); };
    // Widths are 12, 28, 20, 5 and 34, with one space after the id and two between the others.
    // "Msgs" is aligned right in its five, so the gap before it is 13 + 2 + 1 = 16.
    EXPECT_EQ(line(1), "ID" + sp(11) + "Title" + sp(25) + "Updated" + sp(16) + "Msgs" + sp(2) +
                           "Preview" + sp(27));
    EXPECT_EQ(line(2), std::string(12, '-') + " " + std::string(28, '-') + "  " +
                           std::string(20, '-') + "  -----  " + std::string(34, '-'));
    EXPECT_EQ(line(3),
              "12345678" + sp(5) + t26 + sp(4) + "2026-01-02T03:04:05" + sp(7) + "3  hi" + sp(32));
    EXPECT_EQ(line(4).substr(0, 41), "01234567     " + std::string(26, 'u') + "  ");
    // Eight 3-byte characters (24 bytes), padded by characters to 28.
    EXPECT_EQ(line(5).substr(0, 13 + 24 + 20),
              "c            " + cjk.substr(0, 24) + std::string(20, ' '));
    // "(unnamed)", and a count wider than its column pushes the preview right by one.
    EXPECT_EQ(line(6).substr(0, 13 + 28 + 2 + 20 + 2),
              "d            (unnamed)" + std::string(19, ' ') + "  " + "2026-01-02T03:04:05   ");
    // The columns before the count take 13 + 28 + 2 + 20 + 2 = 65 characters. The count takes six
    // places instead of five and is not cut, and the preview still fills its 34: one letter and 33
    // blanks.
    EXPECT_EQ(line(6).substr(65), "123456  p" + std::string(33, ' '));
    EXPECT_TRUE(text.ends_with(
        "\n\nUse /session delete <id> to delete, /session rename <id> <title> to rename."));
}

// A stored governance round comes back as the tool lines it showed: the text before the note of
// the calls, one Tool cell per call with its input and then its result; never the stored JSON.
// A stored call with three megabytes of nested empty arrays comes back as a card of its shown
// size: the whole value is never built nor printed.
TEST(SessionTable, AHugeStoredCallComesBackCutToItsCard) {
    std::string args = R"({"path":".","x":)";
    args.append(120, '[');
    // The first element is two bytes and the other 999,999 are three with their comma, so the list
    // comes to 2,999,999 bytes inside 120 levels of brackets. The text is valid JSON, so its size
    // alone is what gets it cut.
    for (int i = 0; i < 1'000'000; ++i) args += i ? ",[]" : "[]";
    args.append(120, ']');
    args += "}";
    nlohmann::json call =
        nlohmann::json::array({{{"id", "c1"},
                                {"type", "function"},
                                {"function", {{"name", "ls"}, {"arguments", std::move(args)}}}}});
    const auto calls = call.dump();
    call = nullptr;
    std::vector<persistence::TurnRecord> turns{
        persistence::TurnRecord::make("s", 1, "user", "look"),
        persistence::TurnRecord::make("s", 2, "assistant", "", calls),
    };
    app_state::CellIds ids;
    // The peak is a high-water mark that never falls, so it is read after the large strings are
    // built; the difference is only what the conversion adds beyond them. The bound is 32 MiB,
    // about eleven times the argument text.
    const auto before = zv::test::peak_rss_bytes();
    auto cells = app::cells_from_turns(turns, {}, ids);
    if (zv::test::kMemoryPeaksMeasurable)
        EXPECT_LT(zv::test::peak_rss_bytes() - before, std::size_t{32} << 20);
    // One cell for the user's turn and one for the call; the assistant's empty text adds none.
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_TRUE(cells[1].content.starts_with("Tool: ls\nInput: {\n"))
        << cells[1].content.substr(0, 80);
    EXPECT_LT(cells[1].content.size(), 64u * 1024);
}

TEST(SessionTable, StoredToolCallsComeBackAsToolCells) {
    // All turns get number 1 here, so the order of the vector alone says which result follows
    // which call.
    auto turn = [](std::string role, std::string content,
                   std::optional<std::string> calls = std::nullopt) {
        return persistence::TurnRecord::make("s", 1, std::move(role), std::move(content),
                                             std::move(calls));
    };
    std::string calls =
        R"([{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}},)"
        R"({"id":"c2","type":"function","function":{"name":"exec_shell","arguments":"{\"command\":\"make\"}"}}])";
    // The second round uses the id "c1" again, so a result must go to the call of its own round.
    // The cut at "},{" keeps the first call's closing brace; one "]" then ends the array and, in
    // the content, another ends the note.
    std::vector<persistence::TurnRecord> turns{
        turn("user", "look"),
        turn("assistant", "[Tool calls were made: " + calls + "]", calls),
        turn("tool", R"({"name":"read_file","result":"line 1\nline 2","tool_call_id":"c1"})"),
        turn("tool", R"({"name":"exec_shell","result":"Error: failed","tool_call_id":"c2"})"),
        turn("assistant", "Reading.\n[Tool calls: " + calls.substr(0, calls.find("},{") + 1) + "]]",
             calls.substr(0, calls.find("},{") + 1) + "]"),
        turn("tool", R"({"name":"read_file","result":"cancelled","tool_call_id":"c1"})"),
        turn("assistant", "Done."),
    };
    app_state::CellIds ids;
    auto cells = app::cells_from_turns(turns, {}, ids);
    using R = types::MessageRole;
    // Seven turns give six cells: the user's, two calls whose turn has no text besides the note,
    // "Reading." and its call, and "Done." The three results fill the cells of their calls.
    ASSERT_EQ(cells.size(), 6u);
    EXPECT_EQ(cells[0].role, R::User);
    EXPECT_EQ(cells[1].role, R::Tool);
    EXPECT_EQ(cells[1].content,
              "Tool: read_file\nInput: {\n  \"path\": \"a.txt\"\n}\n\nline 1\nline 2");
    EXPECT_TRUE(cells[1].collapsed);
    EXPECT_EQ(cells[2].role, R::Tool);
    // The stored result has no field for the outcome; it is read from the text, "Error: failed"
    // giving Failed and "cancelled" giving Cancelled.
    EXPECT_EQ(cells[2].outcome, types::ToolOutcome::Failed);
    EXPECT_EQ(cells[3].role, R::Assistant);
    EXPECT_EQ(cells[3].content, "Reading.");
    EXPECT_EQ(cells[4].role, R::Tool);
    EXPECT_EQ(cells[4].outcome, types::ToolOutcome::Cancelled);
    EXPECT_EQ(cells[5].content, "Done.");
    for (const auto& c : cells) {
        EXPECT_EQ(c.content.find("[Tool calls"), std::string::npos) << c.content;
        EXPECT_EQ(c.content.find("tool_call_id"), std::string::npos) << c.content;
    }
}

TEST(SessionTable, SwitchTargetsByIdPrefixExactTitleThenPartOfATitle) {
    // The expected values below are indexes into this list. "build" is equal to one title and part
    // of two others when case is ignored, which is what sets the exact match apart from the
    // partial one.
    std::vector<SessionRecord> s{rec("ab-1", "Build Fix"), rec("ab-2", "docs"),
                                 rec("cd-3", "build"), rec("ef-4", "Notes on build")};
    struct Case {
        std::string text;
        std::optional<std::size_t> want;
    };
    for (const auto& c : std::vector<Case>{
             {"ab-1", 0},           // whole id
             {"cd", 2},             // unique prefix
             {"ab", std::nullopt},  // shared prefix, no title matches
             {"BUILD", 2},          // equal title wins over the titles that contain it
             {"notes", 3},          // the only title containing it
             {"o", std::nullopt},   // in several titles
         })
        EXPECT_EQ(app::find_switch_target(c.text, s), c.want) << c.text;
}

}  // namespace
