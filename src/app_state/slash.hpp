// The slash-command table: every command the prompt line understands, described once, with the
// lookups that feed /help, the completion popup and Tab completion of sub-commands.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app_state {

enum class CommandCategory : std::uint8_t { Basic, ModelAndContext, Session, Extensions, System };

std::string_view category_label(CommandCategory category);

struct SlashCommand {
    std::string_view name;
    std::span<const std::string_view> aliases;
    std::string_view description;
    std::string_view usage;
    CommandCategory category;

    // True when the text, with one leading "/" dropped, is the name or one of the aliases.
    bool matches(std::string_view text) const;
};

// The fifteen rows in listing order; the order decides the first match of every lookup.
std::span<const SlashCommand> slash_commands();

const SlashCommand* find_command(std::string_view text);
const SlashCommand* find_command_word(std::string_view word);
std::vector<const SlashCommand*> matching_commands(std::string_view prefix);
std::size_t matching_command_count(std::string_view prefix);

// The pieces of the first bracketed part of a usage text, split at "|".
std::vector<std::string> usage_options(std::string_view usage);

}  // namespace zv::app_state
