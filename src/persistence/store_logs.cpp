// Project introductions, key/value metadata, token usage, the event log and checkpoint records.
#include <spdlog/logger.h>

#include <algorithm>
#include <limits>

#include "persistence/store.hpp"
#include "persistence/store_util.hpp"
#include "persistence/timestamp.hpp"

namespace zv::persistence {
namespace {

// The column order is a contract with read_intro, which reads by position; change both together.
// Callers append their own WHERE or ORDER BY.
constexpr const char* kIntroColumns =
    "SELECT project_id, intro_text, tech_stack, project_phase, generated_at, updated_at, "
    "last_commit\n"
    "FROM project_intros";

// Columns are read without checking each one. A wrong type leaves a default in the record and
// marks the reader, so the result counts only if r.ok() holds afterwards.
ProjectIntroRecord read_intro(RowReader& r) {
    ProjectIntroRecord p;
    p.project_id = r.text(0);
    p.intro_text = r.text(1);
    p.tech_stack = r.text(2);
    p.project_phase = r.text(3);
    p.generated_at = r.text(4);
    p.updated_at = r.text(5);
    p.last_commit = r.opt_text(6);
    return p;
}

// read_checkpoint relies on this order by index, from id at 0 to file_hashes at 9.
constexpr const char* kCheckpointColumns =
    "SELECT id, project_id, session_id, description, stash_ref,\n"
    "       created_at, workspace_path, file_count, size_bytes, file_hashes\n"
    "FROM checkpoints";

// Project and session may be NULL. A NULL in another column marks the row unreadable, as does a
// file count or size outside 32 bits.
CheckpointRecord read_checkpoint(RowReader& r) {
    CheckpointRecord c;
    c.id = r.text(0);
    c.project_id = r.opt_text(1);
    c.session_id = r.opt_text(2);
    c.description = r.text(3);
    c.stash_ref = r.text(4);
    c.created_at = r.text(5);
    c.workspace_path = r.text(6);
    c.file_count = r.i32(7);
    c.size_bytes = r.i32(8);
    c.file_hashes = r.text(9);
    return c;
}

// SQLite takes a negative LIMIT as no limit, so a plain cast of a huge value would lift the bound.
// 2^63 becomes 2^63 - 1, while 50 stays 50.
std::int64_t clamp_limit(std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(v, kMax));
}

}  // namespace

// --- Introductions and metadata ----------------------------------------------------------------

void Store::handle(msg::SaveProjectIntro& m) {
    // The count and the write share one transaction that takes the write lock at the start, so no
    // other connection can add or remove the row between the two.
    auto tx = Tx::begin(db_);
    if (!tx) {
        log_.error("PersistActor: failed to save project_intro: {}", tx.error());
        return;
    }
    std::int64_t count = 0;
    // The statement lives only inside this if, so it is reset and back in the cache before the
    // write and the commit. If the count can't be read it stays 0 and the INSERT is chosen.
    if (auto st = db_.prepare("SELECT COUNT(*) FROM project_intros WHERE project_id = ?1")) {
        st->bind_all(m.project_id);
        if (st->step() == Stmt::Step::Row) {
            RowReader r = st->row();
            auto n = r.i64(0);
            if (r.ok()) count = n;
        }
    }
    // Both texts number their parameters alike, so one argument list serves either. The UPDATE
    // leaves generated_at as it was, while the INSERT puts the same time (?5) in generated_at and
    // updated_at.
    const char* sql =
        count > 0 ? "UPDATE project_intros SET intro_text=?2, tech_stack=?3, project_phase=?4, "
                    "updated_at=?5, last_commit=?6\n"
                    "WHERE project_id=?1"
                  : "INSERT INTO project_intros (project_id, intro_text, tech_stack, "
                    "project_phase, generated_at, updated_at, last_commit)\n"
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)";
    auto r = run_sql(db_, sql, m.project_id, m.intro_text, m.tech_stack, m.project_phase,
                     now_timestamp(), m.last_commit);
    // Returning on failure without a commit lets the destructor of tx roll back.
    if (r) r = tx->commit();
    if (!r) {
        log_.error("PersistActor: failed to save project_intro: {}", r.error());
        return;
    }
    log_.debug("PersistActor: project_intro saved for {}", m.project_id);
}

