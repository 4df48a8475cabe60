// The idle screen: typing, pickers, overlays, scrolling, mode cycling and Enter.
#include <gtest/gtest.h>

#include "app_state/state_helpers.hpp"
#include "state_fixture.hpp"

namespace zv::app_state {
namespace {

using namespace testing;

TEST(SetupScreen, AnyKeyLeavesForTheInitialScreen) {
    Driver d;
    d.st.screen = SetupState{"a", "b", true};
    d.press(KeyInput{KeyCode::F, 5, true, true, true});
    EXPECT_TRUE(is_none(d.fx));
    EXPECT_EQ(d.ready().transcript.cells[0].content, kWelcomeText);
}

TEST(ReadyKeys, TypingEditsTheLineByCharacter) {
    Driver d;
    d.type("héllo");
    EXPECT_EQ(d.ready().input, "héllo");
    EXPECT_EQ(d.ready().cursor, 6u);
    d.press(KeyCode::Left).press(KeyCode::Left).press(KeyCode::Left).press(KeyCode::Left);
    EXPECT_EQ(d.ready().cursor, 1u);
    d.press(KeyCode::Right);
    EXPECT_EQ(d.ready().cursor, 3u);
    d.press(KeyCode::Backspace);
    EXPECT_EQ(d.ready().input, "hllo");
    d.press(KeyCode::Delete);
    EXPECT_EQ(d.ready().input, "hlo");
    d.press(KeyCode::End);
    EXPECT_EQ(d.ready().cursor, 3u);
    d.paste("a\nb");
    EXPECT_EQ(d.ready().input, "hloa\nb");
    EXPECT_EQ(d.ready().cursor, 6u);
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ready().input, "");
    EXPECT_TRUE(is_none(d.fx));
}

TEST(ReadyKeys, QuestionMarkTogglesHelpOnlyOnAnEmptyLine) {
    Driver d;
    d.type("?");
    EXPECT_TRUE(d.ready().help_open);
    EXPECT_EQ(d.ready().input, "");
    d.type("?");
    EXPECT_FALSE(d.ready().help_open);
    d.type("why?");
    EXPECT_EQ(d.ready().input, "why?");
    EXPECT_FALSE(d.ready().help_open);
}

TEST(ReadyKeys, CtrlCQuitsAndUnboundKeysDoNothing) {
    Driver d;
    d.press(ctrl('c'));
    ASSERT_EQ(d.fx.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<effect::Quit>(d.fx[0]));
    for (auto k : {ctrl('h'), ctrl('z'), alt('x'), key(KeyCode::F, 3)}) {
        d.press(k);
        EXPECT_TRUE(is_none(d.fx));
    }
    EXPECT_EQ(d.ready().input, "");
}

bool asks_to_save_now(const std::vector<Effect>& fx) {
    if (fx.size() != 1) return false;
    auto* c = std::get_if<effect::Command>(&fx[0]);
    return c && std::holds_alternative<types::op::SaveNow>(c->op);
}

// Quitting with unsaved turns has the engine try them once at once; the question, asked only if
// some are still unsaved, counts what that try left.
TEST(ReadyKeys, QuittingWithUnsavedTurnsTriesOnceThenAsks) {
    Driver d;
    d.event(ev::UnsavedTurns{2, "disk full"});
    // Ctrl+C and /quit both try first, then ask; any key but y keeps the program.
    d.press(ctrl('c'));
    EXPECT_TRUE(asks_to_save_now(d.fx));
    d.event(ev::UnsavedTurns{1, "disk full"});
    EXPECT_TRUE(is_none(d.fx));
    EXPECT_EQ(d.last_cell().content, "1 turn is not saved yet (disk full). Quit anyway? [y/N]");
    d.press(key(KeyCode::Char, U'n'));
    EXPECT_TRUE(is_none(d.fx));
    EXPECT_EQ(d.ready().input, "");
    d.submit("/quit");
    EXPECT_TRUE(asks_to_save_now(d.fx));
    d.event(ev::UnsavedTurns{1, "disk full"});
    d.press(key(KeyCode::Char, U'y'));
    ASSERT_EQ(d.fx.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<effect::Quit>(d.fx[0]));

    // The disk was freed since the last timed try: that try saves them and the program quits
    // without a question.
    Driver freed;
    freed.event(ev::UnsavedTurns{2, "disk full"});
    freed.press(ctrl('c'));
    EXPECT_TRUE(asks_to_save_now(freed.fx));
    freed.event(ev::UnsavedTurns{0, ""});
    ASSERT_EQ(freed.fx.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<effect::Quit>(freed.fx[0]));

    // An engine that does not answer: a second Ctrl+C asks at once.
    Driver slow;
    slow.event(ev::UnsavedTurns{2, "disk full"});
    slow.press(ctrl('c'));
    EXPECT_TRUE(asks_to_save_now(slow.fx));
    slow.press(ctrl('c'));
    EXPECT_TRUE(is_none(slow.fx));
    EXPECT_EQ(slow.last_cell().content,
              "2 turns are not saved yet (disk full). Quit anyway? [y/N]");

    // Once they are saved, Ctrl+C quits at once again.
    Driver saved;
    saved.event(ev::UnsavedTurns{1, "disk full"});
    saved.event(ev::UnsavedTurns{0, "disk full"});
    saved.press(ctrl('c'));
    ASSERT_EQ(saved.fx.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<effect::Quit>(saved.fx[0]));
    EXPECT_EQ(unsaved_turns_note(1, ""), "1 turn is not saved yet.");

    // Turns that the journal cannot keep either: the question says quitting loses them.
    Driver lost;
    lost.event(ev::UnsavedTurns{2, "database locked", "journal: Is a directory"});
    lost.press(ctrl('c'));
    lost.event(ev::UnsavedTurns{2, "database locked", "journal: Is a directory"});
    EXPECT_EQ(lost.last_cell().content,
              "2 turns are not saved yet (database locked), nor can they be kept (journal: Is a "
              "directory): quitting now loses them. Quit anyway? [y/N]");

    // What is typed while the last try runs is neither input nor the answer to the question it
    // has not seen yet; only a key after the question answers it.
    Driver early;
    early.event(ev::UnsavedTurns{1, ""});
    early.press(ctrl('c'));
    EXPECT_TRUE(asks_to_save_now(early.fx));
    early.press(key(KeyCode::Char, U'y'));
    EXPECT_TRUE(is_none(early.fx));
    EXPECT_EQ(early.ready().input, "");
    early.event(ev::UnsavedTurns{1, ""});
    EXPECT_EQ(early.last_cell().content, "1 turn is not saved yet. Quit anyway? [y/N]");
    early.press(key(KeyCode::Char, U'y'));
    ASSERT_EQ(early.fx.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<effect::Quit>(early.fx[0]));
}

TEST(ReadyKeys, OverlayTogglesAndEscOrder) {
    Driver d;
    d.press(ctrl('p'));
    EXPECT_TRUE(d.ready().plan_overlay_open);
    d.press(ctrl('r'));
    EXPECT_TRUE(d.ready().error_log_open);
    EXPECT_FALSE(d.ready().plan_overlay_open);
    d.press(KeyCode::Esc);
    EXPECT_FALSE(d.ready().error_log_open);
    d.type("?").press(ctrl('f'));
    EXPECT_TRUE(d.ready().help_open && d.ready().search_open);
    d.press(KeyCode::Esc);
    EXPECT_FALSE(d.ready().help_open);
    EXPECT_TRUE(d.ready().search_open);
    d.press(KeyCode::Esc);
    EXPECT_FALSE(d.ready().search_open);
}

TEST(ReadyKeys, SlashCompletionOpensFiltersAndAccepts) {
    Driver d;
    d.type("/");
    ASSERT_TRUE(d.ready().slash_completion);
    EXPECT_EQ(d.ready().slash_completion->query, "");
    d.type("mo");
    EXPECT_EQ(d.ready().slash_completion->query, "mo");
    d.press(KeyCode::Down).press(KeyCode::Down);
    EXPECT_EQ(d.ready().slash_completion->selected, 1u);  // two matches: mode, model
    d.press(KeyCode::Tab);
    EXPECT_EQ(d.ready().input, "/model ");
    EXPECT_FALSE(d.ready().slash_completion);
    // Enter completes a part of a name, and runs a name typed whole.
    Driver g;
    g.type("/lo").press(KeyCode::Enter);
    EXPECT_EQ(g.ready().input, "/logs ");
    EXPECT_TRUE(g.ops().empty());
    Driver w;
    w.type("/logs").press(KeyCode::Enter);
    EXPECT_EQ(w.ready().input, "");
    EXPECT_EQ(w.last_cell().content, "/logs");
    // With its argument typed the line is sent, whatever command its words also match
    // ("act" stands in "interaction", of /mode's own description).
    Driver m;
    m.type("/mode plan").press(KeyCode::Enter);
    EXPECT_EQ(m.ready().mode, InteractionMode::Plan);
    m.type("/mode act").press(KeyCode::Enter);
    EXPECT_EQ(m.ready().input, "");
    EXPECT_EQ(m.ready().mode, InteractionMode::Act);

    Driver e;
    e.type("/h").press(KeyCode::Esc);
    EXPECT_FALSE(e.ready().slash_completion->visible);
    e.press(KeyCode::Backspace).press(KeyCode::Backspace);
    EXPECT_EQ(e.ready().input, "");
    Driver f;
    f.type("/he").press(KeyCode::Backspace).press(KeyCode::Backspace);
    EXPECT_EQ(f.ready().input, "/");
    f.press(KeyCode::Backspace);
    EXPECT_FALSE(f.ready().slash_completion);
    EXPECT_EQ(f.ready().input, "");
}

// Keys act on the popup only while it shows entries: a line the popup no longer matches (a
// command with its argument) is sent by the first Enter, and the arrows and Tab act on the line.
TEST(ReadyKeys, KeysPassAnEmptyCompletionPopup) {
    struct Case {
        std::string typed;
        KeyCode key;
        std::vector<EngineOp> ops;  // what the key sent
        std::string input;          // the line afterwards
    };
    std::vector<Case> cases = {
        {"/mcp list", KeyCode::Enter, {op::McpList{}}, ""},
        {"/mcp tools everything", KeyCode::Enter, {op::McpListTools{"everything"}}, ""},
        {"/help", KeyCode::Enter, {}, ""},       // a name typed whole runs
        {"/hel", KeyCode::Enter, {}, "/help "},  // a part of one is completed
        {"/zzz", KeyCode::Tab, {op::SetMode{InteractionMode::Plan}}, "/zzz"},  // the mode cycles
        {"/mode x", KeyCode::Tab, {}, "/mode plan"},
        // An @ mention with no list on screen (nothing matches yet) does not hold Enter either.
        {"look at @zzz",
         KeyCode::Enter,
         {op::SubmitPrompt{"look at @zzz", InteractionMode::Act}},
         ""},
    };
    for (const auto& c : cases) {
        Driver d;
        d.type(c.typed);
        d.press(c.key);
        EXPECT_EQ(d.ops(), c.ops) << c.typed;
        if (c.key == KeyCode::Enter && !c.ops.empty() &&
            std::holds_alternative<op::SubmitPrompt>(c.ops[0]))
            continue;  // a turn runs now
        EXPECT_EQ(d.ready().input, c.input) << c.typed;
    }
    // Backspacing to a match shows the popup again.
    Driver d;
    d.type("/mcp x");
    d.press(KeyCode::Backspace).press(KeyCode::Backspace).press(KeyCode::Backspace);
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ready().input, "/mcp ");
    EXPECT_TRUE(d.ops().empty());
}

