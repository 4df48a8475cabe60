// The shell tool's approval settings: the texts of [tools.exec] as read from a file, and their
// conversion into the policy that the shell tool enforces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::config {

// [tools.exec]: each key may be left out.
struct ExecConfig {
    std::optional<std::string> security;
    std::optional<std::string> ask;
    std::optional<std::vector<std::string>> allowlist;

    bool operator==(const ExecConfig&) const = default;
};

// [tools]
struct ToolsConfig {
    std::optional<ExecConfig> exec;

    bool operator==(const ToolsConfig&) const = default;
};

enum class ExecSecurity { Deny, Allowlist, Full };

// Trimmed and lower-cased: "deny" → Deny, "allowlist"/"whitelist" → Allowlist, "relaxed"/"full"
// → Full. Any other text (misspelt, empty) fails closed to Deny and logs a warning naming it.
ExecSecurity parse_exec_security(std::string_view text);

// Trimmed and lower-cased: "always"/"on-every-command" → true (confirm every command),
// "on-denied" → false. Any other text fails closed to true and logs a warning naming it.
bool parse_exec_ask(std::string_view text);

}  // namespace zv::config
