// Memories: saving, ranked search, ageing, the user profile, recent lists per project, embeddings
// with cosine search, and versioned long-term memories with their conflicts.
#include <spdlog/logger.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "persistence/schema.hpp"
#include "persistence/store.hpp"
#include "persistence/store_util.hpp"
#include "persistence/timestamp.hpp"

namespace zv::persistence {
namespace {

// These shift the score built in merge_candidate. A Fresh memory used 3 times starts at 0.8; found
// by keyword outside the domain it gets 0.15 + 0.8 + 0.2 - 0.3 = 0.85.
constexpr float kFreshBonus = 0.2f;
constexpr float kOffDomainPenalty = 0.3f;
constexpr float kKeywordInDomain = 0.3f;
constexpr float kKeywordOffDomain = 0.15f;

// Braced initialisation evaluates left to right, so the reads follow the column order. Queries
// using this must select domain, memory_type, summary and created_at, in that order.
RecentMemory read_recent(RowReader& r) {
    return RecentMemory{r.text(0), r.text(1), r.text(2), r.text(3)};
}

// Appends " AND scope = ?n" / " AND project_id = ?n" and their values.
struct Filters {
    // Column names are spliced in as text, so they have to be constants from the code; the values
    // travel separately to be bound.
    std::string sql;
    std::vector<std::string> values;
    // Pass the same first_param in each call, as the number already grows with the values
    // collected. Starting at 2, scope and project become ?2 and ?3, but project alone becomes ?2.
    // An absent value adds no condition.
    void add(const char* column, const std::optional<std::string>& v, int first_param) {
        if (!v) return;
        sql += fmt::format(" AND {} = ?{}", column, first_param + static_cast<int>(values.size()));
        values.push_back(*v);
    }
};

struct Candidate {
    MemoryRecord record;
    float score;
};

// The first sighting of an id sets the full score; a repeat adds just its bonus, so relevance,
// freshness and the domain penalty count once. The first record is kept and the repeated one
// dropped.
void merge_candidate(std::unordered_set<std::string>& seen, std::vector<Candidate>& list,
                     MemoryRecord rec, float bonus, bool in_domain) {
    // seen answers the common case quickly; the list is walked only for a repeat, to find the
    // entry to raise.
    if (seen.count(rec.id)) {
        for (auto& c : list) {
            if (c.record.id == rec.id) {
                c.score += bonus;
                break;
            }
        }
        return;
    }
    seen.insert(rec.id);
    // The score is worked out before rec is moved into the list. It may exceed 1, which
    // SearchMemories deals with after sorting.
    float score = bonus + rec.relevance;
    if (rec.freshness == Freshness::Fresh) score += kFreshBonus;
    if (!in_domain) score -= kOffDomainPenalty;
    list.push_back({std::move(rec), score});
}

}  // namespace

// Expects id, domain, memory_type, summary, freshness, ref_count and session_id in that order. The
// caller must check r.ok(), since a failed column leaves a default in the record.
MemoryRecord read_memory_row(RowReader& r) {
    MemoryRecord m;
    m.id = r.text(0);
    m.domain = parse_domain(r.text(1));
    m.memory_type = parse_memory_type(r.text(2));
    m.summary = r.text(3);
    m.freshness = parse_freshness(r.text(4));
    // Use raises relevance from 0.5 by a tenth per reference up to 1.0: 0 gives 0.5, 3 gives 0.8,
    // and 5 or more gives 1.0.
    m.relevance = std::min(0.5f + 0.1f * static_cast<float>(r.i32(5)), 1.0f);
    m.session_id = r.opt_text(6);
    return m;
}

// --- Saving and searching ----------------------------------------------------------------------

void Store::handle(msg::SaveMemory& m) {
    // The id is made here and appears only in the debug log; the sender gets no reply with it.
    auto id = new_uuid();
    auto now = now_timestamp();
    // ?7 fills both time columns, so a new memory's idle time counts from its creation. ref_count
    // is not listed and takes the column's default.
    auto r = run_sql(db_,
                     "INSERT INTO memories (id, session_id, domain, memory_type, summary, "
                     "full_content, freshness, last_accessed_at, created_at, scope, project_id)\n"
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'Fresh', ?7, ?7, ?8, ?9)",
                     id, m.session_id, domain_name(m.domain), memory_type_name(m.memory_type),
                     m.summary, m.full_content, now, m.scope, m.project_id);
    if (!r) {
        log_.error("PersistActor: failed to save memory: {}", r.error());
        return;
    }
    log_.debug("PersistActor: memory saved (id={}, domain={}, scope={})", id, domain_name(m.domain),
               m.scope);
}

