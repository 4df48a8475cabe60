// The widgets drawn into buffers: specific rules checked cell by cell, and every screen and
// overlay compared with golden snapshots at 80×24 and 120×40 (ZV_UPDATE_GOLDEN=1 rewrites them).
#include "tui/widgets/widgets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <tuple>

#include "app_state/approval_text.hpp"
#include "app_state/state_helpers.hpp"
#include "fixtures.hpp"
#include "golden.hpp"
#include "support/temp_dir.hpp"
#include "tui/layout.hpp"

using namespace zv::tui;
using namespace zv::tui::view;
using zv::test::expect_golden;
using zv::test::row;

namespace {

// Draws the whole application through render_app into a buffer that starts at 0,0 and returns the
// buffer by value. A null cache draws without one, which gives the tests their uncached reference.
// The cursor lives in the Frame and not in the buffer, so it is copied out only when the caller
// passes a place for it, and an empty optional then means that no cursor was set.
Buffer draw(const AppView& v, std::uint16_t w, std::uint16_t h, TranscriptCache* cache = nullptr,
            std::optional<CursorPos>* cursor = nullptr) {
    Buffer b(Rect{0, 0, w, h});
    Frame f{b, std::nullopt};
    render_app(f, v, cache);
    if (cursor) *cursor = f.cursor;
    return b;
}

// Draws a single widget over a buffer of the given size, with the whole buffer as its area. The
// Frame ends with the call and its cursor with it, so tests that check a cursor build the Buffer
// and Frame themselves or go through draw. A callback may ignore the area it is given, as the
// popup tests do to place the widget at a fixed Rect.
template <class F>
Buffer widget(std::uint16_t w, std::uint16_t h, F&& fn) {
    Buffer b(Rect{0, 0, w, h});
    Frame f{b, std::nullopt};
    fn(f, b.area());
    return b;
}

// Collects what a line-building function appends to a vector that starts empty, so the line counts
// and indexes in the tests are those of that one call.
std::vector<Line> lines_of(const std::function<void(std::vector<Line>&)>& fn) {
    std::vector<Line> out;
    fn(out);
    return out;
}

// Joins the spans of a line and drops their styles. Tests that care about colour or weight look at
// the spans directly, because two lines with the same text here may still be styled differently.
std::string text(const Line& l) {
    std::string s;
    for (const auto& sp : l.spans) s += sp.text;
    return s;
}

// Goes through the JSON library so that the newlines in the content are escaped. Pasting the
// content between quotes by hand would put raw line breaks inside a JSON string, which is not
// valid input.
std::string nlohmann_json_string(const std::string& content) {
    return nlohmann::json{{"content", content}}.dump();
}

// Sets the role, text and folding and leaves the other fields at their defaults. Tests that need
// ids use cell_with_id, and those that need an outcome set it on the returned cell.
MessageCell cell(Role r, std::string content, bool collapsed = false) {
    MessageCell c;
    c.role = r;
    c.content = std::move(content);
    c.collapsed = collapsed;
    return c;
}

// A streaming screen waiting for the approval of one call, its rows as the state computes them.
void approval_of(AppView& v, const std::string& name, const nlohmann::json& input,
                 std::uint16_t width = 0,
                 std::optional<zv::types::ev::FileBefore> before = std::nullopt) {
    // The same waiting call is built twice below: as the widgets' LiveBlock in v.blocks, and as
    // the state's block::Tool from which the approval rows are made. Both take their name and
    // input from the same arguments, since the band's title and its rows would otherwise describe
    // different calls.
    v.screen = Screen::Streaming;
    v.approval_pending = true;
    // A fixed tick keeps text that depends on ticks the same from run to run: spinner_text steps
    // once in eight ticks, so 9 always falls in its second step.
    v.ticks = 9;
    // An empty input line: Enter approves (the band says so).
    v.input.clear();
    // The cursor must move back along with the cleared input, or it would point past the end of
    // the empty text.
    v.cursor = 0;
    LiveBlock tool;
    tool.kind = LiveBlock::Kind::Tool;
    tool.name = name;
    tool.input_json = input.dump();
    v.blocks = {tool};
    zv::app_state::block::Tool waiting;
    // This id is what the FileBefore values in the golden cases carry as their first field, "c1".
    // Change both together, so that the stored earlier file still belongs to this call.
    waiting.id = "c1";
    waiting.name = name;
    waiting.input = zv::types::JsonValue(input);
    waiting.file_before = std::move(before);
    std::vector<zv::app_state::LiveBlock> blocks{waiting};
    v.approval_rows =
        zv::app_state::wrap_rows(zv::app_state::approval_lines(blocks), width ? width : 80);
    // The band height is reckoned for a screen of 24 rows, and a width of 0 wraps the rows at 80
    // columns. The golden cases leave both as they are, so their 120×40 snapshots hold rows
    // wrapped for 80 columns and a band sized for 24 rows.
    v.approval_band_rows = zv::app_state::approval_band_rows(24);
    // The widgets read this flag and do not work it out again from the rows, so it has to be set
    // after both the rows and the band height are known. Equal counts still fit.
    v.approval_fits = v.approval_rows.size() <= v.approval_band_rows;
}

}  // namespace

// ---- golden snapshots ----

struct ScreenCase {
    // Becomes the first part of the snapshot's name, as in "help_80x24". Renaming a case therefore
    // makes it look for a different golden, and two cases with one name would share theirs.
    const char* name;
    // Changes a fresh rich_view() into the state to be drawn. It runs once for each size, so it
    // must give the same result every time and must not lean on an earlier case.
    std::function<void(AppView&)> setup;
};

// Each case starts from the same filled view and changes only what its screen needs, so the
// snapshots also show what stays on screen around an overlay. The view's remaining content comes
// from rich_view(), and a change there can alter many goldens at once.
TEST(Golden, EveryScreenAndOverlayAtTwoSizes) {
    const ScreenCase cases[] = {
        {"welcome",
         [](AppView& v) {
             // The welcome text appears only on the Ready screen with neither transcript cells nor
             // agent runs, so both have to be emptied. Clearing the transcript alone would leave
             // the agents block on screen.
             v.transcript.clear(), v.agent_runs.clear(), v.input.clear(), v.cursor = 0;
         }},
        {"setup", [](AppView& v) { v.screen = Screen::Setup; }},
        {"conversation", [](AppView&) {}},
        {"streaming_approval",
         [](AppView& v) {
             v.screen = Screen::Streaming;
             v.approval_pending = true;
             v.ticks = 9;
             LiveBlock think;
             think.kind = LiveBlock::Kind::Thinking;
             think.text = "Checking the 日本 test names";
             // A set duration replaces the running clock in the thinking line, so the snapshot
             // does not depend on when it is drawn. It is shown with one decimal, rounded: 1.26
             // reads as 1.3s.
             think.duration = 1.26;
             LiveBlock t;
             t.kind = LiveBlock::Kind::Text;
             t.text = "I'll run the tests 🚀\nthen report.";
             LiveBlock tool;
             tool.kind = LiveBlock::Kind::Tool;
             tool.name = "exec_shell";
             tool.input_json = R"({"command":"cargo test --all"})";
             v.blocks = {think, t, tool};
         }},
        {"ask_user",
         [](AppView& v) {
             v.screen = Screen::Streaming;
             Question q;
             q.question = "Which parser should I keep? 🤔";
             q.question_type = 1;
             q.choices = {"The old one", "The new one (速い)", "Both"};
             q.context = "Two parsers exist in src/";
             q.selected = 1;
             v.question = q;
             // The question and the pending approval are set together, so this snapshot has both
             // the approval band and the dialog in it.
             v.approval_pending = true;
             LiveBlock tool;
             tool.kind = LiveBlock::Kind::Tool;
             tool.name = "ask_user";
             tool.collapsed = true;
             v.blocks = {tool};
         }},
        {"error",
         [](AppView& v) {
             v.screen = Screen::Error, v.error_message = "Authentication failed: invalid API key ❌";
         }},
        // The approval of a change shows the change: an edit's line diff, a write's lines.
        {"approval_edit",
         [](AppView& v) {
             approval_of(v, "Edit",
                         {{"file_path", "/p/src/parse.cpp"},
                          {"old_string", "int parse(const char* s) {\n    return atoi(s);\n}"},
                          {"new_string",
                           "int parse(const char* s) {\n    if (!s) return 0;\n    return "
                           "atoi(s);\n}"}});
         }},
        {"approval_write_long",
         [](AppView& v) {
             std::string content;
             // Every line holds double-width characters, so the rows test widths counted in
             // columns as well as the number of lines.
             for (int i = 1; i <= 30; ++i) content += "line " + std::to_string(i) + " of 日本\n";
             approval_of(v, "write_file", {{"path", "/p/notes.md"}, {"content", content}});
         }},
        // A write over a file shows what it replaces: a unified diff against the file as it is,
        // paged like any long approval; a write that makes a file says so.
        {"approval_overwrite",
         [](AppView& v) {
             std::string old_text, new_text;
             for (int i = 1; i <= 40; ++i) {
                 old_text += "Line " + std::to_string(i) + " of the old readme\n";
                 new_text += i == 20 ? std::string("Line 20 rewritten\n")
                                     : "Line " + std::to_string(i) + " of the old readme\n";
             }
             new_text += "A last line\n";
             // The FileBefore names the waiting call's id, says that the file exists and carries
             // its old text. The 0 before it only keeps the default width of 80, so that this last
             // argument can be reached.
             approval_of(v, "write_file", {{"path", "/p/README.md"}, {"content", new_text}}, 0,
                         zv::types::ev::FileBefore{"c1", true, old_text, ""});
         }},
        {"approval_write_new",
         [](AppView& v) {
             // Here the flag is false and there is no earlier text, which is how a write to a path
             // with no file is told apart from a write over an empty one.
             approval_of(v, "write_file", {{"path", "/p/new.md"}, {"content", "# New\ntext\n"}}, 0,
                         zv::types::ev::FileBefore{"c1", false, std::nullopt, ""});
         }},
        {"approval_write_long_expanded",
         [](AppView& v) {
             std::string content;
             for (int i = 1; i <= 30; ++i) content += "line " + std::to_string(i) + " of 日本\n";
             approval_of(v, "write_file", {{"path", "/p/notes.md"}, {"content", content}});
             v.approval_expanded = true;
             // The scroll counts approval rows from 0, so 2 puts the third row at the top of the
             // expanded view.
             v.approval_scroll = 2;
         }},
        // Text in the input line while a call waits: Enter keeps it, and the band says so.
        {"approval_with_text",
         [](AppView& v) {
             approval_of(v, "read_file", {{"path", "/p/secrets.txt"}});
             v.input = "no do not read that";
             // The cursor is a byte position in the input, so the end of the text is its size in
             // bytes.
             v.cursor = v.input.size();
         }},
        // A provider the program does not know: the header and the settings name it.
        {"offline_unknown_provider",
         [](AppView& v) {
             v.offline = true;
             v.offline_reason = "unknown provider 'openaii'";
             v.connected = false;
             v.settings_open = true;
         }},
        // No API key: the header and the settings say the echo answers offline.
        {"offline",
         [](AppView& v) {
             v.offline = true;
             v.connected = false;
             v.settings_open = true;
         }},
        // A configuration that cannot be read is said at start, naming file, line and key.
        {"config_notice",
         [](AppView& v) {
             v.transcript = {cell(Role::System,
                                  "The configuration /home/u/.zorvinta/config.toml cannot be read: "
                                  "line 3: max_tokens: expected a number, found \"lots\". Using "
                                  "defaults; shell commands are denied until the file can be "
                                  "read.")};
             // The agent runs of the filled view would be drawn below the notice, so they are
             // dropped to leave the notice alone in the transcript.
             v.agent_runs.clear();
         }},
        // What is typed while an answer streams stays in the input line, with the sending hint.
        {"streaming_typed",
         [](AppView& v) {
             v.screen = Screen::Streaming;
             v.ticks = 9;
             v.input = "and then the tests";
             v.cursor = v.input.size();
             // Set together with typed text on the streaming screen: the snapshot then holds the
             // spinner row, the text kept below it and the hint about sending.
             v.prompt_held = true;
             LiveBlock t;
             t.kind = LiveBlock::Kind::Text;
             t.text = "Working on it.";
             v.blocks = {t};
         }},
        {"help", [](AppView& v) { v.help_open = true; }},
        {"error_log", [](AppView& v) { v.error_log_open = true; }},
        {"plan",
         [](AppView& v) {
             // The four tasks carry four different status numbers. Only status 2 counts as done in
             // the progress bar, so this plan stands at 1 of 4; status 3 has a mark of its own and
             // is not counted.
             v.plan_overlay_open = true;
             v.plan = PlanData{"Fix the parser 🛠",
                               {{"1", "Read parse()", 2},
                                {"2", "Write the 修正", 1},
                                {"3", "Run tests", 0},
                                {"4", "Docs", 3}}};
         }},
        {"model_list", [](AppView& v) { v.model_popup_open = true; }},
        {"session_picker",
         [](AppView& v) {
             // The sessions cover a full-length id with an emoji in its title, a short id with an
             // empty title, and an id and title in double-width characters. The last one must be
             // cut by columns, since cutting by bytes could split a character and cutting by count
             // would overrun the box.
             v.session_picker = SessionPickerState{
                 {{"3f2a9c1e-0000-4000-8000-000000000001", "Parser work 🐛", "2026-12-13 10:00:00",
                   12},
                  {"77aa", "", "2026-12-12 09:30:00", 3},
                  {"日本語のセッション", "長いタイトルのセッションです、とても長いです",
                   "2026-12-01 08:00:00", 140}},
                 1,
                 0,
                 1,
                 true};
         }},
        {"mention",
         [](AppView& v) {
             v.input = "explain @pa";
             // The query is the part of the input after the @ sign. The candidates include one of
             // each kind the picker is given here: a file as 0, a directory as 1 and an agent as
             // 2.
             v.mention = MentionState{"pa",
                                      {{"parse.rs", "@file src/parse.rs", "src/parse.rs", 0},
                                       {"parsers", "@dir src/parsers", "src/parsers", 1},
                                       {"planner", "@agent planner", "Plans work 📋", 2}},
                                      1};
         }},
        {"slash_popup",
         [](AppView& v) {
             v.input = "/m", v.slash_completion = SlashCompletion{"/m", 1, true};
         }},
        {"search",
         [](AppView& v) { v.search_open = true, v.search_query = "parse", v.search_index = 1; }},
    };
    // The view is rebuilt inside the size loop, so nothing a setup changed can reach the next size
    // or the next case. The frames are drawn without a cache, which makes the goldens the
    // reference for the plain drawing.
    for (const auto& c : cases) {
        for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {120, 40}}) {
            AppView v = zv::test::rich_view();
            c.setup(v);
            expect_golden(std::string(c.name) + "_" + std::to_string(w) + "x" + std::to_string(h),
                          draw(v, w, h));
        }
    }
}

