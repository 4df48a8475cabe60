// The slash-command table and its lookups: pure functions over constant data.
#include "app_state/slash.hpp"

#include <array>

namespace zv::app_state {
namespace {

// Holds one constant row for each slash command and answers exact and prefix searches over the
// rows. Exact searches end in has_word and prefix searches in has_prefix, so a name and its
// aliases count alike. Results are pointers or a span into the table itself, which has static
// storage, so callers may keep them and must not free them. usage_options reads sub-commands out
// of the usage texts, which makes the brackets and bars in those texts data as well as display.
constexpr std::array<std::string_view, 0> kNoAliases{};
constexpr std::array<std::string_view, 1> kExitAliases{"quit"};
constexpr std::array<std::string_view, 1> kMcpAliases{"tools"};
constexpr std::array<std::string_view, 1> kLogsAliases{"events"};

// The aliases member is a span and owns nothing, so it must point at arrays with static storage
// like the ones above. The size has to follow the number of rows: too many rows do not compile,
// but too few would leave blank rows at the end.
const std::array<SlashCommand, 15> kCommands{{
    {"help", kNoAliases, "Show help for all commands, or a specific command",
     "/help [command] \u2014 show all commands or detailed help for a specific one",
     CommandCategory::Basic},
    {"mode", kNoAliases, "Show or switch interaction mode",
     "/mode [plan|ask|act|yolo] \u2014 show current mode or switch to a specific one",
     CommandCategory::Basic},
    {"status", kNoAliases, "Show system status overview",
     "/status \u2014 show mode, model, session, budget", CommandCategory::Basic},
    {"exit", kExitAliases, "Exit the application", "/exit \u2014 gracefully shut down and exit",
     CommandCategory::Basic},
    {"model", kNoAliases, "Show active model info or switch models",
     "/model [show|list|set <name>] \u2014 show current, list available, or switch model",
     CommandCategory::ModelAndContext},
    {"budget", kNoAliases, "View or set monthly budget cap",
     "/budget [show|set <usd>|off] \u2014 view, set or remove the per-session budget limit",
     CommandCategory::ModelAndContext},
    {"compact", kNoAliases, "View or set context compact threshold",
     "/compact [show|set <threshold>] \u2014 view or set the token threshold for compaction",
     CommandCategory::ModelAndContext},
    {"session", kNoAliases, "Manage conversation sessions",
     "/session [list|name|switch|delete|rename|prune <n>] \u2014 manage sessions",
     CommandCategory::Session},
    {"agent", kNoAliases, "Manage and run AI agents",
     "/agent [list|new|edit|rm <name>|watch|run <name>] \u2014 manage agents",
     CommandCategory::Extensions},
    {"skill", kNoAliases, "Manage skills",
     "/skill [list|show|install|delete|run <name>] \u2014 manage skills",
     CommandCategory::Extensions},
    {"mcp", kMcpAliases, "Manage MCP tool servers",
     "/mcp [list|register|remove|update|tools] \u2014 manage MCP servers",
     CommandCategory::Extensions},
    {"persona", kNoAliases, "Manage AI personas",
     "/persona [list|activate|deactivate|promote <agent>|delete] \u2014 manage personas",
     CommandCategory::Extensions},
    {"scope", kNoAliases, "Manage perception scope group",
     "/scope [show|set|add|remove|list|clear] \u2014 manage scope directories",
     CommandCategory::System},
    {"logs", kLogsAliases, "View system event logs",
     "/logs [list|summary|prune <ndays>d] \u2014 view or manage event logs",
     CommandCategory::System},
    {"clear", kNoAliases, "Clear the transcript display",
     "/clear \u2014 clear the current transcript display", CommandCategory::Basic},
}};

// Removes one slash at most: "/help" becomes "help", while "//help" becomes "/help" and then
// matches no row. Empty text is tested first because front() needs a character.
std::string_view drop_slash(std::string_view text) {
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

// Compares whole words and case, so "Help" and "hel" both fail.
bool has_word(const SlashCommand& command, std::string_view word) {
    if (command.name == word) return true;
    for (auto alias : command.aliases)
        if (alias == word) return true;
    return false;
}

// A command counts once even when its name and an alias both fit. The prefix "to" finds mcp
// through its alias "tools".
bool has_prefix(const SlashCommand& command, std::string_view prefix) {
    if (command.name.starts_with(prefix)) return true;
    for (auto alias : command.aliases)
        if (alias.starts_with(prefix)) return true;
    return false;
}

}  // namespace

std::string_view category_label(CommandCategory category) {
    // Without a default branch the compiler can warn when a new category has no label. The empty
    // text after the switch serves values outside the enumeration.
    switch (category) {
        case CommandCategory::Basic:
            return "Basic";
        case CommandCategory::ModelAndContext:
            return "Model & Context";
        case CommandCategory::Session:
            return "Session";
        case CommandCategory::Extensions:
            return "Extensions";
        case CommandCategory::System:
            return "System";
    }
    return "";
}

bool SlashCommand::matches(std::string_view text) const {
    return has_word(*this, drop_slash(text));
}

std::span<const SlashCommand> slash_commands() {
    return kCommands;
}

const SlashCommand* find_command(std::string_view text) {
    for (const auto& command : kCommands)
        if (command.matches(text)) return &command;
    return nullptr;
}

// Unlike find_command, this takes the word as it stands: "help" is found, "/help" is not.
const SlashCommand* find_command_word(std::string_view word) {
    for (const auto& command : kCommands)
        if (has_word(command, word)) return &command;
    return nullptr;
}

// Keeps table order. "/s" gives status, session, skill and scope; "/" alone or empty text gives
// every row.
std::vector<const SlashCommand*> matching_commands(std::string_view prefix) {
    prefix = drop_slash(prefix);
    std::vector<const SlashCommand*> out;
    for (const auto& command : kCommands)
        if (prefix.empty() || has_prefix(command, prefix)) out.push_back(&command);
    return out;
}

// Must use the same test as matching_commands, so that the count equals the size of that list
// without building it.
std::size_t matching_command_count(std::string_view prefix) {
    prefix = drop_slash(prefix);
    std::size_t n = 0;
    for (const auto& command : kCommands)
        if (prefix.empty() || has_prefix(command, prefix)) ++n;
    return n;
}

// "/mode [plan|ask|act|yolo]" gives four pieces and "/help [command]" gives one. Without a
// complete pair of brackets the result is empty. A piece keeps its argument, as in "set <name>".
std::vector<std::string> usage_options(std::string_view usage) {
    std::vector<std::string> out;
    auto open = usage.find('[');
    if (open == std::string_view::npos) return out;
    auto close = usage.find(']', open + 1);
    if (close == std::string_view::npos) return out;
    auto inside = usage.substr(open + 1, close - open - 1);
    while (true) {
        auto bar = inside.find('|');
        // With no bar left, bar is npos and substr takes all that remains, so the last piece is
        // stored before the loop ends.
        out.emplace_back(inside.substr(0, bar));
        if (bar == std::string_view::npos) break;
        inside.remove_prefix(bar + 1);
    }
    return out;
}

}  // namespace zv::app_state
