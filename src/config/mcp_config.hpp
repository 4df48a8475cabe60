// The MCP server list of the user configuration file: listing it, and adding or removing entries
// in place, so that the rest of the file (comments, layout, other tables) stays as the user wrote
// it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "runtime/result.hpp"

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace zv::config {

struct McpConfigError {
    enum class Kind { Io, Parse, Serialize, AlreadyExists, NotFound };

    Kind kind;
    // The system's error text, the TOML reader's or writer's message, or the server name.
    std::string value;
    // For Parse: the reason on one line ("line 2, column 7: …"), when the reader gave one.
    std::string brief = {};

    // "I/O error: {}", "TOML parse error: {}", "TOML serialize error: {}",
    // "MCP server '{}' already exists in config", "MCP server '{}' not found in config".
    std::string text() const;
    // Io("...") and so on.
    std::string debug() const;
};

// Appends an entry (name, command, args, max_result_size when set). Fails with AlreadyExists when
// a table entry of that name is there; creates the file (mode 0600) and its folder when missing.
Status<McpConfigError> save_mcp_server_to_config(const std::filesystem::path& path,
                                                 const McpServerConfig& server);

// Removes every table entry of that name; NotFound when there is none.
Status<McpConfigError> remove_mcp_server_from_config(const std::filesystem::path& path,
                                                     const std::string& name);

// Rewrites the command and args of the first table entry of that name in place, keeping its
// other keys and the rest of the file; NotFound when there is none. With `rename_to` the entry
// takes that name too (AlreadyExists when another entry has it), keeping its settings.
Status<McpConfigError> update_mcp_server_in_config(const std::filesystem::path& path,
                                                   const std::string& name,
                                                   const std::string& command,
                                                   const std::vector<std::string>& args,
                                                   const std::string& rename_to = {});

// The table entries in file order; an empty list without a file or without mcp_servers. Entries
// that are not tables or lack a string name or command are skipped.
Result<std::vector<McpServerConfig>, McpConfigError> read_mcp_servers_from_config(
    const std::filesystem::path& path);

// The lenient reading of one element of mcp_servers.
std::optional<McpServerConfig> mcp_server_from_value(const toml::node& value);

}  // namespace zv::config
