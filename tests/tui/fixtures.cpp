// Fixture views shared by the widget tests and the render benchmark.
#include "fixtures.hpp"

#include <fmt/format.h>

namespace zv::test {

using namespace tui::view;

// Builds fixed interface states in memory, with no clock, disk or network behind them, so the same
// arguments draw the same picture each time. Sizes come in as counts, and items are generated from
// their index, which lets one builder serve a small test and a large benchmark. Text mixes ASCII
// with wide characters and emoji to exercise column arithmetic. Most results own their data, but
// views also carry pointers: to the command table, which lives as long as the program, or to a
// governance state that the caller must keep alive.
const std::vector<CommandInfo>& command_table() {
    static const std::vector<CommandInfo> table = {
        {"help", {}, "Show help for all commands, or a specific command", 0},
        {"mode", {}, "Show or switch interaction mode", 0},
        {"status", {}, "Show system status overview", 0},
        {"exit", {"quit"}, "Exit the application", 0},
        {"model", {}, "Show active model info or switch models", 1},
        {"budget", {}, "View or set monthly budget cap", 1},
        {"compact", {}, "View or set context compact threshold", 1},
        {"session", {}, "Manage conversation sessions", 2},
        {"agent", {}, "Manage and run AI agents", 3},
        {"skill", {}, "Manage skills", 3},
        {"mcp", {"tools"}, "Manage MCP tool servers", 3},
        {"persona", {}, "Manage AI personas", 3},
        {"scope", {}, "Manage perception scope group", 4},
        {"logs", {"events"}, "View system event logs", 4},
        {"clear", {}, "Clear the transcript display", 0},
    };
    return table;
}

static MessageCell cell(Role r, std::string content, std::string id, bool collapsed = false) {
    MessageCell c;
    c.role = r;
    c.content = std::move(content);
    c.id = std::move(id);
    c.collapsed = collapsed;
    return c;
}

AppView rich_view() {
    AppView v;
    // The table is a function-local static, so this pointer stays valid after the view is returned
    // or copied.
    v.commands = &command_table();
    v.screen = Screen::Ready;
    v.connected = true;
    v.model = "claude-sonnet-4";
    v.secondary_model = "deepseek-chat";
    v.models = {"claude-sonnet-4", "deepseek-chat", "gpt-4o"};
    v.persona_tabs = {{"rev", "Reviewer", "Review", "#a6e3a1"}};
    v.active_persona = "rev";
    v.scope = {"src"};
    v.context_usage_pct = 42.0;
    v.session_cost_usd = 0.0123;
    // A fixed instant one hour after the clock's epoch instead of the real time, so ages computed
    // from it do not change between runs. The error log below is dated relative to it: 42 seconds
    // ago, and 3700 seconds ago, which is just over an hour and so 100 seconds before the epoch.
    v.now = Instant{} + std::chrono::hours(1);
    v.wall_ms = 0;
    v.error_log = {
        {"Warning", "MCP: server 'fs' is slow to answer", 1, *v.now - std::chrono::seconds(42)},
        {"Engine Error", "Network error: connection reset", 2,
         *v.now - std::chrono::seconds(3700)}};
    // Tool cells pack name, input and output into one string: a "Tool:" line, an "Input:" line
    // with JSON, a blank line, then the result. The doubled backslashes keep \n as a JSON escape
    // inside the input instead of a real line break.
    v.transcript = {
        cell(Role::User, "请解释这个函数 and fix the 🐛 in parse()", "c1"),
        cell(Role::Thinking, "The user wants an explanation.\nLook at parse().", "c2", true),
        cell(Role::Assistant,
             "Sure — `parse()` trims the input ✅\nthen splits it on commas.\nLet me fix it.", "c3"),
        cell(Role::Tool, "Tool: read_file\nInput: {\"path\":\"src/parse.rs\"}\n\nfn parse() {}",
             "c4", true),
        cell(Role::Tool,
             "Tool: Edit\nInput: "
             "{\"file_path\":\"src/"
             "parse.rs\",\"old_string\":\"a\\nX\\nb\",\"new_string\":\"a\\nY\\nb\"}\n\nEdited "
             "src/parse.rs",
             "c5"),
        cell(Role::Tool,
             "Tool: exec_shell\nInput: {\"command\":\"cargo test\"}\n\nError: 2 tests failed", "c6",
             true),
        cell(Role::System, "Mode switched to Act", "c7"),
    };
    v.agent_runs = {{"reviewer", "check the parser for edge cases please", "Looks fine.\nOne nit.",
                     3, false, 1}};
    v.input = "/help me 日本";
    // The end of the text counted in bytes: nine for "/help me " and three for each of the two
    // wide characters, so 15, although the text has 11 characters.
    v.cursor = v.input.size();
    return v;
}

std::vector<MessageCell> long_transcript(std::size_t n) {
    std::vector<MessageCell> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The index makes each id unique, even though the tool and edit cells repeat the same
        // content.
        std::string id = fmt::format("cell-{}", i);
        // The remainder picks the kind, so n = 6 gives question, answer, read, edit, question,
        // answer. Any n below 4 leaves some kinds out.
        switch (i % 4) {
            case 0:
                out.push_back(cell(Role::User,
                                   fmt::format("Question {}: how does the parser handle {}?", i,
                                               "quoted, nested fields"),
                                   id));
                break;
            case 1:
                out.push_back(cell(
                    Role::Assistant,
                    fmt::format("Answer {}. The parser reads one field at a time and keeps a small "
                                "stack of open quotes, so nested fields close in order.\n"
                                "It then trims each field.\nFinally it returns the list.",
                                i),
                    id));
                break;
            case 2:
                out.push_back(cell(Role::Tool,
                                   "Tool: read_file\nInput: {\"path\":\"src/parse.rs\"}\n\nfn "
                                   "parse() {}\nfn trim() {}",
                                   id, true));
                break;
            default:
                out.push_back(
                    cell(Role::Tool,
                         "Tool: Edit\nInput: "
                         "{\"file_path\":\"src/parse.rs\",\"old_string\":\"a\\nb\\nc\\nX\\nd\\ne\","
                         "\"new_string\":\"a\\nb\\nc\\nY\\nd\\ne\"}\n\nEdited src/parse.rs",
                         id));
        }
    }
    return out;
}

