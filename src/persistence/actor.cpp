// The actor's thread: opening the database, the command loop and the hourly ageing step.
#include "persistence/actor.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <sqlite3.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "persistence/journal.hpp"
#include "persistence/schema.hpp"
#include "persistence/store.hpp"
#include "persistence/store_util.hpp"
#include "platform/private_files.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"

namespace zv::persistence {
namespace {

// A file with a sound header but damaged pages opens fine, then fails query by query: the resume
// would read as "no sessions" and every turn of the run would be refused. It is refused before
// anything writes into it, so that the user is told and the file is left as it is.
Status<std::string> check_pages(Db& db) {
    auto st = db.prepare("PRAGMA quick_check(1)");
    if (!st) return err(st.error());
    if (st->step() != Stmt::Step::Row) return err(st->error());
    auto row = st->row();
    auto verdict = row.text(0);
    if (!row.ok()) return err(row.error());
    if (verdict == "ok") return ok();
    // The first finding, on one line: "*** in database main ***\nPage 5: ..." and the like.
    for (auto& c : verdict)
        if (c == '\n') c = ' ';
    return err("database disk image is malformed (" + verdict + ")");
}

// The check after opening, on a connection of its own with a small page cache and no memory map:
// reading every page through the serving connection would leave its cache and map full, the
// resident memory of the program growing with the file.
Status<std::string> check_pages_apart(const std::filesystem::path& path) {
    auto db = Db::open(path.string());
    if (!db) return err(db.error());
    if (auto r = (*db)->exec("PRAGMA busy_timeout=5000; PRAGMA cache_size=-256; "
                             "PRAGMA mmap_size=0;");
        !r)
        return r;
    return check_pages(**db);
}

// The start-up's own read, which may run before the page check: it only reads, and a damaged file
// answers it with nothing (the check then runs before anything else).
bool may_precede_check(const PersistMsg& m) {
    return std::holds_alternative<msg::LoadLatestSession>(m);
}

// At the quit: the busy time-out of what is still queued, and how long the queue may take.
constexpr std::chrono::milliseconds kClosingBusyTimeout{100};
constexpr std::chrono::milliseconds kClosingDrainLimit{2000};
// While the program runs a lock held by another program is waited for this long per statement.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kBusyStepMs = 10;

// The serving connection's busy wait: the full time-out while the program runs; once every sender
// is gone (the program is quitting) only briefly, also for a statement already waiting, so that a
// lock held by another program cannot hold the quit.
int busy_wait(void* inbox, int count) {
    const bool closing = static_cast<const Channel<PersistMsg>*>(inbox)->is_closed();
    const int limit = closing ? static_cast<int>(kClosingBusyTimeout.count()) : kBusyTimeoutMs;
    if (count * kBusyStepMs >= limit) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyStepMs));
    return 1;
}

void refuse(const Channel<PersistMsg>& inbox, const PersistError& why) {
    zv::log::get("zorvinta_tui::app").error("Persistence init failed: {}", why.display());
    inbox.close();
    while (inbox.try_recv().value) {
    }
}

