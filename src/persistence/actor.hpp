// The persistence actor: one thread that owns the session database and serves PersistMsg commands
// from its inbox one at a time, in arrival order, ageing memories on its own hourly timer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "persistence/messages.hpp"
#include "persistence/sqlite.hpp"
#include "runtime/result.hpp"

namespace zv::persistence {

// Why the database could not be opened.
struct PersistError {
    enum class Kind { Io, Database };
    Kind kind;
    std::string message;
    // "I/O error: …" or "Database error: …".
    std::string display() const;
};

// What each connection may keep of the file in memory: its page cache (negative: KiB, as SQLite
// counts it), which caps what is used, not what is taken, and no memory map: a map's pages count
// as the program's resident memory, and a session that writes every turn would soon have the
// whole file resident (the kernel maps neighbouring pages with each one read). A long session
// writes new pages every turn, which the cache would keep up to its size: the actor lets the
// cache's unused pages go whenever its inbox has been quiet for a moment, and every few seconds
// while it is not.
inline constexpr long long kMapBytes = 0;
inline constexpr long long kPageCacheSize = -65536;

// Creates the folder (missing folders private, 0700), opens the file (private, 0600, as SQLite
// then makes its -wal and -shm companions), sets the connection (WAL, busy time-out 5000 ms,
// foreign keys on, synchronous NORMAL) and brings the schema to the current version.
// Refuses a file whose pages are damaged (PRAGMA quick_check), leaving it as it is.
Result<std::unique_ptr<Db>, PersistError> open_database(const std::filesystem::path& path);

// The same without the page check where nothing has been written yet: a file already at the
// current version. `pages_checked` says whether the check ran; when it did not, the caller must
// run it before anything writes (the actor does, see PersistActor::spawn).
struct OpenedDb {
    std::unique_ptr<Db> db;
    bool pages_checked = false;
};
Result<OpenedDb, PersistError> open_database_unchecked(const std::filesystem::path& path);

struct JournalFiled;

struct ActorOptions {
    // Told what filing the journal of an earlier run's unsaved turns did, before anything else is
    // served (not called when there was no journal).
    std::function<void(const JournalFiled&)> on_journal_filed;
    std::chrono::milliseconds tick_period{std::chrono::seconds(5)};
    std::chrono::milliseconds decay_interval{std::chrono::hours(1)};
    // The keyword index's one-time fill starts this long after the open, so that start-up's
    // requests never wait behind one of its steps.
    std::chrono::milliseconds index_fill_delay{std::chrono::seconds(2)};
    // After this long without a command, the page cache's unused pages are let go; while
    // commands keep coming, at least this often.
    std::chrono::milliseconds quiet_release{250};
    std::chrono::milliseconds busy_release{std::chrono::seconds(2)};
};

class PersistActor {
  public:
    // Starts the thread: it opens the database and then serves `inbox` until the inbox is closed
    // and drained. Commands sent before the database is open wait for it. When opening fails the
    // failure is logged, the inbox is closed and queued commands are dropped (their replies close).
    // The page check of a file opened without it runs on msg::CheckPages or before the first
    // command other than msg::LoadLatestSession, whichever comes first; damage found then is
    // handled as a failure to open. `failed` gets the reason of either failure; it closes without
    // a value once the database is open and its pages are checked.
    static PersistActor spawn(std::filesystem::path path, Channel<PersistMsg> inbox,
                              ActorOptions options = {}, ReplySender<std::string> failed = {});

    PersistActor(PersistActor&&) = default;
    PersistActor& operator=(PersistActor&&) = default;
    // Waits for the thread, which ends once every sender is gone (or the inbox was closed).
    ~PersistActor() = default;
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    explicit PersistActor(std::jthread t) : thread_(std::move(t)) {}
    std::jthread thread_;
};

// The usual start: a new inbox, its sender and the actor serving it. Drop every copy of `tx` (or
// close it) before the actor is destroyed.
struct Persistence {
    PersistActor actor;
    PersistTx tx;
    // The reason the database could not be opened or was found damaged; closes without a value
    // once it is open and checked.
    ReplyReceiver<std::string> open_failure;
};
Persistence start_persistence(std::filesystem::path path, ActorOptions options = {});

}  // namespace zv::persistence
