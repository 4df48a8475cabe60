// Reading and writing skill files. yaml-cpp accepts repeated keys and yes/on as booleans, which a
// skill file must not: both are checked here.
#include "skills/frontmatter.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "platform/file_door.hpp"

#include "platform/regular_file.hpp"
#include "platform/yaml_loader.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode_class.hpp"
#include "runtime/utf8.hpp"

namespace zv::skills {

namespace {

constexpr std::string_view FRONTMATTER_LOG_TARGET = "zorvinta_skills::store";

// An invalid byte ends the trimming just as a visible character does, so it stays in the text for
// later checks to find.
std::string_view skip_leading_white(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = decode_utf8(s, i, cp);
        if (n == 0 || !is_unicode_white_space(cp)) break;
        i += n;
    }
    return s.substr(i);
}

// Thrown by the YAML readers below and caught in parse_frontmatter, which turns it into a Yaml
// error. It does not derive from std::exception, so a handler for that type would miss it.
struct YamlFailure {
    std::string message;
};

using platform::YamlValue;

// The value of the first entry whose key is the scalar `key`; nothing when there is none.
const YamlValue* entry(const platform::YamlDocument& doc, const char* key) {
    for (const auto& [k, v] : doc.entries)
        if (k.kind == YamlValue::Kind::Scalar && k.text == key) return &v;
    return nullptr;
}

// A text value: absent for a missing key or YAML null; a scalar otherwise.
std::optional<std::string> text_value(const platform::YamlDocument& doc, const char* key) {
    const YamlValue* v = entry(doc, key);
    if (!v || v->kind == YamlValue::Kind::Null) return std::nullopt;
    // A list or a map under a text key fails the whole front matter instead of counting as a
    // missing key.
    if (v->kind != YamlValue::Kind::Scalar)
        throw YamlFailure{fmt::format("{}: expected a text", key)};
    return v->text;
}

// Checks the shape first (one document, a map at the top, no repeated scalar key) and only then
// picks out the known keys; unknown ones are ignored. A missing or null description becomes empty
// text and a missing or null runAs becomes inline.
SkillFrontmatter read_frontmatter_yaml(const std::string& yaml) {
    auto docs = platform::yaml_documents(yaml);
    if (!docs) throw YamlFailure{docs.error()};
    if (docs->size() != 1) throw YamlFailure{"expected exactly one YAML document"};
    const auto& doc = docs->front();
    if (doc.top.kind != YamlValue::Kind::Map) throw YamlFailure{"expected a mapping of keys"};
    std::set<std::string> seen;
    for (const auto& [k, v] : doc.entries) {
        // entry() returns the first match, so without this check the second of two `name` lines
        // would be dropped without a word.
        if (k.kind == YamlValue::Kind::Scalar && !seen.insert(k.text).second) {
            throw YamlFailure{fmt::format("duplicate key `{}`", k.text)};
        }
    }
    SkillFrontmatter fm;
    fm.name = text_value(doc, "name");
    fm.description = text_value(doc, "description").value_or("");
    fm.run_as = text_value(doc, "runAs").value_or("inline");
    fm.allowed_tools = text_value(doc, "allowed-tools");
    fm.model = text_value(doc, "model");
    const YamlValue* dd = entry(doc, "daily_disabled");
    if (dd && dd->kind != YamlValue::Kind::Null) {
        // Only a plain true or false: quoted text and yes/on are not booleans here.
        if (dd->kind != YamlValue::Kind::Scalar || dd->tag == "!" ||
            (dd->text != "true" && dd->text != "false")) {
            throw YamlFailure{"daily_disabled: expected true or false"};
        }
        fm.daily_disabled = dd->text == "true";
    }
    return fm;
}

// Files whose reading failed, by path, with the size and time of the version already reported.
std::mutex g_warned_mutex;
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> g_warned;

// Skipped without a word, a skill with a slip in its front matter just vanished from the list.
void warn_once(const std::filesystem::path& path, const std::string& reason) {
    struct stat st {};
    // Stays 0, 0 when stat fails, so a file that cannot be looked at is also reported once, and
    // again when it can be looked at but still fails to read.
    std::pair<std::uintmax_t, std::int64_t> stamp{0, 0};
    if (::stat(path.c_str(), &st) == 0) {
        stamp = {static_cast<std::uintmax_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    // Look-up and store happen under one lock, so two threads that meet the same broken version
    // together log it once.
    std::lock_guard lock(g_warned_mutex);
    auto it = g_warned.find(path.string());
    if (it != g_warned.end() && it->second == stamp) return;
    g_warned[path.string()] = stamp;
    log::get(FRONTMATTER_LOG_TARGET).warn("[skills] skipped {}: {}", path_text(path), reason);
}

}  // namespace

std::string FrontmatterError::display() const {
    if (kind == Kind::NoBlock) return "No frontmatter block found (must start and end with `---`)";
    return fmt::format("Failed to parse YAML frontmatter: {}", message);
}

// The limit of 64 is in bytes, not characters: 22 letters of three bytes each make 66 and are
// refused. As `/` is not an allowed character and `.` and `..` are refused whole, a valid name is
// always a single path component.
bool is_valid_skill_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp;
        std::size_t n = decode_utf8(name, i, cp);
        if (n == 0) return false;
        if (!(cp == '-' || cp == '_' || cp == '.' || is_letter_or_digit(cp))) return false;
        i += n;
    }
    return true;
}

