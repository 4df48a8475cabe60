// The interface state's constructors, the slash-command table and the pure helpers over the state.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "app_state/slash.hpp"
#include "app_state/state_helpers.hpp"
#include "state_fixture.hpp"

namespace zv::app_state {
namespace {

using testing::t0;

// Checks the interface state's pure helpers by calling them directly and comparing the results
// with literal values, then checks the cell list's stamp over a whole chain of reducer steps. Most
// tests build their own transcript or rows, often through cell(), which sets role, content and
// folding and leaves the other fields at their defaults. The reducer test instead keeps one Driver
// for all its rows, so each row starts from the screen and text the row before it left. There the
// cells are compared before and after a step, and the stamp must agree with that comparison.
MessageCell cell(MessageRole role, std::string content, bool collapsed = false) {
    MessageCell c;
    c.role = role;
    c.content = std::move(content);
    c.collapsed = collapsed;
    return c;
}

TEST(AppStateInitial, HoldsTheWelcomeCellAndStartingValues) {
    auto st = AppState::initial(t0(), 1);
    auto* r = st.as<ReadyState>();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->transcript.cells.size(), 1u);
    const auto& welcome = r->transcript.cells[0];
    EXPECT_EQ(welcome.role, MessageRole::System);
    EXPECT_EQ(welcome.content, kWelcomeText);
    // The content was just compared with the constant itself, so this byte count is what notices
    // an edit of the welcome text.
    EXPECT_EQ(welcome.content.size(), 273u);
    EXPECT_EQ(welcome.revision, 1u);
    // The transcript's revision stands one past the cell's: the cell carries 1, and adding it
    // moved the transcript on to 2.
    EXPECT_EQ(r->transcript.revision, 2u);
    EXPECT_EQ(r->mode, InteractionMode::Act);
    EXPECT_EQ(r->scroll, kFollowEnd);
    EXPECT_EQ(r->next_result_num, 1u);
    EXPECT_EQ(r->model, "not connected");
    EXPECT_EQ(r->primary_model, "not connected");
    EXPECT_EQ(r->startup_label, "none");
    EXPECT_EQ(r->last_scroll_key, kNoScrollKey);
    EXPECT_EQ(transcript_line_count(r->transcript), 10u);
}

TEST(AppStateInitial, CellIdsAreVersionFourUuidsAndDiffer) {
    auto a = AppState::initial(t0(), 1);
    auto b = AppState::initial(t0(), 2);
    // Only the seed differs between the two states, so the first cell's id has to depend on it.
    // Positions 14 and 19 hold a UUID's version digit and variant digit; the variant's top bits
    // are 10, which leaves 8, 9, a or b.
    auto id = a.as<ReadyState>()->transcript.cells[0].id;
    EXPECT_NE(id, b.as<ReadyState>()->transcript.cells[0].id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
    CellIds ids{5, 0};
    EXPECT_NE(ids.next(), ids.next());
}

TEST(AppStateFresh, DiffersFromInitialOnlyInMode) {
    // The state is a temporary, so the ReadyState is copied out of it here; a pointer from as()
    // would dangle once this statement ends.
    auto r = *AppState::fresh(InteractionMode::Plan, t0(), 1).as<ReadyState>();
    EXPECT_EQ(r.mode, InteractionMode::Plan);
    EXPECT_EQ(r.transcript.cells.size(), 1u);
    EXPECT_EQ(r.transcript.cells[0].content, kWelcomeText);
}

TEST(PushCell, AdvancesRevisionAndKeepsTheCell) {
    Transcript t;
    t.revision = 5;
    auto c = cell(MessageRole::User, "hi");
    // A revision of its own, far from the transcript's 5, shows that push_cell moves the
    // transcript to 6 without stamping its count onto the cell.
    c.revision = 99;
    push_cell(t, c);
    EXPECT_EQ(t.revision, 6u);
    EXPECT_EQ(t.cells.back().revision, 99u);
}

TEST(SlashTable, MatchesAndLookups) {
    const auto* help = find_command("/help");
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->matches("help"));
    // Slashes are not stripped repeatedly, letter case counts, and an empty word matches no
    // command.
    EXPECT_FALSE(help->matches("//help"));
    EXPECT_FALSE(help->matches("HELP"));
    EXPECT_FALSE(help->matches(""));
    // Aliases resolve to the entry that owns them. find_command takes the word with or without its
    // slash, while find_command_word takes the bare word alone, so "/help" gives null there.
    EXPECT_EQ(find_command("/quit")->name, "exit");
    EXPECT_EQ(find_command("quit")->name, "exit");
    EXPECT_EQ(find_command_word("events")->name, "logs");
    EXPECT_EQ(find_command_word("/help"), nullptr);
    EXPECT_EQ(find_command("nope"), nullptr);
}

TEST(SlashTable, PrefixMatchingInTableOrder) {
    // Collects the canonical names, so a command found through an alias still appears under its
    // own name.
    auto names = [](std::string_view prefix) {
        std::vector<std::string_view> out;
        for (auto* c : matching_commands(prefix)) out.push_back(c->name);
        return out;
    };
    EXPECT_EQ(names("").size(), 15u);
    EXPECT_EQ(names("/").size(), 15u);
    EXPECT_EQ(names("/").front(), "help");
    EXPECT_EQ(names("/").back(), "clear");
    EXPECT_EQ(names("/mo"), (std::vector<std::string_view>{"mode", "model"}));
    EXPECT_EQ(names("/q"), (std::vector<std::string_view>{"exit"}));
    // "exit" matches by name and "logs" through its alias "events"; in the same way "/q" above
    // reaches "exit" through "quit". The result keeps the table's order, not the order of the
    // matching words.
    EXPECT_EQ(names("/e"), (std::vector<std::string_view>{"exit", "logs"}));
    EXPECT_TRUE(names("/x").empty());
    // The whole input is the prefix, so a command followed by an argument matches nothing.
    EXPECT_TRUE(names("/session list").empty());
    EXPECT_EQ(matching_command_count(""), 15u);
    EXPECT_EQ(matching_command_count("/mo"), 2u);
}

TEST(SlashTable, UsageOptions) {
    EXPECT_EQ(usage_options(find_command("mode")->usage),
              (std::vector<std::string>{"plan", "ask", "act", "yolo"}));
    // Options are split at the bars and not at blanks: "set <name>" stays one option.
    EXPECT_EQ(usage_options(find_command("model")->usage),
              (std::vector<std::string>{"show", "list", "set <name>"}));
    EXPECT_TRUE(usage_options(find_command("status")->usage).empty());
    EXPECT_EQ(usage_options(find_command("help")->usage), (std::vector<std::string>{"command"}));
    // A bracket that is never closed yields no options at all, rather than the pieces read so far.
    EXPECT_TRUE(usage_options("a [b|c").empty());
}

// One finished run, number 2. The expansion below uses its name, its number and its output
// "RESULT"; the input "in" never shows up in the expected text.
std::vector<AgentRun> coder_run() {
    return {AgentRun{"coder", "in", "RESULT", 2, true, RunStatus::Completed}};
}

TEST(ExpandAgentMentions, ReplacesMatchedRunsAndKeepsTheRestAsTyped) {
    struct Case {
        std::string prompt;
        std::vector<AgentRun> runs;
        std::string expected;
    };
    const std::string block = "\n── Agent 'coder' [#2] ──\nRESULT\n── End ──\n";
    // A mention is replaced only when both name and number fit a run: 2 does, 3 does not, and
    // "please" is no number at all. Everything around the mention survives, so the blanks stay on
    // both sides of the block. In the last case the typed newline stays between two blocks that
    // bring their own, which makes three in a row.
    std::vector<Case> cases = {
        {"see @agent coder 2 please", coder_run(), "see " + block + " please"},
        {"see @agent coder 3 please", coder_run(), "see @agent coder 3 please"},
        {"see @agent coder 2 please", {}, "see @agent coder 2 please"},
        {"ask @agent coder", coder_run(), "ask @agent coder"},
        {"ask @agent coder please\n", coder_run(), "ask @agent coder please\n"},
        {"no mention", coder_run(), "no mention"},
        {"ends with @agent ", coder_run(), "ends with @agent "},
        {"@agent coder 2\n@agent coder 2", coder_run(), block + "\n" + block},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand_agent_mentions(c.prompt, c.runs), c.expected) << c.prompt;
}

TEST(TranscriptSearch, FindsLinesCaseInsensitivelyAndScrollsToThem) {
    std::vector<MessageCell> cells = {cell(MessageRole::User, "alpha\r\nBeta"),
                                      cell(MessageRole::Assistant, "beta gamma\nzeta\n")};
    EXPECT_TRUE(search_transcript(cells, "").empty());
    auto m = search_transcript(cells, "BETA");
    EXPECT_EQ(m, (std::vector<SearchMatch>{{0, 1}, {1, 0}}));
    EXPECT_EQ(count_search_matches(cells, "beta"), 2u);
    // The carriage return of a CRLF ending is not part of the line, so "a\r" is not found although
    // cell 0 holds exactly those bytes.
    EXPECT_EQ(search_transcript(cells, "a\r").size(), 0u);
    // With no matches there is nothing to scroll to, and the view goes on following the end.
    EXPECT_EQ(search_match_scroll(cells, {}, 0), kFollowEnd);
    EXPECT_EQ(search_match_scroll(cells, {{0, 0}}, 0), 0u);
    // cell 0: heading + 2 lines + blank = 4; cell 1 heading 1 + line 0 -> 5, minus 3
    EXPECT_EQ(search_match_scroll(cells, m, 1), 2u);
}

TEST(LineCounts, CellsAndLiveBlocks) {
    Transcript t;
    EXPECT_EQ(transcript_line_count(t), 0u);
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "x\n";
    t.cells = {cell(MessageRole::Tool, hundred, true)};
    // A collapsed tool cell takes two rows however long its output is.
    EXPECT_EQ(transcript_line_count(t), 2u);
    // Cells are changed through edit(), which also gives the list a new stamp; the stamp tests
    // below rely on that.
    t.cells.edit()[0].collapsed = false;
    // Opened, the cell counts 43 rows and not the 102 that a heading, 100 lines and a blank would
    // need: long tool output is cut.
    EXPECT_EQ(transcript_line_count(t), 43u);
    t.cells.push_back(cell(MessageRole::Thinking, "a\nb", true));
    // The collapsed flag does not shrink a thinking cell as it does a tool cell: this one still
    // adds four rows for its two lines, 47 in all.
    EXPECT_EQ(transcript_line_count(t), 43u + 1 + 3);

    std::vector<LiveBlock> blocks;
    blocks.push_back(block::Text{"a\nb"});
    blocks.push_back(block::Thinking{"x", t0(), std::nullopt, true});
    blocks.push_back(block::Tool{"1", "read", JsonValue(nlohmann::json{{"a", 1}}), "r", false,
                                 std::nullopt, std::nullopt});
    // text 3, thinking 1, tool 2 + 3 json lines + 1 result line, plus 2 separators
    EXPECT_EQ(live_block_line_count(blocks), 3u + 1 + 6 + 2);
}

TEST(VisibleTreeRows, OnlyRowsUnderExpandedParents) {
    std::vector<FileTreeRow> rows = {
        {"src", "src", 0, true},          {"lib", "lib", 0, true},
        {"a.cpp", "src/a.cpp", 1, false}, {"b.cpp", "lib/b.cpp", 1, false},
        {"odd", "odd", 1, false},         {"deep", "src/x/deep", 2, false}};
    // The results are indexes into rows. Rows at depth 0 always show; "odd" claims depth 1 but its
    // path has no parent folder, so it stays hidden.
    EXPECT_EQ(visible_tree_rows(rows, {"src"}), (std::vector<std::uint64_t>{0, 1, 2}));
    // Only the direct parent is looked up: "src/x/deep" shows because "src/x" is expanded, even
    // though "src" is not. Callers that close a folder therefore have to think of the expanded
    // folders below it.
    EXPECT_EQ(visible_tree_rows(rows, {"src/x"}), (std::vector<std::uint64_t>{0, 1, 5}));
}

TEST(Folding, ThinkingCellsAndBlocksFoldAsAWhole) {
    std::vector<MessageCell> cells = {cell(MessageRole::Thinking, "a", true),
                                      cell(MessageRole::Thinking, "b", false),
                                      cell(MessageRole::Tool, "t", false)};
    // From a mixed start the first toggle folds every thinking cell instead of flipping each one,
    // which would have opened "a" and closed "b". Only when all are folded does the next toggle
    // open them. Cells of other roles are left alone.
    toggle_thinking_cells(cells);
    EXPECT_TRUE(cells[0].collapsed && cells[1].collapsed);
    EXPECT_FALSE(cells[2].collapsed);
    toggle_thinking_cells(cells);
    EXPECT_FALSE(cells[0].collapsed || cells[1].collapsed);
}

TEST(AppendAssistantText, ExtendsAnOpenCellOrStartsANewOne) {
    Transcript t;
    CellIds ids;
    append_assistant_text(t, ids, t0(), "Hel");
    append_assistant_text(t, ids, t0(), "lo\n");
    EXPECT_EQ(t.cells.size(), 1u);
    EXPECT_EQ(t.cells[0].content, "Hello\n");
    EXPECT_EQ(t.revision, 2u);
    // The cell now ends in a newline, so this text starts a second cell. "Hel" had no newline at
    // its end and was extended instead. The new cell carries 2, the transcript's revision just
    // before it was added.
    append_assistant_text(t, ids, t0(), "next");
    EXPECT_EQ(t.cells.size(), 2u);
    EXPECT_EQ(t.cells[1].revision, 2u);
}

TEST(DisplayLines, Layouts) {
    // The arguments of the server's command are left out of the line; only the command itself
    // stands in the brackets.
    EXPECT_EQ(mcp_server_lines({McpServerInfo{"fs", "npx", {"-y"}, false, 0, false, ""}}),
              (std::vector<std::string>{"  fs [npx] — 0 tools, disconnected"}));
    EXPECT_EQ(mcp_tool_lines({{"read", "Reads"}, {"write", ""}}),
              (std::vector<std::string>{"  • read — Reads", "  • write"}));
    // One persona has both flags set and the other neither, so each mark is seen present and
    // absent. The two marks sit apart: "(builtin)" before the description, "[active]" after it.
    PersonaTabInfo both{"p1", "Pat", "P", "red", true, true, "helps"};
    PersonaTabInfo plain{"p2", "Ann", "A", "blue", false, false, "does"};
    EXPECT_EQ(persona_lines({both, plain}),
              (std::vector<std::string>{"  • Pat (id: p1) (builtin) — helps [active]",
                                        "  • Ann (id: p2) — does"}));
    EXPECT_EQ(indexed_path_lines({"src", "docs"}),
              (std::vector<std::string>{"  [0] src", "  [1] docs"}));
    std::string file;
    // One line more than the preview holds, each ending in CRLF: the 31st is dropped and no
    // carriage return reaches the output. Numbers are right-aligned to four columns and followed
    // by two blanks.
    for (int i = 1; i <= 31; ++i) file += "line" + std::to_string(i) + "\r\n";
    auto lines = numbered_file_lines(file);
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines[6], "   7  line7");
    EXPECT_EQ(lines[29], "  30  line30");
    EXPECT_TRUE(numbered_file_lines("").empty());
    EXPECT_EQ(numbered_file_lines("last"), (std::vector<std::string>{"   1  last"}));
}

