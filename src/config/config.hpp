// The resolved configuration: built-in defaults, then the project file, then the user file, then
// the environment. Every subsystem reads its settings from one `Config` value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::config {

struct FileConfig;

// One MCP server to start as a child process.
struct McpServerConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::uint64_t> max_result_size;
    bool daily_disabled = false;

    bool operator==(const McpServerConfig&) const = default;
};

// Which service computes embedding vectors for stored memories.
struct EmbeddingConfig {
    bool enabled = false;
    std::string provider;
    std::string model;
    std::string base_url;
    std::optional<std::string> api_key;  // a credential: never log it
    std::uint64_t dimension = 768;
    std::uint64_t batch_size = 10;

    bool operator==(const EmbeddingConfig&) const = default;
};

// The saved sign-in. Empty tokens and zero times mean nothing is saved.
struct AuthConfig {
    std::string access_token;   // a credential: never log it
    std::string refresh_token;  // a credential: never log it
    std::int64_t token_expires_at = 0;
    std::int64_t cached_at = 0;

    bool signed_in() const { return !access_token.empty() || !refresh_token.empty(); }
    bool operator==(const AuthConfig&) const = default;
};

// The shell tool's approval settings as texts; exec_settings.hpp converts them for the policy.
struct ExecSettings {
    std::string security = "relaxed";
    std::string ask = "on-denied";
    std::vector<std::string> allowlist;

    bool operator==(const ExecSettings&) const = default;
};

// A key from a vendor's own variable (ANTHROPIC_API_KEY, OPENAI_API_KEY, ...): it is that
// vendor's and is sent to no other.
struct VendorKey {
    std::string variable;
    std::string vendor;
    std::string key;  // a credential: never log it
};

// A value met while loading that is a secret or may hold one (an address with a user's password
// or a key parameter), kept whichever source won, so that an overridden one is known too.
struct SeenSecret {
    std::string name;  // what a redaction shows
    std::string value;
    bool address = false;
};

// Reads one environment variable; nullopt when it is absent or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as an EnvLookup.
std::optional<std::string> process_env(std::string_view name);

struct Config {
    std::string provider = "auto";
    std::string api_key;  // empty = no key; a credential: never log it
    std::optional<std::string> base_url;
    std::uint32_t max_tokens = 8192;
    std::vector<McpServerConfig> mcp_servers;
    std::vector<std::string> hook_commands;
    std::optional<std::string> system_prompt;
    double context_compact_threshold = 0.8;
    std::uint64_t context_young_rounds = 2;
    std::optional<std::uint64_t> context_window_override;
    std::string search_provider = "duckduckgo";
    std::optional<std::string> search_base_url;
    std::optional<std::string> proxy_url;
    std::optional<std::string> no_proxy;
    std::optional<std::string> browser_path;
    bool chrome_headless = true;
    // Whether the terminal draws letters of ambiguous width (±, Cyrillic, Greek) two columns
    // wide; unset, the locale says.
    std::optional<bool> ambiguous_wide;
    EmbeddingConfig embedding;
    std::vector<std::string> primary_models{"claude-sonnet-4-20250514"};
    std::optional<std::string> secondary_model;
    std::optional<std::string> secondary_provider;
    std::optional<std::string> secondary_api_key;  // a credential: never log it
    std::optional<std::string> secondary_base_url;
    std::optional<std::uint32_t> secondary_max_tokens;
    ExecSettings tools;
    AuthConfig auth;
    std::uint64_t max_file_backups = 10;
    // Where an earlier version kept sessions.db; derived, never read from a file.
    std::filesystem::path data_dir;

    // The vendor variables that are set, in their fixed order (none when ZORVINTA_API_KEY is):
    // choose_key() gives one of them to its own vendor once the provider is final.
    std::vector<VendorKey> vendor_keys;
    // True when choose_key named the vendor from the provider "auto": the key's form is read as
    // under "auto" (OpenRouter detected from it).
    bool provider_from_auto = false;
    // Every key and every address met in the files, the environment and on the command line.
    std::vector<SeenSecret> seen_secrets;

    // Problems met while loading (a file skipped, a key ignored), in words, for the interface to
    // show; each was also logged as a warning.
    std::vector<std::string> load_warnings;
    // A configuration file that could not be read, said once as a sentence that names the file,
    // the line and the key, for the transcript at start.
    std::vector<std::string> load_notices;

    // The built-in values, data_dir included.
    static Config defaults();

    // Applies one parsed configuration file over this record (keys the file leaves out change
    // nothing).
    void apply_file(FileConfig file);

    // Decides which key the main provider gets, once the provider is final (after the command
    // line): a vendor variable's key goes to its own vendor only. With the provider "auto" the
    // first vendor variable names the vendor and its key is used; with a provider that has its
    // own variable, that key is used; any other provider keeps the configured key, and when it
    // has none the reason goes to load_notices. The vendor keys are spent: a second call changes
    // nothing.
    void choose_key();

    // Resolves the settings of this run: defaults, ".zorvinta/config.toml" under the current
    // folder, the user file, then the environment. Never fails; problems become warnings.
    static Config load();
    // The same with an explicit project folder and environment.
    static Config load(const std::filesystem::path& project_dir, const EnvLookup& env);
};

// The legacy data folder: $XDG_DATA_HOME, else <profile>/.local/share, joined with "zorvinta";
// "~/.local/share/zorvinta" (not expanded) when neither can be determined.
std::filesystem::path default_data_dir();

}  // namespace zv::config