TEST(ReadyKeys, TabCompletesCommandsOptionsOrCyclesTheMode) {
    struct Case {
        std::string typed;
        std::string input;
        InteractionMode mode;
    };
    std::vector<Case> cases = {
        {"/he", "/help ", InteractionMode::Act},
        {"/mode ", "/mode plan", InteractionMode::Act},
        {"/mode ask", "/mode ask", InteractionMode::Plan},  // already an option: the mode cycles
        {"hello", "hello", InteractionMode::Plan},
    };
    for (const auto& c : cases) {
        Driver d;
        d.ready().input = c.typed;
        d.ready().cursor = c.typed.size();
        d.press(KeyCode::Tab);
        EXPECT_EQ(d.ready().input, c.input) << c.typed;
        EXPECT_EQ(d.ready().mode, c.mode) << c.typed;
        // A cycled mode reaches the engine at once; a completion sends nothing.
        if (c.mode == InteractionMode::Act)
            EXPECT_TRUE(is_none(d.fx));
        else
            EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::SetMode{c.mode}})) << c.typed;
    }
    Driver d;
    d.ready().input = "/mo";
    d.ready().cursor = 3;
    d.press(KeyCode::Tab);
    ASSERT_TRUE(d.ready().slash_completion);
    EXPECT_EQ(d.ready().slash_completion->query, "mo");
}

