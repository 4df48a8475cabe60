// Persistence figures on this machine: acknowledged turn saves through the actor, resuming a long
// session, keyword and semantic memory search, and start-up on a large database.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "persistence/actor.hpp"
#include "persistence/keyword_index.hpp"
#include "persistence/schema.hpp"
#include "persistence/timestamp.hpp"

using namespace zv::persistence;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// CPU time of the whole process (the caller and the actor's thread) in ms. On a machine shared
// with other work the wall-clock figures swell; this one shows what the work itself costs.
double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Both parts become milliseconds: 1 s and 500,000,000 ns give 1000 + 500 = 1500.
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Both figures are in milliseconds. median_ms sorts the two lists apart, so they may come from
// different runs.
struct Timing {
    double wall, cpu;
};

// Runs f the given number of times and takes the middle of the sorted times: index 4 of 9, index 3
// of 7. runs must be at least 1, as an empty list has no middle. Each call of f is timed whole,
// including the destruction of its locals.
template <class F>
Timing median_ms(int runs, F&& f) {
    std::vector<double> w, c;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        double c0 = cpu_ms();
        f();
        c.push_back(cpu_ms() - c0);
        w.push_back(ms_since(t));
    }
    std::sort(w.begin(), w.end());
    std::sort(c.begin(), c.end());
    return {w[w.size() / 2], c[c.size() / 2]};
}

// Sends a command, waits up to 120 seconds for the reply and hands it over by move. Without a
// reply the process ends with status 1, so callers can use the result without a check that the
// actor answered; a reply that itself carries a result still needs its own ok() test.
template <class Cmd>
auto must(const PersistTx& tx, Cmd c) {
    auto r = ask(tx, std::move(c), std::chrono::seconds(120));
    if (!r) {
        std::fprintf(stderr, "no reply\n");
        std::exit(1);
    }
    return std::move(*r);
}

// The fill in bench_memories picks from this list with rng() % 14, so that number must change with
// the count of words here.
const char* kWords[] = {"parser", "cache", "thread", "socket", "render", "schema", "token",
                        "buffer", "index", "stream", "config", "layout", "signal", "memory"};

// Owns a fresh temporary directory and deletes it with all its contents when it goes out of scope.
// It must not be copied, since the first copy destroyed would remove the directory under the
// other.
struct Dir {
    std::filesystem::path path;
    Dir() {
        std::string t = (std::filesystem::temp_directory_path() / "zvbench-XXXXXX").string();
        if (!mkdtemp(t.data())) std::exit(1);
        path = t;
    }
    ~Dir() { std::filesystem::remove_all(path); }
};

void bench_turns(const std::filesystem::path& db) {
    auto p = start_persistence(db);
    p.tx.send(msg::CreateSession{"s", "/w", "m", "p", std::nullopt, "normal"});
    // The title is not used: waiting for this reply lets the actor deal with CreateSession first,
    // so making the session is not counted in the timed loop.
    must(p.tx, msg::GetSessionTitle{"s", {}});
    const int n = 10'000;
    const std::string content(400, 'c');
    auto t = Clock::now();
    double c0 = cpu_ms();
    for (int i = 1; i <= n; ++i) {
        p.tx.send(msg::SaveTurn{TurnRecord::make("s", i, i % 2 ? "user" : "assistant", content)});
        // The reply must name the turn just sent, which shows that the save was handled before the
        // next one goes out. Each timed save thus includes a full round trip to the actor, and a
        // lost or reordered save ends the run.
        if (must(p.tx, msg::GetMaxTurnSeq{"s", {}}) != i) std::exit(1);
    }
    // Times are in milliseconds, hence the division by 1000 below: 10,000 saves in 2000 ms print
    // as 5000 saves/s, just on the target.
    double total = ms_since(t), cpu = cpu_ms() - c0;
    std::printf(
        "save turns (acknowledged, one at a time): %d in %.0f ms wall = %.0f saves/s; "
        "%.0f ms CPU = %.0f saves/s (target >= 5000)\n",
        n, total, n / (total / 1000.0), cpu, n / (cpu / 1000.0));
    auto resume = median_ms(9, [&] {
        auto turns = must(p.tx, msg::LoadTurns{"s", {}});
        // A short read would look like a fast one, so any count other than n ends the run.
        if (turns.size() != static_cast<std::size_t>(n)) std::exit(1);
    });
    std::printf(
        "resume a session of %d turns (LoadTurns): %.1f ms wall, %.1f ms CPU (target <= 50)\n", n,
        resume.wall, resume.cpu);
    // This database holds the one session, so the latest is "s" with the same turns as above.
    auto latest = median_ms(9, [&] { must(p.tx, msg::LoadLatestSession{}); });
    std::printf("load latest session with its %d turns: %.1f ms wall, %.1f ms CPU\n", n,
                latest.wall, latest.cpu);
}

// Size of a database on disk, with its write-ahead log. The error_code overload reports a missing
// file without throwing, and such a file counts as 0.
std::uintmax_t file_bytes(const std::filesystem::path& db) {
    std::uintmax_t n = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        auto s = std::filesystem::file_size(db.string() + suffix, ec);
        if (!ec) n += s;
    }
    return n;
}