// Serves the inbox. `failed` is still open while the page check is owed: the check runs when the
// interface asks for it (its first frame is drawn), before the first command other than the
// start-up's read. A damaged file is refused then as
// at opening: the reason goes to `failed`, nothing more is written and queued commands are dropped.
void serve(Db& db, const std::filesystem::path& path, const Channel<PersistMsg>& inbox,
           const ActorOptions& opt, ReplySender<std::string>& failed, bool pages_checked) {
    auto& log = zv::log::get(kLogTarget);
    Store store(db);
    bool refused = false;
    auto checked = [&]() {
        if (pages_checked) return true;
        pages_checked = true;
        if (auto r = check_pages_apart(path); !r) {
            PersistError why{PersistError::Kind::Database, r.error()};
            failed.send(why.display());
            failed = {};
            refuse(inbox, why);
            refused = true;
            return false;
        }
        failed = {};  // sound: the reply closes without a value
        return true;
    };
    sqlite3_busy_handler(db.raw(), busy_wait, const_cast<void*>(static_cast<const void*>(&inbox)));
    struct PlainBusyWait {
        Db& db;
        ~PlainBusyWait() { sqlite3_busy_timeout(db.raw(), kBusyTimeoutMs); }
    } plain_again{db};
    // Once every sender is gone the program is quitting: what is still queued gets a short busy
    // wait (busy_wait) and a bound as a whole, so that a lock held by another program cannot hold
    // the quit. The engine keeps its own unsaved turns in the journal; what is dropped here is
    // said. Only a queue that waits on the database is cut short: one that merely holds much work
    // is served whole.
    std::optional<std::chrono::steady_clock::time_point> closed_at;
    bool waited = false;  // a command since the close took as long as the busy time-out
    std::size_t dropped = 0;
    auto handle = [&](PersistMsg& m) {
        if (refused) return;
        if (!closed_at && inbox.is_closed()) closed_at = std::chrono::steady_clock::now();
        const auto began = std::chrono::steady_clock::now();
        if (closed_at && waited && began - *closed_at >= kClosingDrainLimit) {
            ++dropped;
            return;
        }
        struct Timed {
            std::chrono::steady_clock::time_point began;
            bool closing;
            bool& waited;
            ~Timed() {
                if (closing && std::chrono::steady_clock::now() - began >= kClosingBusyTimeout)
                    waited = true;
            }
        } timed{began, closed_at.has_value(), waited};
        if (!may_precede_check(m) && !checked()) return;
        try {
            std::visit(
                [&](auto& cmd) {
                    if constexpr (!std::is_same_v<std::decay_t<decltype(cmd)>, msg::CheckPages>)
                        store.handle(cmd);
                },
                m);
        } catch (const std::exception& e) {
            // A handler must never end the actor.
            log.error("PersistActor: command {} failed: {}", m.index(), e.what());
        }
    };

    // Turns journaled at an earlier quit are filed before anything else is served (a resume then
    // sees them); the pages are checked first, since this writes.
    const auto journal = journal_path(path);
    std::error_code ec;
    if (std::filesystem::is_symlink(journal, ec) || std::filesystem::exists(journal, ec)) {
        if (!checked()) return;
        auto filed = file_journal(store, journal);
        if (opt.on_journal_filed) opt.on_journal_filed(filed);
    }

    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now();  // the first tick is due at once
    const auto fill_from = Clock::now() + opt.index_fill_delay;
    std::optional<Clock::time_point> last_decay;
    // When the cache's unused pages are let go, once commands have come and gone.
    std::optional<Clock::time_point> release_at;
    std::optional<Clock::time_point> busy_since;  // the first command since the last release
    auto release_cache = [&] {
        release_at.reset();
        busy_since.reset();
        sqlite3_db_release_memory(db.raw());
#ifdef __GLIBC__
        // The cache's pages went back to the allocator: they go back to the system.
        malloc_trim(0);
#endif
    };
    for (;;) {
        auto now = Clock::now();
        auto wait = next_tick > now ? next_tick - now : Clock::duration::zero();
        if (release_at)
            wait = std::min<Clock::duration>(
                wait, *release_at > now ? *release_at - now : Clock::duration::zero());
        // The keyword index's one-time fill works while nothing else is asked.
        const bool filling = store.keyword_index().pending() && now >= fill_from;
        if (filling)
            wait = Clock::duration::zero();
        else if (store.keyword_index().pending())
            wait = std::min<Clock::duration>(wait, fill_from - now);
        // The inbox is always looked at before the timer.
        auto got = inbox.recv_for(wait);
        if (got.status == RecvStatus::Ok) {
            handle(*got.value);
            for (auto more = inbox.try_recv(); more.value; more = inbox.try_recv())
                handle(*more.value);
            if (refused) return;
            // A session that never pauses (turn after turn) lets go as well: the cache would
            // otherwise hold every page its writes touched.
            if (!busy_since) busy_since = Clock::now();
            release_at = std::min(Clock::now() + opt.quiet_release, *busy_since + opt.busy_release);
            if (Clock::now() >= *release_at) release_cache();
            continue;
        }
        if (got.status == RecvStatus::Closed) {
            if (dropped > 0)
                log.warn(
                    "PersistActor: {} command(s) not served at the quit: the database did "
                    "not answer in time",
                    dropped);
            log.debug("PersistActor: channel closed, exiting");
            return;
        }
        if (release_at && Clock::now() >= *release_at) {
            release_cache();
            const bool fill_due = store.keyword_index().pending() && Clock::now() >= fill_from;
            if (!fill_due && Clock::now() < next_tick) continue;
        }
        if (store.keyword_index().pending() && Clock::now() >= fill_from) {
            store.keyword_index().fill_step(1000);
            if (Clock::now() < next_tick) continue;
        }
        now = Clock::now();
        next_tick = now + opt.tick_period;
        // Between two agings the actor sleeps until the next is due: an idle session costs no
        // wake-ups here.
        if (last_decay && now - *last_decay < opt.decay_interval) {
            next_tick = std::max(next_tick, *last_decay + opt.decay_interval);
            continue;
        }
        auto n = store.decay_memories();
        if (!n) {
            log.warn("PersistActor: decay error: {}", n.error());
        } else if (*n > 0) {
            log.info("PersistActor: decay downgraded {} memories", *n);
        }
        last_decay = now;
        next_tick = std::max(next_tick, now + opt.decay_interval);
    }
}

}  // namespace