TEST(ReadyKeys, ModeCycleNeverReachesYolo) {
    Driver d;
    std::vector<InteractionMode> seen;
    for (int i = 0; i < 4; ++i) {
        d.press(KeyCode::Tab);
        seen.push_back(d.ready().mode);
        // Each step is told to the engine as it is shown.
        EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::SetMode{d.ready().mode}}));
    }
    EXPECT_EQ(seen, (std::vector<InteractionMode>{InteractionMode::Plan, InteractionMode::Ask,
                                                  InteractionMode::Act, InteractionMode::Plan}));
    d.ready().mode = InteractionMode::Yolo;
    d.press(KeyCode::Tab);
    EXPECT_EQ(d.ready().mode, InteractionMode::Plan);
    d.ready().mode = InteractionMode::Governance;
    d.press(KeyCode::Tab);
    EXPECT_EQ(d.ready().mode, InteractionMode::Ask);
    d.ready().plan_approval_pending = true;
    d.press(KeyCode::Tab);
    EXPECT_EQ(d.ready().mode, InteractionMode::Ask);
}

TEST(ReadyKeys, MentionPickerOpensRefiltersAndAccepts) {
    Driver d;
    d.type("mail@x");
    EXPECT_FALSE(d.ready().mention);  // "@" after a letter is plain text
    d.press(KeyCode::Esc).type("see @");
    ASSERT_TRUE(d.ready().mention);
    EXPECT_EQ(d.ready().mention->anchor, 4u);
    MentionEntry main_cpp{"/p/src/main.cpp", "main.cpp", "src/main.cpp", false};
    MentionEntry readme{"/p/README", "README", "README", false};
    d.ready().mention_entries = std::vector<MentionEntry>{main_cpp, readme};
    d.ready().mention->entries_ready = true;
    d.type("ma");
    EXPECT_EQ(d.ready().mention->query, "ma");
    ASSERT_EQ(d.ready().mention->candidates.size(), 1u);
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ready().input, "see @file src/main.cpp");
    EXPECT_EQ(d.ready().cursor, d.ready().input.size());
    EXPECT_FALSE(d.ready().mention);
    EXPECT_TRUE(d.ops().empty());

    Driver e;
    e.type("@a").press(KeyCode::Backspace).press(KeyCode::Backspace);
    ASSERT_TRUE(e.ready().mention);  // deleting the "@" keeps the picker, query empty
    EXPECT_EQ(e.ready().mention->query, "");
    e.press(KeyCode::Backspace);
    EXPECT_FALSE(e.ready().mention);
}

