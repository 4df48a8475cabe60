// The records the persistence actor stores and gives back, and the named value sets of memories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zv::persistence {

// Request domains, stored by name.
enum class Domain { Architecture, Debugging, Coding, Ops, Knowledge, Daily };
enum class MemoryType { Decision, Preference, UserProfile, General, HistorySummary };
enum class Freshness { Fresh, Aging, Stale, Archived };

std::string_view domain_name(Domain d);
std::string_view memory_type_name(MemoryType t);
std::string_view freshness_name(Freshness f);
// Exact, case-sensitive; any other text reads as Coding, General and Fresh respectively.
Domain parse_domain(std::string_view s);
MemoryType parse_memory_type(std::string_view s);
Freshness parse_freshness(std::string_view s);

struct SessionRecord {
    std::string id;
    std::string title;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> workspace_path;
    std::string model;
    std::string provider;
    std::int32_t message_count = 0;
    std::int32_t total_tokens = 0;
    std::optional<std::string> scope_path;
    std::optional<std::string> project_id;
    // Content of the session's first user turn, whole.
    std::optional<std::string> preview;
    std::string session_type;
};

struct TurnRecord {
    std::string id;
    std::string session_id;
    std::int32_t seq = 0;
    std::string role;
    std::string content;
    std::optional<std::string> tool_calls;
    std::optional<std::string> tool_results;
    std::optional<std::string> usage_json;
    std::string created_at;
    std::optional<std::string> domain;

    // A new turn with a fresh id, stamped now, without usage.
    static TurnRecord make(std::string session_id, std::int32_t seq, std::string role,
                           std::string content, std::optional<std::string> tool_calls = {},
                           std::optional<std::string> tool_results = {},
                           std::optional<std::string> domain = {});
};

struct LatestSession {
    SessionRecord session;
    std::vector<TurnRecord> turns;  // in seq order
    // Turns were asked for with a limit and more of them lie before those read.
    bool older_turns = false;
};

struct MemoryRecord {
    std::string id;
    Domain domain = Domain::Coding;
    MemoryType memory_type = MemoryType::General;
    std::string summary;
    Freshness freshness = Freshness::Fresh;
    float relevance = 0.0f;  // 0 to 1
    std::optional<std::string> session_id;
};

// A memory as the profile and long-term syntheses read it: the stored texts, unparsed.
struct RecentMemory {
    std::string domain;
    std::string memory_type;
    std::string summary;
    std::string created_at;
};

// The recent memories of one project (or of those without one: "unknown"), newest first.
struct RecentProjectMemories {
    std::string project_id;
    std::vector<RecentMemory> memories;
};

// One contradiction of a long-term memory, stored with its version.
struct LtmConflictRecord {
    std::string topic;
    std::string old_content;
    std::string new_content;
    std::int32_t old_support_count = 1;
    std::int32_t new_support_count = 1;
};

struct ProjectRecord {
    std::string id;
    std::string name;
    std::string root_path;
    std::optional<std::string> git_remote;
    std::string created_at;
};

struct ProjectIntroRecord {
    std::string project_id;
    std::string intro_text;
    std::string tech_stack;
    std::string project_phase;
    std::string generated_at;
    std::string updated_at;
    std::optional<std::string> last_commit;
};

struct LtmRecord {
    std::string id;
    std::string project_id;
    std::int32_t version = 0;
    std::string content;
    std::string summary;
    std::int32_t source_memory_count = 0;
    std::optional<std::string> source_time_start;
    std::optional<std::string> source_time_end;
    std::int32_t conflict_count = 0;
    std::int32_t token_count = 0;
    std::string model_id;
    std::string synthesized_at;
};

struct EventRow {
    std::int64_t timestamp_ms = 0;
    std::string event_type;
    std::string event_data;
    std::int64_t id = 0;
    std::string session_id;
};

struct CheckpointRecord {
    std::string id;
    std::optional<std::string> project_id;
    std::optional<std::string> session_id;
    std::string description;
    std::string stash_ref;
    std::string created_at;
    std::string workspace_path;
    std::int32_t file_count = 0;
    std::int32_t size_bytes = 0;
    std::string file_hashes;
};

struct ScoredMemory {
    std::string memory_id;
    float score = 0.0f;
};

struct PendingEmbedding {
    std::string memory_id;
    std::string summary;
};

// Scope folders as stored in sessions.scope_path: none → absent, one → the path, more → a compact
// JSON array of strings.
std::optional<std::string> encode_scope_paths(const std::vector<std::string>& paths);
std::vector<std::string> parse_scope_paths(const std::optional<std::string>& stored);
inline std::vector<std::string> session_scope_paths(const SessionRecord& s) {
    return parse_scope_paths(s.scope_path);
}

// A remote URL with any user name and password removed ("https://tok@host/x" → "https://host/x").
// Texts without "scheme://" (scp-style "git@host:path") are returned unchanged.
std::string strip_url_credentials(std::string_view url);

// The cut-off of "events older than `count` units of `unit_ms`": now minus the age. A count that is
// not positive, or an age too large to compute, is refused in words instead of deleting everything.
Result<std::int64_t> prune_cutoff_ms(std::int64_t now_ms, std::int64_t count, std::int64_t unit_ms);

}  // namespace zv::persistence