// ---- frame layout ----

TEST(RenderApp, EmptyAreaDrawsNothing) {
    // A width of 0 with a height of 10 still gives a buffer with no cells. The call must return
    // without touching any of them, because there is no valid position to write to.
    Buffer b(Rect{0, 0, 0, 10});
    Frame f{b, std::nullopt};
    render_app(f, zv::test::rich_view());
    EXPECT_TRUE(b.cells().empty());
}

// The same view is moved through the input states in order, and each step builds on the one
// before: typed text, typed text while streaming, no text while streaming, and then the search
// line opened over that.
TEST(RenderApp, CursorOnlyForInputAndSearch) {
    AppView v = zv::test::rich_view();
    v.input = "hello";
    v.cursor = 2;
    std::optional<CursorPos> cur;
    draw(v, 40, 12, nullptr, &cur);
    ASSERT_TRUE(cur);
    // The prompt "> " takes two columns and the cursor stands after two characters of "hello", so
    // it is drawn in column 2 + 2 = 4.
    EXPECT_EQ(cur->x, 4);
    EXPECT_EQ(cur->y, 9);  // first inner row of the three-row input band
    // While an answer streams the spinner row has no cursor; text typed meanwhile has one.
    v.screen = Screen::Streaming;
    draw(v, 40, 12, nullptr, &cur);
    ASSERT_TRUE(cur);
    // One row lower than before: the first inner row of the band, row 9, now holds the spinner,
    // and the typed text moves to row 10.
    EXPECT_EQ(cur->y, 10);
    v.input.clear();
    draw(v, 40, 12, nullptr, &cur);
    EXPECT_FALSE(cur);
    // The query line takes the cursor even on the streaming screen and with an empty input, the
    // state that had none a moment ago.
    v.search_open = true;
    draw(v, 40, 12, nullptr, &cur);
    EXPECT_TRUE(cur);
}

// Checks the order of the bands at the foot of the screen when a question and an approval are open
// together: the approval band lies directly above the dialog, and the dialog directly above the
// status row.
TEST(RenderApp, ApprovalSitsAboveTheDialog) {
    AppView v = zv::test::rich_view();
    v.screen = Screen::Streaming;
    v.approval_pending = true;
    Question q;
    q.question = "Q";
    q.question_type = 1;
    q.choices = {"a", "b", "c"};
    q.context = "ctx";
    v.question = q;
    EXPECT_EQ(ask_user_height(q, 60), 13);
    // v.question already holds its own copy with three choices, so this changes only the local
    // question, and the frame below still has a dialog of 13 rows. Going from three choices to ten
    // adds a single row, which shows that the height does not grow with every choice.
    q.choices.assign(10, "x");
    EXPECT_EQ(ask_user_height(q, 60), 14);
    // With 30 rows the status takes row 29, the dialog rows 16 to 28 and the approval band rows 14
    // and 15. The checks read row 14 for the band's rule, row 15 for its title and row 16 for the
    // top of the dialog. They compare three bytes because each box-drawing character is three
    // bytes long in UTF-8.
    Buffer b = draw(v, 60, 30);
    // Bands: details 1, transcript, approval 2, dialog 13, status 1.
    EXPECT_EQ(row(b, 30 - 1 - 13 - 2).substr(0, 3), "─");
    EXPECT_NE(row(b, 30 - 1 - 13 - 1).find("⚠"), std::string::npos);
    EXPECT_EQ(row(b, 30 - 1 - 13).substr(0, 3), "╔");
}

