// The MCP server list of the user configuration file, edited in place: an added entry goes after
// the last one (or to the end of the file), a removed one takes only its own lines with it, and
// every other byte of the file stays as the user wrote it. Each edit is checked by reading the
// result back before it replaces the file.
#include "config/mcp_config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>

#include "config/secure_file.hpp"
#include "config/text.hpp"
#include "config/toml_edit.hpp"
#include "config/toml_read.hpp"

namespace zv::config {
namespace {

namespace fs = std::filesystem;
using detail::Statement;

McpConfigError mcp_io_error(std::error_code ec) {
    return {McpConfigError::Kind::Io, ec.message()};
}

// Checks the encoding before parsing, so bytes that are not UTF-8 are reported as Io and only TOML
// mistakes as Parse. The brief reason is carried along for Parse alone.
Result<toml::table, McpConfigError> parse_document(std::string_view text) {
    if (!detail::is_valid_utf8(text))
        return err(McpConfigError{McpConfigError::Kind::Io, "stream did not contain valid UTF-8"});
    auto doc = detail::parse_toml(text);
    if (!doc)
        return err(
            McpConfigError{McpConfigError::Kind::Parse, doc.error().message, doc.error().brief});
    return std::move(*doc);
}

// The new entry as an [[mcp_servers]] section.
std::string section_text(const McpServerConfig& s) {
    // Every line written here ends in a newline, so whatever the caller puts after the section
    // starts on a line of its own.
    std::string out = "[[mcp_servers]]\n";
    out += "name = " + detail::toml_basic_string(s.name) + "\n";
    out += "command = " + detail::toml_basic_string(s.command) + "\n";
    // Up to one argument stays on a single line; two or more get a line each, with a trailing
    // comma that TOML allows in arrays.
    if (s.args.size() <= 1) {
        out += "args = [";
        if (!s.args.empty()) out += detail::toml_basic_string(s.args[0]);
        out += "]\n";
    } else {
        out += "args = [\n";
        for (const auto& a : s.args) out += "    " + detail::toml_basic_string(a) + ",\n";
        out += "]\n";
    }
    if (s.max_result_size) out += fmt::format("max_result_size = {}\n", *s.max_result_size);
    return out;
}

// The same entry as data. Its keys must match those section_text writes, including an empty args
// array and the optional max_result_size, because rewrite compares the reparsed text with this
// table. A key added to one of the two has to be added to the other.
toml::table entry_table(const McpServerConfig& s) {
    toml::array args;
    for (const auto& a : s.args) args.push_back(a);
    toml::table t{{"name", s.name}, {"command", s.command}, {"args", std::move(args)}};
    if (s.max_result_size) t.insert("max_result_size", static_cast<int64_t>(*s.max_result_size));
    return t;
}

// The inline form of the whole list, one entry per line.
std::string array_text(const toml::array& arr) {
    // The text ends at the bracket without a newline, since it replaces only the value and the
    // rest of the statement follows it.
    if (arr.empty()) return "[]";
    std::string out = "[\n";
    for (const toml::node& el : arr) out += "    " + detail::inline_value(el) + ",\n";
    return out + "]";
}

// An element that is not a table, or whose name is missing or not a string, never matches. The
// comparison is exact, case included.
bool names(const toml::node& el, const std::string& name) {
    auto t = el.as_table();
    if (!t) return false;
    auto n = t->get_as<std::string>("name");
    return n && n->get() == name;
}

// Both members are indexes into the scanned statements, not byte offsets; the offsets are read
// from the statement itself.
struct Located {
    std::optional<std::size_t> inline_kv;    // the root statement `mcp_servers = [...]`
    std::vector<std::size_t> array_headers;  // each [[mcp_servers]] header, in order
};

// Paths are compared whole, so a sub-table header such as [mcp_servers.env] is not taken for an
// entry. A key of the same name inside another table is kept out by the in_root test.
Located locate(const std::vector<Statement>& st) {
    Located l;
    const std::vector<std::string> key{"mcp_servers"};
    for (std::size_t i = 0; i < st.size(); ++i) {
        if (st[i].kind == Statement::Kind::ArrayTable && st[i].path == key)
            l.array_headers.push_back(i);
        if (st[i].kind == Statement::Kind::KeyValue && st[i].path == key && detail::in_root(st, i))
            l.inline_kv = i;
    }
    return l;
}

// End of the last statement with content in the section of `header`: trailing blank lines and
// comments are left to whatever follows.
std::size_t content_end(const std::vector<Statement>& st, std::size_t header) {
    std::size_t end = detail::section_end(st, header, {"mcp_servers"});
    // Starting from the header means a section without any content ends right after its header.
    std::size_t last = header;
    for (std::size_t i = header; i < end; ++i)
        if (st[i].is_content()) last = i;
    return st[last].end;
}

// One-line form for replacing an args value in place: two arguments a and b become ["a", "b"], and
// none become [].
std::string args_text(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i)
        out += (i ? ", " : "") + detail::toml_basic_string(args[i]);
    return out + "]";
}

// Empty text stays empty, which lets callers test for it and leave out the blank line that would
// otherwise open the file.
std::string with_newline(std::string_view text) {
    std::string s(text);
    if (!s.empty() && s.back() != '\n') s += '\n';
    return s;
}

// Reads the file under the folder lock, lets `edit` produce the new text, checks that the text
// reads back as `expected`, and replaces the file.
template <class Edit>
Status<McpConfigError> rewrite(const fs::path& link, Edit&& edit) {
    // The target is settled first, so the lock is taken in the folder of the file that is really
    // replaced.
    const fs::path path = detail::rewrite_target(link);
    auto lock = detail::FolderLock::acquire(path.parent_path());
    if (!lock)
        return err(McpConfigError{McpConfigError::Kind::Io,
                                  detail::lock_error_text(path.parent_path(), lock.error())});
    // Reading happens under the lock, so the text being edited already includes what an earlier
    // holder of the lock wrote.
    auto current = detail::read_if_exists(path);
    if (!current) return err(mcp_io_error(current.error()));
    // A missing file is edited as empty text, which is how the first save creates it.
    std::string text = current->value_or("");
    auto doc = parse_document(text);
    if (!doc) return err(doc.error());
    // The callback works on two things at once: it changes this copy of the parsed document to the
    // intended data and returns the new text. Changing one without the other makes the comparison
    // below fail.
    toml::table expected = *doc;
    auto edited = edit(text, expected);
    if (!edited) return err(edited.error());
    // Comments and layout play no part in this comparison, only keys and values. It runs before
    // the write, so an edit that came out wrong leaves the file as it was.
    auto check = parse_document(*edited);
    if (!check || *check != expected)
        return err(McpConfigError{McpConfigError::Kind::Serialize,
                                  "the edited file would not read back as intended"});
    auto written = detail::write_private_file(path, *edited);
    if (!written) return err(mcp_io_error(written.error()));
    return ok();
}

}  // namespace

