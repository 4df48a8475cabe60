// The session database at start-up: where it lives, the one-time move of a database left by an
// earlier version, and the session the application opens (the newest one resumed, or a new one).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/persist_reply.hpp"
#include "app_state/state.hpp"
#include "config/config.hpp"
#include "persistence/messages.hpp"

namespace zv::app {

// <profile>/.zorvinta/memory/sessions.db (platform::profile_dir); relative to the current folder
// when there is no profile folder.
std::filesystem::path session_db_path();

// What the one-time move did.
struct LegacyMove {
    enum class Outcome { NotNeeded, Moved, Failed };
    Outcome outcome = Outcome::NotNeeded;
    std::string error;  // for Failed
};

// Moves `legacy` to `target` together with its "-wal" and "-shm" files when `legacy` exists and
// `target` does not, creating the target's folder first. Either every file arrives or none moves:
// a failure puts back what was already moved. Across file systems a file is copied, then removed.
LegacyMove move_legacy_database(const std::filesystem::path& legacy,
                                const std::filesystem::path& target);
// The same with the log lines of start-up.
void migrate_legacy_database(const std::filesystem::path& legacy,
                             const std::filesystem::path& target);

// How many of a resumed session's newest turns start-up reads: more than any screen shows. The
// older ones are read back as the view comes near them.
inline constexpr std::int32_t kResumedTurns = 200;

// The session start-up leaves for the engine and the interface.
struct OpenedSession {
    std::string id;
    bool resumed = false;
    std::vector<persistence::TurnRecord> turns;  // in seq order: the newest ones when `older_turns`
    std::vector<std::string> scope_paths;
    std::int32_t max_seq = 0;
    // Stored turns lie before those read.
    bool older_turns = false;
    // A new session's row, for the engine to file before its first turn (it waits out a store
    // that cannot take it yet, as it does for turns).
    std::optional<persistence::msg::CreateSession> new_row;
};

// Resumes the newest session with stored turns when `resume` is set and one exists (waiting at
// most `timeout` for the answer), reading its newest `turn_limit` turns (every one when 0);
// otherwise makes a new session under a fresh id, its row in `new_row`.
OpenedSession open_session(const persistence::PersistTx& tx, const config::Config& config,
                           bool resume, std::chrono::milliseconds timeout = kPersistReplyTimeout,
                           std::int32_t turn_limit = 0);

// Appends one cell per turn read after what the transcript holds ("user" turns as the user's,
// every other role as the assistant's), notes the older turns still stored, and makes the view
// follow the newest line.
void restore_transcript(app_state::AppState& state, const OpenedSession& session,
                        app_state::Instant now);

}  // namespace zv::app