app_state::FileTreeState file_tree_state(std::size_t files, bool preview) {
    app_state::FileTreeState t;
    t.loaded = true;
    // Rows are a flat list in display order; nesting shows only in the depth and the path, so each
    // child must be pushed right after its folder's earlier rows.
    auto row = [&](std::string name, std::string path, std::uint64_t depth, bool dir) {
        t.rows.push_back({std::move(name), std::move(path), depth, dir});
    };
    row("src", "src", 0, true);
    row("数据", "数据", 0, true);
    // Just this folder is open. The rows for src and 子目录 have no children after them, which agrees
    // with their being closed.
    t.expanded = {"数据"};
    row("子目录", "数据/子目录", 1, true);
    for (std::size_t i = 0; i < files; ++i) {
        // Padding to five digits keeps names equally long and in numeric order up to index 99999.
        auto name = fmt::format("file_{:05}_報告.txt", i);
        row(name, "数据/" + name, 1, false);
    }
    row("README 🚀.md", "README 🚀.md", 0, false);
    row("main.cpp", "main.cpp", 0, false);
    // The second row from the end is the README, the same file the preview shows. With files = 0
    // there are five rows and this is index 3; in general it is files + 3.
    t.selected = t.rows.size() - 2;
    t.first_visible = 0;
    if (preview) {
        t.preview_path = "README 🚀.md";
        t.preview =
            "   1  # Zorvinta 🚀\n   2  \n   3  日本語のテキスト and a very long line that goes on "
            "past the right edge of any preview pane\n   4  end";
    }
    return t;
}