std::string McpConfigError::text() const {
    switch (kind) {
        case Kind::Io:
            return "I/O error: " + value;
        case Kind::Parse:
            return "TOML parse error: " + value;
        case Kind::Serialize:
            return "TOML serialize error: " + value;
        case Kind::AlreadyExists:
            return fmt::format("MCP server '{}' already exists in config", value);
        case Kind::NotFound:
            return fmt::format("MCP server '{}' not found in config", value);
    }
    // Reached only if kind holds a value outside the enumeration.
    return value;
}

std::string McpConfigError::debug() const {
    // Indexed by the numeric value of Kind, so the order must follow the enumeration: NotFound is
    // 4 and takes the fifth name.
    static constexpr const char* kNames[] = {"Io", "Parse", "Serialize", "AlreadyExists",
                                             "NotFound"};
    return fmt::format("{}({})", kNames[static_cast<int>(kind)], detail::debug_quoted(value));
}

std::optional<McpServerConfig> mcp_server_from_value(const toml::node& value) {
    auto t = value.as_table();
    if (!t) return std::nullopt;
    auto name = t->get_as<std::string>("name");
    auto command = t->get_as<std::string>("command");
    // Only name and command are required. The settings below are optional, and one of the wrong
    // type is ignored instead of rejecting the entry.
    if (!name || !command) return std::nullopt;
    McpServerConfig m{name->get(), command->get(), {}, std::nullopt, false};
    // Arguments that are not strings are skipped and the others keep their order.
    if (auto args = t->get_as<toml::array>("args"))
        for (const toml::node& a : *args)
            if (auto s = a.as_string()) m.args.push_back(s->get());
    // TOML integers are signed while the field is not, so a negative size is treated as unset.
    if (auto size = t->get_as<int64_t>("max_result_size"); size && size->get() >= 0)
        m.max_result_size = static_cast<std::uint64_t>(size->get());
    if (auto flag = t->get_as<bool>("daily_disabled")) m.daily_disabled = flag->get();
    return m;
}

