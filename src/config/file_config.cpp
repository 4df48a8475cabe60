// Reads one configuration file into a FileConfig: known keys by exact name, unknown keys skipped,
// the first wrong value fails the whole file.
#include "config/file_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "config/text.hpp"
#include "config/toml_read.hpp"
#include "platform/regular_file.hpp"

namespace zv::config {
namespace {

using detail::ReadError;
// Holds either the value read or the ReadError that stopped it, so each reader below can pass a
// failure up unchanged.
template <class T>
using Read = detail::Read<T>;

// Runs the reading and stores its value only on success; on failure the member stays as it was.
// The return value is the failure, so nullopt means success, the reverse of testing a Read.
template <class T, class Fn>
std::optional<ReadError> set(std::optional<T>& member, Fn&& reading) {
    auto r = reading();
    if (!r) return r.error();
    member = std::move(*r);
    return std::nullopt;
}

// Starts from the defaults of EmbeddingConfig, so a table that leaves out dimension and batch_size
// yields 768 and 10. The result is a full record: it no longer shows which keys the file really
// held.
Read<EmbeddingConfig> read_embedding(const toml::node& n) {
    auto t = n.as_table();
    if (!t) return err(detail::invalid_type(n, "struct EmbeddingConfig"));
    EmbeddingConfig e;
    for (auto [key, value] : detail::in_document_order(*t)) {
        std::optional<ReadError> failure;
        // A lambda cannot return from the enclosing loop, so it leaves the error in `failure` for
        // the check at the end of the pass. The targets are plain strings, which set() does not
        // take.
        auto text = [&](std::string& target) {
            auto s = detail::read_string(*value);
            if (s)
                target = std::move(*s);
            else
                failure = s.error();
        };
        if (key == "enabled") {
            auto b = detail::read_bool(*value);
            if (b)
                e.enabled = *b;
            else
                failure = b.error();
        } else if (key == "provider") {
            text(e.provider);
        } else if (key == "model") {
            text(e.model);
        } else if (key == "base_url") {
            text(e.base_url);
        } else if (key == "api_key") {
            // This member is optional, so a key left out stays distinct from one that is present
            // but empty.
            failure = set(e.api_key, [&] { return detail::read_string(*value); });
        } else if (key == "dimension" || key == "batch_size") {
            // The "u64" is the type name used in the error text, which plain_reason() later turns
            // into everyday words.
            auto v = detail::read_u64(*value, "u64");
            if (v)
                (key == "dimension" ? e.dimension : e.batch_size) = *v;
            else
                failure = v.error();
        }
        // Checked after each key, so the first wrong value in file order ends the reading. An
        // unknown key leaves `failure` unset and is passed over.
        if (failure) return err(std::move(*failure));
    }
    return e;
}

// Checks only that the values have the right types. A misspelt security or ask text is accepted
// here and gets its meaning later, in parse_exec_security() and parse_exec_ask().
Read<ExecConfig> read_exec(const toml::node& n) {
    auto t = n.as_table();
    if (!t) return err(detail::invalid_type(n, "struct ExecConfig"));
    ExecConfig e;
    for (auto [key, value] : detail::in_document_order(*t)) {
        std::optional<ReadError> failure;
        if (key == "security")
            failure = set(e.security, [&] { return detail::read_string(*value); });
        else if (key == "ask")
            failure = set(e.ask, [&] { return detail::read_string(*value); });
        else if (key == "allowlist")
            failure = set(e.allowlist, [&] { return detail::read_strings(*value); });
        if (failure) return err(std::move(*failure));
    }
    return e;
}

// Looks up "exec" alone and ignores the table's other keys. Without it the member stays unset,
// while an empty exec table gives a set ExecConfig whose own members are all unset.
Read<ToolsConfig> read_tools(const toml::node& n) {
    auto t = n.as_table();
    if (!t) return err(detail::invalid_type(n, "struct ToolsConfig"));
    ToolsConfig tools;
    if (const toml::node* exec = t->get("exec")) {
        auto e = read_exec(*exec);
        if (!e) return err(e.error());
        tools.exec = std::move(*e);
    }
    return tools;
}

// Keys left out keep the empty tokens and zero times that stand for no saved sign-in.
Read<AuthConfig> read_auth(const toml::node& n) {
    auto t = n.as_table();
    if (!t) return err(detail::invalid_type(n, "struct AuthConfig"));
    AuthConfig a;
    for (auto [key, value] : detail::in_document_order(*t)) {
        if (key == "access_token" || key == "refresh_token") {
            auto s = detail::read_string(*value);
            if (!s) return err(s.error());
            (key == "access_token" ? a.access_token : a.refresh_token) = std::move(*s);
        } else if (key == "token_expires_at" || key == "cached_at") {
            auto i = detail::read_i64(*value);
            if (!i) return err(i.error());
            (key == "token_expires_at" ? a.token_expires_at : a.cached_at) = *i;
        }
    }
    return a;
}

// One bad entry fails the whole list. An empty array gives a set but empty vector, which differs
// from a file that does not mention the key.
Read<std::vector<McpServerConfig>> read_mcp_servers(const toml::node& n) {
    auto arr = n.as_array();
    if (!arr) return err(detail::invalid_type(n, "a sequence"));
    std::vector<McpServerConfig> out;
    for (const toml::node& el : *arr) {
        auto m = detail::read_mcp_server(el);
        if (!m) return err(m.error());
        out.push_back(std::move(*m));
    }
    return out;
}

// Matches one top-level key and fills its member of `f`. A new setting needs a line here as well
// as a member in FileConfig, otherwise its key is skipped like an unknown one.
std::optional<ReadError> read_key(FileConfig& f, std::string_view key, const toml::node& v) {
    using namespace detail;
    auto str = [&](std::optional<std::string>& m) {
        return set(m, [&] { return read_string(v); });
    };
    if (key == "provider") return str(f.provider);
    if (key == "api_key") return str(f.api_key);
    if (key == "base_url") return str(f.base_url);
    if (key == "max_tokens") return set(f.max_tokens, [&] { return read_u32(v); });
    if (key == "mcp_servers") return set(f.mcp_servers, [&] { return read_mcp_servers(v); });
    if (key == "hook_commands") return set(f.hook_commands, [&] { return read_strings(v); });
    if (key == "system_prompt") return str(f.system_prompt);
    if (key == "context_compact_threshold")
        return set(f.context_compact_threshold, [&] { return read_f64(v); });
    // The value is held in 64 bits; "usize" only names the expected type in an error.
    if (key == "context_young_rounds")
        return set(f.context_young_rounds, [&] { return read_u64(v, "usize"); });
    if (key == "context_window_override")
        return set(f.context_window_override, [&] { return read_u64(v, "usize"); });
    if (key == "search_provider") return str(f.search_provider);
    if (key == "search_base_url") return str(f.search_base_url);
    if (key == "proxy_url") return str(f.proxy_url);
    if (key == "no_proxy") return str(f.no_proxy);
    if (key == "browser_path") return str(f.browser_path);
    if (key == "chrome_headless") return set(f.chrome_headless, [&] { return read_bool(v); });
    if (key == "ambiguous_wide") return set(f.ambiguous_wide, [&] { return read_bool(v); });
    if (key == "embedding") return set(f.embedding, [&] { return read_embedding(v); });
    if (key == "primary_models") return set(f.primary_models, [&] { return read_strings(v); });
    if (key == "secondary_model") return str(f.secondary_model);
    if (key == "secondary_provider") return str(f.secondary_provider);
    if (key == "secondary_api_key") return str(f.secondary_api_key);
    if (key == "secondary_base_url") return str(f.secondary_base_url);
    if (key == "secondary_max_tokens")
        return set(f.secondary_max_tokens, [&] { return read_u32(v); });
    if (key == "tools") return set(f.tools, [&] { return read_tools(v); });
    if (key == "auth") return set(f.auth, [&] { return read_auth(v); });
    if (key == "max_file_backups")
        return set(f.max_file_backups, [&] { return read_u64(v, "usize"); });
    // An unknown key counts as success, so nothing here reports a misspelt name.
    return std::nullopt;
}

// "invalid type: string "lots", expected u32" as people say it: expected a number, found "lots".
std::string plain_reason(std::string_view d) {
    // The offsets below are the lengths of these texts: 14 for "invalid type: ", 15 for "invalid
    // value: " and 11 for ", expected ".
    bool type = d.starts_with("invalid type: "), value = d.starts_with("invalid value: ");
    // Searches from the end, because the value found may be a string that contains the same words.
    auto comma = d.rfind(", expected ");
    // A description in another form, a syntax detail for example, goes through unchanged.
    if ((!type && !value) || comma == std::string_view::npos) return std::string(d);
    std::string_view found = d.substr(type ? 14 : 15, comma - (type ? 14 : 15));
    std::string_view expected = d.substr(comma + 11);
    std::string want(expected);
    // An "invalid value" has the right type but lies out of range, so the range is named; an
    // "invalid type" only needs to hear that a number was expected.
    if (expected == "u32" || expected == "u64" || expected == "usize" || expected == "i64" ||
        expected == "f64")
        want = value ? "a number of 0 or more" : "a number";
    // Replaces the wording just chosen, since a u32 can also be too large and the reader needs the
    // upper bound.
    if (expected == "u32" && value) want = "a number from 0 to 4294967295";
    if (expected.starts_with("struct ")) want = "a table";
    std::string got(found);
    // Strings are tested first because their content may hold a backtick of its own. For other
    // values the text between the backticks is kept: in "integer `5`" the tick is at 8 and the
    // size is 11, so one character, the 5, remains.
    auto tick = found.find('`');
    if (found.starts_with("string "))
        got = found.substr(7);
    else if (tick != std::string_view::npos && found.ends_with('`'))
        got = found.substr(tick + 1, found.size() - tick - 2);
    else if (found == "sequence")
        got = "a list";
    else if (found == "map")
        got = "a table";
    return fmt::format("expected {}, found {}", want, got);
}

// The failure as the reader's message and as one readable line; a string value on a line that
// may hold a secret is not repeated.
ConfigError describe(std::string_view text, std::string_view key, const ReadError& e) {
    // Made from the description before anything is hidden, so the masking below has to treat both
    // texts.
    std::string brief = plain_reason(e.description);
    std::string description = e.description;
    // Only a string value is looked up and masked; other types keep their text in the message.
    if (e.at && e.at->is_string()) {
        auto line_no = e.at->source().begin.line;
        std::size_t start = 0;
        for (std::size_t i = 1; i < line_no && start != std::string_view::npos; ++i) {
            start = text.find('\n', start);
            if (start != std::string_view::npos) ++start;
        }
        if (start != std::string_view::npos) {
            // On a last line without a newline, find() returns npos; the length is then larger
            // than what remains, and substr() cuts it to the end of the text.
            std::string_view line = text.substr(start, text.find('\n', start) - start);
            // Quoted the way the message shows it, so that the search finds the value together
            // with its quotes and escapes.
            std::string q = detail::debug_quoted(e.at->as_string()->get());
            // The test gets the whole source line, not just the value, so the name beside the
            // value can count too.
            if (detail::may_hold_secret(line)) {
                if (auto pos = description.find(q); pos != std::string::npos)
                    description.replace(pos, q.size(), "\"(hidden)\"");
                if (auto pos = brief.find(q); pos != std::string::npos)
                    brief.replace(pos, q.size(), "\"(hidden)\"");
            }
        }
    }
    // Without a node there is no position to give, so the brief names only the key. That key is
    // the top-level one: a wrong embedding.dimension is reported under "embedding", and the line
    // number leads to the exact place.
    if (!e.at) return ConfigError::parse(description, fmt::format("{}: {}", key, brief));
    return ConfigError::parse(
        detail::located_message(text, e.at->source(), description),
        fmt::format("line {}: {}: {}", e.at->source().begin.line, key, brief));
}

}  // namespace

Result<FileConfig, ConfigError> parse_file_config(std::string_view text) {
    // Checked before the TOML reader sees the text, and reported as Io rather than Parse, since
    // the bytes are not text at all.
    if (!detail::is_valid_utf8(text))
        return err(ConfigError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                   "stream did not contain valid UTF-8"));
    auto doc = detail::parse_toml(text);
    if (!doc) return err(doc.error());
    FileConfig f;
    // Going in document order makes the reported failure the first one in the file, whatever order
    // the table itself keeps its keys in.
    for (auto [key, value] : detail::in_document_order(*doc)) {
        if (auto failure = read_key(f, key, *value)) return err(describe(text, key, *failure));
    }
    return f;
}