// An unknown project is answered with an empty optional, a database or column failure with an
// error, so the caller can tell the two apart.
void Store::handle(msg::GetProjectIntro& m) {
    auto st = db_.prepare(std::string(kIntroColumns) + " WHERE project_id = ?1");
    if (!st) {
        m.reply.send(err("get_project_intro failed: " + st.error()));
        return;
    }
    st->bind_all(m.project_id);
    switch (st->step()) {
        // Done on the first step means that no row matched, which is a normal answer.
        case Stmt::Step::Done:
            m.reply.send(std::optional<ProjectIntroRecord>{});
            return;
        case Stmt::Step::Error:
            m.reply.send(err("get_project_intro failed: " + st->error()));
            return;
        case Stmt::Step::Row:
            break;
    }
    RowReader r = st->row();
    auto rec = read_intro(r);
    // Checked only after the last column has been read, because reading is what sets the error.
    if (!r.ok()) {
        m.reply.send(err("get_project_intro failed: " + r.error()));
        return;
    }
    m.reply.send(std::optional<ProjectIntroRecord>(std::move(rec)));
}

// The most recently updated introduction comes first. An empty table gives an empty list, not an
// error.
void Store::handle(msg::ListProjectIntros& m) {
    auto st = db_.prepare(std::string(kIntroColumns) + " ORDER BY updated_at DESC");
    if (!st) {
        m.reply.send(err("prepare get_all_project_intros failed: " + st.error()));
        return;
    }
    auto rows = collect_rows<ProjectIntroRecord>(*st, read_intro);
    if (!rows) {
        m.reply.send(err("query get_all_project_intros failed: " + rows.error()));
        return;
    }
    m.reply.send(std::move(rows.value()));
}

// A missing key gives an empty optional, whereas a stored empty string gives an optional that
// holds "". A value that isn't TEXT is reported as an error.
void Store::handle(msg::GetMetadata& m) {
    auto st = db_.prepare("SELECT value FROM metadata WHERE key = ?1");
    if (!st) {
        m.reply.send(err("get_metadata failed: " + st.error()));
        return;
    }
    st->bind_all(m.key);
    switch (st->step()) {
        case Stmt::Step::Done:
            m.reply.send(std::optional<std::string>{});
            return;
        case Stmt::Step::Error:
            m.reply.send(err("get_metadata failed: " + st->error()));
            return;
        case Stmt::Step::Row:
            break;
    }
    RowReader r = st->row();
    auto v = r.text(0);
    if (!r.ok()) {
        m.reply.send(err("get_metadata failed: " + r.error()));
        return;
    }
    m.reply.send(std::optional<std::string>(std::move(v)));
}

// Insert and overwrite are one statement, so no transaction is needed around them. The ON CONFLICT
// clause depends on key being unique in the table.
void Store::handle(msg::SetMetadata& m) {
    auto r = run_sql(db_,
                     "INSERT INTO metadata (key, value) VALUES (?1, ?2)\n"
                     "ON CONFLICT(key) DO UPDATE SET value = ?2",
                     m.key, m.value);
    if (!r) log_.error("PersistActor: SetMetadata failed: set_metadata failed: {}", r.error());
}

// --- Token usage and events --------------------------------------------------------------------

void Store::handle(msg::RecordTokenUsage& m) {
    // Each call adds a row and nothing is merged here. The prices and the cost are stored as the
    // message gives them, not recomputed from the token counts.
    auto r =
        run_sql(db_,
                "INSERT INTO token_usage (session_id, turn_seq, scenario, model_id, "
                "input_tokens, output_tokens, prompt_price, completion_price, cost_usd, "
                "created_at)\n"
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                m.session_id, m.turn_seq, m.scenario, m.model_id, m.input_tokens, m.output_tokens,
                m.prompt_price, m.completion_price, m.cost_usd, now_timestamp());
    if (!r) log_.error("PersistActor: failed to record token usage: {}", r.error());
}