TEST(NumberReaders, FloatsAndCounts) {
    EXPECT_EQ(text::parse_number("12.5"), 12.5);
    EXPECT_EQ(text::parse_number("-5"), -5.0);
    // Exponents are read, but the whole text has to be one finite number: "nan" and the leftover
    // ".3" of "1.2.3" are refused.
    EXPECT_EQ(text::parse_number("1e2"), 100.0);
    EXPECT_FALSE(text::parse_number(""));
    EXPECT_FALSE(text::parse_number("nan"));
    EXPECT_FALSE(text::parse_number("1.2.3"));
    EXPECT_EQ(text::parse_count("+3"), 3u);
    EXPECT_FALSE(text::parse_count("-1"));
    EXPECT_FALSE(text::parse_count("x"));
    // Twenty nines exceed what 64 bits can hold; the reader returns nothing instead of a wrapped
    // or clamped count.
    EXPECT_FALSE(text::parse_count("99999999999999999999"));
}

// The transcript's stamp is what a frame trusts instead of looking at every cell: a step through
// the reducer that changes the cells in any way must change it, and one that leaves them must
// keep it. Each row is one kind of reducer path, run in order on one state.
TEST(TranscriptStamp, FollowsEveryChangeOfTheCellsThroughTheReducer) {
    // Either leaves open whether the step touches the cells. Such a row still fails if the cells
    // change under an unchanged stamp.
    enum Expect { Changes, Keeps, Either };
    struct Step {
        const char* what;
        Expect expect;
        std::function<void(testing::Driver&)> run;
    };
    MessageCell stored = cell(MessageRole::User, "from the other session");
    // The order matters: the prompt that Enter sends is the "hi" typed two rows earlier, and the
    // tool result needs the call before it. A row put in between changes what the later ones start
    // from.
    const std::vector<Step> steps = {
        {"a tick", Keeps, [](auto& d) { d.send(AppMessage{msg::Tick{}}); }},
        {"typing", Keeps, [](auto& d) { d.type("hi"); }},
        {"a resize", Keeps,
         [](auto& d) {
             d.send(AppMessage{msg::Resize{100, 30}});
         }},
        {"a prompt sent", Changes, [](auto& d) { d.press(KeyCode::Enter); }},
        {"streamed text", Either, [](auto& d) { d.event(ev::TextDelta{"Hel"}); }},
        {"streamed thinking", Either, [](auto& d) { d.event(ev::ThinkingDelta{"hm"}); }},
        {"a tool call", Either,
         [](auto& d) {
             d.event(ev::ToolCallReceived{"read_file", nlohmann::json{{"path", "a"}}, "c1"});
         }},
        {"its result", Either,
         [](auto& d) {
             // The id "c1" ties this result to the call in the row above.
             d.event(ev::ToolExecutionResult{"c1", "ok"});
         }},
        {"the turn's end", Changes, [](auto& d) { d.event(ev::TurnCompleted{}); }},
        {"scrolling", Keeps, [](auto& d) { d.press(KeyCode::PageUp).press(KeyCode::PageDown); }},
        {"thinking folded", Changes, [](auto& d) { d.press(testing::ctrl('t')); }},
        {"thinking unfolded", Changes, [](auto& d) { d.press(testing::ctrl('t')); }},
        {"a notice", Changes, [](auto& d) { d.event(ev::McpRegistered{"srv"}); }},
        {"a new turn", Changes, [](auto& d) { d.submit("again").event(ev::TextDelta{"answer"}); }},
        {"its end", Changes, [](auto& d) { d.event(ev::TurnCompleted{}); }},
        {"/clear", Changes, [](auto& d) { d.submit("/clear"); }},
        {"a session switched", Changes,
         [&](auto& d) {
             d.event(ev::SessionSwitchedUi{"s2", {stored}});
         }},
        {"the governance screen", Either, [](auto& d) { d.press(testing::ctrl('g')); }},
        {"its session arrives", Changes,
         [&](auto& d) {
             d.event(ev::GovernanceSessionState{"s", "n", {stored}, std::nullopt});
         }},
        {"its text", Changes, [](auto& d) { d.event(ev::GovernanceTextDelta{"abc"}); }},
        {"more of its text", Changes, [](auto& d) { d.event(ev::GovernanceTextDelta{"def"}); }},
        {"its tool call", Changes,
         [](auto& d) {
             d.event(ev::GovernanceToolCallStart{"t", "read_file", nlohmann::json{{"p", 1}}});
         }},
        {"the call's end", Changes,
         [](auto& d) {
             d.event(ev::GovernanceToolCallComplete{"t", "read_file", "x", "completed", 3});
         }},
        {"typing there", Keeps, [](auto& d) { d.type("go"); }},
    };
    // The driver also notes a drawn frame after each message, and an Enter that waits to be let go
    // brings a Tick with it, so a row covers those passes too.
    testing::Driver d;
    // Looked up anew each time, because the reducer replaces the state and the rows move from the
    // chat to the governance screen. Every row has to end on one of those two.
    auto transcript = [&]() -> const Transcript& {
        if (const auto* c = d.st.chat()) return c->transcript;
        return d.st.as<GovernanceState>()->transcript;
    };
    for (const auto& step : steps) {
        // A full copy, since a reference would show the cells as they are after the step and the
        // comparison would find no change.
        const std::vector<MessageCell> before = transcript().cells.all();
        const auto stamp = transcript().cells.stamp();
        step.run(d);
        const auto& after = transcript().cells;
        const bool changed = after.all() != before;
        // This direction holds for every row: a frame that sees the old stamp would go on showing
        // the old cells. A new stamp over equal cells is only ruled out for the Keeps rows.
        if (changed) EXPECT_NE(after.stamp(), stamp) << step.what;
        if (step.expect == Changes) EXPECT_TRUE(changed) << step.what;
        if (step.expect == Keeps) {
            EXPECT_FALSE(changed) << step.what;
            EXPECT_EQ(after.stamp(), stamp) << step.what;
        }
        EXPECT_NE(after.stamp(), 0u) << step.what;
    }
}

// Copies share a stamp with their cells; a change to either one parts them.
TEST(TranscriptStamp, CopiesShareItUntilOneChanges) {
    Transcript a;
    a.cells.push_back(cell(MessageRole::User, "one"));
    Transcript b = a;
    EXPECT_EQ(b.cells.stamp(), a.cells.stamp());
    b.cells.edit()[0].content += "!";
    EXPECT_NE(b.cells.stamp(), a.cells.stamp());
    // The moved-from list is read on purpose afterwards. It has lost its cells, so it may not keep
    // the stamp that now belongs to the full list.
    Transcript moved = std::move(a);
    EXPECT_NE(moved.cells.stamp(), a.cells.stamp());  // a is left empty
    EXPECT_TRUE(a.cells.empty());
    // Two lists never changed are both empty.
    EXPECT_EQ(Transcript{}.cells.stamp(), Transcript{}.cells.stamp());
}

}  // namespace
}  // namespace zv::app_state