Result<std::vector<McpServerConfig>, McpConfigError> read_mcp_servers_from_config(
    const fs::path& path) {
    auto text = detail::read_if_exists(path);
    if (!text) return err(mcp_io_error(text.error()));
    std::vector<McpServerConfig> out;
    // No file is an empty list, not an error.
    if (!*text) return out;
    auto doc = parse_document(**text);
    if (!doc) return err(doc.error());
    // A mcp_servers value that is not an array also gives an empty list here, whereas saving
    // reports it as an error.
    if (auto arr = doc->get_as<toml::array>("mcp_servers"))
        for (const toml::node& el : *arr)
            if (auto m = mcp_server_from_value(el)) out.push_back(std::move(*m));
    return out;
}

Status<McpConfigError> save_mcp_server_to_config(const fs::path& path,
                                                 const McpServerConfig& server) {
    return rewrite(
        path,
        [&](const std::string& text, toml::table& expected) -> Result<std::string, McpConfigError> {
            // A missing key is added to the expected data as an empty array, so the new entry can
            // be appended the same way in both cases.
            toml::node* node = expected.get("mcp_servers");
            if (!node)
                node = expected.insert("mcp_servers", toml::array{}).first->second.as_array();
            toml::array* arr = node->as_array();
            if (!arr)
                return err(
                    McpConfigError{McpConfigError::Kind::Parse, "'mcp_servers' is not an array"});
            // The name is checked under the lock that rewrite holds, so two savers that respect
            // the lock cannot both add it.
            for (const toml::node& el : *arr)
                if (names(el, server.name))
                    return err(McpConfigError{McpConfigError::Kind::AlreadyExists, server.name});
            // From here on the array counts the new entry too: a size of 1 below means that the
            // list was empty before.
            arr->push_back(entry_table(server));

            auto st = detail::scan_statements(text);
            if (!st)
                return err(McpConfigError{McpConfigError::Kind::Serialize, "unreadable layout"});
            Located at = locate(*st);
            if (at.inline_kv) {
                // TOML does not let [[mcp_servers]] extend a list written as a value, so a file
                // with the inline form must either keep that form or lose the statement.
                const Statement& kv = (*st)[*at.inline_kv];
                // A bare `mcp_servers = []` (what removing the last section leaves) has no form
                // to keep: the entry gets a section of its own, as in a file without the key.
                std::string bare;
                // Whitespace is dropped so that spacing does not matter: "mcp_servers = [ ]"
                // counts as bare too. Anything else within the statement, such as a comment, makes
                // the comparison fail and keeps the inline form.
                for (char c : std::string_view(text).substr(kv.begin, kv.end - kv.begin))
                    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') bare += c;
                if (arr->size() == 1 && bare == "mcp_servers=[]") {
                    std::string before =
                        with_newline(text.substr(0, kv.begin) + text.substr(kv.end));
                    return before + (before.empty() ? "" : "\n") + section_text(server);
                }
                // Only the bytes of the value are replaced; the key, its spacing and whatever
                // follows the value are copied from the original text.
                return text.substr(0, kv.value_begin) + array_text(*arr) +
                       text.substr(kv.value_end);
            }
            if (!at.array_headers.empty()) {
                // The place is after the last entry's whole content, sub-tables included. A header
                // put before such a sub-table would make it belong to the new entry.
                std::size_t pos = content_end(*st, at.array_headers.back());
                std::string before = with_newline(text.substr(0, pos));
                return before + "\n" + section_text(server) + text.substr(pos);
            }
            // Without any entry the section goes to the end of the file, because root keys that
            // came after its header would become keys of the entry. The text "a = 1" without a
            // line break becomes that line, a blank line and the section.
            std::string before = with_newline(text);
            return before + (before.empty() ? "" : "\n") + section_text(server);
        });
}

