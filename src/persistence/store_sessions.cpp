// Sessions, their turns and projects: creating, appending, listing, loading and deleting.
#include <spdlog/logger.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include "persistence/store.hpp"
#include "persistence/store_util.hpp"
#include "persistence/timestamp.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::persistence {
namespace {

// The order of these columns is a contract with read_session, which reads them by position:
// preview is 11 and session_type 12. The text stops after the alias s so that callers can append
// their own WHERE or ORDER BY. The preview is the content of the first user turn by seq, and NULL
// when the session has none.
constexpr const char* kSessionColumns =
    "SELECT s.id, s.title, s.created_at, s.updated_at, s.workspace_path,\n"
    "       s.model, s.provider, s.message_count, s.total_tokens, s.scope_path,\n"
    "       s.project_id,\n"
    "       (SELECT content FROM turns WHERE session_id = s.id AND role = 'user'\n"
    "        ORDER BY seq ASC LIMIT 1) AS preview,\n"
    "       s.session_type\n"
    "FROM sessions s";

// The columns of a whole turn, and of its text alone.
constexpr const char* kTurnColumns =
    "id, session_id, seq, role, content, tool_calls, tool_results, usage_json, created_at, domain";
// Must match read_turn_text position by position. Here seq is column 0, while in kTurnColumns it
// is column 2, so the column list and the reader have to be switched together.
constexpr const char* kTurnTextColumns = "seq, role, content";

// How many turns a session holds, to size the list before reading them.
std::size_t turn_count(Db& db, const std::string& session_id) {
    // A failed prepare, step or read gives 0, the same as a session without turns.
    auto st = db.prepare("SELECT COUNT(*) FROM turns WHERE session_id = ?1");
    if (!st) return 0;
    st->bind_all(session_id);
    if (st->step() != Stmt::Step::Row) return 0;
    auto r = st->row();
    auto n = r.i64(0);
    // The sign is tested before the cast, since a negative count would turn into a huge unsigned
    // size.
    return r.ok() && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Fills the record by position from kSessionColumns, so a column added in the middle there shifts
// every index after it. The reader's state is not tested here; the caller has to check it before
// trusting the record.
SessionRecord read_session(RowReader& r) {
    SessionRecord s;
    s.id = r.text(0);
    s.title = r.text(1);
    s.created_at = r.text(2);
    s.updated_at = r.text(3);
    s.workspace_path = r.opt_text(4);
    s.model = r.text(5);
    s.provider = r.text(6);
    s.message_count = r.i32(7);
    s.total_tokens = r.i32(8);
    s.scope_path = r.opt_text(9);
    s.project_id = r.opt_text(10);
    s.preview = r.opt_text(11);
    s.session_type = r.text(12);
    return s;
}

// Follows the order of kTurnColumns. The tool texts, usage and domain are read as optional because
// a turn may have none of them.
TurnRecord read_turn(RowReader& r) {
    TurnRecord t;
    t.id = r.text(0);
    t.session_id = r.text(1);
    t.seq = r.i32(2);
    t.role = r.text(3);
    t.content = r.text(4);
    t.tool_calls = r.opt_text(5);
    t.tool_results = r.opt_text(6);
    t.usage_json = r.opt_text(7);
    t.created_at = r.text(8);
    t.domain = r.opt_text(9);
    return t;
}

// Sets only seq, role and content. The other fields keep their defaults, so a record read this way
// has no id or session id to work with.
TurnRecord read_turn_text(RowReader& r) {
    TurnRecord t;
    t.seq = r.i32(0);
    t.role = r.text(1);
    t.content = r.text(2);
    return t;
}

// Up to `limit` turns (every one when 0) numbered below `before_seq` (no bound when 0), the
// newest of them, in seq order; with `texts_only` only their numbers, roles and contents. A page
// is read backwards along the session's (session_id, seq) index, so it costs what it holds however
// long the session is. Nothing when the query fails (logged).
std::optional<std::vector<TurnRecord>> read_turn_page(Db& db, const std::string& session_id,
                                                      std::int32_t before_seq, std::int64_t limit,
                                                      bool texts_only = false) {
    // Only fixed text is joined into the statement; the session, bound and limit are passed as
    // parameters. The ORDER BY direction depends on the limit: LIMIT keeps the first rows it
    // meets, so the newest turns have to come first.
    const std::string sql = std::string("SELECT ") +
                            (texts_only ? kTurnTextColumns : kTurnColumns) +
                            " FROM turns WHERE session_id = ?1 AND seq < ?2 ORDER BY seq " +
                            (limit > 0 ? "DESC LIMIT ?3" : "ASC");
    auto st = db.prepare(sql);
    if (!st) {
        zv::log::get(kLogTarget)
            .error("PersistActor: failed to load turns for session {}: {}", session_id, st.error());
        return std::nullopt;
    }
    // Zero or a negative bound becomes the largest 64-bit value, which lies above every 32-bit
    // turn number. The same "seq < ?2" then serves both the bounded and the unbounded case.
    const std::int64_t below =
        before_seq > 0 ? before_seq : std::numeric_limits<std::int64_t>::max();
    // The unlimited statement has no ?3, so the number of bound values has to follow the same
    // condition as the SQL above.
    if (limit > 0)
        st->bind_all(session_id, below, limit);
    else
        st->bind_all(session_id, below);
    // The extra count query runs only when there is no limit. It counts the whole session, so with
    // before_seq set it can be larger than the number of rows that come back.
    auto rows = collect_rows<TurnRecord>(
        *st, texts_only ? read_turn_text : read_turn,
        limit > 0 ? static_cast<std::size_t>(limit) : turn_count(db, session_id));
    if (!rows) {
        zv::log::get(kLogTarget)
            .error("PersistActor: failed to load turns for session {}: {}", session_id,
                   rows.error());
        return std::nullopt;
    }
    auto page = std::move(rows.value());
    // With turns 1 to 5, before_seq 5 and limit 2, the query yields 4, 3 and this turns them into
    // 3, 4. The unlimited query is already ascending.
    if (limit > 0) std::reverse(page.begin(), page.end());
    return page;
}

// The last component of a root path; the whole text when it has none ("/", "..", "").
std::string project_name(const std::string& root) {
    // "/home/a/proj/" has an empty filename, so its parent "/home/a/proj" is taken and gives
    // "proj". "work/.." ends in a component that names nothing useful, so the whole text is
    // returned.
    std::filesystem::path p(root);
    if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // trailing separator
    auto name = p.filename().string();
    if (name.empty() || name == "." || name == ".." || !p.has_relative_path()) return root;
    return name;
}

}  // namespace

Store::Store(Db& db) : db_(db), log_(zv::log::get(kLogTarget)), keyword_index_(db) {}

void Store::handle(msg::Shutdown&) {
    log_.debug("PersistActor: shutting down");
}

// The id comes from the sender, the title starts empty, and both timestamps share ?2, so a new
// session has equal creation and update times. Either failed or stored is sent, never both.
void Store::handle(msg::CreateSession& m) {
    auto now = now_timestamp();
    auto r =
        run_sql(db_,
                "INSERT INTO sessions (id, title, created_at, updated_at, workspace_path, "
                "model, provider, project_id, session_type)\n"
                "VALUES (?1, '', ?2, ?2, ?3, ?4, ?5, ?6, ?7)",
                m.id, now, m.workspace_path, m.model, m.provider, m.project_id, m.session_type);
    if (!r) {
        log_.error("PersistActor: failed to create session: {}", r.error());
        m.failed.send(r.error());
        return;
    }
    m.stored.send(0);
    log_.debug("PersistActor: session created (project_id={})",
               m.project_id ? "Some(\"" + *m.project_id + "\")" : std::string("None"));
}

// Stores one turn and answers with the number it was given. That number is worked out by the
// database; any seq already in the message is ignored.
void Store::handle(msg::SaveTurn& m) {
    // Only UTF-8 is stored: a turn's texts are what later requests are built from.
    make_valid_utf8(m.turn.content);
    if (m.turn.tool_calls) make_valid_utf8(*m.turn.tool_calls);
    if (m.turn.tool_results) make_valid_utf8(*m.turn.tool_results);
    // Bound after the repairs above, so the insert sees the corrected texts.
    const TurnRecord& t = m.turn;
    // The number, the turn and its session's counter commit together or not at all; the write
    // lock is taken at the start, so another program's turn lands before or after, never between.
    auto tx = Tx::begin(db_);
    if (!tx) {
        log_.error("PersistActor: failed to save turn: {}", tx.error());
        m.failed.send(tx.error());
        return;
    }
    // Carries the first error through the steps below: each later step runs only while r is still
    // good, and one check at the end reports the outcome.
    Status<std::string> r = ok();
    std::int32_t seq = 0;
    {
        // The next number is the session's highest plus one: 1 for an empty session, 5 when 1, 2
        // and 4 exist, so gaps are not refilled. RETURNING hands the number back without a second
        // query. The inner block ends the statement's scope before the counter update and the
        // commit.
        auto st = db_.prepare(
            "INSERT INTO turns (id, session_id, seq, role, content, tool_calls, tool_results, "
            "usage_json, created_at, domain)\n"
            "VALUES (?1, ?2, (SELECT COALESCE(MAX(seq), 0) + 1 FROM turns WHERE session_id = ?2), "
            "?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING seq");
        if (!st) {
            r = err(st.error());
        } else {
            st->bind_all(t.id, t.session_id, t.role, t.content, t.tool_calls, t.tool_results,
                         t.usage_json, t.created_at, t.domain);
            if (st->step() == Stmt::Step::Row) {
                RowReader row = st->row();
                seq = row.i32(0);
                r = st->run();  // finishes the statement
            } else {
                r = err(st->error());
            }
        }
    }
    if (r) {
        // The session takes the turn's own created_at as its update time, not the current clock,
        // and this value decides its place in the session lists.
        r = run_sql(db_,
                    "UPDATE sessions SET message_count = message_count + 1, updated_at = ?1 "
                    "WHERE id = ?2",
                    t.created_at, t.session_id);
    }
    // The commit's result goes into r as well, so a commit that fails is answered through failed
    // and no number is sent.
    if (r) r = tx->commit();
    if (!r) {
        log_.error("PersistActor: failed to save turn: {}", r.error());
        m.failed.send(r.error());
        return;
    }
    log_.trace("PersistActor: turn saved (seq={})", seq);
    // Sent only after the commit, so the receiver never holds a number for a turn that was not
    // stored.
    m.stored_seq.send(seq);
}

// Renaming also moves updated_at, which brings the session to the front of lists ordered by it. No
// reply is sent; a failure is only logged.
void Store::handle(msg::UpdateTitle& m) {
    auto r = run_sql(db_, "UPDATE sessions SET title = ?1, updated_at = ?2 WHERE id = ?3", m.title,
                     now_timestamp(), m.session_id);
    if (!r) log_.error("PersistActor: failed to update title: {}", r.error());
}

// The total replaces the stored one and is not added to it: 100 followed by 120 leaves 120.
// updated_at stays as it was, so the session keeps its place in the lists.
void Store::handle(msg::UpdateTokens& m) {
    auto r = run_sql(db_, "UPDATE sessions SET total_tokens = ?1 WHERE id = ?2", m.total_tokens,
                     m.session_id);
    if (!r) log_.error("PersistActor: failed to update tokens: {}", r.error());
}

// The list of paths is encoded into a single column; GetScopePath reads it back through
// parse_scope_paths.
void Store::handle(msg::SetScopePath& m) {
    auto r = run_sql(db_, "UPDATE sessions SET scope_path = ?1 WHERE id = ?2",
                     encode_scope_paths(m.paths), m.session_id);
    if (!r) log_.error("PersistActor: failed to update scope_path: {}", r.error());
}

// Replies with the newest chat session that has messages, together with its turns. The reply is
// empty when there is no such session or when the session or its turns can't be read, so a session
// is never sent with its turns missing because of an error.
void Store::handle(msg::LoadLatestSession& m) {
    std::optional<LatestSession> out;
    {
        // The newest id first, so the preview is read for that one session and not for all.
        // Only a chat session: a governance session is opened from the governance screen, and
        // resumed as a chat its exchange would be shown and written on as one.
        auto st = db_.prepare(std::string(kSessionColumns) +
                              " WHERE s.id = (SELECT id FROM sessions WHERE message_count > 0"
                              " AND session_type <> 'governance' AND id NOT LIKE 'gov-%'"
                              " ORDER BY updated_at DESC LIMIT 1)");
        if (st && st->step() == Stmt::Step::Row) {
            RowReader r = st->row();
            SessionRecord s = read_session(r);
            // Checked after all columns are read, so a record with a bad column is dropped whole.
            if (r.ok()) out = LatestSession{std::move(s), {}};
        }
    }
    if (out) {
        // With a limit, one more than asked tells whether older turns remain.
        const std::int64_t limit = m.turn_limit > 0 ? std::int64_t(m.turn_limit) + 1 : 0;
        auto turns = read_turn_page(db_, out->session.id, 0, limit);
        if (!turns) {
            out.reset();
        } else {
            out->turns = std::move(*turns);
            // With turn_limit 50, 51 turns are requested. If 51 arrive, the first is the oldest,
            // because the page is in ascending order; it is dropped and older_turns is set. With
            // 50 or fewer, nothing is removed.
            if (m.turn_limit > 0 && out->turns.size() > static_cast<std::size_t>(m.turn_limit)) {
                out->turns.erase(out->turns.begin());
                out->older_turns = true;
            }
        }
    }
    m.reply.send(std::move(out));
}

// Unlike LoadLatestSession this applies no filter, so governance sessions and sessions without
// messages are listed too. A reply is sent on every path, and a failure gives an empty list.
void Store::handle(msg::ListSessions& m) {
    auto st = db_.prepare(std::string(kSessionColumns) + " ORDER BY s.updated_at DESC");
    if (!st) {
        log_.error("PersistActor: failed to list sessions: {}", st.error());
        m.reply.send({});
        return;
    }
    auto rows = collect_rows<SessionRecord>(*st, read_session);
    if (!rows) log_.error("PersistActor: failed to list sessions: {}", rows.error());
    m.reply.send(rows ? std::move(rows.value()) : std::vector<SessionRecord>{});
}

// Removes the session, its turns and their memory references, but keeps memories and token usage,
// which only lose their link to the session. No reply is sent.
void Store::handle(msg::DeleteSession& m) {
    const std::string& id = m.session_id;
    // All or nothing: a failure part-way never leaves half a session behind.
    auto tx = Tx::begin(db_);
    if (!tx) {
        log_.error("PersistActor: failed to delete session {}: {}", id, tx.error());
        return;
    }
    // Runs one statement for this session and logs its own failure. The text in what ends with a
    // space because the id is printed straight after it, as in "turns for session " plus the id.
    auto step = [&](const char* sql, const char* what) {
        auto r = run_sql(db_, sql, id);
        if (!r) log_.error("PersistActor: failed to delete {}{}: {}", what, id, r.error());
        return r.ok();
    };
    // The order matters: the references are found through the turns table, so they must go before
    // the turns do, and the session row goes last. The || chain stops at the first failure and
    // returns without committing.
    if (!step("DELETE FROM memory_references WHERE turn_id IN "
              "(SELECT id FROM turns WHERE session_id = ?1)",
              "memory_references for session ") ||
        !step("DELETE FROM turns WHERE session_id = ?1", "turns for session ") ||
        !step("UPDATE memories SET session_id = NULL WHERE session_id = ?1",
              "memories of session ") ||
        !step("UPDATE token_usage SET session_id = NULL WHERE session_id = ?1",
              "token usage of session ") ||
        !step("DELETE FROM sessions WHERE id = ?1", "session ")) {
        return;
    }
    if (auto r = tx->commit(); !r)
        log_.error("PersistActor: failed to delete session {}: {}", id, r.error());
}

// Loads the complete history in seq order. A failure is logged by read_turn_page and reaches the
// receiver as an empty list.
void Store::handle(msg::LoadTurns& m) {
    m.reply.send(read_turn_page(db_, m.session_id, 0, 0).value_or(std::vector<TurnRecord>{}));
}

// To walk back through a session, pass the lowest seq already held as before_seq: after a page of
// 8 to 10 with limit 3, before_seq 8 gives 5 to 7. An empty list is sent both when nothing older
// exists and when the query fails.
void Store::handle(msg::LoadTurnPage& m) {
    m.reply.send(read_turn_page(db_, m.session_id, m.before_seq, m.limit, m.texts_only)
                     .value_or(std::vector<TurnRecord>{}));
}

// An unknown session, a NULL column and a failed read all leave stored empty, and
// parse_scope_paths decides what that means for the reply.
void Store::handle(msg::GetScopePath& m) {
    std::optional<std::string> stored;
    if (auto st = db_.prepare("SELECT scope_path FROM sessions WHERE id = ?1")) {
        st->bind_all(m.session_id);
        if (st->step() == Stmt::Step::Row) {
            RowReader r = st->row();
            auto v = r.opt_text(0);
            if (r.ok()) stored = std::move(v);
        }
    }
    m.reply.send(parse_scope_paths(stored));
}

// The reply is an empty string for an untitled or unknown session and for a failed query alike.
void Store::handle(msg::GetSessionTitle& m) {
    std::string title;
    if (auto st = db_.prepare("SELECT COALESCE(title, '') FROM sessions WHERE id = ?1")) {
        st->bind_all(m.session_id);
        if (st->step() == Stmt::Step::Row) {
            RowReader r = st->row();
            auto v = r.text(0);
            if (r.ok()) title = std::move(v);
        }
    }
    m.reply.send(std::move(title));
}

// Keeps failure apart from emptiness: a session without turns gives 0, while an error gives
// nullopt.
void Store::handle(msg::GetMaxTurnSeq& m) {
    auto st = db_.prepare("SELECT COALESCE(MAX(seq), 0) FROM turns WHERE session_id = ?1");
    if (!st) {
        log_.error("PersistActor: GetMaxTurnSeq failed: {}", st.error());
        m.reply.send(std::nullopt);
        return;
    }
    st->bind_all(m.session_id);
    // An aggregate without GROUP BY yields one row even when no turn matches, so a missing row
    // here means an error and not an empty session.
    if (st->step() != Stmt::Step::Row) {
        log_.error("PersistActor: GetMaxTurnSeq failed: {}", st->error());
        m.reply.send(std::nullopt);
        return;
    }
    RowReader r = st->row();
    auto v = r.i32(0);
    if (!r.ok()) {
        log_.error("PersistActor: GetMaxTurnSeq failed: {}", r.error());
        m.reply.send(std::nullopt);
        return;
    }
    m.reply.send(v);
}

// --- Projects ----------------------------------------------------------------------------------

Result<std::string> Store::find_or_create_project(const std::string& root_path,
                                                  const std::optional<std::string>& git_remote) {
    // A remote can carry a user name and token; neither is ever stored nor logged.
    std::optional<std::string> remote;
    if (git_remote) remote = strip_url_credentials(*git_remote);

    // Looks up one project id by a single key. An empty result sends the caller on to the next way
    // of finding the project.
    auto lookup = [&](const char* sql, const std::string& key) -> std::optional<std::string> {
        auto st = db_.prepare(sql);
        if (!st) return std::nullopt;
        st->bind_all(key);
        if (st->step() != Stmt::Step::Row) return std::nullopt;
        RowReader r = st->row();
        auto id = r.text(0);
        return r.ok() ? std::optional(id) : std::nullopt;
    };
    // The remote is tried before the path, so a second checkout of the same repository in another
    // directory joins the existing project, whose stored root_path stays unchanged. The stripped
    // form is compared because that is also the form stored. An empty remote is skipped, as it
    // would match any project stored with an empty one.
    if (remote && !remote->empty()) {
        if (auto id = lookup("SELECT id FROM projects WHERE git_remote = ?1 LIMIT 1", *remote)) {
            log_.debug("PersistActor: project matched by git_remote={}", *remote);
            return *id;
        }
    }
    // Also reached when a remote was given but matched nothing. The project found by path is
    // returned as it is, without recording the new remote.
    if (auto id = lookup("SELECT id FROM projects WHERE root_path = ?1 LIMIT 1", root_path)) {
        log_.debug("PersistActor: project matched by root_path={}", root_path);
        return *id;
    }
    auto id = new_uuid();
    auto name = project_name(root_path);
    auto r = run_sql(db_,
                     "INSERT INTO projects (id, name, root_path, git_remote, created_at) VALUES "
                     "(?1, ?2, ?3, ?4, ?5)",
                     id, name, root_path, remote, now_timestamp());
    // The error goes back to the caller as a Result, which FindOrCreateProject passes on in its
    // reply.
    if (!r) return err("insert project failed: " + r.error());
    log_.info("PersistActor: created new project id={} name={} root={}", id, name, root_path);
    return id;
}

void Store::handle(msg::FindOrCreateProject& m) {
    m.reply.send(find_or_create_project(m.root_path, m.git_remote));
}

// Changes only the link; updated_at is left alone, so assigning a project does not reorder the
// session list.
void Store::handle(msg::SetSessionProject& m) {
    auto r = run_sql(db_, "UPDATE sessions SET project_id = ?1 WHERE id = ?2", m.project_id,
                     m.session_id);
    if (!r) {
        log_.error("PersistActor: SetSessionProject failed: update session project_id failed: {}",
                   r.error());
        return;
    }
    log_.debug("PersistActor: session {} linked to project {}", m.session_id, m.project_id);
}

// Newest project first. As with ListSessions, a failure is logged and answered with an empty list.
void Store::handle(msg::ListProjects& m) {
    auto st = db_.prepare(
        "SELECT id, name, root_path, git_remote, created_at FROM projects ORDER BY created_at "
        "DESC");
    if (!st) {
        log_.error("PersistActor: list_projects prepare: {}", st.error());
        m.reply.send({});
        return;
    }
    // Positions follow the SELECT above. The remote is optional because a project can be created
    // from a path alone.
    auto rows = collect_rows<ProjectRecord>(*st, [](RowReader& r) {
        ProjectRecord p;
        p.id = r.text(0);
        p.name = r.text(1);
        p.root_path = r.text(2);
        p.git_remote = r.opt_text(3);
        p.created_at = r.text(4);
        return p;
    });
    if (!rows) log_.error("PersistActor: list_projects query: {}", rows.error());
    m.reply.send(rows ? std::move(rows.value()) : std::vector<ProjectRecord>{});
}

}  // namespace zv::persistence
