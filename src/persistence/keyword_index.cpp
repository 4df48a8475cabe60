// The FTS5 trigram keyword index: its schema, its one-time fill and the keyword query on both
// paths (narrowed by the index, or a scan of the table).
#include "persistence/keyword_index.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "persistence/store_util.hpp"
#include "runtime/log.hpp"

namespace zv::persistence {
namespace {

// Two tables work as a pair: memories_fts_keys hands a memory id its number, and memories_fts
// stores the summary under that number as its rowid. The insert trigger therefore writes the key
// first and reads the number back, while the delete trigger removes the FTS row first, because it
// finds that row through the key. An update is a delete followed by an insert, so the memory gets
// its key anew. For a memory that has no key yet the lookup yields NULL, the deletes match
// nothing, and an update simply indexes it ahead of the fill.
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

// Absent when the statement cannot be prepared, gives no row or the column cannot be read. An
// absent count never equals a plain number, so the tests against 1 and 3 below fail closed.
std::optional<std::int64_t> count(Db& db, const char* sql) {
    auto st = db.prepare(sql);
    if (!st || st->step() != Stmt::Step::Row) return std::nullopt;
    RowReader r = st->row();
    auto n = r.i64(0);
    if (!r.ok()) return std::nullopt;
    return n;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "né" is three bytes but two
// characters.
std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// One transaction holds the whole schema, so the tables never appear without the triggers that
// keep them in step. Running it again changes nothing, as each statement creates only what is
// missing.
Status<std::string> ensure_keyword_index(Db& db) {
    auto tx = Tx::begin(db);
    if (!tx) return err(tx.error());
    if (auto r = db.exec(kIndexSchema); !r) return r;  // the transaction rolls back
    return tx->commit();
}

// Only reads. The cursor is not stored in the file, so an interrupted fill starts again from rowid
// 0 in the next object and passes over memories that already have a key.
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
                               "'idx_memories_domain_rank'") == 1 &&
                         count(db_,
                               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                               "'idx_memories_rank'") == 1;
    // Compares counts, not ids. `keys` is known to hold a value here, since usable_ required it,
    // so a failed count of memories leaves the index not ready.
    ready_ = domain_index_done_ && count(db_, "SELECT COUNT(*) FROM memories") == keys;
}

// A call does one piece of work: the ordinary indexes, one chunk of memories, or the final
// comparison of counts. A failure clears usable_, which makes pending() false, so this object does
// not try again and searches scan the table.
void KeywordIndex::fill_step(std::int64_t rows) {
    if (!pending()) return;
    if (!domain_index_done_) {
        auto r = db_.exec(
            "CREATE INDEX IF NOT EXISTS idx_memories_domain_rank ON memories(domain, ref_count, "
            "last_accessed_at);\n"
            "CREATE INDEX IF NOT EXISTS idx_memories_rank ON memories(ref_count, "
            "last_accessed_at, id)");
        if (!r) {
            lg().warn("PersistActor: keyword index: domain index failed: {}", r.error());
            usable_ = false;
            return;
        }
        domain_index_done_ = true;
        return;
    }
    // Keys and summaries of a chunk are committed together; a key without its FTS row would count
    // as indexed yet never be found.
    auto tx = Tx::begin(db_);
    if (!tx) {
        lg().warn("PersistActor: keyword index fill: {}", tx.error());
        usable_ = false;
        return;
    }
    // Must be read before the insert below. New keys are numbered above the current maximum, so
    // "greater than before" later picks out exactly the rows this chunk added.
    auto before = count(db_, "SELECT COALESCE(MAX(fts_rowid), 0) FROM memories_fts_keys");
    // The rowid where this chunk ends, counted in rows so that gaps do not shrink it. With rowids
    // 1 to 10000 and 4000 rows a step, it gives 4000, 8000, 10000 and then 0, meaning nothing is
    // left. The cursor is written into the text because count() binds no parameters.
    auto upto = count(db_, fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM (SELECT rowid FROM "
                                       "memories WHERE rowid > {} ORDER BY rowid LIMIT {})",
                                       cursor_, rows)
                               .c_str());
    Status<std::string> r = ok();
    if (!before || !upto) r = err(std::string("cannot read the fill state"));
    if (r && *upto > cursor_) {
        // NOT EXISTS passes over memories the triggers indexed since the fill began; without it
        // the UNIQUE memory_id would make the whole chunk fail.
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
    // The cursor moves only after the commit. When no row lay beyond it, control falls through to
    // the final check.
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

// Ends because a step either advances the cursor or settles the state as ready or unusable.
void KeywordIndex::fill_all() {
    while (pending()) fill_step(20000);
}

namespace {

// The columns carry the alias m, so whatever a query reads from must name its memories rows m.
constexpr const char* kColumns =
    "m.id, m.domain, m.memory_type, m.summary, m.freshness, m.ref_count, m.session_id";
// The id breaks ties, so the scan and the index path cut at the same row under LIMIT. These are
// the columns of idx_memories_rank, which can be read backwards for this order.
constexpr const char* kOrder = "ORDER BY m.ref_count DESC, m.last_accessed_at DESC, m.id DESC";
// The ranked walk looks at this many memories before it gives way to the index.
constexpr int kRankedWindow = 2000;

bool is_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Makes an FTS5 string, in which words such as AND or a * are plain text. A quote inside is
// doubled: a"b becomes "a""b".
std::string fts_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// How rare a character is in text, roughly: letters by their frequency in English, digits and
// punctuation rarer still. Only the speed of a search depends on it, never its rows.
int rarity(unsigned char c) {
    // A letter's position is its score, from e = 0 to z = 25; digits (30) and the rest (35) lie
    // above them all.
    static constexpr std::string_view kByFrequency = "etaoinshrdlcumwfgypbvkjxqz";
    if (std::isdigit(c)) return 30;
    if (!std::isalpha(c)) return 35;
    auto i = kByFrequency.find(static_cast<char>(std::tolower(c)));
    return i == std::string_view::npos ? 35 : static_cast<int>(i);
}

// The MATCH expression that narrows the candidates: per keyword its two rarest-looking trigrams
// (a superset of the keyword's matches, with short lists to read); keywords outside ASCII as a
// whole phrase, since the index folds their case its own way.
std::string narrowing_expression(const std::vector<std::string>& keywords) {
    std::string out;
    for (const auto& k : keywords) {
        std::string part;
        if (!is_ascii(k)) {
            part = fts_quoted(k);
        } else {
            // For "query" the scores are que = 24+12+0 = 36, uer = 20 and ery = 25, so the part
            // becomes ("que" AND "ery"). Scores are stored negated so that an ascending sort puts
            // the rarest first.
            std::vector<std::pair<int, std::string>> grams;
            for (std::size_t i = 0; i + 3 <= k.size(); ++i) {
                auto g = k.substr(i, 3);
                int score = 0;
                for (unsigned char c : g) score += rarity(c);
                grams.emplace_back(-score, g);
            }
            std::stable_sort(grams.begin(), grams.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
            // At least one trigram must exist here; search_by_keywords ensures it by not using the
            // index when a keyword has fewer than three characters.
            part = "(" + fts_quoted(grams[0].second);
            if (grams.size() > 1) part += " AND " + fts_quoted(grams[1].second);
            part += ")";
        }
        if (!out.empty()) out += " OR ";
        out += part;
    }
    return out;
}

}  // namespace

// Builds one WHERE, ORDER BY and LIMIT and runs them over different row sources: the whole table,
// the top-ranked window, or the index's candidates. The source affects the cost, while the
// conditions decide the rows.
Result<std::vector<MemoryRecord>> search_by_keywords(Db& db,
                                                     const std::vector<std::string>& keywords,
                                                     std::int64_t limit,
                                                     const std::optional<std::string>& scope,
                                                     const std::optional<std::string>& project_id,
                                                     bool use_index) {
    if (keywords.empty()) return std::vector<MemoryRecord>{};
    // One short keyword rules out the index for the whole query: the keywords are joined by OR,
    // and the matches of the short one could not be looked up.
    for (const auto& k : keywords)
        if (char_count(k) < 3) use_index = false;  // a trigram needs three characters
    std::string any;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (i) any += " OR ";
        any += fmt::format("m.summary LIKE '%' || ?{} || '%' ESCAPE '\\'", i + 1);
    }
    // Parameters are numbered keywords first, then the filters present, the limit, and last the
    // MATCH text. Two keywords and a scope give ?1 and ?2, ?3 for the scope, ?4 for the limit and
    // ?5 for MATCH.
    const int next = static_cast<int>(keywords.size()) + 1;
    std::string filters;
    std::vector<std::string> values;
    for (auto [column, v] : {std::pair{"scope", &scope}, std::pair{"project_id", &project_id}}) {
        if (!*v) continue;
        filters += fmt::format(" AND m.{} = ?{}", column, next + static_cast<int>(values.size()));
        values.push_back(**v);
    }
    const int after = next + static_cast<int>(values.size());

    // One form of the query; `from` is the rows it looks at, `narrow` an extra condition.
    auto run = [&](const std::string& from,
                   const std::optional<std::string>& match) -> Result<std::vector<MemoryRecord>> {
        // The parentheses around the LIKE tests matter: AND binds tighter than OR, so without them
        // the archive test and filters would apply to the last keyword alone.
        auto sql = fmt::format(
            "SELECT {}\nFROM {}\nWHERE ({}) AND m.freshness != 'Archived'{}\n{}\nLIMIT ?{}",
            kColumns, from, any, filters, kOrder, after);
        auto st = db.prepare(sql);
        if (!st) return err(st.error());
        for (std::size_t i = 0; i < keywords.size(); ++i)
            st->bind(static_cast<int>(i) + 1, like_escape(keywords[i]));
        for (std::size_t i = 0; i < values.size(); ++i)
            st->bind(next + static_cast<int>(i), values[i]);
        st->bind(after, limit);
        if (match) st->bind(after + 1, *match);
        return collect_rows<MemoryRecord>(*st, read_memory_row);
    };

    if (!use_index) return run("memories m", std::nullopt);

    // Common keywords: walk the memories in rank order; once `limit` of the first rows match,
    // they are the answer, as no later row ranks higher.
    auto ranked = run(fmt::format("(SELECT * FROM memories ORDER BY ref_count DESC, "
                                  "last_accessed_at DESC, id DESC LIMIT {}) m",
                                  kRankedWindow),
                      std::nullopt);
    if (!ranked) return ranked;
    // With a limit of 10, ten matches in the window are final. Seven are not, since more may rank
    // below it, so they are dropped and the index query gathers the full answer.
    if (static_cast<std::int64_t>(ranked->size()) >= limit) return ranked;

    // Rare ones: the index names the candidates, the LIKE test decides.
    const auto match = narrowing_expression(keywords);
    // The candidates drive the join (CROSS JOIN keeps that order), so only they are looked up.
    return run(fmt::format("memories_fts f CROSS JOIN memories_fts_keys k ON k.fts_rowid = f.rowid "
                           "CROSS JOIN memories m ON m.id = k.memory_id AND memories_fts MATCH ?{}",
                           after + 1),
               match);
}

}  // namespace zv::persistence