Status<McpConfigError> remove_mcp_server_from_config(const fs::path& path,
                                                     const std::string& name) {
    // Checked first because rewrite treats a missing file as empty text and would take the lock
    // just to find nothing.
    if (!fs::exists(path)) return err(McpConfigError{McpConfigError::Kind::NotFound, name});
    return rewrite(
        path,
        [&](const std::string& text, toml::table& expected) -> Result<std::string, McpConfigError> {
            toml::array* arr = expected.get_as<toml::array>("mcp_servers");
            if (!arr) return err(McpConfigError{McpConfigError::Kind::NotFound, name});
            // One flag per array element, in file order; the same index later picks the matching
            // section header.
            std::vector<bool> drop;
            for (const toml::node& el : *arr) drop.push_back(names(el, name));
            if (std::find(drop.begin(), drop.end(), true) == drop.end())
                return err(McpConfigError{McpConfigError::Kind::NotFound, name});
            // The expected data takes the remaining entries, and the text is then cut to agree
            // with them.
            toml::array kept;
            for (std::size_t i = 0; i < arr->size(); ++i)
                if (!drop[i]) kept.push_back(*arr->get(i));
            *arr = kept;

            auto st = detail::scan_statements(text);
            if (!st)
                return err(McpConfigError{McpConfigError::Kind::Serialize, "unreadable layout"});
            Located at = locate(*st);
            // The inline list is written again from the remaining entries, and comes out as []
            // when none are left.
            if (at.inline_kv) {
                const Statement& kv = (*st)[*at.inline_kv];
                return text.substr(0, kv.value_begin) + array_text(kept) +
                       text.substr(kv.value_end);
            }
            // Flags and headers are paired by index, so their counts must agree. Otherwise the
            // edit is refused, as the wrong section could be cut.
            if (at.array_headers.size() != drop.size())
                return err(McpConfigError{McpConfigError::Kind::Serialize, "unrecognised layout"});
            std::string out;
            // Start of the text not yet copied. With flags false, true, false, everything up to
            // the second header is copied, that section's content is skipped, and the tail after
            // it follows unchanged.
            std::size_t pos = 0;
            for (std::size_t i = 0; i < drop.size(); ++i) {
                if (!drop[i]) continue;
                const Statement& header = (*st)[at.array_headers[i]];
                out += text.substr(pos, header.begin - pos);
                pos = content_end(*st, at.array_headers[i]);
            }
            out += text.substr(pos);
            // The expected data still holds mcp_servers as an empty array, so text without the key
            // would not pass the comparison in rewrite.
            if (kept.empty()) {
                // The key stays, as an empty list, at the end of the root table.
                std::size_t insert = 0;
                // The scan stops at the first header, since a key placed after it would belong to
                // that table. With no root keys the offset stays 0 and the line opens the file.
                for (std::size_t i = 0; i < st->size() && !(*st)[i].is_header(); ++i)
                    if ((*st)[i].kind == Statement::Kind::KeyValue) insert = (*st)[i].end;
                std::string head = text.substr(0, insert);
                std::string line = (head.empty() || head.back() == '\n' ? "" : "\n") +
                                   std::string("mcp_servers = []\n");
                // Offsets before `insert` are unchanged by the removals, which all lie after it.
                out = out.substr(0, insert) + line + out.substr(insert);
            }
            return out;
        });
}

}  // namespace zv::config

