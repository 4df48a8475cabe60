// Schema creation and migration of the session database, and the embedding byte codec.
//
// Column order matters: migration 10 copies rows with SELECT *, and columns added by ALTER TABLE
// sit at the end. Base tables are created IF NOT EXISTS on every start; later columns are added
// when missing; migrations 10 to 16 each commit together with their row in schema_version.
#include "persistence/schema.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "persistence/keyword_index.hpp"
#include "runtime/log.hpp"

namespace zv::persistence {
namespace {

constexpr const char* kBase = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    workspace_path TEXT,
    model TEXT NOT NULL DEFAULT '',
    provider TEXT NOT NULL DEFAULT '',
    message_count INTEGER NOT NULL DEFAULT 0,
    total_tokens INTEGER NOT NULL DEFAULT 0,
    scope_path TEXT
);
CREATE TABLE IF NOT EXISTS turns (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id),
    seq INTEGER NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    tool_calls TEXT,
    tool_results TEXT,
    usage_json TEXT,
    created_at TEXT NOT NULL,
    UNIQUE(session_id, seq)
);
CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id),
    domain TEXT NOT NULL DEFAULT 'Coding',
    memory_type TEXT NOT NULL DEFAULT 'General',
    summary TEXT NOT NULL DEFAULT '',
    full_content TEXT,
    freshness TEXT NOT NULL DEFAULT 'Fresh',
    ref_count INTEGER NOT NULL DEFAULT 0,
    last_accessed_at TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_references (
    id TEXT PRIMARY KEY,
    memory_id TEXT NOT NULL REFERENCES memories(id),
    turn_id TEXT NOT NULL REFERENCES turns(id),
    source_type TEXT NOT NULL DEFAULT 'classification',
    created_at TEXT NOT NULL
);
)sql";

constexpr const char* kProjects = R"sql(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    root_path TEXT NOT NULL,
    git_remote TEXT,
    created_at TEXT NOT NULL
);
)sql";

constexpr const char* kIntrosAndMetadata = R"sql(
CREATE TABLE IF NOT EXISTS project_intros (
    project_id TEXT PRIMARY KEY,
    intro_text TEXT NOT NULL,
    tech_stack TEXT NOT NULL DEFAULT '[]',
    project_phase TEXT NOT NULL DEFAULT 'unknown',
    generated_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_commit TEXT
);
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT INTO metadata (key, value) VALUES ('last_profile_update', '')
    ON CONFLICT(key) DO NOTHING;
)sql";

constexpr const char* kTokenUsage = R"sql(
CREATE TABLE IF NOT EXISTS token_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id),
    turn_seq INTEGER NOT NULL DEFAULT 0,
    scenario TEXT NOT NULL,
    model_id TEXT NOT NULL,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    prompt_price REAL,
    completion_price REAL,
    cost_usd REAL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_token_usage_session ON token_usage(session_id);
CREATE INDEX IF NOT EXISTS idx_token_usage_scenario ON token_usage(scenario);
CREATE INDEX IF NOT EXISTS idx_token_usage_model ON token_usage(model_id);
)sql";

constexpr const char* kMigration10 = R"sql(
CREATE TABLE IF NOT EXISTS memories_v10 (
    id TEXT PRIMARY KEY,
    session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
    domain TEXT NOT NULL DEFAULT 'Coding',
    memory_type TEXT NOT NULL DEFAULT 'General',
    summary TEXT NOT NULL DEFAULT '',
    full_content TEXT,
    freshness TEXT NOT NULL DEFAULT 'Fresh',
    ref_count INTEGER NOT NULL DEFAULT 0,
    last_accessed_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    scope TEXT NOT NULL DEFAULT 'project',
    project_id TEXT REFERENCES projects(id)
);
INSERT INTO memories_v10 SELECT * FROM memories;
DROP TABLE memories;
ALTER TABLE memories_v10 RENAME TO memories;
CREATE INDEX IF NOT EXISTS idx_memories_scope ON memories(scope, freshness);
CREATE TABLE IF NOT EXISTS token_usage_v10 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
    turn_seq INTEGER NOT NULL DEFAULT 0,
    scenario TEXT NOT NULL,
    model_id TEXT NOT NULL,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    prompt_price REAL,
    completion_price REAL,
    cost_usd REAL,
    created_at TEXT NOT NULL
);
INSERT INTO token_usage_v10 SELECT * FROM token_usage;
DROP TABLE token_usage;
ALTER TABLE token_usage_v10 RENAME TO token_usage;
CREATE INDEX IF NOT EXISTS idx_token_usage_session ON token_usage(session_id);
CREATE INDEX IF NOT EXISTS idx_token_usage_scenario ON token_usage(scenario);
CREATE INDEX IF NOT EXISTS idx_token_usage_model ON token_usage(model_id);
)sql";