namespace {

// A configuration file's text: a regular file within CONFIG_FILE_LIMIT, inside `within` when set.
Result<std::string, ConfigError> config_text(const std::filesystem::path& path,
                                             const std::filesystem::path& within) {
    platform::ReadOptions options;
    options.within = within;
    auto text = platform::read_regular_file(path, CONFIG_FILE_LIMIT, nullptr, options);
    if (!text) {
        const auto& f = text.error();
        // Keeping the system's number in the system category lets is_not_found() recognise a
        // missing file.
        return err(
            ConfigError::io(std::error_code(f.error_number, std::system_category()), f.reason));
    }
    return std::move(*text);
}

}  // namespace

// Scans the raw text instead of parsing it, so it still works when the TOML is broken. It looks at
// each '=' wherever it stands, so an assignment inside a comment is collected too, and a value met
// twice is listed twice.
std::vector<TextSecret> secrets_in_config_text(std::string_view text) {
    std::vector<TextSecret> out;
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        // The carriage return is dropped as well, so files with Windows line ends do not leave one
        // on a value.
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
            s.remove_suffix(1);
        return s;
    };
    // Dots and quotes count as part of a name, so that a dotted or quoted key is picked up in one
    // piece and reduced to its last part afterwards.
    auto name_char = [](char c) {
        // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes; hence the cast.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
               c == '"' || c == '\'';
    };
    // Every `name = value` on a line, inline tables ("embedding = { api_key = ... }") included.
    for (std::size_t eq = text.find('='); eq != std::string_view::npos;
         eq = text.find('=', eq + 1)) {
        // Walks back from the '=' over blanks to the end of the name, then over name characters to
        // its start. In `embedding = { api_key = "k" }` the first '=' yields "embedding", which is
        // skipped, and the second yields "api_key" with the value k.
        std::size_t end = eq;
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
        std::size_t begin = end;
        while (begin > 0 && name_char(text[begin - 1])) --begin;
        std::string name = detail::ascii_lower(text.substr(begin, end - begin));
        // Quotes go before the dotted prefix is cut, so `"embedding"."api_key"` ends up as
        // api_key.
        std::erase_if(name, [](char c) { return c == '"' || c == '\''; });
        if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
        // A name that matches both tests is still marked as an address.
        const bool address = name.ends_with("url");
        bool secret = false;
        // The words may stand anywhere in the name, so secondary_api_key and access_token both
        // match.
        for (std::string_view word : {"key", "token", "secret", "password", "passwd"})
            secret |= name.find(word) != std::string::npos;
        if (!address && !secret) continue;
        std::string_view v = text.substr(eq + 1);
        // The value ends with its line; on the last line find() returns npos and the rest of the
        // text is taken.
        v = trim(v.substr(0, v.find('\n')));
        std::string value;
        if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
            const char quote = v.front();
            for (std::size_t i = 1; i < v.size() && v[i] != quote; ++i) {
                // In a double-quoted string the backslash is dropped and the next character taken
                // as it is, so `"a\"b"` gives a"b instead of ending at the inner quote.
                // Single-quoted TOML strings have no escapes.
                if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
                value += v[i];
            }
        } else {
            // A bare value stops at a blank, a comment, a comma or a closing brace, so `{ token =
            // abc, x = 1 }` gives abc.
            value = std::string(v.substr(0, v.find_first_of(" \t#,}")));
        }
        if (!value.empty()) out.push_back({name, std::move(value), address});
    }
    return out;
}