std::string PersistError::display() const {
    return (kind == Kind::Io ? "I/O error: " : "Database error: ") + message;
}

Result<OpenedDb, PersistError> open_database_unchecked(const std::filesystem::path& path) {
    // The conversations are private: missing folders are made 0700 and the file 0600 before
    // SQLite opens it, so that its -wal and -shm companions are made 0600 as well.
    if (path.has_parent_path()) {
        if (auto ec = platform::create_private_dirs(path.parent_path()))
            return err(PersistError{PersistError::Kind::Io,
                                    ec.message() + " (" + path.parent_path().string() + ")"});
    }
    if (auto ec = platform::make_private_file(path))
        return err(PersistError{PersistError::Kind::Io, ec.message() + " (" + path.string() + ")"});
    for (const char* companion : {"-wal", "-shm"})
        (void)platform::make_private_file(path.string() + companion, false);
    auto db = Db::open(path.string());
    if (!db) return err(PersistError{PersistError::Kind::Database, db.error()});
    // SQLite falls back to reading a file it may not write; every turn would then be lost.
    if (sqlite3_db_readonly((*db)->raw(), "main") == 1)
        return err(PersistError{PersistError::Kind::Io, "the file is read-only"});
    // Foreign keys are off by default in this SQLite build; every connection turns them on.
    if (auto r = (*db)->exec("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;"); !r)
        return err(PersistError{PersistError::Kind::Database, r.error()});
    // The check reads every page, which takes longer the more is stored: a file already at the
    // current version is only read until the check runs, so it waits for its caller. A migration
    // writes, and a damaged file must be left as it is: that one is checked first.
    OpenedDb out;
    if (!schema_is_current(**db)) {
        if (auto r = check_pages(**db); !r)
            return err(PersistError{PersistError::Kind::Database, r.error()});
        out.pages_checked = true;
    }
    if (auto r = migrate_schema(**db); !r)
        return err(PersistError{PersistError::Kind::Database, r.error()});
    // Set after the journal is WAL: a crash of the process loses no committed transaction.
    if (auto r = (*db)->exec(fmt::format("PRAGMA synchronous=NORMAL; PRAGMA cache_size={}; "
                                         "PRAGMA mmap_size={};",
                                         kPageCacheSize, kMapBytes));
        !r)
        return err(PersistError{PersistError::Kind::Database, r.error()});
    out.db = std::move(*db);
    return out;
}

Result<std::unique_ptr<Db>, PersistError> open_database(const std::filesystem::path& path) {
    auto opened = open_database_unchecked(path);
    if (!opened) return err(std::move(opened.error()));
    if (!opened->pages_checked)
        if (auto r = check_pages(*opened->db); !r)
            return err(PersistError{PersistError::Kind::Database, r.error()});
    return std::move(opened->db);
}

PersistActor PersistActor::spawn(std::filesystem::path path, Channel<PersistMsg> inbox,
                                 ActorOptions options, ReplySender<std::string> failed) {
    return PersistActor(std::jthread(
        [path = std::move(path), inbox, options, failed = std::move(failed)]() mutable {
            zv::runtime::name_this_thread("zv-persist");
            auto opened = open_database_unchecked(path);
            if (!opened) {
                failed.send(opened.error().display());
                failed = {};
                refuse(inbox, opened.error());
                return;
            }
            if (opened->pages_checked) failed = {};  // opened: the reply closes without a value
            serve(*opened->db, path, inbox, options, failed, opened->pages_checked);
        }));
}

Persistence start_persistence(std::filesystem::path path, ActorOptions options) {
    Channel<PersistMsg> inbox;
    auto [failed, open_failure] = reply_channel<std::string>();
    auto actor = PersistActor::spawn(std::move(path), inbox, options, std::move(failed));
    return Persistence{std::move(actor), PersistTx(inbox), std::move(open_failure)};
}

}  // namespace zv::persistence