// A call asked about in a question is drawn whole: its context wraps over as many rows as it
// takes, the dialog as tall as they need, down to the last word.
// On a screen too small for the call, the question, its answers and its keys stay in sight with
// a notice that fits, whatever gives way.
TEST(RenderApp, ATooSmallQuestionKeepsTheQuestionAndItsAnswers) {
    Question q;
    q.question = "Allow inject_js?";
    q.question_type = 2;
    q.not_whole = true;
    // 600 characters need at least 15 rows at 40 columns, more than twice the 7 rows given below.
    // The context has to give way so that the question, its answers and the notice stay.
    q.context = std::string(600, 'x');
    auto b = widget(40, 7, [&](Frame& f, Rect a) { render_ask_user(f, a, q); });
    const auto text = b.to_text();
    for (const char* want : {"Allow inject_js?", "Yes (Y)", "enlarge it to approve"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST(RenderApp, AQuestionsContextIsDrawnWhole) {
    Question q;
    q.question = "Allow exec_shell?";
    q.question_type = 2;
    // The context comes to 419 bytes, with numbered steps and a distinct last word. A missing
    // piece in the middle or at the end therefore makes the comparison fail.
    std::string context = "{\"command\":\"";
    for (int i = 0; i < 40; ++i) context += "step" + std::to_string(i) + " && ";
    context += "touch LAST-WORD\"}";
    q.context = context;
    for (std::uint16_t w : {40, 60, 100}) {
        const auto h = ask_user_height(q, w);
        // A lower bound on the height: nine rows besides the context, plus the rows the context
        // would take if it filled each row. For w = 40 that is 9 + 419 / 40 = 19, so the dialog
        // must be at least 20 rows tall.
        EXPECT_GT(h, 9 + context.size() / w) << w;
        auto b = widget(w, h, [&](Frame& f, Rect a) { render_ask_user(f, a, q); });
        // The rows inside the border, joined: the call is there to its last character.
        std::string all;
        for (std::uint16_t y = 0; y < h; ++y) {
            auto r = row(b, y);
            const std::string bar = "║";
            auto from = r.find(bar), to = r.rfind(bar);
            // The border character is three bytes long, so the text starts at from + 3 and is to -
            // from - 3 bytes long. The test to > from leaves rows without two separate bars as
            // they are, such as the horizontal edges, which lie outside the context and cannot
            // break it up.
            if (from != std::string::npos && to > from) r = r.substr(from + 3, to - from - 3);
            all += r;
        }
        // Wrapped rows carry a mark where the text goes on. It is taken out repeatedly until none
        // is left, since the mark would otherwise stand in the middle of the joined context.
        for (auto at = all.find(zv::app_state::kContinuedMark); at != std::string::npos;
             at = all.find(zv::app_state::kContinuedMark))
            all.erase(at, zv::app_state::kContinuedMark.size());
        // Wrapping and padding add and drop blanks, so both sides are compared with all spaces
        // removed. For the same reason the checks below look for "Yes(Y)" and "Notallofitfits"
        // written without spaces.
        std::erase(all, ' ');
        auto want = context;
        std::erase(want, ' ');
        EXPECT_NE(all.find(want), std::string::npos) << w << "\n" << b.to_text();
        EXPECT_NE(all.find("Yes(Y)"), std::string::npos) << w << "\n" << b.to_text();
        EXPECT_EQ(all.find("Notallofitfits"), std::string::npos) << w;
    }
    // Given fewer rows than it needs, the dialog says so at its top and keeps its question and
    // answer in sight.
    auto b = widget(40, 12, [&](Frame& f, Rect a) { render_ask_user(f, a, q); });
    // The same question needs at least 20 rows at this width and gets 12. Row 1 is the first row
    // inside the border, so the notice stands above everything else in the dialog.
    EXPECT_NE(row(b, 1).find("Not all of it fits"), std::string::npos) << b.to_text();
    EXPECT_NE(b.to_text().find("Allow exec_shell?"), std::string::npos) << b.to_text();
    EXPECT_NE(b.to_text().find("Yes (Y)"), std::string::npos) << b.to_text();
}

// First a finished call stands before a waiting one, then two unfinished calls stand together.
// Being first in v.blocks is thus not enough to be named in the title, and neither is merely
// having no result.
TEST(RenderApp, ApprovalNamesTheFirstWaitingCallAndItsPath) {
    AppView v = zv::test::rich_view();
    v.screen = Screen::Streaming;
    v.approval_pending = true;
    LiveBlock done;
    done.kind = LiveBlock::Kind::Tool;
    done.name = "read_file";
    done.input_json = R"({"path":"/p/in.txt"})";
    done.result = "42";
    LiveBlock waiting = done;
    waiting.name = "write_file";
    // The path comes after another key on purpose: the title has to find the path by its key and
    // cannot take the first argument it meets.
    waiting.input_json = R"({"content":"x","path":"/p/out.txt"})";
    // This block began as a copy of the finished one, so its result must be removed. A block that
    // still has a result counts as done and would not be the one asked about.
    waiting.result.reset();
    v.blocks = {done, waiting};
    v.input.clear();  // Enter approves from an empty line
    auto text = draw(v, 100, 30).to_text();
    EXPECT_NE(text.find("⚠ write_file /p/out.txt  [Enter] Approve"), std::string::npos) << text;
    EXPECT_EQ(text.find("⚠ read_file"), std::string::npos) << text;

    // A sub-agent's call is what is asked while the call that started the agent runs: the title
    // and the rows name it alone.
    LiveBlock skill = waiting;
    skill.name = "run_skill";
    skill.input_json = R"({"name":"helper"})";
    LiveBlock shell = waiting;
    shell.name = "exec_shell (sub-agent 'skill-helper')";
    shell.input_json = R"({"command":"make"})";
    v.blocks = {skill, shell};
    // The fields are given by position, so this and the block below depend on the order in which
    // block::Tool declares them. Both calls are passed on, and approval_lines itself must leave
    // out the one that only started the agent.
    zv::app_state::block::Tool skill_block{
        "s1",         skill.name, zv::types::JsonValue(nlohmann::json{{"name", "helper"}}),
        std::nullopt, true,       std::nullopt,
        std::nullopt};
    zv::app_state::block::Tool shell_block{
        "s2",         shell.name, zv::types::JsonValue(nlohmann::json{{"command", "make"}}),
        std::nullopt, true,       std::nullopt,
        std::nullopt};
    v.approval_rows = zv::app_state::approval_lines({skill_block, shell_block});
    text = draw(v, 100, 30).to_text();
    EXPECT_NE(text.find("⚠ exec_shell (sub-agent 'skill-helper')  [Enter] Approve"),
              std::string::npos)
        << text;
    // Two rows come back for two calls: the name and the command of the sub-agent's call. The rows
    // were not wrapped here, unlike those approval_of makes, so they can be compared exactly.
    EXPECT_EQ(v.approval_rows, (std::vector<std::string>{"exec_shell (sub-agent 'skill-helper')",
                                                         "  command: make"}));
}

TEST(RenderApp, ModelListNeedsRoomAndModels) {
    AppView v = zv::test::rich_view();
    v.model_popup_open = true;
    auto has_models = [&](std::uint16_t w, std::uint16_t h) {
        return draw(v, w, h).to_text().find("Models") != std::string::npos;
    };
    // 30 columns by 8 rows is the smallest screen that shows the list. The next two checks each go
    // one below a single limit while the other size is ample, so each limit is tested by itself.
    EXPECT_TRUE(has_models(30, 8));
    EXPECT_FALSE(has_models(29, 20));
    EXPECT_FALSE(has_models(60, 7));
    // With no models the list is not drawn even where there is room and the popup flag is set.
    v.models.clear();
    EXPECT_FALSE(has_models(60, 20));
}

// ---- transcript ----

TEST(Transcript, FollowModeOffsetAndManualClamp) {
    AppView v;
    for (int i = 0; i < 10; ++i)
        v.transcript.push_back(cell(Role::System, "line " + std::to_string(i)));
    auto b = widget(20, 6, [&](Frame& f, Rect a) { render_transcript(f, a, v); });
    EXPECT_TRUE(row(b, 0).starts_with("│  line 7  "));
    EXPECT_TRUE(row(b, 2).starts_with("│  line 9  "));
    EXPECT_TRUE(row(b, 3).starts_with("     "));
    v.transcript.resize(5);
    v.scroll = 3;
    b = widget(20, 10, [&](Frame& f, Rect a) { render_transcript(f, a, v); });
    EXPECT_TRUE(row(b, 0).starts_with("│  line 0  "));
}

TEST(Transcript, ScrollbarThumb) {
    Buffer b(Rect{0, 0, 1, 20});
    // The numbers behind the expected column: 20 rows showing 100 give a thumb of 20 × 20 / 100 =
    // 4 rows, and offset 40 puts its top at 40 × 20 / 100 = 8. That makes eight rows above the
    // thumb and eight below.
    render_scrollbar(b, Rect{0, 0, 1, 20}, 100, 40);
    std::string col;
    for (int y = 0; y < 20; ++y) col += b.at(0, std::uint16_t(y)).symbol == "█" ? '#' : '.';
    EXPECT_EQ(col, "........####........");
    // 131072 has only zeros in its low 16 bits, so a total narrowed to 16 bits would become 0 and
    // end up as a divisor. There is nothing to compare afterwards; reaching the end of the test is
    // the check.
    render_scrollbar(b, Rect{0, 0, 1, 20}, 65536 * 2, 5);  // must not divide by zero
}

// One cache is used throughout, so each comparison starts from what the frame before left in it:
// first empty, then filled, then filled from cells that have since changed, and last filled for
// another size.
TEST(Transcript, CacheGivesTheSameFrameAndFollowsEdits) {
    AppView v = zv::test::rich_view();
    v.transcript = zv::test::long_transcript(200);
    TranscriptCache cache;
    EXPECT_EQ(draw(v, 80, 24, &cache).to_text(), draw(v, 80, 24).to_text());
    EXPECT_EQ(draw(v, 80, 24, &cache).to_text(), draw(v, 80, 24).to_text());
    // The text and the role of the last cell change while its place and the number of cells stay
    // the same. The stamp is not touched either, so the cached frame has to find this edit from
    // the cell itself.
    v.transcript.back().content += "\nappended line";
    v.transcript.back().role = Role::Assistant;
    EXPECT_EQ(draw(v, 80, 24, &cache).to_text(), draw(v, 80, 24).to_text());
    EXPECT_EQ(draw(v, 100, 30, &cache).to_text(), draw(v, 100, 30).to_text());
}

// The id tells cells apart in transcripts that grow, shrink or change under a cache. Each test
// that uses this gives every cell an id of its own.
static MessageCell cell_with_id(Role r, std::string content, std::string id) {
    MessageCell c = cell(r, std::move(content));
    c.id = std::move(id);
    return c;
}

// The transcript drawn the plain way: every line built, measured and wrapped on every call.
static Buffer plain_transcript(const AppView& v, std::uint16_t width, std::uint16_t height) {
    // This is the reference for the cached drawing and keeps nothing between calls. It has to
    // follow the same rules as render_transcript, so a wanted change in layout must be made in
    // both. It has no line for a streaming view without blocks, and so the tests that call it on
    // the streaming screen fill v.blocks first.
    Buffer b(Rect{0, 0, width, height});
    if (v.screen == Screen::Ready && v.transcript.empty() && v.agent_runs.empty()) {
        Frame f{b, std::nullopt};
        render_welcome(f, b.area());
        return b;
    }
    auto lines = render_message_cells(v.transcript, v.search_query, v.search_index);
    if (v.screen == Screen::Streaming) {
        // The separator before the running turn is needed only when there is something on both
        // sides of it. Inside the loop the test on i + 1 keeps one from following the last block.
        if (!v.transcript.empty() && !v.blocks.empty()) lines.emplace_back("│", fg(pal::kPanel));
        for (std::size_t i = 0; i < v.blocks.size(); ++i) {
            live_block_lines(lines, v.blocks[i], v.steady_now());
            if (i + 1 < v.blocks.size()) lines.emplace_back("│", fg(pal::kPanel));
        }
    }
    render_agents_block(lines, v.agent_runs);
    Rect text = b.area();
    bool bar = width >= 3;
    // The last column is kept for the scrollbar, so all widths below are one less than the
    // buffer's. Under three columns there is no bar and the text takes the full width.
    if (bar) text.width = std::uint16_t(width - 1);
    // The width is held at 1 or more because it is the divisor in the row estimate below.
    std::size_t w = std::max<std::size_t>(text.width, 1), h = text.height;
    std::vector<std::size_t> est, rows;
    std::size_t total_rows = 0;
    for (const auto& l : lines) {
        std::size_t lw = l.width();
        // Two counts are kept for each line. est is the width divided by the row width, rounded
        // up: 45 columns in rows of 20 give (45 + 19) / 20 = 3, and an empty line counts as 1.
        // rows is what word wrapping really produces, which can be more, because words that do not
        // fit leave gaps.
        est.push_back(lw == 0 ? 1 : (lw + w - 1) / w);
        rows.push_back(wrap_line(l, w).size());
        total_rows += rows.back();
    }
    // Offsets count wrapped rows; following the end never leaves the last row below the view.
    std::size_t last_page = total_rows > h ? total_rows - h : 0;
    std::size_t offset = 0;
    if (v.scroll == UINT64_MAX) {
        // Following the end walks back over whole lines until their estimates reach the target,
        // while after adds up the real rows of those same lines. The target is three rows less
        // than the height, which leaves some blank space under the last line; up to four rows of
        // height it is a single row.
        std::size_t target = h > 4 ? h - 3 : 1, sum = 0, first = lines.size(), after = 0;
        while (first > 0 && sum < target) sum += est[--first], after += rows[first];
        // With 100 one-row lines and a height of 20, the walk stops after 17 lines and gives
        // max(100 - 17, 80) = 83. If wrapping makes those lines taller than the view, the first
        // value drops below last_page, and taking the larger one keeps the last row visible.
        offset = std::max(total_rows - after, last_page);
    } else {
        // A scroll position beyond the end shows the last full page. If everything fits, last_page
        // is 0 and each position comes out as the top.
        offset = std::min<std::size_t>(v.scroll, last_page);
    }
    render_paragraph(b, text, lines, fg_bg(pal::kText, pal::kBackground), true, offset);
    if (bar) render_scrollbar(b, Rect{text.width, 0, 1, text.height}, total_rows, offset);
    // The count of hidden rows is shown only while an answer streams and the view does not follow
    // it, which is when new text arrives out of sight.
    if (v.screen == Screen::Streaming && v.scroll != UINT64_MAX) {
        std::size_t below = total_rows - offset;
        if (below > h) {
            std::string label = " ↓" + std::to_string(below - h);
            // label.size() counts bytes, and the arrow takes three of them for one column. In a
            // buffer 30 wide, " ↓52" is 6 bytes, so it starts at 29 - 6 - 1 = 22 and fills columns
            // 22 to 25. Counting columns here would move the label away from where the widget
            // draws it.
            int left = int(text.right()) - int(label.size()) - 1;
            if (left >= 0)
                b.set_string(std::uint16_t(left), std::uint16_t(h - 1), label,
                             fg_bg(pal::kAccent, pal::kBackground), std::uint16_t(label.size()));
        }
    }
    return b;
}

// Long answers wrap into many rows: following the end shows the last row of the last answer,
// and scrolling as far as it goes reaches it too.
TEST(Transcript, TheEndOfLongWrappedAnswersStaysReachable) {
    AppView v;
    v.screen = Screen::Ready;
    for (int i = 0; i < 20; ++i) {
        std::string answer;
        for (int k = 0; k < 90; ++k) answer += "word" + std::to_string(k) + " ";
        answer += "end" + std::to_string(i);
        v.transcript.push_back(
            cell_with_id(Role::User, "prompt " + std::to_string(i), "u" + std::to_string(i)));
        v.transcript.push_back(cell_with_id(Role::Assistant, answer, "a" + std::to_string(i)));
    }
    // The first value follows the end, the second is an ordinary offset far beyond any row. They
    // reach the last page by different paths, the walk back and the clamp, and both must show the
    // last word of the last answer.
    for (std::uint64_t scroll : {UINT64_MAX, std::uint64_t(1) << 40}) {
        TranscriptCache cache;
        v.scroll = scroll;
        auto b = widget(80, 30, [&](Frame& f, Rect a) { render_transcript(f, a, v, &cache); });
        EXPECT_NE(b.to_text().find("end19"), std::string::npos) << scroll << "\n" << b.to_text();
    }
}

// A search puts its current match in view by the wrapped rows drawn above it, not by the text's
// own lines: with long wrapped answers above, an estimate from lines lands far from the match.
TEST(Transcript, SearchShowsTheCurrentMatchAndReportsWhereItDrewIt) {
    AppView v;
    v.screen = Screen::Ready;
    for (int i = 0; i < 40; ++i) {
        std::string answer;
        for (int k = 0; k < 60; ++k) answer += "word ";
        v.transcript.push_back(
            cell_with_id(Role::User, "question " + std::to_string(i), "u" + std::to_string(i)));
        v.transcript.push_back(cell_with_id(Role::Assistant, answer + "answer" + std::to_string(i),
                                            "a" + std::to_string(i)));
    }
    v.search_open = true;
    // The index counts matches from 0 in transcript order. "question 3" is found in question 3 and
    // then in 30 to 39, so index 1 means question 30. "answer" is found once in each of the 40
    // answers, so index 39 is the last one.
    for (auto [query, index, want] :
         {std::tuple{"answer20", 0, "answer20"}, std::tuple{"question 3", 1, "question 30"},
          std::tuple{"answer", 39, "answer39"}}) {
        v.search_query = query;
        v.search_index = index;
        v.scroll = 7;  // what an estimate from lines might say
        // This flag makes the drawing choose the offset itself. The scroll of 7 set above must
        // then have no effect; if it were used, the view would stay near the first questions.
        v.scroll_to_match = true;
        TranscriptCache cache;
        auto b = widget(60, 20, [&](Frame& f, Rect a) { render_transcript(f, a, v, &cache); });
        // The offset has to be reported as well as used, because the caller needs it to go on
        // scrolling from where the match was drawn. The ASSERT stops here, since the value is
        // dereferenced below.
        ASSERT_TRUE(cache.extent && cache.extent->match_offset) << query;
        EXPECT_NE(b.to_text().find(want), std::string::npos) << query << "\n" << b.to_text();
        // Drawn at the reported offset, the same view.
        v.scroll = *cache.extent->match_offset;
        // With the flag off, scroll is obeyed as given. The second cache starts empty, so an equal
        // picture must come from the offset alone, and no match offset is reported when none was
        // asked for.
        v.scroll_to_match = false;
        TranscriptCache again;
        auto b2 = widget(60, 20, [&](Frame& f, Rect a) { render_transcript(f, a, v, &again); });
        EXPECT_EQ(b.to_text(), b2.to_text()) << query;
        EXPECT_FALSE(again.extent->match_offset) << query;
    }
}

// The cached drawing gives the plain drawing's buffer for every kind of transcript, with the
// cache cold, warm, after a resize, scrolled to the top and to the middle, and after an edit of
// the last cell, whether or not the view vouches for unchanged cells with a stamp.
TEST(Transcript, CachedFramesEqualThePlainDrawing) {
    // Makes n short cells with the roles in turn. The rare long and two-line cells sit at odd
    // distances, such as 5, 1002 and 1999 for the long ones, so an index that mixes up cells,
    // lines and rows drifts further the deeper it looks.
    auto small = [](std::size_t n) {
        std::vector<MessageCell> out;
        for (std::size_t i = 0; i < n; ++i) {
            Role role = i % 3 == 0 ? Role::User : i % 3 == 1 ? Role::Assistant : Role::System;
            std::string text = "message " + std::to_string(i);
            // Now and then a line that wraps, so rows and lines part ways.
            if (i % 997 == 5) text += " and a long tail of words " + std::string(150, 'w');
            if (i % 1500 == 7) text += "\nsecond line\n";
            out.push_back(cell_with_id(role, text, "c" + std::to_string(i)));
        }
        return out;
    };
    std::string huge;
    for (int i = 0; i < 3000; ++i) huge += "paragraph " + std::to_string(i) + " of many words\n";
    // A run of 5000 characters without a blank, at the very end, where the view that follows the
    // end looks. It can only be broken inside the word.
    huge += std::string(5000, 'x');
    std::string wide;
    // Mixes characters of two columns, an emoji and an e followed by a combining accent that takes
    // no column of its own. Bytes, characters and columns all differ in this text.
    for (int i = 0; i < 200; ++i) wide += "漢字かな交じりの文 😀 e\u0301 ";
    struct Case {
        const char* name;
        std::vector<MessageCell> cells;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"one huge message", {cell_with_id(Role::Assistant, huge, "h")}});
    cases.push_back({"100,000 small ones", small(100'000)});
    cases.push_back(
        {"wide characters",
         {cell_with_id(Role::User, wide, "w1"), cell_with_id(Role::Assistant, "短い", "w2"),
          cell_with_id(Role::Assistant, wide + "\n" + wide, "w3")}});
    for (auto& c : cases) {
        for (Screen screen : {Screen::Ready, Screen::Streaming}) {
            // 0 stands for a view that gives no stamp, so the cache has to compare the cells
            // itself. With 7 the cache may rely on the cells being unchanged for as long as the
            // stamp stays the same.
            for (std::uint64_t stamp : {std::uint64_t(0), std::uint64_t(7)}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << (screen == Screen::Ready ? " ready" : " streaming")
                             << " stamp " << stamp);
                AppView v;
                v.screen = screen;
                // A fixed time gives both drawings the same clock. The cached and the plain frame
                // are drawn one after the other, so anything that moves with time could differ
                // between them otherwise.
                v.wall_ms = 0;
                v.transcript = c.cells;
                v.transcript_stamp = stamp;
                if (screen == Screen::Streaming) {
                    LiveBlock b;
                    b.text = "streamed answer";
                    v.blocks = {b};
                }
                TranscriptCache cache;
                // All the steps below share this one cache, and their order is part of the test:
                // each frame is drawn from what the previous one left behind, including
                // measurements made for another width or scroll position.
                auto cached = [&](std::uint16_t w, std::uint16_t h) {
                    return widget(w, h,
                                  [&](Frame& f, Rect a) { render_transcript(f, a, v, &cache); });
                };
                EXPECT_EQ(cached(60, 20).to_text(), plain_transcript(v, 60, 20).to_text())
                    << "cold";
                EXPECT_EQ(cached(60, 20).to_text(), plain_transcript(v, 60, 20).to_text())
                    << "warm";
                EXPECT_EQ(cached(33, 17).to_text(), plain_transcript(v, 33, 17).to_text())
                    << "resized";
                v.scroll = 0;
                EXPECT_EQ(cached(33, 17).to_text(), plain_transcript(v, 33, 17).to_text()) << "top";
                v.scroll = v.transcript.size() / 2 + 3;
                EXPECT_EQ(cached(33, 17).to_text(), plain_transcript(v, 33, 17).to_text())
                    << "middle";
                v.scroll = UINT64_MAX;
                if (!v.transcript.empty()) {
                    v.transcript.back().content += " and more" + std::string(70, 'm');
                    // A stamp vouches that the cells are unchanged, so each edit must come with a
                    // new one or the cache may go on using the old cell. The next edit takes stamp
                    // + 2, to differ from both earlier values. Without a stamp, 0 stays and the
                    // cache is left to notice by itself.
                    if (stamp) v.transcript_stamp = stamp + 1;
                    EXPECT_EQ(cached(33, 17).to_text(), plain_transcript(v, 33, 17).to_text())
                        << "edited";
                    v.transcript.pop_back();
                    if (stamp) v.transcript_stamp = stamp + 2;
                    // This goes back to the first width with one cell fewer, so neither the rows
                    // measured for 33 columns nor those of the removed cell may show up in the
                    // result.
                    EXPECT_EQ(cached(60, 20).to_text(), plain_transcript(v, 60, 20).to_text())
                        << "shrunk";
                }
            }
        }
    }
}

// A search's lines are kept from frame to frame while the cells' stamp, the query and the match
// stay: each frame, and the count in the search bar, is what a frame without a cache draws, as
// the match moves, the cells change and the width changes.
TEST(Transcript, KeptSearchLinesFollowTheCellsTheQueryAndTheMatch) {
    AppView v;
    v.screen = Screen::Ready;
    // Each of the 300 messages holds the word once, so the number of matches equals the number of
    // cells. Messages 3, 53, 103 and so on also wrap, which keeps lines and rows from being the
    // same count.
    for (int i = 0; i < 300; ++i)
        v.transcript.push_back(cell_with_id(i % 2 ? Role::Assistant : Role::User,
                                            "message " + std::to_string(i) + " needle" +
                                                (i % 50 == 3 ? " " + std::string(150, 'w') : ""),
                                            "c" + std::to_string(i)));
    v.transcript_stamp = 3;
    v.search_open = true;
    v.search_query = "needle";
    v.scroll_to_match = true;
    TranscriptCache cache;
    // Draws the transcript and the search bar twice, with the shared cache and without any, and
    // expects equal text. The calls below depend on their order, because each starts with the
    // lines the previous one kept.
    auto check = [&](const char* what, std::uint16_t w, std::uint16_t h) {
        SCOPED_TRACE(what);
        auto kept = widget(w, h, [&](Frame& f, Rect a) { render_transcript(f, a, v, &cache); });
        auto plain = widget(w, h, [&](Frame& f, Rect a) { render_transcript(f, a, v); });
        EXPECT_EQ(kept.to_text(), plain.to_text());
        auto bar = widget(w, 3, [&](Frame& f, Rect a) { render_input(f, a, v, &cache); });
        auto counted = widget(w, 3, [&](Frame& f, Rect a) { render_input(f, a, v); });
        EXPECT_EQ(bar.to_text(), counted.to_text());
    };
    check("first", 80, 20);
    check("again", 80, 20);
    v.search_index = 151;
    check("the next match", 80, 20);
    v.transcript.push_back(cell_with_id(Role::User, "one more needle", "c300"));
    v.transcript_stamp = 4;
    check("a cell added", 80, 20);
    // Index 151 is shown as 152, since the bar counts from 1, and the added cell brings the total
    // from 300 to 301. Comparing with the uncached bar would not reveal a mistake common to both,
    // so the numbers are also written out here.
    EXPECT_NE(widget(80, 3, [&](Frame& f, Rect a) { render_input(f, a, v, &cache); })
                  .to_text()
                  .find("(152/301 matches)"),
              std::string::npos);
    // This cell loses its match, so all later matches move up by one while the index stays the
    // same. Kept lines that ignored the new stamp would still mark the old place.
    v.transcript[10].content = "no match here";
    v.transcript_stamp = 5;
    check("a cell changed", 80, 20);
    check("narrower", 50, 20);
    // Only the query changes here and the stamp does not. "message 29" is found in message 29 and
    // in 290 to 299, 11 matches, while the index is still 151. It wraps around to 151 % 11 = 8,
    // which is message 297.
    v.search_query = "message 29";
    check("another query", 50, 20);
}

// A long transcript's first frame (and the first after a resize) measures only the newest cells:
// it looks the same, says no extent, and once measure_more has gone through the older cells the
// next frame's extent is the one a fully measured cache gives. Folding an old cell and scrolling
// to the top work on the whole transcript again.
TEST(Transcript, OlderCellsAreMeasuredAfterTheFrameAndTheExtentIsTheWholeOne) {
    AppView v = zv::test::rich_view();
    v.transcript = zv::test::long_transcript(20'000);
    // A stamp other than 0 is set by hand and raised by hand after the edit further down, because
    // the cells are changed here directly.
    v.transcript_stamp = 5;
    v.agent_runs.clear();
    auto frame = [&](TranscriptCache& cache, std::uint16_t w, std::uint16_t h) {
        return widget(w, h, [&](Frame& f, Rect a) { render_transcript(f, a, v, &cache); });
    };
    // The reference: every cell measured before the frame (a frame at the top does that).
    auto whole = [&](std::uint16_t w, std::uint16_t h) {
        // A new cache for each call, so that the reference cannot inherit anything from the cache
        // under test. The view's scroll is saved and put back, as the frame at the top is only a
        // way to get everything measured before the frame that is returned.
        TranscriptCache cache;
        auto scroll = v.scroll;
        v.scroll = 0;
        frame(cache, w, h);
        v.scroll = scroll;
        auto b = frame(cache, w, h);
        EXPECT_FALSE(cache.partial());
        return std::pair{b.to_text(), cache.extent};
    };

    TranscriptCache cache;
    // The second size uses the same cache as the first. The new width makes the measured rows
    // useless, so the cache must be partial again although it had been completed a moment before.
    for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{120, 40}, {77, 23}}) {
        SCOPED_TRACE(w);
        auto [text, extent] = whole(w, h);
        ASSERT_TRUE(extent);
        EXPECT_EQ(frame(cache, w, h).to_text(), text);
        EXPECT_TRUE(cache.partial());
        // The number of rows is not known while older cells are unmeasured, so no extent may be
        // given out. A guess would let the caller scroll to a position that does not exist.
        EXPECT_FALSE(cache.extent);
        // A slice at a time, as the main loop does while nothing else happens.
        int slices = 0;
        while (!cache.measure_more(v.cells(), std::chrono::steady_clock::now())) ++slices;
        // Each call in the loop gets a deadline that has already come, so it does one small piece
        // of work and returns false until nothing is left. A count above 0 shows that the work
        // really was split up, and the loop ends only if every such call still makes some
        // progress.
        EXPECT_GT(slices, 0);
        EXPECT_EQ(frame(cache, w, h).to_text(), text);
        EXPECT_EQ(cache.extent, extent);
    }

    // Scrolled views need the whole transcript at once.
    v.transcript[1].collapsed = !v.transcript[1].collapsed;
    // The folding of an old cell was just switched, so the stamp has to change with it. Otherwise
    // the cache could keep that cell's former number of rows, and everything below it would be
    // drawn at the wrong height.
    v.transcript_stamp = 6;
    v.scroll = 0;
    auto [top, top_extent] = whole(120, 40);
    EXPECT_EQ(frame(cache, 120, 40).to_text(), top);
    EXPECT_FALSE(cache.partial());
    EXPECT_EQ(cache.extent, top_extent);
    EXPECT_NE(top.find("Question 0:"), std::string::npos);
}

// Older cells put above the shown ones (a resumed conversation read back): the cache keeps what
// it knew of the others, a scrolled view moved down by the new cells' rows shows what it showed
// (only the scrollbar's thumb moves), and the frames and the extent are those of a fresh cache.
TEST(Transcript, CellsPutAboveKeepTheViewAndTheFramesArePlain) {
    AppView v = zv::test::rich_view();
    v.agent_runs.clear();
    const auto all = zv::test::long_transcript(3'000);
    // The view begins with the very first cell followed by cells 2000 to 2999, so the gap after
    // the first cell is where the older ones go. Each part of the test calls this again to start
    // from the same transcript with stamp 1.
    auto start = [&] {
        v.transcript.assign(all.begin() + 2'000, all.end());
        v.transcript.insert(v.transcript.begin(), all.front());
        v.transcript_stamp = 1;
    };
    auto frame = [&](TranscriptCache* cache) {
        return widget(120, 40, [&](Frame& f, Rect a) { render_transcript(f, a, v, cache); })
            .to_text();
    };
    // The cells go into the transcript first, then the stamp is raised, and only then is the cache
    // told where and how many. insert reads the view's cells, so it must see the transcript with
    // the new ones in it. Index 1 is right after the first cell, which stays at the top.
    auto put_above = [&](TranscriptCache& cache, std::size_t from, std::size_t to) {
        v.transcript.insert(v.transcript.begin() + 1, all.begin() + std::ptrdiff_t(from),
                            all.begin() + std::ptrdiff_t(to));
        ++v.transcript_stamp;
        cache.insert(v.cells(), 1, to - from);
    };
    // Cuts the track or thumb character from the end of each row. The thumb moves when rows are
    // added above although the text in view stays the same, so the comparison has to leave that
    // column out.
    auto without_bar = [](const std::string& text) {
        std::string out;
        for (std::size_t at = 0; at < text.size();) {
            auto nl = text.find('\n', at);
            auto line = text.substr(at, nl == std::string::npos ? nl : nl - at);
            for (const char* bar : {"\u2591", "\u2588"})
                if (line.ends_with(bar)) line.resize(line.size() - std::strlen(bar));
            out += line + "\n";
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    };
    // The frame and extent of a fresh cache with every cell measured.
    auto reference = [&] {
        // The first frame gives the new cache its width and newest cells, the loop measures the
        // rest, and the second frame is the one returned. Only that second frame has the extent of
        // the whole transcript.
        TranscriptCache fresh;
        frame(&fresh);
        while (!fresh.measure_more(v.cells())) {
        }
        return std::pair{frame(&fresh), fresh.extent};
    };

    // Scrolled: the view keeps its rows, twice over.
    start();
    TranscriptCache cache;
    v.scroll = 300;
    const auto shown = without_bar(frame(&cache));
    EXPECT_NE(shown.find("Question 2"), std::string::npos);
    // The first round puts in cells 1000 to 1999 and the second cells 1 to 999, which completes
    // the transcript. The later cells go above those of the first round, so the second insertion
    // also meets cells that were themselves put in.
    for (auto [from, to] : {std::pair<std::size_t, std::size_t>{1'000, 2'000}, {1, 1'000}}) {
        put_above(cache, from, to);
        // Every new cell lies above the view, so adding their wrapped rows to the scroll keeps the
        // same text at the top. The rows must be asked for at the current width, and only after
        // the insertion, when index 1 is the first new cell.
        v.scroll += cache.rows_of(v.cells(), 1, to - from);
        const auto text = frame(&cache);
        EXPECT_EQ(without_bar(text), shown);
        auto [plain, extent] = reference();
        EXPECT_EQ(text, plain);
        EXPECT_EQ(cache.extent, extent);
    }

    // Following the end: the new cells are measured afterwards, as after a cold frame.
    start();
    // The scroll left over from the first part is a fixed offset, so following has to be switched
    // on again before the first frame of the new cache.
    v.scroll = UINT64_MAX;
    TranscriptCache follow;
    const auto end = frame(&follow);
    put_above(follow, 1, 2'000);
    // The 1999 new cells cannot be seen from the end, so the cache leaves them unmeasured, and the
    // next frame must look as before apart from the scrollbar. Only when measure_more has finished
    // are the full frame and the extent compared.
    EXPECT_TRUE(follow.partial());
    EXPECT_EQ(without_bar(frame(&follow)), without_bar(end));
    while (!follow.measure_more(v.cells())) {
    }
    auto [plain, extent] = reference();
    EXPECT_EQ(frame(&follow), plain);
    EXPECT_EQ(follow.extent, extent);
}

TEST(Transcript, StreamingSeparatorsAndGeneratingLine) {
    AppView v;
    v.screen = Screen::Streaming;
    v.wall_ms = 160;  // spinner frame 2
    v.transcript = {cell(Role::User, "hi")};
    auto b = widget(30, 8, [&](Frame& f, Rect a) { render_transcript(f, a, v); });
    // The line with the spinner stands in for the answer while there is no live block. As soon as
    // blocks exist it must be gone, which the last check of this test looks for.
    EXPECT_NE(b.to_text().find("│⣻ Generating response..."), std::string::npos);
    LiveBlock t1, t2;
    t1.text = "one";
    t2.text = "two";
    v.blocks = {t1, t2};
    b = widget(30, 8, [&](Frame& f, Rect a) { render_transcript(f, a, v); });
    // The five rows in order are the prompt, a separator, the first block, a separator and the
    // second block. No separator comes before the prompt.
    EXPECT_TRUE(row(b, 0).starts_with("◇ hi"));
    EXPECT_TRUE(row(b, 1).starts_with("│ "));
    EXPECT_TRUE(row(b, 2).starts_with("│● one"));
    EXPECT_TRUE(row(b, 3).starts_with("│ "));
    EXPECT_TRUE(row(b, 4).starts_with("│● two"));
    EXPECT_EQ(b.to_text().find("Generating"), std::string::npos);
}

// Rows of a wrapped line stay in the message's gutter, in the transcript and in the running turn.
TEST(Transcript, WrappedRowsKeepTheGutter) {
    AppView v;
    v.screen = Screen::Streaming;
    v.wall_ms = 0;
    v.transcript = {cell(Role::User, "please explain the parser in detail"),
                    cell(Role::Assistant, "The parser reads every token of the input once"),
                    cell(Role::System, "Mode switched to Act for the rest of it")};
    LiveBlock t;
    t.text = "Now let's look at the lexer as well";
    v.blocks = {t};
    // 21 columns leave 20 for text next to the scrollbar's column, and the prompt's first row
    // fills them exactly: two for its mark and 18 for "please explain the". The following rows
    // repeat the gutter of their role, two blanks for a prompt and the bar with two blanks for the
    // others.
    auto b = widget(21, 20, [&](Frame& f, Rect a) { render_transcript(f, a, v); });
    std::vector<std::string> want = {
        "◇ please explain the",
        "  parser in detail",
        "│● The parser reads",
        "│  every token of",
        "│  the input once",
        "│  Mode switched to",
        "│  Act for the rest",
        "│  of it",
        "│",
        "│● Now let's look at",
        "│  the lexer as well",
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto r = row(b, std::uint16_t(i));
        // The buffer pads every row with blanks to its full width, so they are cut off before
        // comparing. The drawn text is shorter than the view, so the scrollbar's column has to be
        // blank too.
        EXPECT_EQ(r.substr(0, r.find_last_not_of(' ') + 1), want[i]) << i << "\n" << b.to_text();
    }
}

TEST(Transcript, BelowLabelWhenScrolledUpWhileStreaming) {
    AppView v;
    v.screen = Screen::Streaming;
    // The rows add up to 62: 60 cells of one row, the separator and the streamed line. The label
    // leaves out the 10 rows in view and says 52.
    for (int i = 0; i < 60; ++i) v.transcript.push_back(cell(Role::System, "l"));
    LiveBlock t;
    t.text = "x";
    v.blocks = {t};
    v.scroll = 0;
    auto b = widget(30, 10, [&](Frame& f, Rect a) { render_transcript(f, a, v); });
    EXPECT_NE(row(b, 9).find(" ↓52"), std::string::npos);  // 62 rows, 10 shown
}

// ---- cells ----

TEST(Cells, RolesAndSearchHighlight) {
    // These cells give six lines. The carriage return and the final newline of the first add
    // nothing, so it has two lines; the second has three, the system cell one and the empty answer
    // none.
    std::vector<MessageCell> cells = {cell(Role::User, "hello\r\nworld\n"),
                                      cell(Role::Assistant, "intro\nsee FOO here\nfoo again"),
                                      cell(Role::System, "foo system"), cell(Role::Assistant, "")};
    auto lines = render_message_cells(cells, "foo", 5);  // 3 matches: 5 % 3 = 2 -> the system line
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(text(lines[0]), "◇ hello");
    EXPECT_EQ(text(lines[1]), "  world");
    EXPECT_EQ(lines[3].spans[0].style.fg, pal::kYellow);
    EXPECT_FALSE(lines[3].spans[0].style.add & kBold);
    // The system line keeps the grey of its first span even though it is the current match.
    EXPECT_EQ(lines[5].spans[0].style.fg, pal::kGrey);
    lines = render_message_cells(cells, "foo", 0);
    EXPECT_TRUE(lines[3].spans[0].style.add & kBold);
}

TEST(Cells, ThinkingBlocks) {
    LiveBlock b;
    b.kind = LiveBlock::Kind::Thinking;
    Instant t0{};
    b.started_at = t0;
    // The elapsed time is passed in as an Instant, so the test needs no waiting. At 200 ms the
    // spinner is at step 200 / 80 = 2 and the line is dim; at 600 ms it is not, which makes the
    // line pulse.
    auto l =
        lines_of([&](auto& out) { live_block_lines(out, b, t0 + std::chrono::milliseconds(200)); });
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(text(l[0]), "│⣻ Thinking (0.2s)");
    EXPECT_TRUE(l[0].spans[0].style.add & kDim);
    l = lines_of([&](auto& out) { live_block_lines(out, b, t0 + std::chrono::milliseconds(600)); });
    EXPECT_FALSE(l[0].spans[0].style.add & kDim);
    // Once the duration is set it is used in place of the time since the start: the clock is put
    // back to t0 here, and the line still reads 3.3s, rounded from 3.26. Folding hides the
    // thinking text altogether.
    b.duration = 3.26;
    b.collapsed = true;
    b.text = "secret";
    l = lines_of([&](auto& out) { live_block_lines(out, b, t0); });
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(text(l[0]), "│▶ Thinking (3.3s)");
}

// ---- tool blocks and diffs ----

TEST(ToolBlocks, CollapsedCellLines) {
    // A stored cell holds "Tool: name", "Input: json", a blank line and the result, and the folded
    // line is made from that text. It shows a path under either key but only the first line of a
    // command, and nothing for keys it does not know or for a value that is not a string. The
    // result must begin with "Error:" to count as a failure, so "Err" does not.
    struct Case {
        const char* content;
        const char* line;
    } cases[] = {
        {"Tool: read_file\nInput: {\"path\":\"src/main.rs\"}\n\nok",
         "│▶ ✓ read_file → src/main.rs"},
        {"Tool: read_file\nInput: {\"file_path\":\"src/main.rs\"}\n\nok",
         "│▶ ✓ read_file → src/main.rs"},
        {"Tool: x\nInput: {}\n\nError: boom\nmore", "│▶ ✗ x → Error: boom"},
        {"Tool: x\nInput: {}\n\nErr", "│▶ ✓ x"},
        {"Tool: bash\nInput: {\"command\":\"ls\\nrm -rf\"}\n\nok", "│▶ ✓ bash → ls"},
        {"Tool: custom\nInput: {\"b\":\"s\",\"a\":1}\n\nok", "│▶ ✓ custom"},
        {"Tool: Task\nInput: {\"description\":1,\"title\":\"t\"}\n\nok", "│▶ ✓ Task"},
        {"no prefix", "│▶ ✓ no prefix"},
    };
    for (const auto& c : cases) {
        auto l =
            lines_of([&](auto& out) { tool_cell_lines(out, cell(Role::Tool, c.content, true)); });
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(text(l[0]), c.line);
    }
    // The text is 7 + 93 = 100 characters long, and clip_text keeps the first 60 of them before
    // the dots.
    std::string err = "Error: " + std::string(93, 'e');
    EXPECT_EQ(clip_text(err), err.substr(0, 60) + "...");
}

// A finished call's cell keeps only what its folded line shows: the line is the one the whole
// call's text gives, for long inputs and results of every kind, and the kept text is short.
TEST(ToolBlocks, AFinishedCellKeepsWhatItsLineShows) {
    // Long enough that a cell keeping the whole input or result would go far over the limit of
    // 1000 bytes checked at the end.
    const std::string body(3000, 'x');
    const std::string lines = "line one\n" + std::string(2000, 'y') + "\nline three";
    const std::string long_path = "deep/" + std::string(300, 'p') + ".txt";
    const std::string reason = "Error: " + std::string(400, 'r') + "\nsecond line";
    struct Case {
        std::string name;
        nlohmann::json input;
        std::string result;
        std::optional<Outcome> outcome;
    } cases[] = {
        {"write_file",
         {{"path", "notes.txt"}, {"content", body}},
         "Wrote 3000 bytes",
         Outcome::Succeeded},
        {"read_file", {{"path", long_path}, {"intent", "all"}}, lines, Outcome::Succeeded},
        {"exec_shell", {{"command", "make all\n" + body}}, lines, Outcome::Succeeded},
        {"web_search", {{"query", "why " + body}}, lines, Outcome::Succeeded},
        {"custom",
         {{"a", "first " + body}, {"b", nlohmann::json::array({body, body})}},
         lines,
         Outcome::Succeeded},
        {"MultiEdit",
         {{"file_path", "a.cpp"}, {"edits", nlohmann::json::array({{{"old", body}}})}},
         reason,
         Outcome::Failed},
        {"x", {{"text", "\xE4\xB8\xAD" + body}}, reason, std::nullopt},
        {"x", {{"text", body}}, "\n\n  cancelled\nmore", Outcome::Cancelled},
        {"x", nullptr, "Error handling works\n" + body, Outcome::Succeeded},
    };
    for (const auto& c : cases) {
        // Builds the text of an unfolded call in the stored format, with the input pretty-printed
        // over several lines. The folded line must come out the same from this as from the
        // shortened text, so the shortening may not drop anything that the line is made from.
        auto whole = "Tool: " + c.name + "\nInput: " + c.input.dump(2) + "\n\n" + c.result;
        auto kept = zv::app_state::folded_tool_text(c.name, c.input, c.result, c.outcome);
        auto shown = [&](const std::string& content) {
            auto cl = cell(Role::Tool, content, true);
            // The outcome is kept beside the text and must be set for both versions. Without it
            // the text alone would decide the mark, which is tested on purpose by the case that
            // has no outcome.
            cl.outcome = c.outcome;
            auto l = lines_of([&](auto& out) { tool_cell_lines(out, cl); });
            EXPECT_EQ(l.size(), 1u);
            return l.empty() ? std::string() : text(l[0]);
        };
        EXPECT_EQ(shown(kept), shown(whole)) << c.name;
        EXPECT_LT(kept.size(), 1000u) << c.name;
    }
}

// The mark says how the call ended, as the state knows it; the reason of a failure is whole.
TEST(ToolBlocks, MarksFromTheOutcome) {
    // Well over the 60 characters that clip_text keeps, so a reason that had been clipped on its
    // way into the folded line would show.
    const std::string reason =
        "Error executing tool 'read_file': Invalid input: missing 'intent', which says what part "
        "of the file is wanted";
    // The outcome wins over the wording: a success may begin with "Error", and a failure need not.
    // A result that opens with a warning sign gets that sign as its mark, and the sign is then
    // left out of the text after the arrow. Only the first line of a result is shown.
    struct Case {
        std::string result;
        std::optional<Outcome> outcome;
        std::string line;
    } cases[] = {
        {"Error handling works", Outcome::Succeeded, "│▶ ✓ x"},
        {"Warning: you have not read the file 'a' yet.", Outcome::Failed,
         "│▶ ✗ x → Warning: you have not read the file 'a' yet."},
        {"Rejected by the user", Outcome::Failed, "│▶ ✗ x → Rejected by the user"},
        {"cancelled", Outcome::Cancelled, "│▶ ⏹ x → cancelled"},
        // Ran, but its answer opens with a warning (a restore that set changes aside).
        {"⚠️ Checkpoint restored, except where the changes made since collide with it: `c`\nmore",
         Outcome::Succeeded,
         "│▶ ⚠ x → Checkpoint restored, except where the changes made since collide with it: `c`"},
        {reason, Outcome::Failed, "│▶ ✗ x → " + reason},
        // A cell read back from storage says nothing: its text decides.
        {"Error: boom", std::nullopt, "│▶ ✗ x → Error: boom"},
    };
    for (const auto& c : cases) {
        auto cl = cell(Role::Tool, "Tool: x\nInput: {}\n\n" + c.result, true);
        cl.outcome = c.outcome;
        auto l = lines_of([&](auto& out) { tool_cell_lines(out, cl); });
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(text(l[0]), c.line);
        // The same call is also drawn as a live block. Both must give the same line, or a card
        // would change its text when the running turn becomes a finished cell.
        LiveBlock b;
        b.kind = LiveBlock::Kind::Tool;
        b.name = "x";
        b.collapsed = true;
        b.result = c.result;
        b.outcome = c.outcome;
        l = lines_of([&](auto& out) { tool_block_lines(out, b); });
        EXPECT_EQ(text(l[0]), c.line);
    }
}

TEST(ToolBlocks, ResultTruncation) {
    // Five lines are cut to the first two with a note on the other three. A single long line is
    // cut at 160 characters, and two short lines are left as they are.
    EXPECT_EQ(truncate_result("a\nb\nc\nd\ne"), "a\nb\n  📋 truncated (3 more lines)");
    EXPECT_EQ(truncate_result(std::string(200, 'x')), std::string(160, 'x') + "...");
    EXPECT_EQ(truncate_result("short\ntwo"), "short\ntwo");
}

TEST(ToolBlocks, RunningCalls) {
    LiveBlock b;
    b.kind = LiveBlock::Kind::Tool;
    b.name = "web_search";
    b.input_json = R"({"query":"parsers"})";
    b.collapsed = true;
    auto l = lines_of([&](auto& out) { tool_block_lines(out, b); });
    EXPECT_EQ(text(l[0]), "│▶ ◌ web_search → parsers");
    // The summary of a search counts the lines of its result, twelve here, and no longer shows the
    // query.
    b.result = std::string("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12");
    l = lines_of([&](auto& out) { tool_block_lines(out, b); });
    EXPECT_EQ(text(l[0]), "│▶ ✓ web_search → found 12 results");

    LiveBlock w;
    w.kind = LiveBlock::Kind::Tool;
    w.name = "write_file";
    std::string content;
    // Each line has 24 characters and a newline, so 20 of them make the 500 characters and 20
    // lines in the expected text. The newlines count as characters.
    for (int i = 0; i < 20; ++i) content += std::string(24, 'c') + "\n";
    w.input_json = nlohmann_json_string(content);
    l = lines_of([&](auto& out) { tool_block_lines(out, w); });
    std::string all;
    for (auto& x : l) all += text(x) + "\n";
    EXPECT_NE(all.find("... (500 chars, 20 lines)"), std::string::npos);
    EXPECT_TRUE(all.ends_with("│  Waiting for result...\n"));
}

// A waiting call whose summary would cut or hide part of what runs shows every argument whole.
TEST(ToolBlocks, WaitingCallsHideNothingOfWhatRuns) {
    LiveBlock b;
    b.kind = LiveBlock::Kind::Tool;
    b.name = "exec_shell";
    b.collapsed = true;
    b.input_json = R"({"command":"git status\ntouch /tmp/x"})";
    auto l = lines_of([&](auto& out) { tool_block_lines(out, b); });
    // The command has two lines, so the one-line summary would show only the first. The name
    // stands alone instead, and the argument follows with a mark where its line breaks and the
    // second line indented below it.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(text(l[0]), "│▶ ◌ exec_shell");
    EXPECT_EQ(text(l[1]), "│  command: git status ↵");
    EXPECT_EQ(text(l[2]), "│    touch /tmp/x");
    // 105 characters on a single line, too long for the summary. The argument is put on a line of
    // its own and left uncut; wrapping it to the screen happens later.
    b.input_json = nlohmann::json{{"command", "echo " + std::string(100, 'y')}}.dump();
    l = lines_of([&](auto& out) { tool_block_lines(out, b); });
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(text(l[1]), "│  command: echo " + std::string(100, 'y'));
    b.result = std::string("ok");  // once it ran, the card is the usual summary again
    l = lines_of([&](auto& out) { tool_block_lines(out, b); });
    EXPECT_EQ(l.size(), 1u);
}

TEST(RenderApp, ApprovalBandShowsTheCallsOrSaysTheyDoNotFit) {
    AppView v = zv::test::rich_view();
    v.screen = Screen::Streaming;
    v.approval_pending = true;
    v.approval_rows = {"exec_shell", "  command: git status ↵", "    touch /tmp/x"};
    // The band height and the fit are stored in the view, so the test sets them by hand. The three
    // rows are fewer than the eight allowed, and the band takes five rows with its rule and title:
    // rows 15 to 19 of 24.
    v.approval_band_rows = 8;
    v.input.clear();  // Enter approves from an empty line
    Buffer b = draw(v, 60, 24);
    // Bands from the bottom: status 1, input 3, then the approval band of 2 + 3 rows.
    EXPECT_NE(row(b, 24 - 1 - 3 - 4).find("[Enter] Approve"), std::string::npos);
    EXPECT_NE(row(b, 24 - 1 - 3 - 2).find("command: git status ↵"), std::string::npos);
    EXPECT_NE(row(b, 24 - 1 - 3 - 1).find("touch /tmp/x"), std::string::npos);

    // 30 rows against a band of 8 leave 22 out of sight. The band is now 10 rows tall and starts
    // at row 10, so its title is in row 11. Approving must not be offered there, as part of the
    // call cannot be seen.
    v.approval_rows.assign(30, "echo more");
    v.approval_fits = false;
    b = draw(v, 60, 24);
    auto band = row(b, 24 - 1 - 3 - 9);
    EXPECT_NE(band.find("22 more lines not shown"), std::string::npos) << band;
    EXPECT_EQ(band.find("Approve"), std::string::npos) << band;

    v.approval_expanded = true;
    // Expanded, the title and the key line leave 24 - 2 = 22 rows, so a scroll of 8 shows rows 9
    // to 30. The end is in view, and Enter approves. From the top only rows 1 to 22 are visible,
    // and Enter turns the page instead.
    v.approval_scroll = 8;
    b = draw(v, 60, 24);
    EXPECT_NE(row(b, 0).find("Lines 9-30 of 30"), std::string::npos) << row(b, 0);
    EXPECT_NE(row(b, 23).find("[Enter] Approve"), std::string::npos) << row(b, 23);
    v.approval_scroll = 0;
    b = draw(v, 60, 24);
    EXPECT_NE(row(b, 23).find("[Enter] Next page"), std::string::npos) << row(b, 23);
}

TEST(Diff, EditToolsShowDiffs) {
    // Gives the diff of one call as plain text, an empty string meaning that none is drawn. The
    // result defaults to "ok" because the edit tools' diffs come from their input, while the last
    // case has its diff in the result.
    auto diff_text = [](const char* name, const char* input, const char* result = "ok") {
        std::string s;
        for (auto& l : lines_of([&](auto& out) { render_edit_diff(out, result, name, input); }))
            s += text(l) + "\n";
        return s;
    };
    const char* edit = R"({"file_path":"a","old_string":"a\nX\nb","new_string":"a\nY\nb"})";
    // Only the middle line differs. The equal lines around it are printed once as context, without
    // a sign, and the removed line comes before the added one.
    EXPECT_EQ(diff_text("Edit", edit), "│   a\n│ - X\n│ + Y\n│   b\n");
    EXPECT_EQ(diff_text("edit_file", edit), diff_text("Edit", edit));
    // Equal old and new text makes no change, so not even the unchanged lines are drawn.
    EXPECT_EQ(diff_text("Edit", R"({"old_string":"s","new_string":"s"})"), "");
    // A MultiEdit shows the operations it applies; changes under a key it does not read, none.
    EXPECT_EQ(
        diff_text(
            "MultiEdit",
            R"({"file_path":"a","operations":[{"old_string":"a","new_string":"b"},{"old_string":"c","new_string":"d"}]})"),
        "│ - a\n│ + b\n│  \n│ - c\n│ + d\n");
    EXPECT_EQ(diff_text("MultiEdit", R"({"file_path":"a","operations":[]})"), "");
    EXPECT_EQ(diff_text("MultiEdit",
                        R"({"file_path":"a","edits":[{"old_string":"a","new_string":"b"}]})"),
              "");
    // A tool with another name gets a diff when its result is itself a unified diff. Those lines
    // are shown as they stand under a heading, and the input plays no part, as "null" shows.
    EXPECT_EQ(diff_text("read_edit", "null", "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y"),
              "│  ── Diff ──\n│  --- a\n│  +++ b\n│  @@ -1 +1 @@\n│ -x\n│ +y\n");
    EXPECT_TRUE(shows_diff("Edit") && shows_diff("MultiEdit") && !shows_diff("read_file"));
}

// ---- agents ----

TEST(Agents, SummaryAndOutputLines) {
    // One character over the limit of 30. The input of agent 'y' has 20 characters but 60 bytes
    // and 40 columns, and it is left whole, so the limit counts characters.
    const std::string long_input(31, 'i');
    std::vector<AgentRun> runs = {
        {"reviewer", "check the parser", "partial", 3, false, 0},
        {"x", long_input, "one\ntwo", 4, false, 2},
        {"y", "日本語日本語日本語日本語日本語日本語日本", "", 5, true, 1},
        {"z", "slow task", "[Agent error: Stream ended unexpectedly]\nmore", 6, true, 2}};
    auto l = lines_of([&](auto& out) { render_agents_block(out, runs); });
    // The seven lines are the heading, one for the running agent, three for 'x' with its two lines
    // of output, and one each for the folded 'y' and 'z'. The running agent's partial output is
    // not shown.
    ASSERT_EQ(l.size(), 7u);
    // A folded failed run names its reason.
    EXPECT_EQ(
        text(l[6]),
        "│  Agent 'z' [#6] — Failed: [Agent error: Stream ended unexpectedly]... | slow task");
    EXPECT_EQ(text(l[1]), "│  Agent 'reviewer' [#3] — Running... | check the parser");
    EXPECT_EQ(l[1].spans[5].style.fg, pal::kYellow);
    EXPECT_EQ(text(l[2]), "│  Agent 'x' [#4] — Failed | " + std::string(30, 'i') + "...");
    EXPECT_EQ(text(l[3]), "│    one");
    EXPECT_TRUE(text(l[5]).ends_with("| 日本語日本語日本語日本語日本語日本語日本"));
    EXPECT_TRUE(lines_of([&](auto& out) { render_agents_block(out, {}); }).empty());
}

// ---- bars ----

TEST(Header, StatusBarPieces) {
    AppView v = zv::test::rich_view();
    // The last value of each entry is its severity: 2 and 3 are counted together as errors, 1 as a
    // warning and 0 not at all. Four entries therefore give [!2] and [W1].
    v.error_log = {{"", "", 1}, {"", "", 2}, {"", "", 3}, {"", "", 0}};
    auto b = widget(100, 1, [&](Frame& f, Rect a) { render_header(f, a, v); });
    std::string r = row(b, 0);
    EXPECT_EQ(r.find("Plan  Governance  Ask  [Act]  YOLO   [!2] [W1] "), 0u);
    EXPECT_TRUE(r.ends_with("Consumption $0.0123  ready "));
    // A session without a cost shows its tokens instead. On the governance screen that follows
    // neither appears, and the word at the right edge is about the governance run.
    v.session_cost_usd = 0.0;
    v.session_input_tokens = 1000, v.session_output_tokens = 500;
    v.screen = Screen::Governance;
    v.governance_streaming = true;
    r = row(widget(100, 1, [&](Frame& f, Rect a) { render_header(f, a, v); }), 0);
    EXPECT_TRUE(r.find("[Governance]") != std::string::npos && r.ends_with(" governing "));
    EXPECT_EQ(r.find("Usage"), std::string::npos);
    v.screen = Screen::Ready;
    // The status is too long for 80 columns next to the mode tabs, so it is cut with an ellipsis.
    // The usage before it must survive the cut.
    v.status_line = "Compacting the conversation with a long status text";
    r = row(widget(80, 1, [&](Frame& f, Rect a) { render_header(f, a, v); }), 0);
    EXPECT_TRUE(r.ends_with("Usage 1K Compacting the convers…")) << r;
    EXPECT_NE(r.find("Usage 1K"), std::string::npos);
}

TEST(Header, DetailsLine) {
    AppView v = zv::test::rich_view();
    std::string r =
        row(widget(100, 1, [&](Frame& f, Rect a) { render_header_details(f, a, v); }), 0);
    EXPECT_EQ(r.find("  claude-sonnet-4 | deepseek-chat   ● [Review]  src  42%██░░░ "), 0u) << r;
    v.connected = false;
    // The percentage is rounded for display, so 59.5 reads 60%, and the five cells stand for 20
    // points each: three are filled here, and two at the 42% above.
    v.context_usage_pct = 59.5;
    r = row(widget(100, 1, [&](Frame& f, Rect a) { render_header_details(f, a, v); }), 0);
    EXPECT_EQ(r.find("  not connected   ○"), 0u);
    EXPECT_NE(r.find("60%███░░"), std::string::npos);
    v.screen = Screen::Error;
    r = row(widget(20, 1, [&](Frame& f, Rect a) { render_header_details(f, a, v); }), 0);
    EXPECT_EQ(r, std::string(20, ' '));
    // Three digits are doubled to six, and repeated # signs are skipped. A wrong length or a bad
    // digit falls back to white. In the last case the pair "+f" is read as a signed number, which
    // gives 15.
    struct C {
        const char* text;
        Color c;
    } colors[] = {{"#fff", {255, 255, 255}}, {"##a6e3a1", {166, 227, 161}},
                  {"#12345", pal::kWhite},   {"", pal::kWhite},
                  {"#zzz", pal::kWhite},     {"#+f0000", {15, 0, 0}}};
    for (const auto& c : colors) EXPECT_EQ(persona_color(c.text), c.c) << c.text;
}

TEST(InputBand, InputLineSpinnerAndSearch) {
    AppView v = zv::test::rich_view();
    v.input = "hello";
    v.cursor = 2;
    std::optional<CursorPos> cur;
    // The buffer and frame are built by hand because the widget helper does not hand back the
    // cursor.
    Buffer b(Rect{0, 0, 40, 3});
    Frame f{b, std::nullopt};
    render_input(f, b.area(), v);
    // The position is pushed to the right edge: 7 columns of text, 21 blanks and 12 for the
    // position make 40. Lines are counted from 1 and columns from 0.
    EXPECT_EQ(row(b, 1), "> hello" + std::string(21, ' ') + " Ln 1, Col 2");
    EXPECT_EQ(f.cursor->x, 4);
    // Only the first word decides the colour: an unknown command is red, a known one green,
    // whatever follows it. Column 2 holds the slash, just after the prompt.
    v.input = "/nope x";
    Buffer c(Rect{0, 0, 40, 3});
    Frame g{c, std::nullopt};
    render_input(g, c.area(), v);
    EXPECT_EQ(c.at(2, 1).style.fg, pal::kRed);
    v.input = "/help x";
    render_input(g, c.area(), v);
    EXPECT_EQ(c.at(2, 1).style.fg, pal::kGreen);
    // The cases fit a step of eight ticks, with t / 8 choosing the word modulo 3 and the number of
    // dots modulo 4. Tick 23 is step 2, the third word with two dots; tick 24 is step 3, the first
    // word again with three.
    struct S {
        std::uint64_t t;
        const char* text;
    } spin[] = {{0, "Thinking"}, {8, "Analyzing."}, {23, "Coding.."}, {24, "Thinking..."}};
    for (const auto& s : spin) EXPECT_EQ(spinner_text(s.t), s.text);
}

// An input longer than the band scrolls with the cursor; the position counts lines.
TEST(InputBand, LongInputFollowsTheCursor) {
    AppView v = zv::test::rich_view();
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
    // An empty row1 or row2 and a cx of 0 mean that this value is not checked, as it depends on
    // where the long text happens to wrap. The line and column and the cursor's row are checked in
    // each case.
    struct Case {
        std::string input;
        std::size_t cursor;
        std::string row1, row2, pos;
        std::uint16_t cx, cy;
    } cases[] = {
        // cursor at the end of 60 words: the last two rows are shown, the cursor on the second
        {words, words.size(), "", "", "Ln 1, Col " + std::to_string(words.size()), 0, 2},
        // cursor at the start: the first rows, prompt shown
        {words, 0, "> word0 word1", "", "Ln 1, Col 0", 2, 1},
        // pasted lines: each line starts a row and the position counts lines
        {"first\nsecond\nthird", 16, "  second", "  third", "Ln 3, Col 3", 5, 2},
    };
    for (const auto& c : cases) {
        v.input = c.input;
        v.cursor = c.cursor;
        Buffer b(Rect{0, 0, 40, 3});
        Frame f{b, std::nullopt};
        render_input(f, b.area(), v);
        EXPECT_NE(row(b, 1).find(c.pos), std::string::npos) << row(b, 1);
        if (!c.row1.empty()) {
            // rfind with position 0 can match only at the start, so this tests that the row begins
            // with the expected text. In the third case the cursor at byte 16 lies 16 - 13 = 3
            // into "third", and the prompt's two columns put it in column 5.
            EXPECT_EQ(row(b, 1).rfind(c.row1, 0), 0u) << row(b, 1);
        }
        if (!c.row2.empty()) {
            EXPECT_EQ(row(b, 2).rfind(c.row2, 0), 0u) << row(b, 2);
        }
        ASSERT_TRUE(f.cursor);
        EXPECT_EQ(f.cursor->y, c.cy) << c.input;
        if (c.cx) {
            EXPECT_EQ(f.cursor->x, c.cx) << c.input;
        }
        // The cursor must stay inside the 40 columns even when the text ends just at the edge of a
        // row.
        EXPECT_LT(f.cursor->x, 40);
    }
    // The end of the text is on screen when the cursor is at the end.
    v.input = words;
    v.cursor = words.size();
    Buffer b(Rect{0, 0, 40, 3});
    Frame f{b, std::nullopt};
    render_input(f, b.area(), v);
    EXPECT_NE(row(b, 2).find("word59"), std::string::npos) << row(b, 1) << "\n" << row(b, 2);
}

TEST(InputBand, SearchCounts) {
    AppView v = zv::test::rich_view();
    v.search_open = true;
    // A query that is found nowhere must say so in words and not show a count such as 1/0.
    v.search_query = "zzz";
    auto b = widget(60, 3, [&](Frame& f, Rect a) { render_input(f, a, v); });
    EXPECT_NE(row(b, 1).find("Search: zzz  (no matches)"), std::string::npos);
    v.search_query = "parse";
    v.search_index = 0;
    b = widget(60, 3, [&](Frame& f, Rect a) { render_input(f, a, v); });
    EXPECT_NE(row(b, 1).find("parse  (1/"), std::string::npos);
}

// ---- dialogs and overlays ----

TEST(AskUser, FieldsAndFocus) {
    Question q;
    q.question = "Name?";
    auto b = widget(40, 9, [&](Frame& f, Rect a) { render_ask_user(f, a, q); });
    // Six bytes are the border with three, the > sign and two blanks. The cursor is a coloured
    // cell drawn by the dialog itself, in column 3 after the border and the prompt, so it is
    // checked by its background.
    EXPECT_EQ(row(b, 2).substr(0, 6), "║>  ");  // "> " then the highlighted empty cursor cell
    EXPECT_EQ(b.at(3, 2).style.bg, pal::kAccent);
    EXPECT_NE(row(b, 6).find("Enter Submit  Tab Switch Focus"), std::string::npos);
    q.supplementary = "abc";
    q.supplementary_cursor = 1;
    b = widget(40, 9, [&](Frame& f, Rect a) { render_ask_user(f, a, q); });
    EXPECT_EQ(b.at(3, 5).style.fg, pal::kGrey);
    EXPECT_FALSE(b.at(4, 5).style.has_fg);
    q.question_type = 2;
    // The marker stands before the chosen answer only, so moving the choice to No takes it away
    // from Yes.
    q.confirm_yes = false;
    b = widget(40, 9, [&](Frame& f, Rect a) { render_ask_user(f, a, q); });
    EXPECT_NE(row(b, 2).find("      [ Yes (Y) ]  ▶ [ No (N) ]"), std::string::npos);
    b = widget(11, 9, [&](Frame& f, Rect a) { render_ask_user(f, a, q); });
    // At 11 columns the border is still drawn, but the nine columns inside it stay blank.
    EXPECT_EQ(row(b, 1), "║         ║");
}

TEST(ModelList, Geometry) {
    AppView v = zv::test::rich_view();
    auto b = widget(100, 40, [&](Frame& f, Rect a) { render_model_list(f, a, v); });
    // The box covers columns 30 to 69 and rows 16 to 22, 40 by 7 cells. It is centred by whole
    // division: (100 - 40) / 2 = 30 and (40 - 7) / 2 = 16.
    EXPECT_EQ(b.at(30, 16).symbol, "╭");
    EXPECT_EQ(b.at(69, 22).symbol, "╯");
    EXPECT_NE(row(b, 17).find(" → claude-sonnet-4  (active)"), std::string::npos);
    EXPECT_NE(row(b, 21).find(" [Esc] Close"), std::string::npos);
    EXPECT_FALSE(b.at(32, 16).style.has_fg);  // the title keeps the default text colour
    EXPECT_EQ(b.at(40, 16).style.fg, pal::kHint);
}

TEST(SessionPicker, SizesAndEmptyList) {
    SessionPickerState s;
    EXPECT_EQ(widget(39, 40, [&](Frame& f, Rect a) { render_session_picker(f, a, s); })
                  .to_text()
                  .find("Sessions"),
              std::string::npos);
    for (std::uint16_t h : {10, 11, 12, 13})  // no valid box height: nothing drawn, no failure
        EXPECT_EQ(widget(80, h, [&](Frame& f, Rect a) { render_session_picker(f, a, s); })
                      .to_text()
                      .find("Sessions"),
                  std::string::npos);
    auto b = widget(100, 40, [&](Frame& f, Rect a) { render_session_picker(f, a, s); });
    // The box is 65 columns by 24 rows here, 65% of the width and 60% of the height, with its
    // corner at (100 - 65) / 2 = 17 and (40 - 24) / 2 = 8.
    EXPECT_EQ(b.at(17, 8).symbol, "╭");
    EXPECT_EQ(b.at(17 + 64, 8 + 23).symbol, "╯");
    EXPECT_TRUE(row(b, 9).starts_with(std::string(17, ' ') + "│No sessions found."));
    // The ellipsis counts towards the limit, so 4 leaves three characters and the mark. A limit of
    // 0 has no room even for the mark and gives an empty string.
    EXPECT_EQ(truncate_with_ellipsis("abcdef", 4), "abc…");
    EXPECT_EQ(truncate_with_ellipsis("abc", 0), "");
}

TEST(ErrorLog, AgesAndMessages) {
    // Each pair lies on the two sides of a change of unit. Whole units are shown and the rest is
    // dropped, so 3599 seconds are 59 minutes and not an hour.
    struct A {
        std::uint64_t s;
        const char* t;
    } ages[] = {{4, "just now"},   {5, "5s ago"},    {59, "59s ago"},    {60, "1m ago"},
                {3599, "59m ago"}, {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}};
    for (const auto& a : ages) EXPECT_EQ(age_text(a.s), a.t);
    std::string m81;
    for (int i = 1; i <= 81; ++i) m81 += char('a' + i % 26);
    std::vector<ErrorLogEntry> e = {{"Warning", m81, 1, Instant{}}};
    // The entry's time and the current time are the same Instant, so the age is always the
    // smallest one and does not depend on the clock.
    auto b = widget(120, 10, [&](Frame& f, Rect a) { render_error_log(f, a, e, Instant{}); });
    EXPECT_NE(row(b, 2).find(m81), std::string::npos);  // whole, never cut in the middle
}

// A message longer than the box wraps; the log scrolls by drawn row, so the message is read
// whole, stops at its last full view, reports that extent and says which entry is at its top.
TEST(ErrorLog, WrapsAndScrollsByRow) {
    std::string words;
    for (int i = 0; i < 200; ++i) words += "word" + std::to_string(i) + " ";
    words += "END";
    std::vector<ErrorLogEntry> e = {{"Notification", words, 2, Instant{}},
                                    {"Warning", "second", 1, Instant{}}};
    std::optional<TranscriptCache::LogExtent> extent;
    // Every call writes the extent again, so the checks after a call see the values of that latest
    // drawing.
    auto at = [&](std::size_t offset) {
        return widget(80, 20, [&](Frame& f, Rect a) {
            render_error_log(f, a, e, Instant{}, offset, &extent);
        });
    };
    auto top = at(0);
    EXPECT_NE(top.to_text().find("word0 "), std::string::npos);
    EXPECT_EQ(top.to_text().find("END"), std::string::npos);
    // The 1 is the entry at the top of the view and the 2 the number of entries. The scroll itself
    // goes by rows, and the first entry alone fills more than this view.
    EXPECT_NE(top.to_text().find("scroll 1/2"), std::string::npos);
    ASSERT_TRUE(extent);
    EXPECT_EQ(extent->page, 17u);  // 20 rows less the frame and the key line
    const std::size_t last = extent->last_offset;
    ASSERT_GT(last, 0u);
    // Each row scrolled moves the view by one row, up to the last full view.
    for (std::size_t k = 0; k < last; ++k) EXPECT_EQ(row(at(k + 1), 1), row(at(k), 2)) << k;
    // Rows 1 to 17 hold the log and row 18 the keys. At the last offset the final entry must sit
    // in row 17, with no blank rows under it; any larger offset gives the same picture.
    auto bottom = at(last);
    EXPECT_NE(bottom.to_text().find("END"), std::string::npos);
    EXPECT_NE(bottom.to_text().find("second"), std::string::npos);
    EXPECT_NE(row(bottom, 17).find("second"), std::string::npos);  // the last row is the end
    EXPECT_EQ(at(last + 50).to_text(), bottom.to_text());
    // All of it fits: no scroll keys are offered.
    e.resize(1);
    // The single remaining entry is short enough for the box, so the last offset becomes 0 and the
    // hint about scrolling goes away.
    e[0].message = "short";
    auto fits = at(0);
    EXPECT_EQ(extent->last_offset, 0u);
    EXPECT_EQ(fits.to_text().find("scroll"), std::string::npos);
}

TEST(PlanOverlay, ProgressBar) {
    // Three tasks are done, the fourth has status 3 and the rest are open. That gives 14 × 3 / 7 =
    // 6 filled cells and 300 / 7 = 42%, rounded down. The tasks start in row 4, so the fourth one,
    // with its own mark, is in row 7.
    PlanData p{"t", {}};
    for (int i = 0; i < 7; ++i)
        p.tasks.push_back({"", "task", std::uint8_t(i < 3 ? 2 : i == 3 ? 3 : 0)});
    auto b = widget(100, 20, [&](Frame& f, Rect a) { render_plan_overlay(f, a, p); });
    EXPECT_NE(row(b, 2).find("██████░░░░░░░░ 3/7 (42%)"), std::string::npos);
    EXPECT_NE(row(b, 7).find("⊗ task"), std::string::npos);
    // Without tasks the share must come out as 0% and an empty bar, and the total of 0 must not be
    // used as a divisor.
    p.tasks.clear();
    b = widget(100, 20, [&](Frame& f, Rect a) { render_plan_overlay(f, a, p); });
    EXPECT_NE(row(b, 2).find("░░░░░░░░░░░░░░ 0/0 (0%)"), std::string::npos);
}

TEST(Popups, MentionWindowAndSlashPopup) {
    MentionState m;
    for (int i = 0; i < 20; ++i) m.candidates.push_back({"c" + std::to_string(i), "", "d", 0});
    m.selected = 12;
    // The Rect passed on is the input band's place and not the buffer's area, because the picker
    // draws itself above the band it is given. Its 11 rows end just over row 26, so its top is in
    // row 15.
    Buffer b = widget(80, 30, [&](Frame& f, Rect) {
        render_mention_picker(f, Rect{0, 26, 80, 3}, m);
    });
    EXPECT_EQ(b.at(2, 26 - 11).symbol, "╭");
    // Eight candidates fit, and the window moves just far enough to show the selected one at its
    // lower edge: 12 - 8 + 1 = 5 is the first, in row 16, and 12 the last, in row 23.
    EXPECT_NE(row(b, 16).find("c5 "), std::string::npos);
    EXPECT_NE(row(b, 23).find("c12 "), std::string::npos);
    EXPECT_EQ(b.at(5, 23).style.fg, pal::kBackground);
    // A query this long, 61 characters, is no longer taken as a mention, so nothing is drawn even
    // though the candidates are still there.
    m.query = std::string(61, 'q');
    b = widget(80, 30, [&](Frame& f, Rect) { render_mention_picker(f, Rect{0, 26, 80, 3}, m); });
    EXPECT_EQ(b.to_text().find("c5"), std::string::npos);

    AppView v = zv::test::rich_view();
    // An empty query matches every command. The popup shows ten rows, so with number 12 selected
    // they run from 3 to 12 in rows 14 to 23, under the title in row 13.
    v.slash_completion = SlashCompletion{"", 12, true};
    b = widget(20, 30, [&](Frame& f, Rect) { render_selection_popup(f, Rect{0, 26, 20, 3}, v); });
    EXPECT_NE(row(b, 13).find(" / "), std::string::npos);
    EXPECT_NE(row(b, 14).find("/exit"), std::string::npos);  // matches 3 to 12, counted from 0
    EXPECT_NE(row(b, 23).find("/scope"), std::string::npos);
    EXPECT_EQ(matching_commands(v, "/e").size(), 2u);  // exit, logs (alias events)
    EXPECT_EQ(matching_commands(v, "/x").size(), 0u);
}

TEST(Help, EverySizeListsTheSlashCommands) {
    AppView v = zv::test::rich_view();
    EXPECT_EQ(
        widget(29, 40, [&](Frame& f, Rect a) { render_help(f, a, v); }).to_text().find("Keyboard"),
        std::string::npos);
    // From 80 columns the keys and the commands stand side by side, every command listed.
    for (auto [w, h] : {std::pair{80, 24}, {100, 30}, {120, 40}}) {
        auto all = widget(w, h, [&](Frame& f, Rect a) { render_help(f, a, v); }).to_text();
        EXPECT_NE(all.find("Navigation"), std::string::npos) << w << "x" << h;
        // A sample of commands that must be listed at each of these sizes; one left out for lack
        // of room would fail here with the whole screen printed.
        for (const char* c : {"/help", "/session", "/persona", "/logs", "/clear"})
            EXPECT_NE(all.find(c), std::string::npos) << c << " at " << w << "x" << h << "\n"
                                                      << all;
        EXPECT_NE(all.find("Press Esc or ? to close"), std::string::npos);
    }
    // From 100 columns with room, no description is cut.
    auto wide = widget(100, 40, [&](Frame& f, Rect a) { render_help(f, a, v); }).to_text();
    EXPECT_EQ(wide.find("…"), std::string::npos) << wide;
    EXPECT_NE(wide.find("specific command"), std::string::npos) << wide;
    // A small terminal still shows the commands, one column.
    auto b = widget(40, 15, [&](Frame& f, Rect a) { render_help(f, a, v); });
    auto small = b.to_text();
    // At 40 by 15 there is no room for the two columns side by side. The commands must still be
    // reachable by eye at this size, so their heading and some of them are looked for.
    EXPECT_NE(small.find("Slash Commands"), std::string::npos) << small;
    EXPECT_NE(small.find("/help"), std::string::npos) << small;
    EXPECT_NE(small.find("/mode"), std::string::npos) << small;
}

namespace {

// A streamed answer drawn frame by frame with the cache, as it grows in pieces of every size:
// each frame is the one the plain way draws, at two widths, followed and scrolled.
TEST(Transcript, StreamedTextWrapsIncrementallyAsAFreshFrameDoes) {
    std::string text;
    // Builds a text with the places where wrapping can change after the fact: ordinary words, an
    // unbroken piece of 58 characters that is wider than either row width, single and double line
    // breaks, and double-width characters right after an empty line.
    for (int i = 0; i < 40; ++i) {
        text += "word" + std::to_string(i) + " ";
        if (i % 9 == 8) text += "a-very-long-unbroken-piece-of-text-wider-than-any-row-here ";
        if (i % 13 == 12) text += "\n";
        if (i % 17 == 16) text += "\n\n宽字符的文本 ";
    }
    for (std::uint64_t scroll : {UINT64_MAX, std::uint64_t(3)}) {
        // Small pieces end inside words, so a word already drawn may still grow and move to the
        // next row. The largest piece adds several rows at a time.
        for (std::size_t piece : {1u, 3u, 7u, 64u}) {
            AppView v = zv::test::rich_view();
            v.transcript = zv::test::long_transcript(3);
            v.agent_runs.clear();
            v.screen = Screen::Streaming;
            v.scroll = scroll;
            // Two blocks grow together, so the rows of the first push the second one down in each
            // frame. An append that is taken to affect only the last block would show up here.
            v.blocks = {LiveBlock{}, LiveBlock{}};
            v.blocks[0].kind = LiveBlock::Kind::Thinking;
            // A set duration keeps the thinking line from depending on the clock, which could
            // differ between the two drawings of one frame.
            v.blocks[0].duration = 1.5;
            TranscriptCache cache;
            for (std::size_t at = 0; at < text.size(); at += piece) {
                // Whole characters only, as deltas come.
                std::size_t end = std::min(text.size(), at + piece);
                while (end < text.size() && (text[end] & 0xC0) == 0x80) ++end;
                // The text is appended and nothing else about the block changes, so the cache has
                // only the block itself to tell that it has grown.
                v.blocks[0].text += text.substr(at, end - at);
                v.blocks[1].text += text.substr(at, end - at);
                // The piece may have been lengthened to finish a character, so at is set to where
                // the loop's own step lands exactly on end. With piece 1 and a three-byte
                // character at 100, end is 103, at becomes 102, and the next round starts at 103.
                at = end - piece;
                // Now and then a frame is drawn at 33 columns instead of 41, so rows wrapped for
                // one width must not be continued at the other, neither on the change nor on the
                // way back.
                std::uint16_t w = (at / piece) % 5 == 4 ? 33 : 41;
                auto drawn =
                    widget(w, 12, [&](Frame& f, Rect r) { render_transcript(f, r, v, &cache); });
                // An ASSERT is used because the cache carries over: after one wrong frame the
                // following ones would most likely fail as well and bury the first.
                ASSERT_EQ(drawn.to_text(), plain_transcript(v, w, 12).to_text())
                    << "piece " << piece << " at " << end << " width " << w;
            }
        }
    }
}

}  // namespace
