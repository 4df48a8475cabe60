// Agent files: reading with toml++, writing in the fixed key order, and the
// manager's folder operations.
#include "agent/agent_def.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "config/toml_edit.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_door.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "platform/regular_file.hpp"
#include "runtime/log.hpp"
#include "runtime/markup_depth.hpp"
#include "runtime/quoted_text.hpp"
#include "runtime/utf8.hpp"

namespace zv::agent {
namespace fs = std::filesystem;

namespace {

// Turns agent files into AgentDef values and back, and manages the folder that holds them. Reading
// goes through read_whole, which bounds and checks the bytes, and then parse_agent_file. Writing
// takes text rendered afresh or edited in place and hands it to replace_agent_file. Names become
// paths in file_of, so the manager's lookups share one name rule. The manager keeps nothing but
// the folder's path, so its answers reflect the disk at the time of the call.
spdlog::logger& lg() {
    return zv::log::get("zorvinta_agent");
}

// One TOML string: a basic string, a literal string when that reads better, or a multi-line
// basic string (opening quotes, a line break, the text) when the text holds a line break.
std::string toml_string(std::string_view s) {
    if (s.find('\n') != std::string_view::npos) {
        // TOML drops a line break that directly follows the opening quotes, so this one does not
        // become part of the value, and a text that itself begins with a line break keeps it.
        std::string out = "\"\"\"\n";
        for (char c : s) {
            // Line breaks stay as they are for readability, while quotes are escaped so that three
            // in a row, or one at the end, cannot close the string early.
            if (c == '\n')
                out += c;
            else if (c == '"')
                out += "\\\"";
            else
                append_toml_escaped(out, c);
        }
        return out + "\"\"\"";
    }
    // A literal string has no escapes, so C:\dir can be written as 'C:\dir'. It cannot contain a
    // single quote, so a text holding one goes to the basic form.
    bool plain_literal =
        (s.find('"') != std::string_view::npos || s.find('\\') != std::string_view::npos) &&
        s.find('\'') == std::string_view::npos;
    if (plain_literal) {
        // Control characters have to be escaped, which a literal string cannot do. A tab would be
        // allowed there but takes the basic form too.
        for (unsigned char c : s)
            if (c < 0x20 || c == 0x7F) plain_literal = false;
    }
    if (plain_literal) return "'" + std::string(s) + "'";
    return toml_basic_string(s);
}

Result<std::string, AgentDefError> read_whole(const fs::path& path) {
    // Only a regular file inside the agents folder is an agent: a link out of it, a device or a
    // FIFO is refused, and no file is read past the limit.
    platform::ReadOptions options;
    options.within = path.parent_path();
    // The limit is 16 MiB.
    auto read = platform::read_regular_file(path, 16u << 20, nullptr, options);
    if (!read) {
        // An operating system failure carries an error number that becomes the system's text;
        // other refusals bring their own reason.
        const auto& f = read.error();
        if (f.kind == platform::ReadFailure::Kind::TooLarge)
            return err(AgentDefError::io("file too large"));
        if (f.kind == platform::ReadFailure::Kind::Os)
            return err(AgentDefError::io(
                std::error_code(f.error_number, std::generic_category()).message()));
        return err(AgentDefError::io(f.reason));
    }
    std::string text = std::move(read).value();
    if (!is_valid_utf8(text)) return err(AgentDefError::io("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

std::string AgentDefError::display() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("Failed to read agent directory: {}", message);
        case Kind::Parse:
            return fmt::format("Failed to parse agent file '{}': {}", name, message);
        case Kind::NotFound:
            return fmt::format("Agent '{}' not found", name);
        case Kind::InvalidName:
            return fmt::format(
                "Invalid agent name '{}': must be alphanumeric with hyphens/underscores", name);
        case Kind::AlreadyExists:
            return fmt::format("Agent '{}' already exists", name);
    }
    return message;
}

std::string AgentDefError::debug() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("Io({})", debug_quoted(message));
        case Kind::Parse:
            return fmt::format("Parse({}, {})", debug_quoted(name), debug_quoted(message));
        case Kind::NotFound:
            return fmt::format("NotFound({})", debug_quoted(name));
        case Kind::InvalidName:
            return fmt::format("InvalidName({})", debug_quoted(name));
        case Kind::AlreadyExists:
            return fmt::format("AlreadyExists({})", debug_quoted(name));
    }
    return {};
}

std::optional<fs::path> default_agents_dir() {
    auto home = platform::profile_dir();
    // No profile folder, no agents folder: "~" taken as a folder's name would be a folder called
    // "~" below wherever the program runs, and agents would be saved into the user's project.
    if (!home) return std::nullopt;
    return *home / ".zorvinta" / "agents";
}

// Stops at the first problem and ignores keys it does not know. The `name` field is not compared
// with the file's stem, so the two may differ; update() allows for that.
Result<AgentDef, AgentDefError> parse_agent_file(const fs::path& path) {
    auto text = read_whole(path);
    if (!text) return err(text.error());
    // File names may hold any bytes, so the stem is made valid UTF-8 before it goes into messages.
    // Errors quote the stem because the `name` field may be the very thing that is missing.
    auto stem = to_valid_utf8(path.stem().string());
    auto parse_error = [&](std::string msg) {
        return AgentDefError{AgentDefError::Kind::Parse, stem, std::move(msg)};
    };
    toml::table doc;
    // Checked before parsing, so that the parser does not have to descend into a file nested too
    // deep.
    if (toml_nests_too_deep(*text)) return err(parse_error(json_too_deep_message("the file")));
    try {
        doc = toml::parse(*text, path.string());
    } catch (const toml::parse_error& e) {
        return err(parse_error(std::string(e.description())));
    }
    AgentDef def;
    // The sense is reversed: a returned value is the error, and nullopt means `out` was filled.
    auto required = [&](const char* key, std::string& out) -> std::optional<AgentDefError> {
        auto* node = doc.get(key);
        if (!node) return parse_error(fmt::format("missing field `{}`", key));
        auto* s = node->as_string();
        if (!s) return parse_error(fmt::format("invalid type for `{}`: expected a string", key));
        out = s->get();
        return std::nullopt;
    };
    // The order decides which error shows first: a file lacking both name and description reports
    // name.
    for (auto [key, out] : {std::pair<const char*, std::string*>{"name", &def.name},
                            {"description", &def.description},
                            {"system_prompt", &def.system_prompt}})
        if (auto e = required(key, *out)) return err(*e);
    if (auto* node = doc.get("model")) {
        auto* s = node->as_string();
        if (!s) return err(parse_error("invalid type for `model`: expected a string"));
        def.model = s->get();
    }
    if (auto* node = doc.get("tools")) {
        auto* arr = node->as_array();
        if (!arr) return err(parse_error("invalid type for `tools`: expected an array"));
        std::vector<std::string> names;
        for (auto& el : *arr) {
            auto* s = el.as_string();
            if (!s) return err(parse_error("invalid type for `tools`: expected strings"));
            names.push_back(s->get());
        }
        // Assigned even when the list is empty, because `tools = []` allows no tools while a
        // missing key sets no restriction.
        def.tools = std::move(names);
    }
    if (auto* node = doc.get("daily_disabled")) {
        auto* b = node->as_boolean();
        if (!b) return err(parse_error("invalid type for `daily_disabled`: expected a boolean"));
        def.daily_disabled = b->get();
    }
    return def;
}

std::string render_agent_toml(const AgentDef& def) {
    std::string out;
    out += "name = " + toml_string(def.name) + "\n";
    out += "description = " + toml_string(def.description) + "\n";
    out += "system_prompt = " + toml_string(def.system_prompt) + "\n";
    if (def.model) out += "model = " + toml_string(*def.model) + "\n";
    if (def.tools) {
        const auto& t = *def.tools;
        // An empty list has to be written out: leaving the key away would read back as no
        // restriction.
        if (t.empty()) {
            out += "tools = []\n";
        } else if (t.size() == 1) {
            out += "tools = [" + toml_string(t.front()) + "]\n";
        } else {
            out += "tools = [\n";
            for (const auto& n : t) out += "    " + toml_string(n) + ",\n";
            out += "]\n";
        }
    }
    out += fmt::format("daily_disabled = {}\n", def.daily_disabled ? "true" : "false");
    return out;
}

AgentManager::AgentManager(fs::path dir, bool create) : dir_(std::move(dir)) {
    std::error_code ec;
    if (create && !fs::exists(dir_, ec)) platform::create_private_dirs(dir_);
}

std::optional<fs::path> AgentManager::file_of(std::string_view name) const {
    // No folder is no folder: an empty path would read the working folder's files as agents.
    if (dir_.empty() || !is_valid_agent_name(name)) return std::nullopt;
    auto path = dir_ / (std::string(name) + ".toml");
    // The rule admits no separator or dot, so the file sits directly in the folder; said twice.
    if (path.parent_path() != dir_) return std::nullopt;
    return path;
}

Result<std::vector<AgentDef>, AgentDefError> AgentManager::list() const {
    if (dir_.empty()) return std::vector<AgentDef>{};
    std::error_code ec;
    (void)fs::status(dir_, ec);
    // A folder that cannot be looked up, a missing one included, simply has no agents; one that is
    // there but cannot be opened is an error.
    if (ec) return std::vector<AgentDef>{};
    fs::directory_iterator it(dir_, ec);
    if (ec) return err(AgentDefError::io(ec.message()));
    std::vector<AgentDef> out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return err(AgentDefError::io(ec.message()));
        const auto& p = it->path();
        auto fname = p.filename().string();
        auto dot = fname.rfind('.');
        // The last dot splits off the extension, and case matters: "x.TOML" is skipped, and so is
        // ".toml", which has no stem. "a.b.toml" is listed, though load() cannot reach it because
        // the name rule admits no dot.
        if (dot == std::string::npos || dot == 0 || fname.substr(dot + 1) != "toml") continue;
        auto def = parse_agent_file(p);
        // One bad file costs its own entry and not the whole list.
        if (!def) {
            lg().warn("AgentManager: skipping bad agent file {}: {}", p.string(),
                      def.error().display());
            continue;
        }
        out.push_back(std::move(def).value());
    }
    // A failed increment turns the iterator into the end iterator, so the loop exits before its
    // own check and the error is picked up here.
    if (ec) return err(AgentDefError::io(ec.message()));
    return out;
}

