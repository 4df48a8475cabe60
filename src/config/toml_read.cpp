// TOML value conversions with the system's error texts.
#include "config/toml_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "config/text.hpp"
#include "runtime/markup_depth.hpp"

namespace zv::config::detail {
namespace {

// Turns toml++ nodes into typed values and failures into messages. parse_toml checks the nesting,
// runs the parser and, on a syntax error, has located_message quote the line found by line_of,
// unless that line may hold a secret. The read_ functions take one node each and return either the
// value or a ReadError that carries the text and the node at fault; read_mcp_server builds on the
// simpler ones and passes their errors on unchanged. in_document_order gives it the keys in the
// order they were written.
std::string_view line_of(std::string_view text, std::size_t line_no) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < line_no; ++i) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string float_text(double d) {
    std::string s = fmt::format("{}", d);
    // Keeps a whole number recognisable as a float: text such as "3" becomes "3.0". The letters in
    // the set leave exponents, inf and nan as they are.
    if (s.find_first_of(".eEin") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Looks at the whole line, values and comments included. Words are runs of ASCII letters and
// digits, so "api_key" splits into api and key and matches, while "tokens" is a different word
// from "token" and does not.
bool may_hold_secret(std::string_view line) {
    // Word by word, so that "max_tokens" is not mistaken for a token.
    std::string lower = ascii_lower(line);
    std::size_t i = 0;
    while (i < lower.size()) {
        while (i < lower.size() && !std::isalnum(static_cast<unsigned char>(lower[i]))) ++i;
        std::size_t start = i;
        while (i < lower.size() && std::isalnum(static_cast<unsigned char>(lower[i]))) ++i;
        std::string_view word(lower.data() + start, i - start);
        if (word == "key" || word == "apikey" || word == "token" || word == "secret" ||
            word == "password")
            return true;
    }
    return false;
}

std::string unexpected(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: {
            const std::string& s = n.as_string()->get();
            return "string " + detail::debug_quoted(s);
        }
        case toml::node_type::integer:
            return fmt::format("integer `{}`", n.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(n.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", n.as_boolean()->get());
        case toml::node_type::array:
            return "sequence";
        // Dates and times land here together with tables, so they too are called a map.
        default:
            return "map";
    }
}

// The error points at the node itself, so the parsed table must still be alive when the error is
// used.
ReadError invalid_type(const toml::node& n, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", unexpected(n), expected), &n};
}

Read<std::string> read_string(const toml::node& n) {
    if (auto s = n.as_string()) return s->get();
    return err(invalid_type(n, "a string"));
}

Read<bool> read_bool(const toml::node& n) {
    if (auto b = n.as_boolean()) return b->get();
    return err(invalid_type(n, "a boolean"));
}

Read<std::uint64_t> read_u64(const toml::node& n, std::string_view expected) {
    auto i = n.as_integer();
    if (!i) return err(invalid_type(n, expected));
    // A negative number has the right type but not the right range, hence "invalid value" instead
    // of "invalid type". TOML integers are read as signed 64-bit, so the cast below loses nothing.
    if (i->get() < 0)
        return err(
            ReadError{fmt::format("invalid value: {}, expected {}", unexpected(n), expected), &n});
    return static_cast<std::uint64_t>(i->get());
}

Read<std::uint32_t> read_u32(const toml::node& n) {
    auto i = n.as_integer();
    if (!i) return err(invalid_type(n, "u32"));
    // The comparison is made in 64 bits, before the cast: 4294967295 passes and 4294967296 is
    // refused instead of wrapping to 0.
    if (i->get() < 0 || i->get() > std::numeric_limits<std::uint32_t>::max())
        return err(ReadError{fmt::format("invalid value: {}, expected u32", unexpected(n)), &n});
    return static_cast<std::uint32_t>(i->get());
}

Read<std::int64_t> read_i64(const toml::node& n) {
    if (auto i = n.as_integer()) return i->get();
    return err(invalid_type(n, "i64"));
}

Read<double> read_f64(const toml::node& n) {
    if (auto f = n.as_floating_point()) return f->get();
    // A whole number is accepted where a float is wanted, so 3 reads as 3.0. Beyond 2^53 the
    // result may be rounded.
    if (auto i = n.as_integer()) return static_cast<double>(i->get());
    return err(invalid_type(n, "f64"));
}

// Stops at the first element that is not a string, and the error points at that element, not at
// the array.
Read<std::vector<std::string>> read_strings(const toml::node& n) {
    auto arr = n.as_array();
    if (!arr) return err(invalid_type(n, "a sequence"));
    std::vector<std::string> out;
    for (const toml::node& el : *arr) {
        auto s = read_string(el);
        if (!s) return err(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Accepts a server in two forms: a table with named keys, or an array with the fields by position.
// In both, name and command are required and the other three fields keep the defaults of
// McpServerConfig when absent.
Read<McpServerConfig> read_mcp_server(const toml::node& n) {
    McpServerConfig m;
    if (auto t = n.as_table()) {
        bool has_name = false, has_command = false;
        // Going in document order makes the reported error the first bad value in the file. Keys
        // that match no branch are passed over, and missing fields are reported only after the
        // values present have been read.
        for (auto [key, value] : in_document_order(*t)) {
            if (key == "name") {
                auto s = read_string(*value);
                if (!s) return err(s.error());
                m.name = std::move(*s);
                has_name = true;
            } else if (key == "command") {
                auto s = read_string(*value);
                if (!s) return err(s.error());
                m.command = std::move(*s);
                has_command = true;
            } else if (key == "args") {
                auto a = read_strings(*value);
                if (!a) return err(a.error());
                m.args = std::move(*a);
            } else if (key == "max_result_size") {
                auto v = read_u64(*value, "u64");
                if (!v) return err(v.error());
                m.max_result_size = *v;
            } else if (key == "daily_disabled") {
                auto b = read_bool(*value);
                if (!b) return err(b.error());
                m.daily_disabled = *b;
            }
        }
        if (!has_name) return err(ReadError{"missing field `name`", &n});
        if (!has_command) return err(ReadError{"missing field `command`", &n});
        return m;
    }
    // The positions are name, command, args, max_result_size and daily_disabled. ["fs", "run",
    // ["-v"]] sets the first three; elements after the fifth are not looked at.
    if (auto arr = n.as_array()) {
        if (arr->size() < 2)
            return err(ReadError{fmt::format("invalid length {}, expected struct McpServerConfig "
                                             "with 5 elements",
                                             arr->size()),
                                 &n});
        auto name = read_string(*arr->get(0));
        if (!name) return err(name.error());
        auto command = read_string(*arr->get(1));
        if (!command) return err(command.error());
        m.name = std::move(*name);
        m.command = std::move(*command);
        if (arr->size() > 2) {
            auto a = read_strings(*arr->get(2));
            if (!a) return err(a.error());
            m.args = std::move(*a);
        }
        if (arr->size() > 3) {
            auto v = read_u64(*arr->get(3), "u64");
            if (!v) return err(v.error());
            m.max_result_size = *v;
        }
        if (arr->size() > 4) {
            auto b = read_bool(*arr->get(4));
            if (!b) return err(b.error());
            m.daily_disabled = *b;
        }
        return m;
    }
    return err(invalid_type(n, "struct McpServerConfig"));
}

// toml++ iterates a table by key, so the entries are sorted again by where their values begin. The
// result holds views and pointers into `t`, which must outlive it and stay unchanged.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(
    const toml::table& t) {
    std::vector<std::pair<std::string_view, const toml::node*>> out;
    for (const auto& [key, value] : t) out.emplace_back(key.str(), &value);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.second->source().begin;
        const auto& pb = b.second->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return out;
}

std::string located_message(std::string_view text, const toml::source_region& where,
                            std::string_view description, bool hide_strings) {
    std::size_t line_no = where.begin.line, column = where.begin.column;
    if (line_no == 0) return std::string(description);
    std::string_view line = line_of(text, line_no);
    std::string num = std::to_string(line_no);
    // As wide as the line number, so that the bars line up under each other.
    std::string pad(num.size(), ' ');
    std::string shown, marker;
    // The second test covers errors about strings, where the quoted line could show part of a
    // value without any of the telltale words. When the line is withheld, the marker stays empty
    // as well.
    if (may_hold_secret(line) ||
        (hide_strings && ascii_lower(description).find("string") != std::string::npos)) {
        shown = "(line not shown: it may hold a secret)";
    } else {
        shown = std::string(line);
        // A region from column 5 to column 8 of one line gets four spaces and three carets. One
        // that spans lines, or is empty, gets a single caret at its start.
        std::size_t width = 1;
        if (where.end.line == where.begin.line && where.end.column > column)
            width = where.end.column - column;
        marker = std::string(column > 0 ? column - 1 : 0, ' ') + std::string(width, '^');
    }
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}\n{}\n",
                       line_no, column, pad, num, shown, pad, marker, description);
}

Result<toml::table, ConfigError> parse_toml(std::string_view text) {
    // Only the view is shortened. The parser and located_message both get this same view, so the
    // quoted line comes from the text that was parsed.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // Dotted keys, headers, arrays and inline tables past the bound are refused before the reader
    // (which descends once per level) sees them.
    if (toml_nests_too_deep(text)) {
        auto message = json_too_deep_message("the TOML");
        return err(ConfigError::parse(message, message));
    }
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        // Two texts are handed over: the full one with the quoted line and marker, and a one-line
        // form with only the position and the description.
        return err(ConfigError::parse(
            located_message(text, e.source(), e.description(), true),
            at.line ? fmt::format("line {}, column {}: {}", at.line, at.column, e.description())
                    : std::string(e.description())));
    }
}

}  // namespace zv::config::detail