TEST(ReadyKeys, ScrollingWithThrottleDoublePressAndPages) {
    Driver d;
    for (int i = 0; i < 5; ++i) d.submit("/mode");  // long transcript
    auto lines = transcript_line_count(d.ready().transcript);
    ASSERT_GT(lines, 20u);
    d.press(KeyCode::Up);
    EXPECT_EQ(d.ready().scroll, lines - 5);
    d.now += 10ms;
    d.press(KeyInput{KeyCode::Up, 0, false, false, false, true});
    EXPECT_TRUE(d.fx.empty());  // repeat within 50 ms dropped
    EXPECT_EQ(d.ready().scroll, lines - 5);
    d.now += 100ms;
    d.press(KeyCode::Up);
    EXPECT_EQ(d.ready().scroll, 0u);  // second press within 300 ms: the top
    d.now += 1s;
    d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().scroll, 1u);
    d.now += 100ms;
    d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().scroll, kFollowEnd);

    // Before a frame reported what it drew, the end view stands four lines above the last.
    d.press(KeyCode::PageUp);
    EXPECT_EQ(d.ready().scroll, lines - 14);
    d.press(KeyCode::PageDown);
    EXPECT_EQ(d.ready().scroll, lines - 4);
    d.press(KeyCode::PageDown);
    EXPECT_EQ(d.ready().scroll, kFollowEnd);
    d.send(AppMessage{msg::Scroll{3}});  // the wheel down at the end stays at the end
    EXPECT_EQ(d.ready().scroll, kFollowEnd);
    d.send(AppMessage{msg::Scroll{-2}});
    EXPECT_EQ(d.ready().scroll, lines - 6);
    d.send(AppMessage{msg::Scroll{100}});
    EXPECT_EQ(d.ready().scroll, kFollowEnd);
    d.press(ctrl('f'));
    d.send(AppMessage{msg::Scroll{1}});
    EXPECT_TRUE(d.fx.empty());
}

