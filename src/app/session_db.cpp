// The session database at start-up: its path, the one-time move of a legacy database with its
// write-ahead companions, resuming the newest session or registering a new one, and rebuilding
// the transcript from the resumed turns.
#include "app/session_db.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/app.hpp"
#include "app/app_log.hpp"
#include "app/older_turns.hpp"
#include "app/session_commands.hpp"
#include "persistence/timestamp.hpp"
#include "platform/paths.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"

namespace zv::app {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself and does not follow a link, so a link whose target is missing still
// counts as present and is not moved over.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Appends to the whole file name, as SQLite names its companions: "sessions.db" becomes
// "sessions.db-wal". Replacing the extension would lose the ".db".
fs::path with_suffix(const fs::path& p, const char* suffix) {
    return fs::path(p.native() + suffix);
}

// rename, or copy and remove when the two paths lie on different file systems. `to` must not
// exist; a failed copy leaves nothing behind at `to`.
std::error_code move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    // Success and every error but a cross-device one end here; only that error can be got round by
    // copying.
    if (!ec || ec != std::errc::cross_device_link) return ec;
    ec.clear();
    fs::copy_file(from, to, fs::copy_options::none, ec);
    std::error_code ignored;
    if (ec) {
        // When the copy failed because `to` already exists, that file is not ours and must stay.
        // Any other failure may have left a partial copy, which is removed.
        if (ec != std::errc::file_exists) fs::remove(to, ignored);
        return ec;
    }
    fs::remove(from, ec);
    // If the original cannot be removed, the copy goes instead, so that there are not two
    // databases drifting apart.
    if (ec) fs::remove(to, ignored);
    return ec;
}

std::string describe(const std::error_code& ec, const fs::path& from, const fs::path& to) {
    return fmt::format("{} ({} → {})", ec.message(), from.string(), to.string());
}

}  // namespace

// Without a profile directory the path is relative, so the database lands under the working
// directory.
fs::path session_db_path() {
    fs::path home = platform::profile_dir().value_or(fs::path());
    return home / ".zorvinta" / "memory" / "sessions.db";
}

LegacyMove move_legacy_database(const fs::path& legacy, const fs::path& target) {
    // An existing database at the new place wins and is not overwritten; the legacy one is then
    // left alone. This is also what makes the move happen once.
    if (!present(legacy) || present(target)) return {};
    std::error_code ec;
    // The error is not looked at here, because a directory that could not be made shows up as a
    // failed move below.
    fs::create_directories(target.parent_path(), ec);

    // The companions go first and the main file last, so that a stop half-way leaves the main
    // file at the old place and the next start completes the move.
    std::vector<std::pair<fs::path, fs::path>> files;
    // The write-ahead log can hold committed data that is not yet in the main file, so the
    // companions have to travel with it.
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path from = with_suffix(legacy, suffix), to = with_suffix(target, suffix);
        if (present(from)) {
            files.emplace_back(from, to);
        } else if (present(to)) {
            // A stray journal at the new place would be replayed into the moved database.
            return {LegacyMove::Outcome::Failed,
                    fmt::format("{} already exists without its database", to.string())};
        }
    }
    files.emplace_back(legacy, target);

    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [from, to] = files[i];
        if (auto e = move_file(from, to)) {
            // Takes back the moves already made, newest first. If the third file fails (`i` is 2),
            // files 1 and 0 return; if the first fails, the loop does not run. Testing before
            // decrementing keeps the unsigned `j` from wrapping below 0.
            for (std::size_t j = i; j-- > 0;) (void)move_file(files[j].second, files[j].first);
            return {LegacyMove::Outcome::Failed, describe(e, from, to)};
        }
    }
    return {LegacyMove::Outcome::Moved, {}};
}

// A failed move is logged and start-up goes on. When there was nothing to move, nothing is logged.
void migrate_legacy_database(const fs::path& legacy, const fs::path& target) {
    auto r = move_legacy_database(legacy, target);
    if (r.outcome == LegacyMove::Outcome::Failed)
        lg().warn("Failed to migrate legacy TUI DB: {}", r.error);
    else if (r.outcome == LegacyMove::Outcome::Moved)
        lg().info("Migrated legacy TUI DB: {} → {}", legacy.string(), target.string());
}