namespace {

// Leaves out archived memories and puts the most referenced first, then the most recently
// accessed. Absent filters widen the search to all scopes or projects.
Result<std::vector<MemoryRecord>> search_by_domain(Db& db, Domain domain, std::int64_t row_limit,
                                                   const std::optional<std::string>& scope,
                                                   const std::optional<std::string>& project_id) {
    Filters f;
    f.add("scope", scope, 2);
    f.add("project_id", project_id, 2);
    // The limit comes after however many filters were added: ?2 with none, ?4 with both scope and
    // project.
    const int limit_param = 2 + static_cast<int>(f.values.size());
    auto sql = fmt::format(
        "SELECT id, domain, memory_type, summary, freshness, ref_count, session_id\n"
        "FROM memories\n"
        "WHERE domain = ?1 AND freshness != 'Archived'{}\n"
        "ORDER BY ref_count DESC, last_accessed_at DESC\n"
        "LIMIT ?{}",
        f.sql, limit_param);
    auto st = db.prepare(sql);
    if (!st) return err(st.error());
    st->bind(1, domain_name(domain));
    for (std::size_t i = 0; i < f.values.size(); ++i)
        st->bind(2 + static_cast<int>(i), f.values[i]);
    st->bind(limit_param, row_limit);
    return collect_rows<MemoryRecord>(*st, read_memory_row);
}

// Marks the returned memories as used now, in one transaction.
void touch_memories(Db& db, spdlog::logger& log, const std::vector<MemoryRecord>& list) {
    if (list.empty()) return;
    auto now = now_timestamp();
    // A failed begin does not stop the updates: they then commit one by one, and the commit below
    // is skipped.
    auto tx = Tx::begin(db);
    for (const auto& m : list) {
        auto r = run_sql(db, "UPDATE memories SET last_accessed_at = ?1 WHERE id = ?2", now, m.id);
        if (!r)
            log.warn("PersistActor: failed to bump last_accessed_at for {}: {}", m.id, r.error());
    }
    if (tx) {
        if (auto r = tx->commit(); !r)
            log.warn("PersistActor: failed to bump last_accessed_at: {}", r.error());
    }
}

}  // namespace

