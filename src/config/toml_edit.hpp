// A small text-level view of a TOML document, enough to edit one table in place: the document is
// cut into statements (blank lines, comments, table headers, key/value pairs) with their byte
// ranges, so that an edit can replace or remove exactly the statements it concerns and leave
// every other byte as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace zv::config::detail {

struct Statement {
    enum class Kind { Blank, Comment, Table, ArrayTable, KeyValue };
    Kind kind = Kind::Blank;
    std::size_t begin = 0;        // start of its first line
    std::size_t end = 0;          // after its last line end (or the end of the text)
    std::size_t value_begin = 0;  // KeyValue: the value's bytes
    std::size_t value_end = 0;
    std::vector<std::string> path;  // the header's or the key's dotted path, unquoted

    bool is_header() const { return kind == Kind::Table || kind == Kind::ArrayTable; }
    bool is_content() const { return kind != Kind::Blank && kind != Kind::Comment; }
};

// Cuts a document into statements; nullopt when the text does not scan as TOML.
std::optional<std::vector<Statement>> scan_statements(std::string_view text);

// True when the statement belongs to the root table (no header before it).
bool in_root(const std::vector<Statement>& statements, std::size_t index);

// Index one past the last statement of the section that starts at `header` (the section runs to
// the next header that is not below `below`: a prefix path that keeps sub-tables inside it).
std::size_t section_end(const std::vector<Statement>& statements, std::size_t header,
                        const std::vector<std::string>& below);

// A value written inline: strings as basic strings, tables as inline tables.
std::string inline_value(const toml::node& value);

// A key as TOML needs it: bare when it can be, else a basic string.
std::string toml_key(std::string_view key);

}  // namespace zv::config::detail