// With the extent the last frame drew, every press that can move the view moves it: no offset
// beyond the last page is stored, and one press back down always moves.
TEST(ReadyKeys, ScrollingStaysWithinWhatWasDrawn) {
    Driver d;
    for (int i = 0; i < 5; ++i) d.submit("/mode");
    // 57 rows on a 34-row view: offsets 0..23 for a scrolled view, 26 when following the end.
    d.send(AppMessage{msg::TranscriptExtent{23, 26, {}}});
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < 4; ++i) {
        d.now += 1s;
        d.press(KeyCode::PageUp);
        seen.push_back(d.ready().scroll);
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{16, 6, 0, 0}));
    d.now += 1s;
    d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().scroll, 1u);
    for (int i = 0; i < 2; ++i) d.press(KeyCode::PageDown);
    EXPECT_EQ(d.ready().scroll, 21u);
    d.press(KeyCode::PageDown);
    EXPECT_EQ(d.ready().scroll, kFollowEnd);
    d.now += 1s;
    d.press(KeyCode::Up);  // from the end view (26) to the last scrolled offset
    EXPECT_EQ(d.ready().scroll, 23u);
    d.now += 1s;
    d.press(KeyCode::Up);
    EXPECT_EQ(d.ready().scroll, 22u);
    d.now += 1s;
    d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().scroll, 23u);
    d.now += 1s;
    d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().scroll, kFollowEnd);
    // A smaller extent (a wider window, a cleared transcript) pulls a stored offset back.
    d.now += 1s;
    d.press(KeyCode::PageUp);
    d.send(AppMessage{msg::TranscriptExtent{5, 8, {}}});
    EXPECT_EQ(d.ready().scroll, 5u);
    d.now += 1s;
    d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().scroll, kFollowEnd);
}

// The error log scrolls by drawn row within what the last frame drew, so a message taller than
// the box is read whole: each press that can move moves, one press back always moves, and a
// page keeps one row of the last view in sight.
TEST(ReadyKeys, ErrorLogScrollsByDrawnRow) {
    Driver d;
    for (int i = 0; i < 3; ++i)
        d.event(ev::Notification{"error", "line 1\nline " + std::to_string(2 + i)});
    d.press(ctrl('r'));
    // Before a frame drew the log its text stands in: 3 heads and 6 lines, offsets 0..8.
    for (int i = 0; i < 20; ++i) d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().error_log_scroll, 8u);
    // A frame drew 40 rows in a view of 10: offsets 0..30.
    d.send(AppMessage{msg::ErrorLogExtent{30, 10}});
    struct Step {
        KeyCode key;
        std::uint64_t at;
    } steps[] = {{KeyCode::Down, 9},      {KeyCode::Up, 8},        {KeyCode::PageDown, 17},
                 {KeyCode::PageDown, 26}, {KeyCode::PageDown, 30}, {KeyCode::Down, 30},
                 {KeyCode::Up, 29},       {KeyCode::PageUp, 20},   {KeyCode::PageUp, 11},
                 {KeyCode::PageUp, 2},    {KeyCode::PageUp, 0},    {KeyCode::Up, 0},
                 {KeyCode::Down, 1}};
    for (const auto& s : steps) {
        d.press(s.key);
        EXPECT_EQ(d.ready().error_log_scroll, s.at) << int(s.key);
    }
    // A smaller extent (a wider window) pulls the offset back; it never runs past it.
    d.press(KeyCode::PageDown).press(KeyCode::PageDown);
    d.send(AppMessage{msg::ErrorLogExtent{4, 10}});
    EXPECT_EQ(d.ready().error_log_scroll, 4u);
    d.press(KeyCode::Up);
    EXPECT_EQ(d.ready().error_log_scroll, 3u);
    // Reopened, the log starts at its top.
    d.press(ctrl('r')).press(ctrl('r'));
    EXPECT_EQ(d.ready().error_log_scroll, 0u);
}

