// One configuration file as read: one optional member per known top-level key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/error.hpp"
#include "config/exec_settings.hpp"
#include "runtime/result.hpp"

namespace zv::config {

struct FileConfig {
    std::optional<std::string> provider;
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::vector<McpServerConfig>> mcp_servers;
    std::optional<std::vector<std::string>> hook_commands;
    std::optional<std::string> system_prompt;
    std::optional<double> context_compact_threshold;
    std::optional<std::uint64_t> context_young_rounds;
    std::optional<std::uint64_t> context_window_override;
    std::optional<std::string> search_provider;
    std::optional<std::string> search_base_url;
    std::optional<std::string> proxy_url;
    std::optional<std::string> no_proxy;
    std::optional<std::string> browser_path;
    std::optional<bool> chrome_headless;
    std::optional<bool> ambiguous_wide;
    std::optional<EmbeddingConfig> embedding;
    std::optional<std::vector<std::string>> primary_models;
    std::optional<std::string> secondary_model;
    std::optional<std::string> secondary_provider;
    std::optional<std::string> secondary_api_key;
    std::optional<std::string> secondary_base_url;
    std::optional<std::uint32_t> secondary_max_tokens;
    std::optional<ToolsConfig> tools;
    std::optional<AuthConfig> auth;
    std::optional<std::uint64_t> max_file_backups;

    bool operator==(const FileConfig&) const = default;
};

// Reads and converts one configuration file. Io when it cannot be read as UTF-8 text, Parse when
// its TOML is invalid or a known key holds a value of the wrong type or range. A parse message
// never quotes a line that may hold a secret. Only a regular file of at most CONFIG_FILE_LIMIT
// bytes is read; with `within` set (a project's file), only one whose real path lies inside that
// folder, so a link out of the project is not followed.
inline constexpr std::size_t CONFIG_FILE_LIMIT = 4 * 1024 * 1024;
Result<FileConfig, ConfigError> read_file_config(const std::filesystem::path& path,
                                                 const std::filesystem::path& within = {});

// What a configuration file that cannot be read as a whole still shows of its secrets, read
// line by line from its text: the value of each `name = value` whose name (its last dotted part)
// speaks of a key, token, secret or password, and each address under a name ending in "url"
// (whose login and key parameters are secret). Quoted or not; nothing else of the file is taken.
struct TextSecret {
    std::string name;
    std::string value;
    bool address = false;
};
std::vector<TextSecret> secrets_in_config_text(std::string_view text);
// The same for a file on disk (none when it cannot be read).
std::vector<TextSecret> secrets_in_config_file(const std::filesystem::path& path);

// The same over text already in memory (the path only names the file in messages).
Result<FileConfig, ConfigError> parse_file_config(std::string_view text);

// The keys a project's own file may set: the models used, how long their answers may be, the
// project's prompt (text for the model like the project's rules file, which reaches it through
// the same secret check and asks for nothing the modes do not ask) and when the conversation is
// summarised (both bounds clamped). None of them can send a request elsewhere, run anything, or
// weaken a guard; a project that could set any other key (backups, the browser's window, the
// context window, an endpoint, a command) would steer the program for whoever opens the folder.
inline constexpr std::string_view PROJECT_KEYS[] = {
    "max_tokens",    "primary_models",            "secondary_model",     "secondary_max_tokens",
    "system_prompt", "context_compact_threshold", "context_young_rounds"};

// A project's file as read: only PROJECT_KEYS set, and every other key it holds, known or not,
// by its dotted name ("embedding.provider", "tools.exec.security"), in file order.
struct ProjectConfig {
    FileConfig file;
    std::vector<std::string> ignored;
};

// Reads a project's file as `read_file_config` does (the same errors), keeping PROJECT_KEYS only.
Result<ProjectConfig, ConfigError> read_project_config(const std::filesystem::path& path,
                                                       const std::filesystem::path& within);

}  // namespace zv::config
