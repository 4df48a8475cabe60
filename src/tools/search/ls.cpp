// ls lists in the system's order, cuts at the limit, then sorts the kept lines.
#include "tools/search/ls.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "runtime/utc_time.hpp"
#include "runtime/utf8.hpp"
#include "tools/effect_args.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/search/glob_pattern.hpp"
#include "tools/sys_io.hpp"
#include "tools/tool_result_persistence.hpp"

namespace zv::tools {
using nlohmann::json;

namespace {

// Turns one folder, or one path that is not a folder, into text lines. execute reads the
// arguments, walks the directory stream once, filters the names and has line_for build a line for
// each name it keeps. Sorting works on that finished text: line_for puts a slash after a
// directory's name, and ls_line_order looks for the slash at the end of the line. A change to the
// line layout therefore changes the order of the listing too.
std::string line_for(const struct stat* st, const std::string& name, bool force_plain) {
    // These marks stay when st is null: the entry is still listed, with size 0 and no time.
    std::string perms = "??????????";
    std::uint64_t size = 0;
    std::string time;
    bool dir = false;
    if (st) {
        // Entries come here with lstat data, so a link to a folder counts as plain and gets no
        // slash. force_plain keeps the slash off the single-path answer.
        dir = !force_plain && S_ISDIR(st->st_mode);
        perms = dir ? "d---------" : "----------";
        size = static_cast<std::uint64_t>(st->st_size);
        // A time before 1970 is negative and would wrap to a huge number in the cast, so the
        // column is left empty.
        if (st->st_mtim.tv_sec >= 0)
            time = format_mtime(static_cast<std::uint64_t>(st->st_mtim.tv_sec));
    }
    // The widths are minimums: a size of more than 8 digits pushes the rest of its line to the
    // right and is not cut.
    return fmt::format("{:<11} {:>8} {} {}{}", perms, size, time, name, dir ? "/" : "");
}

}  // namespace

// Leftover seconds are dropped, not rounded: 90061 is one day, one hour, one minute and one
// second, giving "1970-01-02 01:01".
std::string format_mtime(std::uint64_t seconds) {
    auto t = utc_time(static_cast<std::int64_t>(seconds));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
}

// Whole lines are compared, not names. After the permissions column comes the right-aligned size,
// so among plain files 90 sorts before 512, because a space is lower than a digit; the name
// decides only when size and time are equal. Lines with question marks follow the plain files,
// since '?' is higher than '-'.
bool ls_line_order(const std::string& a, const std::string& b) {
    bool da = !a.empty() && a.back() == '/', db = !b.empty() && b.back() == '/';
    if (da != db) return da;
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // char may be signed; without the casts, UTF-8 bytes above 0x7f could sort before ASCII.
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

std::string LsTool::description() const {
    return "List files and directories with metadata (permissions, size, mtime). Supports glob "
           "filtering and hidden file visibility. Returns up to 200 entries.";
}

json LsTool::input_schema() const {
    // No argument is required, as execute has a default for each. The minimum of 1 is not enforced
    // by a refusal: execute raises smaller whole numbers to 1.
    return json{{"type", "object"},
                {"properties",
                 {{"path",
                   {{"type", "string"},
                    {"description", "The directory path to list (defaults to current directory)"}}},
                  {"pattern",
                   {{"type", "string"},
                    {"description", "Optional glob pattern to filter results (e.g., '*.rs')"}}},
                  {"include_hidden",
                   {{"type", "boolean"},
                    {"description", "If true, include hidden files (names starting with '.')"},
                    {"default", false}}},
                  {"max_results",
                   {{"type", "integer"},
                    {"minimum", 1},
                    {"description", "Maximum number of entries to return (default: 200)"},
                    {"default", 200}}}}},
                {"required", json::array()}};
}

ToolResult LsTool::execute(json args, const CancelFlag& cancel) const {
    std::string path = ".";
    std::optional<std::string> pattern;
    bool hidden = false;
    // The same 200 is written out in description and input_schema; change them together.
    std::uint64_t max = 200;
    // A path, pattern or include_hidden of the wrong type is ignored and its default kept; only
    // max_results is refused for its type.
    if (args.is_object()) {
        if (auto it = args.find("path"); it != args.end() && it->is_string()) path = *it;
        if (auto it = args.find("pattern"); it != args.end() && it->is_string()) pattern = *it;
        if (auto it = args.find("include_hidden"); it != args.end() && it->is_boolean())
            hidden = it->get<bool>();
        if (auto it = args.find("max_results"); it != args.end()) {
            // The unsigned test must come first, because is_number_integer is also true for
            // unsigned numbers.
            if (it->is_number_unsigned()) {
                auto v = it->get<std::uint64_t>();
                if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    max = v < 1 ? 1 : v;
            } else if (it->is_number_integer()) {
                auto v = it->get<std::int64_t>();
                // Clamped before the cast: -5 becomes 1, where a bare cast would give a number
                // near 2^64.
                max = v < 1 ? 1 : static_cast<std::uint64_t>(v);
            } else if (!it->is_null()) {
                // Read as the card shows it: 2.5 or "2" is refused, never taken as the default.
                return err(ToolError::invalid_input(
                    "'max_results' must be a whole number; it is " +
                    it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
            }
        }
    }

    // Comes before the first stat, so a path refused here gets the check's own error and not the
    // "does not exist" text.
    if (auto closed = check_read_path(resolve_target(path), path); !closed)
        return err(closed.error());
    struct stat st {};
    // Returned as ordinary text, not through err; answers_failure recognises it by the "Error: "
    // prefix, so keep that prefix.
    if (::stat(path.c_str(), &st) != 0) return "Error: path '" + path + "' does not exist";
    if (!S_ISDIR(st.st_mode)) {
        // stat follows links, so a link to a file shows its target's size here, unlike the entries
        // of a folder. The file may vanish between the two calls, hence the second check.
        struct stat again {};
        if (::stat(path.c_str(), &again) != 0)
            return err(ToolError::execution("failed to stat file: " + sys_error(errno)));
        return line_for(&again, path, true) + "\n-- Total: 1 entry --\n";
    }

    // d is a bare handle: each return between here and the end of the loop has to close it first.
    DIR* d = ::opendir(path.c_str());
    if (!d)
        return err(
            ToolError::execution("failed to read directory '" + path + "': " + sys_error(errno)));
    std::vector<std::string> lines;
    std::optional<GlobPattern> compiled;
    bool cut = false;
    std::string dir_prefix = path.ends_with('/') ? path : path + "/";
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                // closedir may overwrite errno, so the cause is saved first.
                int saved = errno;
                ::closedir(d);
                return err(
                    ToolError::execution("failed to read directory entry: " + sys_error(saved)));
            }
            break;
        }
        std::string raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        // The repaired name is for filtering and display; lstat below needs the raw bytes, since
        // the repaired text may name no file.
        std::string name = to_valid_utf8(raw);
        if (!hidden && name.starts_with('.')) continue;
        if (pattern) {
            // Compiled once, at the first entry that gets this far, so a bad pattern goes
            // unreported in a folder with no such entry.
            if (!compiled) {
                auto c = GlobPattern::compile(*pattern);
                if (!c) {
                    ::closedir(d);
                    return err(ToolError::invalid_input("invalid glob pattern '" + *pattern +
                                                        "': " + c.error()));
                }
                compiled = std::move(c.value());
            }
            if (!compiled->matches(name)) continue;
        }
        // Another visible entry beyond the limit: the listing really is cut.
        if (lines.size() >= max) {
            cut = true;
            break;
        }
        // Cancelling keeps the lines gathered so far, which are sorted and returned as usual.
        if (cancel.is_cancelled()) break;
        struct stat es {};
        std::string full = dir_prefix + raw;
        bool have = ::lstat(full.c_str(), &es) == 0;
        lines.push_back(line_for(have ? &es : nullptr, name, false));
    }
    ::closedir(d);
    // Also the answer when the hidden-file rule or the pattern left nothing.
    if (lines.empty()) return std::string("(empty directory)");
    std::stable_sort(lines.begin(), lines.end(), ls_line_order);
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += fmt::format("{:>6}\t{}\n", i + 1, lines[i]);
    // After the list, unnumbered and uncounted, and only when an entry was left out: sorted in
    // among the entries it was read as one, and it showed when nothing was cut.
    if (cut) out += fmt::format("-- ... (max results: {}) --\n", max);
    // Counts the kept lines, so a cut listing reports the limit and not the size of the folder.
    out += fmt::format("\n-- Total: {} entries --\n", lines.size());
    return out;
}

// The folder searched (the current one when none is named).
Effect LsTool::effect(const nlohmann::json& args) const {
    return reading_at(args, "path");
}

}  // namespace zv::tools