namespace zv::config {

// Changes the first match only, unlike removal, which takes every entry of the name. The entry is
// edited as data and then as text, and rewrite compares the two.
Status<McpConfigError> update_mcp_server_in_config(const fs::path& path, const std::string& name,
                                                   const std::string& command,
                                                   const std::vector<std::string>& args,
                                                   const std::string& rename_to) {
    if (!fs::exists(path)) return err(McpConfigError{McpConfigError::Kind::NotFound, name});
    // An empty new name or the current one means no rename, so an entry cannot clash with itself
    // in the check below.
    const bool renames = !rename_to.empty() && rename_to != name;
    return rewrite(
        path,
        [&](const std::string& text, toml::table& expected) -> Result<std::string, McpConfigError> {
            toml::array* arr = expected.get_as<toml::array>("mcp_servers");
            if (!arr) return err(McpConfigError{McpConfigError::Kind::NotFound, name});
            std::optional<std::size_t> index;
            for (std::size_t i = 0; i < arr->size() && !index; ++i)
                if (names(*arr->get(i), name)) index = i;
            if (!index) return err(McpConfigError{McpConfigError::Kind::NotFound, name});
            if (renames)
                for (const toml::node& el : *arr)
                    if (names(el, rename_to))
                        return err(McpConfigError{McpConfigError::Kind::AlreadyExists, rename_to});
            // Not null: names() accepts tables only, and the index comes from it.
            toml::table* entry = arr->get(*index)->as_table();
            toml::array new_args;
            for (const auto& a : args) new_args.push_back(a);
            // Only the given keys are assigned, so settings such as max_result_size and
            // daily_disabled stay in the entry.
            entry->insert_or_assign("command", command);
            entry->insert_or_assign("args", std::move(new_args));
            if (renames) entry->insert_or_assign("name", rename_to);

            auto st = detail::scan_statements(text);
            if (!st)
                return err(McpConfigError{McpConfigError::Kind::Serialize, "unreadable layout"});
            Located at = locate(*st);
            if (at.inline_kv) {
                const Statement& kv = (*st)[*at.inline_kv];
                // The inline form has the whole list rewritten, not just the changed entry.
                return text.substr(0, kv.value_begin) + array_text(*arr) +
                       text.substr(kv.value_end);
            }
            // The array index picks the header, which is right only when each element has its own
            // [[mcp_servers]] section.
            if (at.array_headers.size() != arr->size())
                return err(McpConfigError{McpConfigError::Kind::Serialize, "unrecognised layout"});
            const std::size_t header = at.array_headers[*index];
            const std::size_t end = detail::section_end(*st, header, {"mcp_servers"});
            // Each replacement, from the last to the first so earlier offsets stay valid.
            struct Edit {
                // A byte range of the original text and what replaces it; equal ends insert
                // without removing anything.
                std::size_t begin, end;
                std::string text;
            };
            std::vector<Edit> edits;
            // The name needs no such flag, because the entry was found by it.
            bool has_command = false, has_args = false;
            // The entry's own keys end at its first sub-table ([mcp_servers.env] and the like).
            for (std::size_t i = header + 1; i < end && !(*st)[i].is_header(); ++i) {
                const Statement& kv = (*st)[i];
                // Skips blank lines, comments and dotted keys: env.command has a path of two parts
                // and is not the entry's command.
                if (kv.kind != Statement::Kind::KeyValue || kv.path.size() != 1) continue;
                if (kv.path[0] == "command") {
                    edits.push_back(
                        {kv.value_begin, kv.value_end, detail::toml_basic_string(command)});
                    has_command = true;
                } else if (kv.path[0] == "args") {
                    edits.push_back({kv.value_begin, kv.value_end, args_text(args)});
                    has_args = true;
                } else if (kv.path[0] == "name" && renames) {
                    edits.push_back(
                        {kv.value_begin, kv.value_end, detail::toml_basic_string(rename_to)});
                }
            }
            // An entry is matched by name alone, so it may lack either key; only the missing ones
            // are added.
            if (!has_command || !has_args) {
                std::string lines;
                if (!has_command) lines += "command = " + detail::toml_basic_string(command) + "\n";
                if (!has_args) lines += "args = " + args_text(args) + "\n";
                std::size_t at_end = content_end(*st, header);
                std::string before = text.substr(0, at_end);
                // If the text before the insertion lacks a final line break, the new lines bring
                // one, so they don't run on from the last key.
                if (!before.empty() && before.back() != '\n') lines = "\n" + lines;
                edits.push_back({at_end, at_end, lines});
            }
            std::sort(edits.begin(), edits.end(),
                      [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
            std::string out = text;
            // Replacing 3 bytes at offset 80 with 10 shifts only what lies from 83 on, so an edit
            // waiting at offset 40 still fits.
            for (const auto& e : edits) out.replace(e.begin, e.end - e.begin, e.text);
            return out;
        });
}

}  // namespace zv::config
