// The shell tool's command policy: pure functions that decide whether a command runs at once,
// runs only after the user approves it, or is refused with a text the model is shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/exec_settings.hpp"

namespace zv::tools {

using config::ExecSecurity;

// The settings the shell tool holds, from the configuration's [tools.exec].
struct ExecPolicy {
    std::vector<std::string> allowlist;
    bool ask = false;
    ExecSecurity security = ExecSecurity::Full;
};

struct CommandAnalysis {
    std::string command;  // as sent, not trimmed: the decision and the verdict texts use it
    std::string lowered;
    // Chains, pipes, background jobs, substitutions or redirections: the command does more than
    // run the program its first word names, so an allowlist entry cannot vouch for it.
    bool compound = false;
    std::vector<std::pair<std::string, std::string>> assignments;  // leading NAME=value words
    std::vector<std::string> words;
};

// Both flags false: refused, and `message` is the refusal. `needs_approval`: `message` is the
// prompt (for allowed commands it says whether the ask setting wants a confirmation anyway).
struct ExecDecision {
    std::string message;
    bool allowed = false;
    bool needs_approval = false;
};

// Shell-like word splitting: quotes and backslashes are honoured and removed.
std::vector<std::string> split_shell_words(std::string_view text);

// The first variable of the blocked list that the command's leading assignments set.
std::optional<std::string> find_blocked_env_var(std::string_view command);

bool is_dangerous_command(std::string_view command);
bool is_global_search(std::string_view command);
bool is_compound_command(std::string_view command);

// Whole-command match against the allowlist: an entry with "*" is a wildcard over the trimmed
// command; any other entry matches the command itself or the command followed by a blank or "-".
bool is_allowlisted(std::string_view command, const std::vector<std::string>& allowlist);

CommandAnalysis analyze_command(std::string_view command);
ExecDecision evaluate_exec_policy(const CommandAnalysis& analysis, const ExecPolicy& policy);

}  // namespace zv::tools