TEST(ReadyKeys, ShiftTabCyclesTheModesBackwards) {
    Driver d;
    ASSERT_EQ(d.ready().mode, InteractionMode::Act);
    std::vector<InteractionMode> seen;
    for (int i = 0; i < 3; ++i) {
        d.press(KeyInput{KeyCode::Tab, 0, true});
        seen.push_back(d.ready().mode);
    }
    EXPECT_EQ(seen, (std::vector<InteractionMode>{InteractionMode::Ask, InteractionMode::Plan,
                                                  InteractionMode::Act}));
    EXPECT_EQ(d.ready().input, "");
}

TEST(ReadyKeys, SearchTypesStepsAndWraps) {
    Driver d;
    d.submit("needle one").submit("needle two").event(ev::TurnCompleted{});
    d.press(ctrl('f')).type("NEEDLE");
    EXPECT_EQ(d.ready().search_query, "NEEDLE");
    EXPECT_EQ(d.ready().search_index, 0u);
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ready().search_index, 1u);
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ready().search_index, 0u);
    d.press(KeyCode::Up);
    EXPECT_EQ(d.ready().search_index, 1u);
    // Each step asks the next frame for the match; the offset it reports is taken once, and the
    // extent held no longer carries an older one (so the same offset reported again is heard).
    EXPECT_TRUE(d.ready().scroll_to_match);
    d.send(AppMessage{msg::TranscriptExtent{40, 43, 17}});
    EXPECT_EQ(d.ready().scroll, 17u);
    EXPECT_FALSE(d.ready().scroll_to_match);
    d.send(AppMessage{msg::TranscriptExtent{40, 43, 2}});
    EXPECT_EQ(d.ready().scroll, 17u);
    d.press(KeyCode::Enter);
    EXPECT_TRUE(d.ready().scroll_to_match);
    EXPECT_FALSE(d.ready().extent->match_offset);
    d.type("?");
    EXPECT_EQ(d.ready().search_query, "NEEDLE?");
}

TEST(ReadyKeys, SessionPickerOpensMovesAndActs) {
    Driver d;
    d.press(ctrl('e'));
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SessionList{}});
    std::vector<SessionEntry> rows;
    for (int i = 0; i < 10; ++i)
        rows.push_back(SessionEntry{"s" + std::to_string(i), "", "", 0, ""});
    rows.push_back(SessionEntry{"g", "", "", 0, "governance"});
    d.event(ev::SessionListStructured{rows});
    ASSERT_EQ(d.ready().session_picker->rows.size(), 10u);
    for (int i = 0; i < 8; ++i) d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().session_picker->selected, 8u);
    EXPECT_EQ(d.ready().session_picker->first_visible, 1u);
    d.press(KeyCode::Enter);
    EXPECT_TRUE(d.ready().session_picker->menu_open);
    d.press(KeyCode::Down).press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SessionDelete{"s8"}});
    EXPECT_FALSE(d.ready().session_picker);

    Driver e;
    e.event(ev::SessionListStructured{rows});
    EXPECT_FALSE(e.ready().session_picker);
    e.press(ctrl('e'))
        .event(ev::SessionListStructured{rows})
        .press(KeyCode::Enter)
        .press(KeyCode::Enter);
    EXPECT_EQ(e.ops(), std::vector<EngineOp>{op::SessionSwitch{"s0"}});
}

TEST(ReadyKeys, ModelPopupSwitchesWithWrap) {
    Driver d;
    d.ready().models = {"a", "b", "c"};
    d.ready().model = "a";
    d.press(alt('m'));
    EXPECT_TRUE(d.ready().model_popup_open);
    d.press(KeyCode::Up);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SwitchModel{"c"}});
    d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().model, "a");
    d.ready().model = "zzz";
    d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().model, "b");
}