Result<std::pair<SkillFrontmatter, std::string>, FrontmatterError> parse_frontmatter(
    std::string_view text) {
    std::string_view s = skip_leading_white(text);
    if (s.substr(0, 3) != "---") return err(FrontmatterError{FrontmatterError::Kind::NoBlock, ""});
    std::string_view rest = s.substr(3);
    // The first later line that begins with `---` closes the block. For `---\nname: a\n---\nHi`
    // the search starts after the first three dashes and finds 8; the YAML is `name: a`, and the
    // body starts at 12, past the line feed and three dashes, and is trimmed to `Hi`.
    auto close = rest.find("\n---");
    if (close == std::string_view::npos) {
        return err(FrontmatterError{FrontmatterError::Kind::NoBlock, ""});
    }
    std::string yaml{trim_unicode(rest.substr(0, close))};
    std::string body{trim_unicode(rest.substr(close + 4))};
    try {
        return std::pair{read_frontmatter_yaml(yaml), std::move(body)};
    } catch (const YamlFailure& f) {
        return err(FrontmatterError{FrontmatterError::Kind::Yaml, f.message});
    }
}

// A file name may hold any bytes, while logs and Skill::path take valid UTF-8. The result is for
// showing: once a bad byte has been replaced it no longer names the file.
std::string path_text(const std::filesystem::path& path) {
    return to_valid_utf8(path.native());
}

Result<std::string, std::string> read_skill_text(const std::filesystem::path& path,
                                                 SkillScope scope) {
    namespace fs = std::filesystem;
    // <skills>/<name>.md or <skills>/<name>/SKILL.md: the file stays inside <skills>.
    const fs::path skills_dir =
        path.filename() == "SKILL.md" ? path.parent_path().parent_path() : path.parent_path();
    // Only project skills get this check; in other scopes the skills folder may itself be a link
    // to another place.
    if (scope == SkillScope::Project) {
        // <project>/.zorvinta/skills: the folder itself may not lead out of the project.
        std::error_code ec;
        // canonical resolves the links in both paths, so the comparison sees where the folder
        // really lies. With the project at /p and its skills folder linked to /q, the relative
        // path is ../q and the read is refused.
        auto project = fs::canonical(skills_dir.parent_path().parent_path(), ec);
        // Resolved only when the project was, so that `ec` still holds the first failure.
        auto real = ec ? fs::path() : fs::canonical(skills_dir, ec);
        if (ec) return err(std::string(std::strerror(ec.value())));
        auto rel = real.lexically_relative(project);
        if (rel.empty() || *rel.begin() == "..")
            return err("the skills folder is a link to something outside the project");
    }
    platform::ReadOptions options;
    options.within = skills_dir;
    auto read = platform::read_regular_file(path, SKILL_FILE_LIMIT, nullptr, options);
    if (!read) return err(read.error().reason);
    return std::move(read).value();
}

