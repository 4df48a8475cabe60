// glob walks the tree depth first in the order the system lists each folder, without following
// links, pruning the usual generated folders, and stops at the 50th match.
#include "tools/search/glob.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "tools/effect_args.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/search/glob_pattern.hpp"

namespace zv::tools {
using nlohmann::json;

namespace {

// Finds files by glob and answers with one path per line. execute reads the arguments, compiles
// the pattern, checks that the base exists and may be read, lets Walk collect matches by
// recursion, and then orders them by modification time unless told not to. Walk carries one match
// list and one relative path through all its levels. The pattern is tested against that relative
// path, while the answer shows the path with the base in front.
constexpr std::array<std::string_view, 16> GLOB_SKIP_NAMES = {
    ".git",   ".next", ".venv", "venv",         "coverage",    ".idea",  ".vscode", "vendor",
    "target", "dist",  "build", "node_modules", "__pycache__", ".cache", ".turbo",  ".nx"};
constexpr size_t GLOB_MAX_MATCHES = 50;

bool skipped(std::string_view name) {
    return std::find(GLOB_SKIP_NAMES.begin(), GLOB_SKIP_NAMES.end(), name) != GLOB_SKIP_NAMES.end();
}

struct Walk {
    const GlobPattern& pattern;
    const std::filesystem::path& real_base;
    const CancelFlag& cancel;
    std::vector<std::string> matches;
    std::string rel;  // relative path of the folder being walked ("" at the base)

    // Returns false once the walk should stop.
    bool folder(const std::string& dir_path) {
        DIR* d = ::opendir(dir_path.c_str());
        // A folder that cannot be opened is passed over and the walk goes on.
        if (!d) return true;
        bool go_on = true;
        while (go_on) {
            dirent* e = ::readdir(d);
            if (!e) break;
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            // Tested before the entry's type is known, so it applies to files as well as folders.
            // skipped compares whole names: "build" is passed over, "build2" is not.
            if (skipped(name) || is_secret_folder_name(name)) continue;
            unsigned char type = e->d_type;
            std::string child = dir_path + "/" + e->d_name;
            // Some file systems give no type in the listing. lstat looks at the entry itself, so a
            // link stays a link; whatever is neither folder nor regular file becomes DT_LNK, which
            // neither branch below takes.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat(child.c_str(), &st) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            // All levels share rel, so each entry must put it back: with rel "src", the entry
            // "a.rs" makes "src/a.rs", and cutting to the kept length 3 gives "src" again for the
            // next one.
            size_t keep = rel.size();
            if (!rel.empty()) rel += '/';
            rel += name;
            if (type == DT_DIR) {
                // Cancellation is looked at before going into each subfolder, not at each file.
                if (cancel.is_cancelled())
                    go_on = false;
                else
                    go_on = folder(child);
            } else if (type == DT_REG && pattern.matches(rel) &&
                       !read_protection(real_base / rel)) {
                matches.push_back(std::move(child));
                // The false passes up through each folder call, so every level still closes its
                // directory before it stops.
                if (matches.size() >= GLOB_MAX_MATCHES) go_on = false;
            }
            rel.resize(keep);
        }
        ::closedir(d);
        return go_on;
    }
};

}  // namespace

std::string GlobTool::description() const {
    return "List files matching a glob pattern. Returns up to 50 matches, sorted by modification "
           "time (newest first). Automatically excludes large directories (node_modules, target, "
           ".git, etc.).";
}

json GlobTool::input_schema() const {
    return json{
        {"type", "object"},
        {"properties",
         {{"pattern",
           {{"type", "string"}, {"description", "The glob pattern to match (e.g., '**/*.rs')"}}},
          {"path",
           {{"type", "string"},
            {"description",
             "Optional search directory. Defaults to current directory or perception scope."}}},
          {"sort_by_mtime",
           {{"type", "boolean"},
            {"default", true},
            {"description",
             "Sort results by modification time descending (newest first). Default: true."}}}}},
        {"required", {"pattern"}}};
}

ToolResult GlobTool::execute(json args, const CancelFlag& cancel) const {
    if (!args.is_object() || !args.contains("pattern") || !args["pattern"].is_string())
        return err(ToolError::invalid_input("missing 'pattern' field"));
    std::string pattern = args["pattern"].get<std::string>();
    std::string path;
    if (auto it = args.find("path"); it != args.end() && it->is_string())
        path = it->get<std::string>();
    bool sort = true;
    // Only an explicit false turns sorting off; a missing or non-boolean value leaves it on.
    if (auto it = args.find("sort_by_mtime");
        it != args.end() && it->is_boolean() && !it->get<bool>())
        sort = false;

    std::string base;
    if (path.empty() || pattern.starts_with("/")) {
        base = ".";
    } else {
        // The walk adds its own "/" before each name, so "src/" is trimmed to "src" to give
        // "src/a.rs" and not "src//a.rs".
        base = path;
        while (!base.empty() && base.back() == '/') base.pop_back();
    }

    auto compiled = GlobPattern::compile(pattern);
    if (!compiled)
        return err(ToolError::invalid_input("invalid glob pattern: " + compiled.error()));

    struct stat st {};
    // A missing path is answered as ordinary text, not as a ToolError. answers_failure recognises
    // it by the "Error: " prefix, so the two must change together.
    if (base.empty() || ::stat(base.c_str(), &st) != 0)
        return std::string("Error: path '" + base + "' does not exist");

    // The walk follows no links and skips the credential folders by name; the base itself may be
    // a link, so its real target is checked, and the configuration file is never listed.
    const auto real_base = resolve_target(base);
    if (auto closed = check_read_path(real_base, base); !closed) return err(closed.error());

    // Walk keeps references to the pattern, the real base and the flag, so all three must outlive
    // it. The values here follow the order of its fields.
    Walk walk{compiled.value(), real_base, cancel, {}, {}};
    if (S_ISDIR(st.st_mode)) {
        walk.folder(base);
    } else if (S_ISREG(st.st_mode) && compiled->matches("")) {
        walk.matches.push_back(base);
    }

    auto& list = walk.matches;
    if (sort) {
        std::vector<std::pair<std::string, timespec>> timed;
        for (auto& m : list) {
            struct stat ms {};
            // A file that vanished since the walk has no time to sort by and drops out of the
            // list.
            if (::stat(m.c_str(), &ms) == 0) timed.emplace_back(std::move(m), ms.st_mtim);
        }
        // Newest first, with nanoseconds deciding within the same second. The stable sort leaves
        // files with equal times in the order the walk met them.
        std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
            if (a.second.tv_sec != b.second.tv_sec) return a.second.tv_sec > b.second.tv_sec;
            return a.second.tv_nsec > b.second.tv_nsec;
        });
        list.clear();
        for (auto& [p, _] : timed) list.push_back(std::move(p));
    }
    if (list.empty()) return std::string("No matches found");
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += '\n';
        out += list[i];
    }
    return out;
}

// The folder searched (the current one when none is named).
Effect GlobTool::effect(const nlohmann::json& args) const {
    return reading_at(args, "path");
}

}  // namespace zv::tools
