// Reading TOML values into configuration records with the system's own error texts
// ("invalid type: ..., expected ..."), and parse messages that never quote a secret's line.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/error.hpp"
#include "runtime/result.hpp"

namespace zv::config::detail {

// A conversion failure: the description and the node it concerns.
struct ReadError {
    std::string description;
    const toml::node* at = nullptr;
};

template <class T>
using Read = Result<T, ReadError>;

// "string \"x\"", "integer `1`", "floating point `1.5`", "boolean `true`", "sequence", "map".
std::string unexpected(const toml::node& n);
ReadError invalid_type(const toml::node& n, std::string_view expected);

Read<std::string> read_string(const toml::node& n);
Read<bool> read_bool(const toml::node& n);
Read<std::uint64_t> read_u64(const toml::node& n, std::string_view expected);
Read<std::uint32_t> read_u32(const toml::node& n);
Read<std::int64_t> read_i64(const toml::node& n);
Read<double> read_f64(const toml::node& n);
Read<std::vector<std::string>> read_strings(const toml::node& n);
// The strict reading of one mcp_servers element (a table, or an array taken by position).
Read<McpServerConfig> read_mcp_server(const toml::node& n);

// A table's entries in the order they stand in the text.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& t);

// Parses TOML text (a leading byte-order mark is skipped); the error is the reader's message.
Result<toml::table, ConfigError> parse_toml(std::string_view text);

// "TOML parse error at line L, column C", the offending line with a marker under it, then the
// description. The line is replaced by a notice when it may hold a secret, or, with
// `hide_strings`, when the error lies inside a string (whose opening line may be far above).
std::string located_message(std::string_view text, const toml::source_region& where,
                            std::string_view description, bool hide_strings = false);

// True for a line whose key looks like a credential (key, token, secret, password).
bool may_hold_secret(std::string_view line);

}  // namespace zv::config::detail