app_state::DashboardState dashboard_state(app_state::DashboardTab tab, std::size_t rows,
                                          std::size_t results) {
    app_state::DashboardState d;
    d.tab = tab;
    // Indexes 0 to 2 carry the special cases and index 1 is read again after the loop, so fewer
    // than three rows would leave cases out or index past the end. Asking for 1 gives 3.
    rows = std::max<std::size_t>(rows, 3);
    for (std::size_t i = 0; i < rows; ++i) {
        std::string name = i == 0   ? "reviewer"
                           : i == 1 ? "翻訳者-ja"
                           : i == 2 ? "planner_🚀"
                                    : fmt::format("agent-{:05}", i);
        // The same index plays the same part in all three lists: row 1 has the wide name and row 2
        // is disabled for daily use. Row 0 is the one running agent.
        app_state::AgentRow a;
        a.name = name;
        a.description = i == 1 ? "Translates docs into 日本語" : "Reviews diffs for bugs";
        a.running = i == 0;
        a.daily_disabled = i == 2;
        d.agents.push_back(a);
        types::SkillRow sk;
        sk.name = i == 1 ? "部署-deploy" : fmt::format("skill-{:05}", i);
        sk.description = "Deploys the 🚀 service";
        sk.run_as = i == 1 ? "agent:翻訳者-ja" : "inline";
        sk.daily_disabled = i == 2;
        d.skills.push_back(sk);
        types::McpServerInfo m;
        m.name = i == 1 ? "ファイル-fs" : fmt::format("server-{:05}", i);
        m.command = "npx";
        m.args = i == 1 ? std::vector<std::string>{"-y", "@scope/server-fs", "/tmp/数据"}
                        : std::vector<std::string>{};
        m.connected = i != 2;
        // The disconnected server, row 2, reports no tools; the others report 14.
        m.tool_count = i == 2 ? 0 : 14;
        m.daily_disabled = i == 2;
        d.mcp_servers.push_back(m);
    }
    for (std::size_t i = 0; i < results; ++i) {
        app_state::AgentResultRow r;
        r.agent_name = i % 2 ? "翻訳者-ja" : "reviewer";
        r.result_num = i + 1;
        // Cycles through the status values 0, 1 and 2, so three results show three different
        // statuses.
        r.status = static_cast<app_state::RunStatus>(i % 3);
        d.agent_results.push_back(r);
    }
    d.results_open = results > 0;
    // Index 1 exists only from two results on. A single result opens the list with nothing
    // selected, and none leaves it closed.
    d.result_selection = results > 1 ? std::optional<std::uint64_t>(1) : std::nullopt;
    d.selected = 1;
    // Names the row that selected points at. Tabs other than Agents take the skill's name, also
    // when the tab shows servers.
    d.detail_name = tab == app_state::DashboardTab::Agents ? d.agents[1].name : d.skills[1].name;
    // The carriage returns and the wide text are there for the drawing code to cope with; other
    // tabs keep the default detail text.
    if (tab == app_state::DashboardTab::Agents)
        d.detail_text = "Model: default\r\nRuns: 3 — last one 成功\r\n";
    d.expanded_server = d.mcp_servers[1].name;
    // The second tool also fills the third field, a reason, so both kinds of entry are drawn.
    d.expanded_tools = std::vector<types::McpToolInfo>{
        {"read_text", "Reads a text"}, {"read_file", "Reads", "a built-in tool has that name"}};
    return d;
}