Result<std::optional<AgentDef>, AgentDefError> AgentManager::load(std::string_view name) const {
    auto path = file_of(name);
    if (!path) return std::optional<AgentDef>{};
    std::error_code ec;
    (void)fs::symlink_status(*path, ec);
    // The link itself is looked at, not its target, so a dangling link is not taken for a missing
    // agent: it goes on to the parser and comes back as an error.
    if (ec) return std::optional<AgentDef>{};
    auto def = parse_agent_file(*path);
    if (!def) return err(def.error());
    return std::optional<AgentDef>(std::move(def).value());
}

Result<fs::path, AgentDefError> AgentManager::file_for(const AgentDef& def) const {
    // Trimming serves the path: " helper " leads to helper.toml, while InvalidName quotes the name
    // as it was given.
    auto trimmed = std::string(trim_unicode(def.name));
    if (!is_valid_agent_name(trimmed))
        return err(AgentDefError{AgentDefError::Kind::InvalidName, def.name, {}});
    return *file_of(trimmed);
}

namespace {

// Writes `text` through the door for writes (platform/file_door): beside `path` and renamed
// over it, through its folder opened with no link followed, held to the files the running call
// was judged on; a link in its place is replaced, never followed, and a reader sees the old
// definition or the new one.
Status<AgentDefError> replace_agent_file(const fs::path& path, std::string_view text) {
    platform::WriteRules rules;
    // The folder may be missing, since a manager built with `create` false does not make it.
    // Folder and new file are open to the owner alone.
    rules.make_folders = true;
    rules.folder_mode = 0700;
    rules.new_mode = 0600;
    if (auto w = platform::write_through_door(path, text, rules); !w) {
        lg().warn("AgentManager: writing {} failed: {}", path.string(), w.error());
        return err(AgentDefError::io(w.error()));
    }
    return zv::ok();
}

}  // namespace