constexpr const char* kMigration11 = R"sql(
CREATE TABLE IF NOT EXISTS event_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    sequence INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    event_data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_event_logs_session ON event_logs(session_id, sequence);
CREATE INDEX IF NOT EXISTS idx_event_logs_time ON event_logs(timestamp_ms);
)sql";

constexpr const char* kMigration12 = R"sql(
CREATE TABLE IF NOT EXISTS checkpoints (
    id TEXT PRIMARY KEY,
    project_id TEXT REFERENCES projects(id) ON DELETE CASCADE,
    session_id TEXT,
    description TEXT NOT NULL,
    stash_ref TEXT NOT NULL,
    created_at TEXT NOT NULL,
    workspace_path TEXT NOT NULL,
    file_count INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_checkpoints_project ON checkpoints(project_id, created_at DESC);
)sql";

constexpr const char* kMigration13 = R"sql(
CREATE TABLE IF NOT EXISTS memory_embeddings (
    memory_id TEXT PRIMARY KEY REFERENCES memories(id) ON DELETE CASCADE,
    embedding BLOB NOT NULL,
    model_id TEXT NOT NULL,
    dimension INT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    error_msg TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mem_emb_status ON memory_embeddings(status);
)sql";

constexpr const char* kMigration15 = R"sql(
CREATE TABLE IF NOT EXISTS long_term_memories (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    content TEXT NOT NULL,
    summary TEXT NOT NULL DEFAULT '',
    source_memory_count INTEGER NOT NULL DEFAULT 0,
    source_time_start TEXT,
    source_time_end TEXT,
    conflict_count INTEGER NOT NULL DEFAULT 0,
    token_count INTEGER NOT NULL DEFAULT 0,
    model_id TEXT NOT NULL,
    synthesized_at TEXT NOT NULL,
    UNIQUE(project_id, version)
);
CREATE INDEX IF NOT EXISTS idx_ltm_project ON long_term_memories(project_id, version DESC);
CREATE TABLE IF NOT EXISTS ltm_conflicts (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    topic TEXT NOT NULL,
    old_content TEXT NOT NULL,
    new_content TEXT NOT NULL,
    old_support_count INTEGER NOT NULL DEFAULT 1,
    new_support_count INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL DEFAULT 'active',
    first_detected_at TEXT NOT NULL,
    last_updated_at TEXT NOT NULL,
    UNIQUE(project_id, topic)
);
CREATE INDEX IF NOT EXISTS idx_ltm_conflicts_project ON ltm_conflicts(project_id, status);
)sql";

spdlog::logger& logger() {
    return zv::log::get("zorvinta_persistence::actor");
}

bool has_column(Db& db, const char* table, const char* column) {
    auto st = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!st) return false;
    st->bind_all(table, column);
    return st->step() == Stmt::Step::Row;
}

// Adding a column that is already there is no failure: an earlier start (or an older release that
// added it without recording a migration) got there first.
Status<std::string> add_column(Db& db, const char* table, const char* column, const char* decl) {
    if (has_column(db, table, column)) return ok();
    auto r = db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, decl));
    // Another program opening the same file may have added it since the check.
    if (!r && has_column(db, table, column)) return ok();
    return r;
}