namespace {

// Each failure is reported through warn_once and gives nothing. Text that does not open with `---`
// is no failure: all of it becomes the body, under the fallback name.
std::optional<Skill> read_skill_file(const std::filesystem::path& path,
                                     std::string_view fallback_name, SkillScope scope) {
    auto read = read_skill_text(path, scope);
    if (!read) {
        warn_once(path, read.error());
        return std::nullopt;
    }
    std::string text = std::move(read).value();
    if (!is_valid_utf8(text)) {
        warn_once(path, "not valid UTF-8");
        return std::nullopt;
    }
    Skill skill;
    skill.path = path_text(path);
    skill.scope = scope;
    if (skip_leading_white(text).substr(0, 3) != "---") {
        skill.name = std::string(fallback_name);
        skill.body = std::string(trim_unicode(text));
        return skill;
    }
    auto parsed = parse_frontmatter(text);
    if (!parsed) {
        warn_once(path, parsed.error().display());
        return std::nullopt;
    }
    auto& [fm, body] = *parsed;
    // A name that breaks the rules does not fail the file; the fallback name takes its place.
    skill.name = fm.name && is_valid_skill_name(*fm.name) ? *fm.name : std::string(fallback_name);
    skill.description = fm.description;
    if (skill.description.empty()) {
        // Logged directly rather than through warn_once, so it appears on every real parse; a hit
        // in the cache below skips it.
        log::get(FRONTMATTER_LOG_TARGET)
            .warn("[skills] \"{}\" at {} has no description — it won't appear in the skills index",
                  skill.name, skill.path);
    }
    if (fm.allowed_tools && !fm.allowed_tools->empty()) {
        std::vector<std::string> tools;
        std::string_view all = *fm.allowed_tools;
        std::size_t start = 0;
        // The last piece sets `start` to one past the size, which ends the loop. `read, ,grep`
        // gives read and grep, and a list of commas alone leaves allowed_tools unset.
        while (start <= all.size()) {
            auto comma = all.find(',', start);
            if (comma == std::string_view::npos) comma = all.size();
            auto piece = trim_unicode(all.substr(start, comma - start));
            if (!piece.empty()) tools.emplace_back(piece);
            start = comma + 1;
        }
        if (!tools.empty()) skill.allowed_tools = std::move(tools);
    }
    // Case and outer white space do not matter, so ` SubAgent ` counts; any other text, a
    // misspelling included, means inline.
    skill.run_as = ascii_lower(std::string(trim_unicode(fm.run_as))) == "subagent"
                       ? SkillRunAs::Subagent
                       : SkillRunAs::Inline;
    skill.model = fm.model;
    skill.daily_disabled = fm.daily_disabled;
    skill.body = std::move(body);
    return skill;
}

// Parsed skill files by path and how they were found.
struct CachedSkill {
    // These four fields together tell one version of a file from another: a new file renamed over
    // the old one normally has another inode even when size and time agree.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    // Null when the file could not be read or parsed; the failure is remembered like a result.
    std::shared_ptr<const Skill> skill;
};

std::mutex g_cache_mu;  // guards g_cache
std::unordered_map<std::string, CachedSkill> g_cache;
constexpr std::size_t kCacheLimit = 4096;

}  // namespace