types::GovPlan governance_plan(std::size_t tasks) {
    types::GovPlan p;
    p.title = "Ship the 日本語 docs site 🚀";
    p.phase = types::GovPhase::Execute;
    p.root.description = "Docs site";
    p.root.status = types::GovTaskStatus::InProgress;
    // The root already counts as one task. Every phase and leaf adds one and both loops check the
    // same limit, so the total is exactly the larger of tasks and 7. For 7 that is the root and
    // two phases of two leaves; for 8 a third phase follows without leaves.
    std::size_t made = 1, phase = 0;
    const types::GovTaskStatus statuses[] = {
        types::GovTaskStatus::Completed, types::GovTaskStatus::InProgress,
        types::GovTaskStatus::Pending, types::GovTaskStatus::Failed, types::GovTaskStatus::Skipped};
    while (made < std::max<std::size_t>(tasks, 7)) {
        types::GovTask ph;
        ph.description = fmt::format("Phase {} — 設計", ++phase);
        // phase was already incremented for the description, so phase 1 takes index 1, in
        // progress, and phase 2 index 0, completed.
        ph.status = statuses[phase % 2];
        ++made;
        for (int k = 0; k < 2 && made < std::max<std::size_t>(tasks, 7); ++k, ++made) {
            types::GovTask leaf;
            leaf.description = fmt::format("Write page {}.{} 📄", phase, k + 1);
            // Starts one status further on in each phase: phase 1 gives completed and in progress,
            // phase 2 in progress and pending, phase 3 pending and failed. Skipped first appears
            // in phase 4.
            leaf.status = statuses[(phase + std::size_t(k) + 4) % 5];
            if (k == 0) leaf.agent_assigned = "翻訳者-ja";
            ph.children.push_back(leaf);
        }
        // push_back copies the phase, so its leaves must be in place before this line.
        p.root.children.push_back(ph);
    }
    return p;
}

app_state::GovernanceState governance_state(bool with_plan, std::size_t cells, std::size_t tasks) {
    app_state::GovernanceState g;
    if (with_plan) {
        g.plan = governance_plan(tasks);
        g.agent_cards = {{"t1", "翻訳者-ja", "completed", {"docs/index.md", "docs/ja.md"}, {}, {}},
                         {"t2", "reviewer", "running", {}, {}, {}},
                         {"t3", "builder", "failed", {}, {}, {}}};
    }
    static const char* texts[] = {"Plan the 日本語 docs site 🚀",
                                  "I'll split this into phases:\nfirst the outline,\nthen pages.",
                                  "plan saved", "write_file docs/index.md",
                                  "thinking about page order"};
    for (std::size_t i = 0; i < cells; ++i) {
        app_state::MessageCell c;
        // Role and text use the same remainder, so the order of texts has to follow the numbering
        // of the roles.
        c.role = static_cast<app_state::MessageRole>(i % 5);
        c.content = texts[i % 5];
        c.id = fmt::format("g{}", i);
        c.collapsed = false;
        g.transcript.cells.push_back(c);
    }
    g.input = "go ahead, 日本";
    // Right after the comma: the nine characters before it are ASCII, so bytes and characters
    // agree here. The wide characters come after the cursor.
    g.cursor = 9;
    g.streaming = with_plan;
    return g;
}

AppView governance_view(const app_state::GovernanceState& g) {
    AppView v;
    v.screen = Screen::Governance;
    v.mode = Mode::Governance;
    // The view keeps this pointer and one to the transcript cells instead of copies. g must
    // outlive the view, so do not pass a temporary.
    v.governance = &g;
    v.governance_streaming = g.streaming;
    v.transcript_ref = &g.transcript.cells.all();
    v.transcript_stamp = 0;
    v.input = g.input;
    v.cursor = g.cursor;
    // With no scroll position set, the view gets the largest possible offset.
    v.scroll = g.scroll.value_or(UINT64_MAX);
    return v;
}

app_state::WizardState wizard_state(app_state::WizardStep step, std::string input) {
    app_state::WizardState w;
    w.name = "翻訳者-ja";
    w.description = "Translates docs into 日本語 🚀";
    w.system_prompt =
        "You translate English documentation into natural Japanese, keeping code blocks as they "
        "are.";
    w.step = step;
    w.input = std::move(input);
    // Stays at 3 whatever the input is. In text that starts with a three-byte character such as 日,
    // that is the boundary just after it.
    w.cursor = 3;
    return w;
}

}  // namespace zv::test