Status<std::string> migration(Db& db, int version) {
    switch (version) {
        case 10:
            return db.exec(kMigration10);
        case 11:
            return db.exec(kMigration11);
        case 12:
            return db.exec(kMigration12);
        case 13: {
            auto r = db.exec(kMigration13);
            if (!r) return r;
            return add_column(db, "memories", "has_embedding", "INT NOT NULL DEFAULT 0");
        }
        case 14:
            return add_column(db, "checkpoints", "file_hashes", "TEXT NOT NULL DEFAULT '{}'");
        case 15:
            return db.exec(kMigration15);
        case 16: {
            auto r = add_column(db, "sessions", "session_type", "TEXT NOT NULL DEFAULT 'normal'");
            if (!r) return r;
            return db.exec(
                "CREATE INDEX IF NOT EXISTS idx_sessions_type ON sessions(session_type)");
        }
        default:
            return ok();
    }
}

// A new file becomes WAL only while no other connection uses it. A second program opening the same
// new file at that moment makes SQLite answer "locked" at once, without its busy wait: wait here.
Status<std::string> use_wal(Db& db) {
    for (int attempt = 1;; ++attempt) {
        auto r = db.exec("PRAGMA journal_mode=WAL;");
        if (r || attempt == 250 || (sqlite3_errcode(db.raw()) & 0xff) != SQLITE_BUSY) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool recorded(Db& db, int version) {
    auto st = db.prepare("SELECT 1 FROM schema_version WHERE version = ?1");
    if (!st) return false;
    st->bind_all(version);
    return st->step() == Stmt::Step::Row;
}

Status<std::string> apply_migration(Db& db, int version) {
    auto tx = Tx::begin(db);
    if (!tx) return err(tx.error());
    // Another program opening the same file may have run this step while we waited for the
    // lock; the version read before it is stale, and running a step twice breaks the tables.
    if (recorded(db, version)) return tx->commit();
    if (auto r = migration(db, version); !r) return r;
    auto rec = db.prepare("INSERT INTO schema_version (version) VALUES (?1)");
    if (!rec) return err(rec.error());
    if (auto r = rec->bind_all(version).run(); !r) return r;
    return tx->commit();
}

bool has_table(Db& db, const char* name) {
    auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!st) return false;
    st->bind_all(name);
    return st->step() == Stmt::Step::Row;
}

}  // namespace

int schema_version(Db& db) {
    auto st = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!st || st->step() != Stmt::Step::Row) return 0;
    auto row = st->row();
    std::int64_t v = row.i64(0);
    if (!row.ok() || v < 0) return 0;
    return v > 1'000'000 ? 1'000'000 : static_cast<int>(v);
}

bool schema_is_current(Db& db) {
    return has_table(db, "schema_version") && schema_version(db) == kSchemaVersion;
}

