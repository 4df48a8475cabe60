// The "@" picker's walk, filter and query.
#include "types/context_ref.hpp"

#include <sys/stat.h>
#include <utf8proc.h>

#include <set>
#include <system_error>
#include <utility>

namespace zv::types {
namespace {

namespace fs = std::filesystem;

// Bytes that are not valid UTF-8 become U+FFFD; names are never dropped for that reason.
std::string lossy_utf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto n = static_cast<utf8proc_ssize_t>(s.size());
    for (utf8proc_ssize_t i = 0; i < n;) {
        utf8proc_int32_t c = 0;
        auto len = utf8proc_iterate(p + i, n - i, &c);
        // A negative length means no valid sequence starts here. Stepping a single byte gives each
        // bad byte its own mark and keeps the loop moving.
        if (len <= 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, static_cast<std::size_t>(i), static_cast<std::size_t>(len));
            i += len;
        }
    }
    return out;
}

std::string lowercase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto n = static_cast<utf8proc_ssize_t>(s.size());
    for (utf8proc_ssize_t i = 0; i < n;) {
        utf8proc_int32_t c = 0;
        auto len = utf8proc_iterate(p + i, n - i, &c);
        if (len <= 0) {
            // A byte that does not decode is kept as it is, not replaced as in lossy_utf8.
            out += s[static_cast<std::size_t>(i)];
            ++i;
            continue;
        }
        // Four bytes hold the longest UTF-8 sequence. The lowercase form may differ in length from
        // the original, so the text is rebuilt, not changed in place.
        utf8proc_uint8_t buf[4];
        auto w = utf8proc_encode_char(utf8proc_tolower(c), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
        i += len;
    }
    return out;
}

bool skipped_name(const std::string& name) {
    return skipped_mention_name(name);
}

using DirId = std::pair<dev_t, ino_t>;

// The state of one walk. The nested calls share `out` and `visited`, so the entry limit and the
// visit check hold for the whole tree, not per folder.
struct Walker {
    fs::path root;
    unsigned depth_limit;
    std::size_t max_entries;
    std::vector<MentionEntry> out;
    std::set<DirId> visited;  // folders already entered, so a link cycle ends

    bool full() const { return out.size() >= max_entries; }

    bool first_visit(const fs::path& dir) {
        struct stat st {};
        // stat follows links, so a link and its target give the same pair and count as one folder.
        // A folder that cannot be read here counts as visited and is not entered.
        if (::stat(dir.c_str(), &st) != 0) return false;
        return visited.insert({st.st_dev, st.st_ino}).second;
    }

    void walk(const fs::path& dir, const fs::path& rel_dir, unsigned depth) {
        // The root's own entries are at depth 0, so a limit of 8 still lists paths of nine names.
        if (depth > depth_limit || full()) return;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return;
            const fs::path& path = it->path();
            if (!path.has_filename()) continue;
            std::string name = lossy_utf8(path.filename().string());
            if (skipped_name(name)) continue;
            // A separate error code, so that a failure on one entry skips that entry and does not
            // end the loop through `ec`.
            std::error_code dir_ec;
            bool is_dir = it->is_directory(dir_ec);  // follows links
            if (dir_ec) continue;
            fs::path rel = rel_dir / path.filename();
            // Added before the descent, which puts a folder ahead of its contents. A folder
            // already visited is still listed; only going into it again is barred.
            out.push_back(MentionEntry{path, name, lossy_utf8(rel.string()), is_dir});
            if (full()) return;
            if (is_dir && first_visit(path)) walk(path, rel, depth + 1);
            if (full()) return;
        }
    }
};

std::string cut_description(const std::string& d) {
    if (d.size() <= 40) return d;
    // 37 bytes and three dots make the 40 allowed. If a three-byte character fills bytes 36 to 38,
    // byte 37 is a continuation byte, so the cut moves down to 36.
    std::size_t n = 37;
    // Move down to a character boundary: never cut inside a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(d[n]) & 0xC0) == 0x80) --n;
    return d.substr(0, n) + "...";
}

}  // namespace

bool skipped_mention_name(std::string_view name) {
    // Whole names are compared, case included, and files count as well as folders: "targets"
    // stays, a file called "target" goes.
    return name.starts_with('.') || name == "target" || name == "node_modules";
}

std::vector<MentionEntry> collect_mention_entries(const fs::path& root, unsigned depth_limit,
                                                  std::size_t max_entries) {
    Walker w{root, depth_limit, max_entries, {}, {}};
    // The root is marked first, so a link inside it that leads back is not entered.
    w.first_visit(root);
    w.walk(root, fs::path{}, 0);
    return std::move(w.out);
}

std::vector<MentionCandidate> filter_mention_entries(const std::vector<MentionEntry>& entries,
                                                     const std::vector<MentionAgent>& agents,
                                                     std::string_view query) {
    const std::string q = lowercase(query);
    bool files = true, dirs = true, agent_rows = true;
    // A view into `q`, which must stay unchanged while `matches` is in use.
    std::string_view filter = q;
    // "file ma" searches files for "ma", and "file " alone lists all files. Without the blank,
    // "file" is an ordinary search text over the three kinds.
    if (q.size() >= 5 && q.starts_with("file ")) {
        dirs = agent_rows = false;
        filter.remove_prefix(5);
    } else if (q.size() >= 4 && q.starts_with("dir ")) {
        files = agent_rows = false;
        filter.remove_prefix(4);
    } else if (q.size() >= 6 && q.starts_with("agent ")) {
        files = dirs = false;
        filter.remove_prefix(6);
    }
    auto matches = [&](std::string_view a, std::string_view b) {
        return filter.empty() || lowercase(a).find(filter) != std::string::npos ||
               lowercase(b).find(filter) != std::string::npos;
    };

    std::vector<MentionCandidate> rows;
    // One pass per kind puts files ahead of folders and keeps the walk's order within each.
    for (bool want_dir : {false, true}) {
        if ((want_dir && !dirs) || (!want_dir && !files)) continue;
        for (const auto& e : entries) {
            if (e.is_dir != want_dir || !matches(e.name, e.relative_path)) continue;
            rows.push_back(MentionCandidate{
                e.name, (want_dir ? "@dir " : "@file ") + e.relative_path, e.relative_path,
                want_dir ? ContextRefKind::Dir : ContextRefKind::File});
        }
    }
    if (agent_rows) {
        for (const auto& a : agents) {
            if (!matches(a.name, a.description)) continue;
            rows.push_back(MentionCandidate{a.name, "@agent " + a.name,
                                            cut_description(a.description), ContextRefKind::Agent});
        }
    }
    return rows;
}

bool MentionState::set_mention_query(std::string_view input, std::size_t cursor) {
    // The "@" is ASCII, so finding it at the anchor also puts the anchor on a boundary.
    if (anchor >= input.size() || input[anchor] != '@') return false;
    const std::size_t start = anchor + 1;
    // A cursor past the end is clamped, then moved back out of a split character. With "@é" and
    // the cursor at byte 2, the end drops to 1 and the query is empty.
    std::size_t end = std::min(cursor, input.size());
    while (end > start && end < input.size() &&
           (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80)
        --end;
    if (start < cursor && start <= input.size() && start < end) {
        query.assign(input.substr(start, end - start));
    } else {
        // A cursor at or before the "@" also lands here: the query is emptied, but the picker
        // stays valid.
        query.clear();
    }
    return true;
}

}  // namespace zv::types