TEST(ReadyKeys, SignInFormEditsAndSubmitsWithoutKeepingThePassword) {
    Driver d;
    d.press(ctrl('s')).type("s");
    ASSERT_TRUE(d.ready().login_form_open);
    d.type("me@x.io").press(KeyCode::Backspace).type("o").press(KeyCode::Tab).type("p?ss");
    d.paste("!");
    EXPECT_EQ(d.ready().login_email, "me@x.io");
    EXPECT_EQ(d.ready().login_password, "p?ss!");
    EXPECT_EQ(d.ready().input, "");
    d.press(KeyCode::Enter);
    ASSERT_EQ(d.fx.size(), 2u);
    auto* login = std::get_if<effect::Login>(&d.fx[1]);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->email, "me@x.io");
    EXPECT_EQ(login->password, "p?ss!");
    EXPECT_EQ(d.ready().login_password, "");
    EXPECT_FALSE(d.ready().login_form_open);
    EXPECT_TRUE(d.ready().settings_open);

    Driver e;
    e.press(ctrl('s')).type("s").press(KeyCode::Tab).type("secret").press(ctrl('s'));
    EXPECT_EQ(e.ready().login_password, "");  // closing the panel drops the password
    e.press(KeyCode::Tab);
    EXPECT_EQ(e.ready().mode, InteractionMode::Act);  // Tab still belongs to the form
}

TEST(ReadyKeys, FileTreeListsEachFolderWhenItOpens) {
    Driver d;
    d.ready().scope = {"/proj"};
    d.send(AppMessage{msg::Resize{80, 6}});  // a tree of four rows
    d.press(ctrl('b'));
    ASSERT_EQ(d.fx.size(), 2u);
    auto* list = std::get_if<effect::ListFileTree>(&d.fx[1]);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->root, "/proj");
    EXPECT_EQ(list->folder, "");
    auto paths = [&] {
        std::vector<std::string> out;
        for (const auto& r : d.ready().file_tree->rows)
            out.push_back(std::string(r.depth * 2, ' ') + r.path);
        return out;
    };
    d.send(AppMessage{msg::FileTreeListed{
        "/proj",
        {{"", "src", "src", true}, {"", "zz", "zz", true}, {"", "b.txt", "b.txt", false}},
        "",
        false,
        {}}});
    EXPECT_EQ(paths(), (std::vector<std::string>{"src", "zz", "b.txt"}));
    d.press(KeyCode::Right);  // opens src: asks for its listing
    auto* sub = std::get_if<effect::ListFileTree>(&d.fx.back());
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->folder, "src");
    // Each folder is followed by its own contents, whatever its siblings hold.
    d.send(AppMessage{msg::FileTreeListed{
        "/proj", {{"", "x", "src/x", true}, {"", "a.cpp", "src/a.cpp", false}}, "src", false, {}}});
    EXPECT_EQ(paths(), (std::vector<std::string>{"src", "  src/x", "  src/a.cpp", "zz", "b.txt"}));
    d.press(KeyCode::Down).press(KeyCode::Enter);
    d.send(AppMessage{
        msg::FileTreeListed{"/proj", {{"", "y.cpp", "src/x/y.cpp", false}}, "src/x", false, {}}});
    EXPECT_EQ(paths(), (std::vector<std::string>{"src", "  src/x", "    src/x/y.cpp", "  src/a.cpp",
                                                 "zz", "b.txt"}));
    // The selection stays in view: five rows down in a four-row tree scrolls by two.
    for (int i = 0; i < 4; ++i) d.press(KeyCode::Down);
    EXPECT_EQ(d.ready().file_tree->selected, 5u);
    EXPECT_EQ(d.ready().file_tree->first_visible, 2u);
    d.press(KeyCode::Up).press(KeyCode::Up).press(KeyCode::Up).press(KeyCode::Left);
    EXPECT_EQ(d.ready().file_tree->selected, 1u);  // from src/x/y.cpp to its folder
    d.press(KeyCode::Up).press(KeyCode::Left);     // closing src drops its rows and open marks
    EXPECT_EQ(paths(), (std::vector<std::string>{"src", "zz", "b.txt"}));
    EXPECT_TRUE(d.ready().file_tree->expanded.empty());
    // A late listing for a folder that was closed meanwhile is dropped.
    d.send(AppMessage{
        msg::FileTreeListed{"/proj", {{"", "a.cpp", "src/a.cpp", false}}, "src", false, {}}});
    EXPECT_EQ(paths().size(), 3u);
    // An unreadable folder opens empty and the status line names it.
    d.press(KeyCode::Down).press(KeyCode::Enter);
    d.send(AppMessage{msg::FileTreeListed{"/proj", {}, "zz", false, "Permission denied"}});
    EXPECT_EQ(d.ready().status_line, "Cannot read folder zz: Permission denied");
    d.press(KeyCode::Down).press(KeyCode::Enter);
    auto* read = std::get_if<effect::ReadFilePreview>(&d.fx.back());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->path, "b.txt");
    d.send(AppMessage{msg::FilePreviewRead{"b.txt", std::string("int x;\n")}});
    EXPECT_EQ(d.ready().file_tree->preview, "   1  int x;");
    d.send(AppMessage{msg::FilePreviewRead{"b.txt", std::nullopt}});
    EXPECT_EQ(d.ready().file_tree->preview, "[Cannot read file: b.txt]");
    d.press(ctrl('b'));
    EXPECT_FALSE(d.ready().file_tree);
}

