// Fixture views shared by the widget tests and the render benchmark.
#include "fixtures.hpp"

#include <fmt/format.h>

namespace zv::test {

using namespace tui::view;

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
    v.now = Instant{} + std::chrono::hours(1);
    v.wall_ms = 0;
    v.error_log = {
        {"Warning", "MCP: server 'fs' is slow to answer", 1, *v.now - std::chrono::seconds(42)},
        {"Engine Error", "Network error: connection reset", 2,
         *v.now - std::chrono::seconds(3700)}};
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
    v.cursor = v.input.size();
    return v;
}

std::vector<MessageCell> long_transcript(std::size_t n) {
    std::vector<MessageCell> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = fmt::format("cell-{}", i);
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

}  // namespace zv::test