// `st` must be taken before the call, not after the read: if the file changes in between, the
// entry carries the old stamp, the next stat does not match it, and the file is read again. Gives
// null for a file that failed, from the cache too, until its stamp changes.
std::shared_ptr<const Skill> cached_skill_file(const std::string& path,
                                               std::string_view fallback_name, SkillScope scope,
                                               const struct stat& st) {
    // Fallback name and scope belong to the key because both can end up in the parsed skill. The
    // zero byte cannot occur in a path, so it keeps path `a` with name `bc` apart from path `ab`
    // with name `c`.
    std::string key;
    key.reserve(path.size() + fallback_name.size() + 2);
    key += path;
    key += '\0';
    key += fallback_name;
    key += static_cast<char>('0' + static_cast<int>(scope));
    {
        std::lock_guard lk(g_cache_mu);
        auto it = g_cache.find(key);
        if (it != g_cache.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
            it->second.size == st.st_size && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
            it->second.mtime.tv_nsec == st.st_mtim.tv_nsec)
            return it->second.skill;
    }
    // Read without the lock, so a slow file does not hold up look-ups of others. Two threads may
    // then parse the same file, and the later store wins.
    auto parsed = read_skill_file(std::filesystem::path(path), fallback_name, scope);
    std::shared_ptr<const Skill> skill =
        parsed ? std::make_shared<const Skill>(std::move(*parsed)) : nullptr;
    std::lock_guard lk(g_cache_mu);
    // A full cache is emptied whole; skills that callers still hold live on through their shared
    // pointers.
    if (g_cache.size() >= kCacheLimit) g_cache.clear();
    g_cache[std::move(key)] = CachedSkill{st.st_dev, st.st_ino, st.st_size, st.st_mtim, skill};
    return skill;
}

std::optional<Skill> parse_skill_file(const std::filesystem::path& path,
                                      std::string_view fallback_name, SkillScope scope) {
    struct stat st {};
    // Without a stat there is no stamp to store, so the file is read past the cache, and that read
    // reports what went wrong.
    if (::stat(path.c_str(), &st) != 0) return read_skill_file(path, fallback_name, scope);
    auto s = cached_skill_file(path.native(), fallback_name, scope, st);
    if (!s) return std::nullopt;
    // The caller gets a copy of its own, as the cached skill is shared and must not change.
    return *s;
}

// Leaves the value bare only if parsing it back yields the very same text, and puts it in double
// quotes otherwise. `x # y` comes back as `x`, since the rest is a comment, so it is quoted.
std::string yaml_scalar(std::string_view value) {
    // Empty text stays bare: a key with nothing after it is YAML null, which the reader turns back
    // into an empty description.
    bool plain = value.empty();
    if (!plain && value.find_first_of("\r\n\t\"'\\") == std::string_view::npos &&
        trim_unicode(value).size() == value.size()) {
        auto docs = platform::yaml_documents("k: " + std::string(value));
        plain = false;
        if (docs && !docs->empty()) {
            const auto& doc = docs->front();
            const YamlValue* v = entry(doc, "k");
            // yaml-cpp tags a plain scalar `?` and a quoted one `!`. The single entry rules out a
            // value that would bring in further keys.
            plain = doc.top.kind == YamlValue::Kind::Map && doc.entries.size() == 1 && v &&
                    v->kind == YamlValue::Kind::Scalar && v->tag == "?" && v->text == value;
        }
    }
    if (plain) return std::string(value);
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Bytes from 0x80 up pass unchanged, which keeps UTF-8 characters whole; as signed
                // char they would compare below 0x20 and be escaped. The byte 1B becomes \x1B.
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02X}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// The body goes in unquoted after the closing `---`. parse_frontmatter trims it at both ends, so
// the blank line and the final line feed added here do not pile up when a file is read and written
// again.
std::string skill_file_text(const Skill& skill) {
    return fmt::format("---\nname: {}\ndescription: {}\nrunAs: {}\ndaily_disabled: {}\n---\n\n{}\n",
                       yaml_scalar(skill.name), yaml_scalar(skill.description),
                       skill.run_as == SkillRunAs::Subagent ? "subagent" : "inline",
                       skill.daily_disabled ? "true" : "false", skill.body);
}

Status<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                      bool no_replace, int* err_no) {
    // Modes and the making of folders are fixed here for every caller; only whether an existing
    // file may be replaced is left open.
    platform::WriteRules rules;
    rules.only_new = no_replace;
    rules.make_folders = true;
    rules.folder_mode = 0755;
    rules.new_mode = 0644;
    return platform::write_through_door(path, text, rules, err_no);
}

}  // namespace zv::skills