// Ranks the union of a domain query and a keyword query. The domain hits go in first with no
// bonus, and keyword hits then raise them or join the list. Either query failing turns the whole
// reply into an error.
void Store::handle(msg::SearchMemories& m) {
    // A negative limit would mean "no limit" to SQLite, so it is raised to 0, which gives an empty
    // result.
    const std::int64_t limit = std::max<std::int64_t>(m.limit, 0);
    // Domain rows are fetched at twice the limit, so the merge has more to choose from: 10 asks
    // for 20. Above half the 64-bit maximum doubling would overflow, so the limit is used as it
    // is.
    const std::int64_t doubled =
        limit > std::numeric_limits<std::int64_t>::max() / 2 ? limit : limit * 2;
    auto by_domain = search_by_domain(db_, m.domain, doubled, m.scope, m.project_id);
    if (!by_domain) {
        m.reply.send(err("domain query failed: " + by_domain.error()));
        return;
    }
    auto by_keyword =
        search_by_keywords(db_, m.keywords, limit, m.scope, m.project_id, keyword_index_.ready());
    if (!by_keyword) {
        m.reply.send(err("keyword query failed: " + by_keyword.error()));
        return;
    }
    std::unordered_set<std::string> seen;
    std::vector<Candidate> list;
    for (auto& rec : *by_domain) merge_candidate(seen, list, std::move(rec), 0.0f, true);
    for (auto& rec : *by_keyword) {
        // Read before rec is moved from in the call below.
        bool in_domain = rec.domain == m.domain;
        merge_candidate(seen, list, std::move(rec),
                        in_domain ? kKeywordInDomain : kKeywordOffDomain, in_domain);
    }
    // The sort is stable, so equal scores keep their merge order: domain hits in query order, then
    // records found by keyword alone.
    std::stable_sort(list.begin(), list.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    if (static_cast<std::int64_t>(list.size()) > limit)
        list.resize(static_cast<std::size_t>(limit));
    std::vector<MemoryRecord> out;
    out.reserve(list.size());
    for (auto& c : list) {
        // Clamped only after sorting, since a score of 1.5 must still rank above 1.2 although both
        // are reported as 1.0.
        c.record.relevance = std::clamp(c.score, 0.0f, 1.0f);
        out.push_back(std::move(c.record));
    }
    // Has to come before the send, which moves the list away. Only the memories returned are
    // touched, not the candidates cut by the limit.
    touch_memories(db_, log_, out);
    m.reply.send(std::move(out));
}

// An archived memory is answered like an unknown id, with an empty optional. Reading the content
// this way does not update last_accessed_at.
void Store::handle(msg::GetMemoryContent& m) {
    auto st =
        db_.prepare("SELECT full_content FROM memories WHERE id = ?1 AND freshness != 'Archived'");
    if (!st) {
        m.reply.send(err("prepare failed: " + st.error()));
        return;
    }
    st->bind_all(m.memory_id);
    std::optional<std::string> content;
    for (;;) {
        auto s = st->step();
        if (s == Stmt::Step::Done) break;
        if (s == Stmt::Step::Error) {
            m.reply.send(err("query failed: " + st->error()));
            return;
        }
        RowReader r = st->row();
        auto v = r.text(0);
        // A row whose content is not TEXT is passed over, so the loop goes on to Done and the
        // reply is empty rather than an error.
        if (r.ok()) {
            content = std::move(v);
            break;
        }
    }
    m.reply.send(std::move(content));
}

// Lists the user scope by reference count. It selects no session_id, which is why the rows are
// decoded here and not by read_memory_row, which reads a seventh column.
void Store::handle(msg::ListUserMemories& m) {
    auto st = db_.prepare(
        "SELECT id, domain, memory_type, summary, freshness, ref_count\n"
        "FROM memories\n"
        "WHERE scope = 'user' AND freshness != 'Archived'\n"
        "ORDER BY ref_count DESC\n"
        "LIMIT ?1");
    if (!st) {
        m.reply.send(err("prepare all_user_memories failed: " + st.error()));
        return;
    }
    st->bind_all(m.limit);
    std::vector<MemoryRecord> out;
    for (;;) {
        auto s = st->step();
        if (s == Stmt::Step::Done) break;
        if (s == Stmt::Step::Error) {
            // An error before the first usable row is reported. Once some rows are in hand they
            // are returned as a shorter list.
            if (out.empty()) {
                m.reply.send(err("query all_user_memories failed: " + st->error()));
                return;
            }
            break;
        }
        RowReader r = st->row();
        MemoryRecord rec;
        rec.id = r.text(0);
        rec.domain = parse_domain(r.text(1));
        rec.memory_type = parse_memory_type(r.text(2));
        rec.summary = r.text(3);
        rec.freshness = parse_freshness(r.text(4));
        // Fixed at full relevance: these memories are listed, not ranked against a query.
        rec.relevance = 1.0f;
        // A row with an unreadable column is dropped and the others are kept.
        if (r.ok()) out.push_back(std::move(rec));
    }
    touch_memories(db_, log_, out);
    m.reply.send(std::move(out));
}

// --- Ageing ------------------------------------------------------------------------------------

Result<std::int64_t> Store::decay_memories() {
    struct StepDef {
        const char* sql;
        const char* name;
    };
    // Each limit is measured from last_accessed_at, not from the previous stage. date() returns a
    // bare day and the comparison is textual, so a stamp that begins with the cut-off day itself
    // is longer, hence not smaller, and stays.
    static constexpr StepDef kSteps[] = {
        {"UPDATE memories SET freshness = 'Aging'\n"
         "WHERE freshness = 'Fresh'\n"
         "  AND last_accessed_at < date(?, '-7 days')",
         "decay(Fresh\u2192Aging): "},
        {"UPDATE memories SET freshness = 'Stale'\n"
         "WHERE freshness = 'Aging'\n"
         "  AND last_accessed_at < date(?, '-14 days')",
         "decay(Aging\u2192Stale): "},
        {"UPDATE memories SET freshness = 'Archived'\n"
         "WHERE freshness = 'Stale'\n"
         "  AND last_accessed_at < date(?, '-30 days')",
         "decay(Stale\u2192Archived): "},
    };
    // One time for the three steps, so their cut-offs agree even if the run passes midnight.
    const auto now = now_timestamp();
    std::int64_t total = 0;
    for (const auto& s : kSteps) {
        auto st = db_.prepare(s.sql);
        // No transaction is opened here: unless the caller holds one, steps already done stay in
        // place when a later one fails.
        if (!st) return err(s.name + st.error());
        if (auto r = st->bind_all(now).run(); !r) return err(s.name + r.error());
        // Read straight after the run, because the count is that of the connection's latest write.
        total += st->changes();
    }
    return total;
}

// --- Profile and recent memories ---------------------------------------------------------------

void Store::handle(msg::RecentMemoriesPerProject& m) {
    // Memories without a project are grouped under the literal id 'unknown', so they compete for
    // the project limit as one project.
    auto projects = db_.prepare(
        "SELECT COALESCE(project_id, 'unknown') as pid\n"
        "FROM memories\n"
        "WHERE freshness != 'Archived'\n"
        "GROUP BY pid\n"
        "ORDER BY MAX(created_at) DESC\n"
        "LIMIT ?1");
    if (!projects) {
        m.reply.send(err("prepare distinct projects failed: " + projects.error()));
        return;
    }
    projects->bind_all(m.project_limit);
    auto ids = collect_rows<std::string>(*projects, [](RowReader& r) { return r.text(0); });
    if (!ids) {
        m.reply.send(err("query distinct projects failed: " + ids.error()));
        return;
    }
    std::vector<RecentProjectMemories> out;
    for (const auto& pid : ids.value()) {
        // The first condition mirrors that grouping: for 'unknown' it also matches NULL, which a
        // plain equality would miss. The text is the same on each pass, so the cached statement is
        // reused.
        auto st = db_.prepare(
            "SELECT domain, memory_type, summary, created_at\n"
            "FROM memories\n"
            "WHERE (project_id = ?1 OR (?1 = 'unknown' AND project_id IS NULL))\n"
            "  AND freshness != 'Archived'\n"
            "  AND memory_type != 'HistorySummary'\n"
            "ORDER BY created_at DESC\n"
            "LIMIT ?2");
        if (!st) {
            m.reply.send(err("prepare recent memories failed: " + st.error()));
            return;
        }
        st->bind_all(pid, m.per_project_limit);
        auto list = collect_rows<RecentMemory>(*st, read_recent);
        if (!list) {
            m.reply.send(err("query recent memories failed: " + list.error()));
            return;
        }
        // History summaries count when projects are chosen but are not listed. A project with
        // nothing else ends up empty here and is left out, so fewer projects than the limit may
        // come back.
        if (!list->empty()) out.push_back({pid, std::move(list.value())});
    }
    m.reply.send(std::move(out));
}

void Store::handle(msg::UpsertUserProfile& m) {
    // The old profile goes only when the new one is in: one transaction.
    auto tx = Tx::begin(db_);
    if (!tx) {
        log_.error("PersistActor: failed to upsert UserProfile: {}", tx.error());
        return;
    }
    // A failure from here on returns without a commit, and the destructor of tx puts the deleted
    // profile back.
    if (auto r = run_sql(db_,
                         "DELETE FROM memories WHERE memory_type = 'UserProfile' AND scope = "
                         "'user'");
        !r) {
        log_.error("PersistActor: failed to delete old UserProfile: {}", r.error());
        return;
    }
    auto now = now_timestamp();
    // The profile is an ordinary memory row with fixed domain, type and scope and no project. It
    // gets a new id at each upsert, so ids of earlier profiles do not carry over.
    auto r = run_sql(db_,
                     "INSERT INTO memories (id, session_id, domain, memory_type, summary, "
                     "full_content, freshness, ref_count, last_accessed_at, created_at, scope, "
                     "project_id)\n"
                     "VALUES (?1, ?2, 'Knowledge', 'UserProfile', ?3, ?4, 'Fresh', 0, ?5, ?5, "
                     "'user', NULL)",
                     new_uuid(), m.session_id, m.summary, m.full_content, now);
    if (r) r = tx->commit();
    if (!r) {
        log_.error("PersistActor: failed to upsert UserProfile: {}", r.error());
        return;
    }
    log_.info("PersistActor: UserProfile upserted (summary={})", m.summary);
}

// There is no freshness filter, so a profile that decay_memories has archived is still found.
// After a successful prepare, a failed step, a missing row and NULL content all give the same
// empty reply.
void Store::handle(msg::GetUserProfile& m) {
    auto st = db_.prepare(
        "SELECT full_content FROM memories\n"
        "WHERE memory_type = 'UserProfile' AND scope = 'user'\n"
        "ORDER BY created_at DESC LIMIT 1");
    if (!st) {
        m.reply.send(err("prepare retrieve_user_profile failed: " + st.error()));
        return;
    }
    std::optional<std::string> out;
    if (st->step() == Stmt::Step::Row) {
        RowReader r = st->row();
        auto v = r.opt_text(0);
        if (r.ok()) out = std::move(v);
    }
    m.reply.send(std::move(out));
}

// --- Embeddings --------------------------------------------------------------------------------

void Store::handle(msg::SaveEmbedding& m) {
    auto blob = encode_embedding_blob(m.embedding);
    // The vector and the has_embedding flag change together; without the transaction a failure
    // between them would leave the flag disagreeing with the table.
    auto tx = Tx::begin(db_);
    if (!tx) {
        log_.error("PersistActor: failed to save embedding: {}", tx.error());
        return;
    }
    // On a repeat the vector is replaced, a recorded failure is cleared and created_at is kept.
    // The dimension comes from the message and isn't compared with the vector's length here.
    auto r = run_sql(db_,
                     "INSERT INTO memory_embeddings (memory_id, embedding, model_id, dimension, "
                     "status, created_at, updated_at)\n"
                     "VALUES (?1, ?2, ?3, ?4, 'ready', ?5, ?5)\n"
                     "ON CONFLICT(memory_id) DO UPDATE SET\n"
                     "    embedding = excluded.embedding,\n"
                     "    model_id = excluded.model_id,\n"
                     "    dimension = excluded.dimension,\n"
                     "    status = 'ready',\n"
                     "    error_msg = NULL,\n"
                     "    updated_at = excluded.updated_at",
                     m.memory_id, Blob{blob}, m.model_id, m.dimension, now_timestamp());
    if (r) r = run_sql(db_, "UPDATE memories SET has_embedding = 1 WHERE id = ?1", m.memory_id);
    if (r) r = tx->commit();
    if (!r) log_.error("PersistActor: failed to save embedding: {}", r.error());
}

// Work list for embedding: memories never tried, plus failed ones whose waiting time is over.
// Empty summaries, archived memories and history summaries are left out. An error is logged and
// answered with an empty list.
void Store::handle(msg::ListPendingEmbeddings& m) {
    // The LEFT JOIN gives a NULL status where no embedding row exists. "IS NOT NULL" sorts as 0
    // before 1, so untried memories precede retries, and among retries the longest waiting comes
    // first.
    auto st = db_.prepare(
        "SELECT m.id, m.summary\n"
        "FROM memories m\n"
        "LEFT JOIN memory_embeddings e ON e.memory_id = m.id\n"
        "WHERE (e.status IS NULL OR (e.status = 'failed' AND e.updated_at <= ?2))\n"
        "  AND m.summary != ''\n"
        "  AND m.freshness != 'Archived'\n"
        "  AND m.memory_type != 'HistorySummary'\n"
        "ORDER BY e.status IS NOT NULL, e.updated_at, m.created_at\n"
        "LIMIT ?1");
    if (!st) {
        log_.error("PersistActor: ListPendingEmbeddings prepare: {}", st.error());
        m.reply.send({});
        return;
    }
    // A negative delay would put the cut-off in the future, so it counts as 0, meaning that
    // failures may be retried at once.
    const auto retry = std::max<std::int64_t>(m.retry_after_seconds, 0);
    // Binding follows the parameter numbers, not their place in the text: ?1 is the limit and ?2
    // the cut-off. With a delay of 600 seconds the cut-off is 600000 ms ago. It is compared as
    // text, so it needs the same sortable format as updated_at.
    st->bind_all(m.limit, format_timestamp(now_unix_ms() - retry * 1000));
    auto rows = collect_rows<PendingEmbedding>(*st, [](RowReader& r) {
        return PendingEmbedding{r.text(0), r.text(1)};
    });
    if (!rows) log_.error("PersistActor: ListPendingEmbeddings query: {}", rows.error());
    auto out = rows ? std::move(rows.value()) : std::vector<PendingEmbedding>{};
    m.reply.send(std::move(out));
}

void Store::handle(msg::RecordEmbeddingFailure& m) {
    // Selecting from memories means that nothing is inserted if the memory has since been deleted.
    // A new row holds an empty vector of dimension 0. The last WHERE protects a ready embedding
    // from a late failure, and the new updated_at restarts the retry delay.
    auto r = run_sql(db_,
                     "INSERT INTO memory_embeddings (memory_id, embedding, model_id, dimension, "
                     "status, error_msg, created_at, updated_at)\n"
                     "SELECT ?1, X'', ?2, 0, 'failed', ?3, ?4, ?4 FROM memories WHERE id = ?1\n"
                     "ON CONFLICT(memory_id) DO UPDATE SET\n"
                     "    error_msg = excluded.error_msg,\n"
                     "    updated_at = excluded.updated_at\n"
                     "WHERE memory_embeddings.status != 'ready'",
                     m.memory_id, m.model_id, m.error, now_timestamp());
    if (!r) log_.error("PersistActor: failed to record embedding failure: {}", r.error());
}

// Scores each ready embedding that passes the filters, with no index to narrow them, so the cost
// grows with the number of stored vectors.
void Store::handle(msg::SemanticSearch& m) {
    Filters f;
    // Numbering starts at 1 because the query has no other parameters. The m. prefix ties the
    // columns to the memories table in the join.
    f.add("m.scope", m.scope, 1);
    f.add("m.project_id", m.project_id, 1);
    auto sql =
        "SELECT m.id, e.embedding, e.dimension\n"
        "FROM memory_embeddings e\n"
        "JOIN memories m ON m.id = e.memory_id\n"
        "WHERE e.status = 'ready' AND m.freshness != 'Archived'" +
        f.sql;
    auto st = db_.prepare(sql);
    if (!st) {
        m.reply.send(err("prepare: " + st.error()));
        return;
    }
    for (std::size_t i = 0; i < f.values.size(); ++i)
        st->bind(static_cast<int>(i) + 1, f.values[i]);
    // A binding failure has to be caught here: step() would answer Error, and the loop below would
    // treat that as the end of the rows.
    if (!st->error().empty()) {
        m.reply.send(err("query: " + st->error()));
        return;
    }
    std::vector<ScoredMemory> scored;
    while (st->step() == Stmt::Step::Row) {
        RowReader r = st->row();
        auto id = r.text(0);
        // This points into SQLite's own memory and is valid until the next step, so the row is
        // scored before the loop advances.
        auto bytes = r.blob_view(1);
        auto dim = r.i32(2);
        // One unreadable row is skipped instead of failing the search; a vector that does not
        // decode is left out in the same way below.
        if (!r.ok()) continue;
        if (auto c = score_semantic_candidate(m.query_embedding, id, bytes, dim))
            scored.push_back(std::move(*c));
    }
    // Scores that are not numbers compare equal to everything, so they keep their place.
    std::stable_sort(
        scored.begin(), scored.end(),
        [](const ScoredMemory& a, const ScoredMemory& b) { return a.score > b.score; });
    // Cut after sorting, so the best scores remain; resize is called only to shrink.
    if (scored.size() > m.limit) scored.resize(static_cast<std::size_t>(m.limit));
    m.reply.send(std::move(scored));
}

// --- Long-term memories ------------------------------------------------------------------------

void Store::handle(msg::GetLatestLtm& m) {
    auto st = db_.prepare(
        "SELECT id, project_id, version, content, summary,\n"
        "       source_memory_count, source_time_start, source_time_end,\n"
        "       conflict_count, token_count, model_id, synthesized_at\n"
        "FROM long_term_memories\n"
        "WHERE project_id = ?1\n"
        "ORDER BY version DESC\n"
        "LIMIT 1");
    if (!st) {
        m.reply.send(err("prepare GetLatestLtm: " + st.error()));
        return;
    }
    st->bind_all(m.project_id);
    switch (st->step()) {
        case Stmt::Step::Done:
            m.reply.send(std::optional<LtmRecord>{});
            return;
        case Stmt::Step::Error:
            m.reply.send(err("query GetLatestLtm: " + st->error()));
            return;
        case Stmt::Step::Row:
            break;
    }
    RowReader r = st->row();
    // The indexes follow the SELECT above. The two source times may be NULL; a NULL elsewhere
    // makes the record unreadable and turns the reply into an error.
    LtmRecord l;
    l.id = r.text(0);
    l.project_id = r.text(1);
    l.version = r.i32(2);
    l.content = r.text(3);
    l.summary = r.text(4);
    l.source_memory_count = r.i32(5);
    l.source_time_start = r.opt_text(6);
    l.source_time_end = r.opt_text(7);
    l.conflict_count = r.i32(8);
    l.token_count = r.i32(9);
    l.model_id = r.text(10);
    l.synthesized_at = r.text(11);
    if (!r.ok()) {
        m.reply.send(err("row GetLatestLtm: " + r.error()));
        return;
    }
    m.reply.send(std::optional<LtmRecord>(std::move(l)));
}

// The bound is exclusive: passing the created_at of the last memory seen does not return it again.
// Oldest come first, and unlike the recent lists this includes archived memories and history
// summaries.
void Store::handle(msg::GetMemoriesSince& m) {
    auto st = db_.prepare(
        "SELECT domain, memory_type, summary, created_at\n"
        "FROM memories\n"
        "WHERE project_id = ?1 AND created_at > ?2\n"
        "ORDER BY created_at ASC");
    if (!st) {
        m.reply.send(err("prepare GetMemoriesSince: " + st.error()));
        return;
    }
    st->bind_all(m.project_id, m.since);
    auto rows = collect_rows<RecentMemory>(*st, read_recent);
    if (!rows) {
        m.reply.send(err("query GetMemoriesSince: " + rows.error()));
        return;
    }
    m.reply.send(std::move(rows.value()));
}

namespace {

// Shared by SaveLtm and UpsertLtmConflict, which must bind in this order. A repeated topic in a
// project updates the existing row and keeps its id, status and first_detected_at; the fresh id
// passed in is then discarded. The clause needs a unique key on project_id and topic.
constexpr const char* kUpsertConflict =
    "INSERT INTO ltm_conflicts\n"
    "(id, project_id, topic, old_content, new_content,\n"
    " old_support_count, new_support_count, status,\n"
    " first_detected_at, last_updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'active', ?8, ?8)\n"
    "ON CONFLICT(project_id, topic) DO UPDATE SET\n"
    "    old_content = excluded.old_content,\n"
    "    new_content = excluded.new_content,\n"
    "    old_support_count = excluded.old_support_count,\n"
    "    new_support_count = excluded.new_support_count,\n"
    "    last_updated_at = excluded.last_updated_at";

}  // namespace

// The long-term memory and its conflicts are stored as a unit: r carries the first failure past
// the remaining steps, and leaving without a commit undoes what was written.
void Store::handle(msg::SaveLtm& m) {
    auto tx = Tx::begin(db_);
    Status<std::string> r = ok();
    if (!tx) r = err(tx.error());
    if (r)
        r = run_sql(db_,
                    "INSERT INTO long_term_memories\n"
                    "(id, project_id, version, content, summary,\n"
                    " source_memory_count, source_time_start, source_time_end,\n"
                    " conflict_count, token_count, model_id, synthesized_at)\n"
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                    new_uuid(), m.project_id, m.version, m.content, m.summary,
                    m.source_memory_count, m.source_time_start, m.source_time_end, m.conflict_count,
                    m.token_count, m.model_id, now_timestamp());
    // Stops at the first conflict that fails. An empty list skips the loop and goes straight to
    // the commit.
    for (std::size_t i = 0; r && i < m.conflicts.size(); ++i) {
        const auto& c = m.conflicts[i];
        r = run_sql(db_, kUpsertConflict, new_uuid(), m.project_id, c.topic, c.old_content,
                    c.new_content, c.old_support_count, c.new_support_count, now_timestamp());
    }
    // r can be good here only if the transaction was opened, so tx is valid to use.
    if (r) r = tx->commit();
    if (!r) {
        log_.error("PersistActor: failed to save LTM: {}", r.error());
        return;  // the reply closes unanswered
    }
    log_.info("PersistActor: LTM saved (project={}, version={})", m.project_id, m.version);
    // Logged only after the commit, so the log doesn't report conflicts that were rolled back.
    for (const auto& c : m.conflicts)
        log_.info("PersistActor: conflict upserted (project={}, topic={})", m.project_id, c.topic);
    m.stored.send(true);
}

// Records a conflict on its own, outside a long-term memory save. A single statement is atomic by
// itself, so no transaction is opened.
void Store::handle(msg::UpsertLtmConflict& m) {
    auto r = run_sql(db_, kUpsertConflict, new_uuid(), m.project_id, m.topic, m.old_content,
                     m.new_content, m.old_support_count, m.new_support_count, now_timestamp());
    if (!r) {
        log_.error("PersistActor: failed to upsert conflict: {}", r.error());
        return;
    }
    log_.info("PersistActor: conflict upserted (project={}, topic={})", m.project_id, m.topic);
}

}  // namespace zv::persistence
