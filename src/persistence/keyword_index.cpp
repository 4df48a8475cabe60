// The FTS5 trigram keyword index: its schema, its one-time fill and the keyword query on both
// paths (narrowed by the index, or a scan of the table).
#include "persistence/keyword_index.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <chrono>

#include "persistence/store_util.hpp"
#include "runtime/log.hpp"

namespace zv::persistence {
namespace {

constexpr const char* kIndexSchema = R"sql(
CREATE TABLE IF NOT EXISTS memories_fts_keys (
    fts_rowid INTEGER PRIMARY KEY,
    memory_id TEXT NOT NULL UNIQUE
);
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(summary, tokenize = 'trigram');
CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories BEGIN
    INSERT INTO memories_fts_keys (memory_id) VALUES (new.id);
    INSERT INTO memories_fts (rowid, summary)
        SELECT fts_rowid, new.summary FROM memories_fts_keys WHERE memory_id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS memories_fts_delete AFTER DELETE ON memories BEGIN
    DELETE FROM memories_fts
        WHERE rowid = (SELECT fts_rowid FROM memories_fts_keys WHERE memory_id = old.id);
    DELETE FROM memories_fts_keys WHERE memory_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS memories_fts_update AFTER UPDATE OF id, summary ON memories BEGIN
    DELETE FROM memories_fts
        WHERE rowid = (SELECT fts_rowid FROM memories_fts_keys WHERE memory_id = old.id);
    DELETE FROM memories_fts_keys WHERE memory_id = old.id;
    INSERT INTO memories_fts_keys (memory_id) VALUES (new.id);
    INSERT INTO memories_fts (rowid, summary)
        SELECT fts_rowid, new.summary FROM memories_fts_keys WHERE memory_id = new.id;
END;
)sql";

spdlog::logger& lg() {
    return zv::log::get(kLogTarget);
}

std::optional<std::int64_t> count(Db& db, const char* sql) {
    auto st = db.prepare(sql);
    if (!st || st->step() != Stmt::Step::Row) return std::nullopt;
    RowReader r = st->row();
    auto n = r.i64(0);
    if (!r.ok()) return std::nullopt;
    return n;
}

// Columns: id, domain, memory_type, summary, freshness, ref_count, session_id.
MemoryRecord read_row(RowReader& r) {
    MemoryRecord m;
    m.id = r.text(0);
    m.domain = parse_domain(r.text(1));
    m.memory_type = parse_memory_type(r.text(2));
    m.summary = r.text(3);
    m.freshness = parse_freshness(r.text(4));
    m.relevance = std::min(0.5f + 0.1f * static_cast<float>(r.i32(5)), 1.0f);
    m.session_id = r.opt_text(6);
    return m;
}

std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// "k1" OR "k2": each keyword one phrase, its quotes doubled, so nothing in it is syntax.
std::string match_expression(const std::vector<std::string>& keywords) {
    std::string out;
    for (const auto& k : keywords) {
        if (!out.empty()) out += " OR ";
        out += '"';
        for (char c : k) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

}  // namespace

Status<std::string> ensure_keyword_index(Db& db) {
    auto tx = Tx::begin(db);
    if (!tx) return err(tx.error());
    if (auto r = db.exec(kIndexSchema); !r) return r;  // the transaction rolls back
    return tx->commit();
}

KeywordIndex::KeywordIndex(Db& db) : db_(db) {
    auto keys = count(db_, "SELECT COUNT(*) FROM memories_fts_keys");
    auto triggers = count(db_,
                          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                          "('memories_fts_insert', 'memories_fts_delete', 'memories_fts_update')");
    usable_ = keys && triggers == 3 &&
              count(db_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'memories_fts'") == 1;
    if (!usable_) return;
    domain_index_done_ = count(db_,
                               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                               "'idx_memories_domain_rank'") == 1;
    ready_ = domain_index_done_ && count(db_, "SELECT COUNT(*) FROM memories") == keys;
}

void KeywordIndex::fill_step(std::int64_t rows) {
    if (!pending()) return;
    if (!domain_index_done_) {
        auto r = db_.exec(
            "CREATE INDEX IF NOT EXISTS idx_memories_domain_rank ON memories(domain, ref_count, "
            "last_accessed_at)");
        if (!r) {
            lg().warn("PersistActor: keyword index: domain index failed: {}", r.error());
            usable_ = false;
            return;
        }
        domain_index_done_ = true;
        return;
    }
    auto tx = Tx::begin(db_);
    if (!tx) {
        lg().warn("PersistActor: keyword index fill: {}", tx.error());
        usable_ = false;
        return;
    }
    auto before = count(db_, "SELECT COALESCE(MAX(fts_rowid), 0) FROM memories_fts_keys");
    auto upto = count(db_, fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM (SELECT rowid FROM "
                                       "memories WHERE rowid > {} ORDER BY rowid LIMIT {})",
                                       cursor_, rows)
                               .c_str());
    Status<std::string> r = ok();
    if (!before || !upto) r = err(std::string("cannot read the fill state"));
    if (r && *upto > cursor_) {
        r = run_sql(db_,
                    "INSERT INTO memories_fts_keys (memory_id)\n"
                    "SELECT m.id FROM memories m\n"
                    "WHERE m.rowid > ?1 AND m.rowid <= ?2\n"
                    "  AND NOT EXISTS (SELECT 1 FROM memories_fts_keys k WHERE k.memory_id = m.id)",
                    cursor_, *upto);
        if (r)
            r = run_sql(db_,
                        "INSERT INTO memories_fts (rowid, summary)\n"
                        "SELECT k.fts_rowid, m.summary FROM memories_fts_keys k\n"
                        "JOIN memories m ON m.id = k.memory_id WHERE k.fts_rowid > ?1",
                        *before);
    }
    if (r) r = tx->commit();
    if (!r) {
        lg().warn("PersistActor: keyword index fill: {}", r.error());
        usable_ = false;
        return;
    }
    if (*upto > cursor_) {
        cursor_ = *upto;
        return;
    }
    ready_ = count(db_, "SELECT COUNT(*) FROM memories") ==
             count(db_, "SELECT COUNT(*) FROM memories_fts_keys");
    if (ready_) {
        lg().info("PersistActor: keyword index ready");
    } else {
        lg().warn("PersistActor: keyword index incomplete after its fill; keyword search scans");
        usable_ = false;
    }
}

void KeywordIndex::fill_all() {
    while (pending()) fill_step(20000);
}

Result<std::vector<MemoryRecord>> search_by_keywords(Db& db,
                                                     const std::vector<std::string>& keywords,
                                                     std::int64_t limit,
                                                     const std::optional<std::string>& scope,
                                                     const std::optional<std::string>& project_id,
                                                     bool use_index) {
    if (keywords.empty()) return std::vector<MemoryRecord>{};
    for (const auto& k : keywords)
        if (char_count(k) < 3) use_index = false;  // a trigram needs three characters
    std::string any;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (i) any += " OR ";
        any += fmt::format("summary LIKE '%' || ?{} || '%' ESCAPE '\\'", i + 1);
    }
    int next = static_cast<int>(keywords.size()) + 1;
    std::string narrow;
    const int match_param = next;
    if (use_index) {
        narrow = fmt::format(
            " AND id IN (SELECT k.memory_id FROM memories_fts f JOIN memories_fts_keys k ON "
            "k.fts_rowid = f.rowid WHERE memories_fts MATCH ?{})",
            match_param);
        ++next;
    }
    std::string filters;
    std::vector<std::string> values;
    for (auto [column, v] : {std::pair{"scope", &scope}, std::pair{"project_id", &project_id}}) {
        if (!*v) continue;
        filters += fmt::format(" AND {} = ?{}", column, next + static_cast<int>(values.size()));
        values.push_back(**v);
    }
    const int limit_param = next + static_cast<int>(values.size());
    auto sql = fmt::format(
        "SELECT id, domain, memory_type, summary, freshness, ref_count, session_id\n"
        "FROM memories\n"
        "WHERE ({}){} AND freshness != 'Archived'{}\n"
        "ORDER BY ref_count DESC, last_accessed_at DESC, id DESC\n"
        "LIMIT ?{}",
        any, narrow, filters, limit_param);
    auto st = db.prepare(sql);
    if (!st) return err(st.error());
    for (std::size_t i = 0; i < keywords.size(); ++i)
        st->bind(static_cast<int>(i) + 1, like_escape(keywords[i]));
    if (use_index) st->bind(match_param, match_expression(keywords));
    for (std::size_t i = 0; i < values.size(); ++i) st->bind(next + static_cast<int>(i), values[i]);
    st->bind(limit_param, limit);
    auto rows = collect_rows<MemoryRecord>(*st, read_row);
    if (rows.empty() && !st->error().empty()) return err(st->error());
    return rows;
}

}  // namespace zv::persistence