Status<AgentDefError> AgentManager::create(const AgentDef& def) const {
    auto path = file_for(def);
    if (!path) return err(path.error());
    auto name = path->stem().string();
    std::error_code ec;
    // Looking at the link itself makes a dangling link count as taken.
    if (fs::exists(fs::symlink_status(*path, ec))) {
        // Only a regular file holding a governance-only definition may go.
        auto old = fs::is_regular_file(fs::symlink_status(*path, ec))
                       ? parse_agent_file(*path)
                       : Result<AgentDef, AgentDefError>(err(AgentDefError::io("not a file")));
        // `!old` covers a file that does not parse as well as a directory or link, so those are
        // kept along with definitions that have daily_disabled false.
        if (!old || !old->daily_disabled)
            return err(AgentDefError{AgentDefError::Kind::AlreadyExists, name, {}});
    }
    return replace_agent_file(*path, render_agent_toml(def));
}

// Renders the file from scratch, so comments and unknown keys of an earlier file are lost;
// update() is the way to keep them.
Status<AgentDefError> AgentManager::save(const AgentDef& def) const {
    auto file = file_for(def);
    if (!file) return err(file.error());
    const auto& path = *file;
    return replace_agent_file(path, render_agent_toml(def));
}

namespace {

// Replaces the root values of the shown keys in an agent file's text, leaving every other byte.
// Values that read the same as before keep their bytes (a literal or multi-line string stays one).
std::optional<std::string> edit_agent_text(const std::string& text, const AgentDef& old,
                                           const AgentDef& shown) {
    // Statements carry byte offsets into `text`. When the scan fails nothing is edited, and
    // update() reports a Parse error.
    auto statements = config::detail::scan_statements(text);
    if (!statements) return std::nullopt;
    struct Edit {
        std::size_t begin, end;
        std::string with;
    };
    // Offsets refer to the unchanged text, so edits are collected first and applied together at
    // the end.
    std::vector<Edit> edits;
    std::size_t root_end = 0;  // after the last statement of the root table
    bool header_seen = false;
    // Matches single-part keys of the root table, so a `name` under a [table] header or in a
    // dotted key is left alone.
    auto find = [&](const char* key) -> const config::detail::Statement* {
        for (std::size_t i = 0; i < statements->size(); ++i) {
            const auto& st = (*statements)[i];
            if (st.kind == config::detail::Statement::Kind::KeyValue &&
                config::detail::in_root(*statements, i) && st.path.size() == 1 &&
                st.path.front() == key)
                return &st;
        }
        return nullptr;
    };
    for (const auto& st : *statements) {
        // A key added after a header would belong to that table, so the insertion point stops
        // moving at the first one.
        if (st.is_header()) header_seen = true;
        if (!header_seen && st.is_content()) root_end = st.end;
    }
    auto set = [&](const char* key, const std::optional<std::string>& before,
                   const std::optional<std::string>& after) {
        // Comparing values and not spellings is what leaves the bytes of an untouched field as the
        // user wrote them.
        if (before == after) return;
        const auto* st = find(key);
        if (!after) {
            // The whole statement goes, since a key without a value is not TOML.
            if (st) edits.push_back({st->begin, st->end, {}});
        } else if (st) {
            // Replacing the value alone keeps the key's spacing and a comment after it.
            edits.push_back({st->value_begin, st->value_end, toml_string(*after)});
        } else {
            std::string line = std::string(key) + " = " + toml_string(*after) + "\n";
            // The last root statement may end without a line break, as at the end of a file;
            // without this the new key would land on the same line.
            if (root_end > 0 && text[root_end - 1] != '\n') line.insert(line.begin(), '\n');
            edits.push_back({root_end, root_end, std::move(line)});
        }
    };
    set("name", old.name, shown.name);
    set("description", old.description, shown.description);
    set("system_prompt", old.system_prompt, shown.system_prompt);
    // An empty model means the same as none, so going from one to the other is no change and makes
    // no edit.
    auto model_of = [](const AgentDef& d) {
        return d.model && !d.model->empty() ? d.model : std::nullopt;
    };
    set("model", model_of(old), model_of(shown));
    // Working from the back keeps earlier offsets valid: with edits at 10 and 50, the one at 50
    // may change the length without moving byte 10.
    std::sort(edits.begin(), edits.end(),
              [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
    std::string out = text;
    for (const auto& e : edits) out.replace(e.begin, e.end - e.begin, e.with);
    return out;
}

}  // namespace

Status<AgentDefError> AgentManager::update(std::string_view original, const AgentDef& shown) const {
    auto old_path = file_of(original);
    std::error_code ec;
    // An `original` that breaks the name rule, has no file or names a link or directory takes this
    // path as well; the target then comes from shown.name.
    if (!old_path || !fs::is_regular_file(fs::symlink_status(*old_path, ec))) return save(shown);
    // The file is needed in two forms: the raw text to edit and, below, the parsed values to tell
    // which fields changed.
    auto text = read_whole(*old_path);
    if (!text) return err(text.error());
    auto old = parse_agent_file(*old_path);
    if (!old) return err(old.error());
    // The name unchanged, the file stays where it is (its stem may differ from its name).
    auto path =
        shown.name == old->name ? Result<fs::path, AgentDefError>(*old_path) : file_for(shown);
    if (!path) return err(path.error());
    // Compares paths and not names: a new name that trims to the same stem edits the file in place
    // and must not lead to the unlink below.
    const bool renamed = *path != *old_path;
    // Refused before anything is written, so both agents' files stay as they were.
    if (renamed && fs::exists(fs::symlink_status(*path, ec)))
        return err(AgentDefError{AgentDefError::Kind::AlreadyExists, path->stem().string(), {}});
    auto edited = edit_agent_text(*text, *old, shown);
    if (!edited)
        return err(AgentDefError{AgentDefError::Kind::Parse, old_path->stem().string(),
                                 "the file cannot be edited in place"});
    // The new file is written before the old one is removed, so a failed write leaves the old
    // definition in place.
    if (auto written = replace_agent_file(*path, *edited); !written) return written;
    // A failed unlink is logged but not returned, because the edit itself is already stored; both
    // files then exist.
    if (renamed && ::unlink(old_path->c_str()) != 0) {
        lg().warn("AgentManager: {} was renamed to {} but the old file stays: {}",
                  old_path->string(), path->string(),
                  std::error_code(errno, std::generic_category()).message());
    }
    return zv::ok();
}

Status<AgentDefError> AgentManager::remove(std::string_view name) const {
    auto path = file_of(name);
    std::error_code ec;
    if (!path) return err(AgentDefError::not_found(std::string(name)));
    auto st = fs::symlink_status(*path, ec);
    if (ec || !fs::exists(st)) return err(AgentDefError::not_found(std::string(name)));
    // A directory is turned away without trying unlink, and a link is removed itself while its
    // target stays.
    if (fs::is_directory(st) || ::unlink(path->c_str()) != 0) {
        // errno is saved before the log call, which may change it. A directory never reached
        // unlink, so its code is set by hand.
        auto code = fs::is_directory(st) ? EISDIR : errno;
        lg().warn("AgentManager: removing {} failed", path->string());
        return err(AgentDefError::io(std::error_code(code, std::generic_category()).message()));
    }
    return zv::ok();
}

}  // namespace zv::agent