Status<std::string> migrate_schema(Db& db, int target) {
    if (auto r = db.exec("PRAGMA busy_timeout=5000;"); !r) return r;

    // A file from a newer release is left exactly as it is, journal mode included.
    const bool existing = has_table(db, "schema_version");
    const int found = existing ? schema_version(db) : 0;
    if (found > kSchemaVersion) {
        return err(fmt::format(
            "database schema version {} is newer than this program supports ({}); refusing to "
            "open it",
            found, kSchemaVersion));
    }
    if (auto r = use_wal(db); !r) return r;

    // A new file gets its whole schema in one transaction: one write to the disk instead of one
    // per statement. Migration 10 rebuilds tables that others reference; the pragma cannot change
    // inside a transaction, so it is set around it.
    std::optional<Tx> whole;
    if (!existing) {
        db.exec("PRAGMA foreign_keys=OFF");
        auto tx = Tx::begin(db);
        if (!tx) {
            db.exec("PRAGMA foreign_keys=ON");
            return err(tx.error());
        }
        whole.emplace(std::move(*tx));
    }
    auto finish = [&](Status<std::string> result) -> Status<std::string> {
        if (whole) {
            if (result) result = whole->commit();
            whole.reset();  // rolls back when not committed
            db.exec("PRAGMA foreign_keys=ON");
        }
        return result;
    };

    if (auto r = db.exec(kBase); !r) return finish(std::move(r));

    // Additive steps that older files may lack. Their failures are not fatal: the numbered
    // migrations below and the commands report what is really missing.
    auto additive = [&](const char* what, Status<std::string> r) {
        if (!r) logger().debug("PersistActor: schema step '{}' skipped: {}", what, r.error());
    };
    additive("sessions.scope_path", add_column(db, "sessions", "scope_path", "TEXT"));
    additive("turns.domain", add_column(db, "turns", "domain", "TEXT"));
    additive("projects", db.exec(kProjects));
    additive("sessions.project_id",
             add_column(db, "sessions", "project_id", "TEXT REFERENCES projects(id)"));
    {
        auto r = add_column(db, "memories", "scope", "TEXT NOT NULL DEFAULT 'project'");
        if (r) r = add_column(db, "memories", "project_id", "TEXT REFERENCES projects(id)");
        additive("memories.scope/project_id", std::move(r));
    }
    // The newest session is found, and the session list ordered, through this index instead of
    // by sorting the whole table. An index changes no row: a reader of this schema version that
    // does not know it reads the file as before, so the version stays.
    additive("idx_sessions_updated",
             db.exec("CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at)"));
    additive(
        "idx_memories_scope",
        db.exec("CREATE INDEX IF NOT EXISTS idx_memories_scope ON memories(scope, freshness)"));
    additive("project_intros/metadata", db.exec(kIntrosAndMetadata));
    additive("token_usage", db.exec(kTokenUsage));

    const int start = std::max(found, 9) + 1;
    if (start > target) {
        additive("keyword index", ensure_keyword_index(db));
        return finish(ok());
    }

    // Migration 10 rebuilds tables that others reference; the references are checked again once
    // foreign keys are back on. The pragma cannot change inside a transaction, so it wraps them.
    db.exec("PRAGMA foreign_keys=OFF");
    Status<std::string> result = ok();
    for (int v = start; v <= target; ++v) {
        if (auto r = apply_migration(db, v); !r) {
            result = err(fmt::format("migration {} failed: {}", v, r.error()));
            break;
        }
        logger().info("PersistActor: schema migrated to version {}", v);
    }
    db.exec("PRAGMA foreign_keys=ON");
    // After the migrations, which rebuild `memories` (and so drop its triggers).
    if (result) additive("keyword index", ensure_keyword_index(db));
    return finish(std::move(result));
}

std::vector<std::uint8_t> encode_embedding_blob(std::span<const float> v) {
    std::vector<std::uint8_t> out(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &v[i], 4);
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return out;
}

Result<std::vector<float>> decode_embedding_blob(std::span<const std::uint8_t> blob,
                                                 std::int32_t dimension) {
    const std::int64_t expected = static_cast<std::int64_t>(dimension) * 4;
    if (dimension < 0 || static_cast<std::int64_t>(blob.size()) != expected) {
        return err(fmt::format("embedding blob length mismatch: got {}, expected {} (dim={})",
                               blob.size(), expected, dimension));
    }
    std::vector<float> out(static_cast<std::size_t>(dimension));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

float cosine_similarity(std::span<const float> q, std::span<const float> v) {
    if (q.size() != v.size() || q.empty()) return 0.0f;
    float dot = 0.0f, nq = 0.0f, nv = 0.0f;
    for (std::size_t i = 0; i < q.size(); ++i) {
        dot += q[i] * v[i];
        nq += q[i] * q[i];
        nv += v[i] * v[i];
    }
    if (nq == 0.0f || nv == 0.0f) return 0.0f;
    return dot / (std::sqrt(nq) * std::sqrt(nv));
}

std::optional<ScoredMemory> score_semantic_candidate(std::span<const float> q,
                                                     const std::string& memory_id,
                                                     std::span<const std::uint8_t> blob,
                                                     std::int32_t dimension) {
    auto v = decode_embedding_blob(blob, dimension);
    if (!v) return std::nullopt;
    return ScoredMemory{memory_id, cosine_similarity(q, *v)};
}

}  // namespace zv::persistence