void bench_memories(const std::filesystem::path& path) {
    const int n = 100'000;
    double fill_ms = 0;
    std::uintmax_t before = 0, after = 0;
    {
        // This block closes the connection, its statement and the index before start_persistence
        // opens the same file below.
        auto db = open_database(path).value();
        // A fixed seed gives the same words, domains and counts on every run, so figures can be
        // compared; only the ids and the timestamp differ.
        std::mt19937 rng(7);
        // One transaction for all the rows. Without it SQLite would commit each insert by itself
        // and the fill would take far longer.
        db->exec("BEGIN");
        auto st = db->prepare(
            "INSERT INTO memories (id, session_id, domain, memory_type, summary, full_content, "
            "freshness, ref_count, last_accessed_at, created_at, scope, project_id) VALUES "
            "(?1, NULL, ?2, 'General', ?3, ?3, 'Fresh', ?4, ?5, ?5, 'project', NULL)");
        const char* domains[] = {"Architecture", "Debugging", "Coding",
                                 "Ops",          "Knowledge", "Daily"};
        auto now = now_timestamp();
        for (int i = 0; i < n; ++i) {
            // Twelve words out of 14 x 1000 possible ones, such as "parser42". Over 100,000
            // memories that is 1.2 million words, so a given word turns up in about 86 of them,
            // and each of the six domains gets about 16,700 rows.
            std::string summary = "memory " + std::to_string(i) + ":";
            for (int w = 0; w < 12; ++w)
                summary += std::string(" ") + kWords[rng() % 14] + std::to_string(rng() % 1000);
            st->bind_all(new_uuid(), domains[rng() % 6], summary, static_cast<int>(rng() % 5), now)
                .run();
        }
        db->exec("COMMIT");
        // As a file written before the keyword index existed: no index rows yet.
        db->exec(
            "DELETE FROM memories_fts; DELETE FROM memories_fts_keys; DROP INDEX IF EXISTS "
            "idx_memories_domain_rank; VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
        // VACUUM has dropped the pages freed by the deletes and the checkpoint has emptied the
        // log, so this is the size of the data without the index.
        before = file_bytes(path);
        KeywordIndex index(*db);
        auto t = Clock::now();
        index.fill_all();
        fill_ms = ms_since(t);
        // Moves the new index pages from the log into the main file and truncates the log;
        // otherwise file_bytes could count a page in both files.
        db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        after = file_bytes(path);
        if (!index.ready()) std::exit(1);
    }
    std::printf(
        "keyword index one-time fill over %d memories: %.0f ms; size on disk %.1f MB -> %.1f MB "
        "(+%.1f MB)\n",
        n, fill_ms, before / 1e6, after / 1e6, (after - before) / 1e6);
    auto p = start_persistence(path);
    struct Query {
        const char* name;
        std::vector<std::string> keywords;
        Domain domain;
    };
    // The keywords have the shape the fill produces, a listed word and a number below 1000, so
    // they can match rows. The last query has none and leaves the domain and scope to choose.
    const Query queries[] = {{"2 keywords", {"parser42", "socket7"}, Domain::Coding},
                             {"1 keyword", {"render512"}, Domain::Ops},
                             {"no keyword (domain only)", {}, Domain::Debugging}};
    for (const auto& q : queries) {
        auto kw = median_ms(9, [&] {
            auto r =
                must(p.tx, msg::SearchMemories{
                               q.keywords, q.domain, std::string("project"), std::nullopt, 10, {}});
            if (!r.ok()) std::exit(1);
        });
        std::printf(
            "memory search over %d memories (%s, limit 10; domain and keyword queries): %.1f ms "
            "wall, %.1f ms CPU (target <= 20)\n",
            n, q.name, kw.wall, kw.cpu);
    }
    const int saves = 10'000;
    auto t = Clock::now();
    double c0 = cpu_ms();
    for (int i = 0; i < saves; ++i)
        p.tx.send(msg::SaveMemory{"saved memory " + std::to_string(i) + " parser cache", "{}",
                                  "project", std::nullopt, std::nullopt, MemoryType::General,
                                  Domain::Coding});
    // The saves above are sent without waiting. This reply comes after the actor has worked
    // through them, so the time covers the saving and not just the queueing; the title itself is
    // not used.
    must(p.tx, msg::GetSessionTitle{"", {}});
    double total = ms_since(t), cpu = cpu_ms() - c0;
    std::printf(
        "memory saves with the index triggers: %d in %.0f ms wall = %.0f saves/s (%.0f ms CPU)\n",
        saves, total, saves / (total / 1000.0), cpu);
}

// Fills a database with n random vectors of the given dimension, then times a search for the 10
// nearest through the actor. The query must have the same dimension as the stored vectors.
void bench_embeddings(const std::filesystem::path& path, int dim) {
    const int n = 10'000;
    {
        auto db = open_database(path).value();
        std::mt19937 rng(11);
        std::normal_distribution<float> nd;
        db->exec("BEGIN");
        // Two statements are filled in step: the memory row goes in first, then the embedding that
        // names its id.
        auto mem = db->prepare(
            "INSERT INTO memories (id, summary, last_accessed_at, created_at) VALUES (?1, 's', ?2, "
            "?2)");
        auto emb = db->prepare(
            "INSERT INTO memory_embeddings (memory_id, embedding, model_id, dimension, status, "
            "created_at, updated_at) VALUES (?1, ?2, 'e', ?3, 'ready', ?4, ?4)");
        auto now = now_timestamp();
        std::vector<float> v(dim);
        for (int i = 0; i < n; ++i) {
            auto id = new_uuid();
            // Overwrites all the components, so one vector serves every row without a new
            // allocation.
            for (auto& x : v) x = nd(rng);
            mem->bind_all(id, now).run();
            auto blob = encode_embedding_blob(v);
            emb->bind_all(id, Blob{blob}, dim, now).run();
        }
        db->exec("COMMIT");
    }
    auto p = start_persistence(path);
    std::vector<float> q(dim, 0.5f);
    auto ms = median_ms(9, [&] {
        auto r = must(p.tx, msg::SemanticSearch{q, std::nullopt, std::nullopt, 10, {}});
        // With 10,000 ready embeddings a limit of 10 must give exactly 10 results; fewer would
        // mean that rows were left out and the time is not that of the full search.
        if (!r.ok() || r->size() != 10) std::exit(1);
    });
    std::printf(
        "semantic search over %d embeddings of dimension %d: %.1f ms wall, %.1f ms CPU "
        "(target <= 50)\n",
        n, dim, ms.wall, ms.cpu);
}

// The empty database must already exist, as main sees to; the big one is filled here with 1000 x
// 1000 = 1,000,000 turns. Comparing the two shows whether opening gets slower with the amount of
// data.
void bench_startup(const std::filesystem::path& empty, const std::filesystem::path& big) {
    const int sessions = 1000, turns = 1000;
    {
        auto db = open_database(big).value();
        db->exec("BEGIN");
        auto s = db->prepare(
            "INSERT INTO sessions (id, created_at, updated_at, message_count) VALUES (?1, ?2, ?2, "
            "?3)");
        auto t = db->prepare(
            "INSERT INTO turns (id, session_id, seq, role, content, created_at) VALUES (?1, ?2, "
            "?3, ?4, ?5, ?6)");
        const std::string content(100, 'c');
        auto now = now_timestamp();
        for (int i = 0; i < sessions; ++i) {
            auto sid = "s" + std::to_string(i);
            // message_count is written as the number of turns inserted below, so that the session
            // row agrees with its turns.
            s->bind_all(sid, now, turns).run();
            for (int k = 1; k <= turns; ++k)
                t->bind_all(sid + "-" + std::to_string(k), sid, k, k % 2 ? "user" : "assistant",
                            content, now)
                    .run();
        }
        db->exec("COMMIT");
    }
    // Start-up opens the file and leaves the page check until after the first frame; the
    // check is timed apart.
    auto open_ms = [](const std::filesystem::path& p) {
        // The database closes at the end of each run, so every run opens it anew and the closing
        // is part of the time.
        return median_ms(7, [&] {
            auto db = open_database_unchecked(p);
            if (!db) std::exit(1);
        });
    };
    auto check_ms = [](const std::filesystem::path& p) {
        return median_ms(7, [&] {
            auto db = open_database(p);
            if (!db) std::exit(1);
        });
    };
    auto e = open_ms(empty), b = open_ms(big), c = check_ms(big);
    std::printf(
        "open an empty database: %.2f ms wall (%.2f CPU); one with %d sessions of %d turns: "
        "%.2f ms wall (%.2f CPU); that one opened and its pages checked, as after the first "
        "frame: %.2f ms wall (%.2f CPU)\n",
        e.wall, e.cpu, sessions, turns, b.wall, b.cpu, c.wall, c.cpu);
}

}  // namespace

// With an argument, runs only that part: turns, memories, embeddings or startup.
int main(int argc, char** argv) {
    // An empty string stands for no argument and makes want() true for every part. A name that
    // matches none runs nothing and still returns 0.
    const std::string only = argc > 1 ? argv[1] : "";
    auto want = [&](const char* part) { return only.empty() || only == part; };
    Dir dir;
    // Each part has a database file of its own, so the rows of one do not change the sizes and
    // times of another.
    if (want("turns")) bench_turns(dir.path / "turns.db");
    if (want("memories")) bench_memories(dir.path / "memories.db");
    if (want("embeddings")) {
        bench_embeddings(dir.path / "emb384.db", 384);
        bench_embeddings(dir.path / "emb768.db", 768);
    }
    if (want("startup")) {
        // Creates the file with its schema and closes it at once, as nothing keeps the result. The
        // timed opens then meet an existing database and do not pay for creating the tables.
        open_database(dir.path / "empty.db").value();
        bench_startup(dir.path / "empty.db", dir.path / "big.db");
    }
    return 0;
}