TEST(ReadyEnter, SubmitsPromptsWithTheCurrentMode) {
    Driver d;
    d.press(KeyCode::Enter);
    EXPECT_TRUE(is_none(d.fx));
    EXPECT_EQ(d.ready().transcript.cells.size(), 1u);

    d.submit("  hello  ");
    EXPECT_EQ(d.ops(),
              (std::vector<EngineOp>{op::SubmitPrompt{"  hello  ", InteractionMode::Act}}));
    EXPECT_EQ(d.last_cell().role, MessageRole::User);
    EXPECT_EQ(d.last_cell().content, "  hello  ");
    // The turn runs from here, before the engine says anything.
    ASSERT_NE(d.st.as<StreamingState>(), nullptr);
    EXPECT_TRUE(d.streaming().blocks.empty());
    d.submit("   ");
    EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::SubmitPrompt{"   ", InteractionMode::Act}}));
    d.submit("/foo bar");
    EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::SubmitPrompt{"/foo bar", InteractionMode::Act}}));
    d.event(ev::TurnCompleted{});
    d.ready().turn_cancelled = true;
    d.submit("again").event(ev::TextDelta{"answer"});
    ASSERT_EQ(d.streaming().blocks.size(), 1u);  // a new turn's events are no longer ignored
}

TEST(ReadyEnter, AnswersScopeAndPlanQuestionsInOrder) {
    Driver d;
    d.event(ev::ScopeCreatePrompt{{"a", "b"}});
    EXPECT_EQ(
        d.last_cell().content,
        "Directories 'a', 'b' do not exist. Press Enter to create them, or Escape to cancel.");
    d.ready().plan_approval_pending = true;
    d.ready().mode = InteractionMode::Plan;
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::ScopeCreateApprove{}});
    EXPECT_TRUE(d.ready().proposed_scope.empty());
    d.press(KeyCode::Enter);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SetMode{InteractionMode::Ask}});
    EXPECT_EQ(d.ready().mode, InteractionMode::Ask);
    EXPECT_FALSE(d.ready().plan_approval_pending);

    Driver e;
    e.event(ev::ScopeCreatePrompt{{"a"}}).press(KeyCode::Esc);
    EXPECT_EQ(e.ops(), std::vector<EngineOp>{op::ScopeCreateReject{}});
    e.ready().plan_approval_pending = true;
    e.press(KeyCode::Esc);
    EXPECT_EQ(e.last_cell().content,
              "Plan approval cancelled. You can continue refining the plan.");
}

TEST(ReadyEnter, DashboardAndGovernanceOpenFromTheIdleScreen) {
    Driver d;
    d.type("draft");
    d.press(ctrl('d'));
    ASSERT_NE(d.st.as<DashboardState>(), nullptr);
    EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::AgentList{}, op::McpList{}, op::SkillList{}}));
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ready().input, "draft");

    d.ready().mode = InteractionMode::Plan;
    d.press(ctrl('g'));
    ASSERT_NE(d.st.as<GovernanceState>(), nullptr);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SetMode{InteractionMode::Governance}});
    d.press(KeyCode::Esc);
    EXPECT_EQ(d.ops(), std::vector<EngineOp>{op::SetMode{InteractionMode::Plan}});
    EXPECT_EQ(d.ready().mode, InteractionMode::Plan);
    EXPECT_EQ(d.ready().input, "draft");
}

}  // namespace
}  // namespace zv::app_state