void Store::handle(msg::InsertEvents& m) {
    // One time stamp is taken for the whole batch, so events of a batch can't be ordered by time;
    // sequence keeps their order.
    const std::int64_t ts = now_unix_ms();
    // One transaction for the batch; a failing event is logged and the others still go in.
    auto tx = Tx::begin(db_);
    if (!tx) {
        log_.error("PersistActor: failed to prepare event insert: {}", tx.error());
        return;
    }
    // Prepared once and run per event. It is declared after tx, so it is destroyed first and is
    // already back in the cache if tx has to roll back.
    auto st = db_.prepare(
        "INSERT INTO event_logs (session_id, timestamp_ms, sequence, event_type, event_data)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) {
        log_.error("PersistActor: failed to prepare event insert: {}", st.error());
        return;
    }
    // Starts at 0 for each batch, so a sequence number is not unique within a session.
    std::int64_t seq = 0;
    for (const auto& e : m.events) {
        auto stored = types::event_to_json(e);
        // run() resets the statement and clears its error on failure, which is what lets the next
        // event bind again. seq advances even then: if the second of three events fails, 0 and 2
        // are stored.
        auto r = st->bind_all(m.session_id, ts, seq++, stored.event_type, stored.event_data).run();
        if (!r) log_.error("PersistActor: failed to insert event: {}", r.error());
    }
    // If the commit fails, the whole batch is lost, including the events that went in.
    if (auto r = tx->commit(); !r) {
        log_.error("PersistActor: failed to insert event: {}", r.error());
        return;
    }
    log_.trace("PersistActor: recorded {} events", m.events.size());
}

// The text is assembled from the filters present, and values go in as numbered parameters. With
// two types, a round and a limit the numbers are ?1 session, ?2 and ?3 types, ?4 round, ?5 limit.
void Store::handle(msg::QueryEvents& m) {
    std::string sql =
        "SELECT timestamp_ms, event_type, event_data, id, session_id FROM event_logs WHERE "
        "session_id = ?1";
    int next = 2;
    // An empty type list counts as no filter, the same as an absent one.
    const bool typed = m.event_types && !m.event_types->empty();
    if (typed) {
        sql += " AND event_type IN (";
        for (std::size_t i = 0; i < m.event_types->size(); ++i) {
            if (i) sql += ',';
            sql += fmt::format("?{}", next++);
        }
        sql += ')';
    }
    // Zero stands for "not used", which works because optional parameters are numbered from 2.
    int round_param = 0;
    if (m.round) {
        // The round exactly, not as a text prefix (round 1 must not match 10 or 100).
        round_param = next++;
        sql += fmt::format(" AND json_extract(event_data, '$.data.round') = ?{}", round_param);
    }
    int limit_param = 0;
    if (m.limit) {
        // The newest events, then back to oldest first: a timeline is asked for to see what
        // just happened, and a long session's oldest events would never reach the current turn.
        limit_param = next++;
        sql = fmt::format("SELECT * FROM ({} ORDER BY id DESC LIMIT ?{}) ORDER BY id ASC", sql,
                          limit_param);
    } else {
        sql += " ORDER BY id ASC";
    }
    // The text varies with the number of types and the filters chosen, so each combination takes a
    // cache entry of its own.
    auto st = db_.prepare(sql);
    if (!st) {
        log_.error("PersistActor: failed to prepare query: {}", st.error());
        m.reply.send({});
        return;
    }
    // Binding must repeat the numbering used above: types run from 2, and round and limit use
    // their saved numbers.
    st->bind(1, m.session_id);
    if (typed)
        for (std::size_t i = 0; i < m.event_types->size(); ++i)
            st->bind(2 + static_cast<int>(i), (*m.event_types)[i]);
    if (round_param) st->bind(round_param, static_cast<std::int64_t>(*m.round));
    if (limit_param) st->bind(limit_param, clamp_limit(*m.limit));
    // Reads by position in the order of the inner SELECT; the outer SELECT * for a limited query
    // keeps that order.
    auto out = collect_rows<EventRow>(*st, [](RowReader& r) {
        EventRow e;
        e.timestamp_ms = r.i64(0);
        e.event_type = r.text(1);
        e.event_data = r.text(2);
        e.id = r.i64(3);
        e.session_id = r.text(4);
        return e;
    });
    if (!out) log_.error("PersistActor: query failed: {}", out.error());
    // The reply has no error form here: a failed query is logged and answered with an empty list.
    m.reply.send(out ? std::move(out.value()) : std::vector<EventRow>{});
}

