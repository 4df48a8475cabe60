// The "@" picker: the reference kinds (@file, @dir, @agent), the walk of the working folder into
// entries, the filter that turns entries and the typed query into rows, and the query itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zv::types {

enum class ContextRefKind : std::uint8_t { File, Dir, Agent };

struct MentionEntry {
    std::filesystem::path path;
    std::string name;
    std::string relative_path;  // joined with the platform separator
    bool is_dir = false;
    bool operator==(const MentionEntry&) const = default;
};

struct MentionCandidate {
    std::string label;
    std::string insert_text;  // "@file {relative_path}", "@dir …" or "@agent {name}"
    std::string detail;
    ContextRefKind kind = ContextRefKind::File;
    bool operator==(const MentionCandidate&) const = default;
};

struct MentionAgent {
    std::string name;
    std::string description;
};

struct MentionState {
    std::string query;
    std::vector<MentionCandidate> candidates;
    std::size_t anchor = 0;  // byte position of the "@" in the input line
    std::size_t selected = 0;
    bool entries_ready = false;

    // Takes the query from between the "@" and the cursor. Returns false, leaving the state as
    // it was, when the anchor no longer points at an "@" on a character boundary (the input
    // changed before it); the caller then closes the picker.
    bool set_mention_query(std::string_view input, std::size_t cursor);
};

inline constexpr unsigned kMentionDepthLimit = 8;
// A bound on the walk, so that starting in a huge folder cannot freeze the caller.
inline constexpr std::size_t kMentionMaxEntries = 10000;

// Names the walks leave out: hidden entries, build output and installed packages.
bool skipped_mention_name(std::string_view name);
// Depth-first, pre-order walk; hidden folders and files, "target" and "node_modules" are skipped.
// Linked folders are entered at most once (a link back to an ancestor does not loop).
std::vector<MentionEntry> collect_mention_entries(const std::filesystem::path& root,
                                                  unsigned depth_limit,
                                                  std::size_t max_entries = kMentionMaxEntries);

// Files, then folders, then agents that match the lowercased query; "file ", "dir " and "agent "
// prefixes select one kind.
std::vector<MentionCandidate> filter_mention_entries(const std::vector<MentionEntry>& entries,
                                                     const std::vector<MentionAgent>& agents,
                                                     std::string_view query);

}  // namespace zv::types