// Every way of not resuming, whether not wanted, no answer or nothing saved, ends in the new
// session below, so the caller gets a usable id in any case.
OpenedSession open_session(const persistence::PersistTx& tx, const config::Config& config,
                           bool resume, std::chrono::milliseconds timeout,
                           std::int32_t turn_limit) {
    OpenedSession out;
    if (resume) {
        auto [reply, answer] = reply_channel<std::optional<persistence::LatestSession>>();
        auto started = std::chrono::steady_clock::now();
        bool sent = tx.send(persistence::msg::LoadLatestSession{std::move(reply), turn_limit});
        // Two layers with different meanings: the outer one is empty when no answer came, the
        // inner one when the actor answered that no session is saved.
        std::optional<std::optional<persistence::LatestSession>> got;
        if (sent) got = answer.recv_for(timeout);
        if (!got) {
            // An empty receive does not say why it is empty, so the time elapsed tells a timeout
            // from a closed channel.
            bool timed_out = sent && std::chrono::steady_clock::now() - started >= timeout;
            lg().warn("Failed to query last session: {}",
                      timed_out ? fmt::format("no answer within {} ms", timeout.count())
                                : std::string("channel closed"));
        } else if (!*got) {
            lg().info("No saved sessions found, starting fresh");
        } else {
            auto& latest = **got;
            lg().info("Resumed session: {} ({})", latest.session.id, latest.session.title);
            out.id = latest.session.id;
            out.resumed = true;
            out.scope_paths = persistence::session_scope_paths(latest.session);
            out.turns = std::move(latest.turns);
            // Older turns are noted only when some turns came along, since `restore_transcript`
            // takes its starting point from the first of them.
            out.older_turns = latest.older_turns && !out.turns.empty();
            // The highest number is searched for, without relying on the order of the turns; it
            // stays at its initial value when there are none.
            for (const auto& t : out.turns) out.max_seq = std::max(out.max_seq, t.seq);
            return out;
        }
    }

    // The row is only prepared here and handed back in `new_row`; nothing is sent to the actor for
    // a new session.
    out.id = persistence::new_uuid();
    persistence::msg::CreateSession create;
    create.id = out.id;
    std::error_code ec;
    // The working directory may have been deleted under the process. The path is then left unset
    // and start-up does not fail over it.
    auto cwd = fs::current_path(ec);
    if (!ec) create.workspace_path = cwd.string();
    create.model = config.primary_models.empty() ? std::string("claude-sonnet-4-20250514")
                                                 : config.primary_models.front();
    create.provider = config.provider;
    create.session_type = "normal";
    out.new_row = std::move(create);
    lg().info("Session created: {}", out.id);
    return out;
}

void show_persist_failure(App& app, app_state::Instant now) {
    // Returns until the outcome is settled, so the receive below, with a wait of zero, does not
    // hold up the loop.
    if (!app.persist_failure || !app.persist_failure->settled()) return;
    auto why = app.persist_failure->recv_for(std::chrono::milliseconds(0));
    // Dropping the receiver makes later calls return at the first line, so the notice appears
    // once.
    app.persist_failure.reset();
    if (!why) return;
    std::string text = fmt::format(
        "The session database {} cannot be opened or written ({}). This session will not be "
        "saved.",
        app.persist_path.string(), *why);
    if (auto* r = app.state.as<app_state::ReadyState>())
        app_state::add_cell(r->transcript, app.state.ids, now, types::MessageRole::System,
                            std::move(text));
}

void restore_transcript(app_state::AppState& state, const OpenedSession& session,
                        app_state::Instant now) {
    auto* ready = state.as<app_state::ReadyState>();
    const auto& turns = session.turns;
    // A new session has no turns and leaves the transcript and the scroll position untouched.
    if (!ready || turns.empty()) return;
    auto& t = ready->transcript;
    t.cells.reserve(t.cells.size() + turns.size());
    // Marked like a live turn's, so that a long session lets them go too.
    std::vector<app_state::TurnMark> marks;
    for (auto& cell : marked_cells_from_turns(turns, session.id, now, state.ids, marks)) {
        // Gives the cell the transcript's current revision in place of the one it was built with.
        cell.revision = t.revision;
        app_state::push_cell(t, std::move(cell));
    }
    t.turn_marks.insert(t.turn_marks.begin(), marks.begin(), marks.end());
    if (session.older_turns)
        t.older = app_state::OlderTurns{session.id, turns.front().seq,
                                        t.cells[t.cells.size() - turns.size()].id};
    // The view starts at the newest turn and follows what is added.
    ready->scroll = app_state::kFollowEnd;
}

}  // namespace zv::app