void Store::handle(msg::PruneEvents& m) {
    // A cut-off in the future would delete every session's whole timeline: refuse it.
    const std::int64_t now = now_unix_ms();
    // A cut-off equal to the present is allowed. The DELETE compares with a strict less-than, so
    // an event stamped exactly at the cut-off stays.
    if (m.before_ms > now) {
        auto why =
            fmt::format("refused to prune events: cut-off {} lies in the future", m.before_ms);
        log_.warn("PersistActor: {}", why);
        m.reply.send(err(why));
        return;
    }
    auto st = db_.prepare("DELETE FROM event_logs WHERE timestamp_ms < ?1");
    Status<std::string> r =
        st ? st->bind_all(m.before_ms).run() : Status<std::string>(err(st.error()));
    if (!r) {
        log_.error("PersistActor: failed to prune events: {}", r.error());
        m.reply.send(err("failed to prune events: " + r.error()));
        return;
    }
    log_.info("PersistActor: pruned events before {}", m.before_ms);
    // The count belongs to the connection's latest write, so it must be read before another
    // statement changes rows. st is valid here, since a failed prepare has already returned above.
    m.reply.send(st->changes());
}

// --- Checkpoints -------------------------------------------------------------------------------

void Store::handle(msg::CreateCheckpoint& m) {
    auto r = run_sql(db_,
                     "INSERT INTO checkpoints (id, project_id, session_id, description,\n"
                     "    stash_ref, created_at, workspace_path, file_count, size_bytes, "
                     "file_hashes)\n"
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                     m.id, m.project_id, m.session_id, m.description, m.stash_ref, now_timestamp(),
                     m.workspace_path, m.file_count, m.size_bytes, m.file_hashes);
    if (!r) log_.error("PersistActor: failed to create checkpoint: {}", r.error());
    // The sender learns only whether the row was stored; the reason for a failure goes to the log.
    m.reply.send(r.ok());
}

// An unknown id deletes nothing and is not reported as an error.
void Store::handle(msg::DeleteCheckpoint& m) {
    auto r = run_sql(db_, "DELETE FROM checkpoints WHERE id = ?1", m.id);
    if (!r) log_.error("PersistActor: failed to delete checkpoint {}: {}", m.id, r.error());
}

// Newest first. A checkpoint stored without a project is not listed, because NULL equals no id in
// SQL.
void Store::handle(msg::ListCheckpoints& m) {
    auto st = db_.prepare(std::string(kCheckpointColumns) +
                          "\nWHERE project_id = ?1\nORDER BY created_at DESC");
    if (!st) {
        log_.error("PersistActor: failed to list checkpoints: {}", st.error());
        m.reply.send({});
        return;
    }
    st->bind_all(m.project_id);
    auto rows = collect_rows<CheckpointRecord>(*st, read_checkpoint);
    if (!rows) log_.error("PersistActor: failed to list checkpoints: {}", rows.error());
    m.reply.send(rows ? std::move(rows.value()) : std::vector<CheckpointRecord>{});
}

// The reply is empty for an unknown id and equally for a failed prepare, step or column read;
// nothing is logged in either case.
void Store::handle(msg::GetCheckpoint& m) {
    std::optional<CheckpointRecord> out;
    if (auto st = db_.prepare(std::string(kCheckpointColumns) + " WHERE id = ?1")) {
        st->bind_all(m.id);
        if (st->step() == Stmt::Step::Row) {
            RowReader r = st->row();
            auto c = read_checkpoint(r);
            if (r.ok()) out = std::move(c);
        }
    }
    m.reply.send(std::move(out));
}

}  // namespace zv::persistence