// Reads without a folder restriction. A failed read gives an empty list, so the caller cannot tell
// it from a file without secrets.
std::vector<TextSecret> secrets_in_config_file(const std::filesystem::path& path) {
    auto text = config_text(path, {});
    if (!text) return {};
    return secrets_in_config_text(*text);
}

Result<FileConfig, ConfigError> read_file_config(const std::filesystem::path& path,
                                                 const std::filesystem::path& within) {
    auto text = config_text(path, within);
    // A read failure keeps its Io kind and code, which lets callers separate a missing file from a
    // faulty one.
    if (!text) return err(text.error());
    return parse_file_config(*text);
}

namespace {

// Every value a key holds, as dotted names ("embedding.provider"); a table's own name when empty.
void leaf_names(std::string prefix, const toml::node& n, std::vector<std::string>& out) {
    const auto* t = n.as_table();
    // An empty table has no leaves to list, so it is named itself; otherwise it would vanish from
    // the ignored keys. Arrays count as single values and are not entered.
    if (!t || t->empty()) {
        out.push_back(std::move(prefix));
        return;
    }
    for (auto [key, value] : detail::in_document_order(*t))
        leaf_names(prefix + "." + std::string(key), *value, out);
}

}  // namespace

// Parses one text twice: once into typed members, once for the key names, because a FileConfig
// keeps no trace of unknown keys. The file is read from disk only once, so both passes see the
// same content.
Result<ProjectConfig, ConfigError> read_project_config(const std::filesystem::path& path,
                                                       const std::filesystem::path& within) {
    auto text = config_text(path, within);
    if (!text) return err(text.error());
    // The whole file is checked before the selection, so a wrong type under a key that a project
    // may not set still fails the file.
    auto read = parse_file_config(*text);
    if (!read) return err(read.error());
    auto doc = detail::parse_toml(*text);
    if (!doc) return err(doc.error());
    // Only the keys on the list are taken over; the rest, known or not, are named.
    ProjectConfig out;
    FileConfig& all = *read;
    // These moves must match PROJECT_KEYS. A key on the list but not moved here would be dropped
    // without being named; one moved but not on the list would take effect and still be reported
    // as ignored.
    out.file.max_tokens = std::move(all.max_tokens);
    out.file.primary_models = std::move(all.primary_models);
    out.file.secondary_model = std::move(all.secondary_model);
    out.file.secondary_max_tokens = std::move(all.secondary_max_tokens);
    out.file.system_prompt = std::move(all.system_prompt);
    out.file.context_compact_threshold = std::move(all.context_compact_threshold);
    out.file.context_young_rounds = std::move(all.context_young_rounds);
    for (auto [key, value] : detail::in_document_order(*doc)) {
        bool kept = false;
        // Compares top-level names exactly. With max_tokens and an [embedding] table holding
        // provider, the first is kept and the second is listed as embedding.provider.
        for (auto k : PROJECT_KEYS) kept |= key == k;
        if (!kept) leaf_names(std::string(key), *value, out.ignored);
    }
    return out;
}

}  // namespace zv::config
