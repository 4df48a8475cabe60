// The journal of unsaved turns: one JSON object per line, written with the private-file helpers
// and read back through the bounded reader, filed by the store at the next start.
#include "persistence/journal.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "persistence/store.hpp"
#include "persistence/store_util.hpp"
#include "platform/private_files.hpp"
#include "runtime/log.hpp"

namespace zv::persistence {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The journal is read a chunk at a time, so what a start holds is one line, not the file; a line
// longer than this is no item of ours and is passed over.
constexpr std::size_t kJournalChunk = 1 << 20;
constexpr std::size_t kJournalLineLimit = 64u << 20;
// How long a program waits for another that is writing or filing the same journal.
constexpr auto kJournalLockWait = std::chrono::seconds(3);

json optional_text(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

std::optional<std::string> text_or_none(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

std::string line_of(const JournalItem& item) {
    json j;
    if (auto* t = std::get_if<TurnRecord>(&item)) {
        j = {{"type", "turn"},
             {"id", t->id},
             {"session_id", t->session_id},
             {"seq", t->seq},
             {"role", t->role},
             {"content", t->content},
             {"tool_calls", optional_text(t->tool_calls)},
             {"tool_results", optional_text(t->tool_results)},
             {"usage_json", optional_text(t->usage_json)},
             {"created_at", t->created_at},
             {"domain", optional_text(t->domain)}};
    } else {
        const auto& s = std::get<JournalSession>(item);
        j = {{"type", "session"},
             {"id", s.id},
             {"workspace_path", optional_text(s.workspace_path)},
             {"model", s.model},
             {"provider", s.provider},
             {"project_id", optional_text(s.project_id)},
             {"session_type", s.session_type}};
    }
    // Invalid UTF-8 in a turn is replaced, as the store itself does when it saves one.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<JournalItem> item_of(std::string_view line) {
    try {
        auto j = json::parse(line);
        auto type = j.at("type").get<std::string>();
        if (type == "turn") {
            TurnRecord t;
            t.id = j.at("id").get<std::string>();
            t.session_id = j.at("session_id").get<std::string>();
            t.seq = j.at("seq").get<std::int32_t>();
            t.role = j.at("role").get<std::string>();
            t.content = j.at("content").get<std::string>();
            t.tool_calls = text_or_none(j, "tool_calls");
            t.tool_results = text_or_none(j, "tool_results");
            t.usage_json = text_or_none(j, "usage_json");
            t.created_at = j.at("created_at").get<std::string>();
            t.domain = text_or_none(j, "domain");
            return t;
        }
        if (type == "session") {
            JournalSession s;
            s.id = j.at("id").get<std::string>();
            s.workspace_path = text_or_none(j, "workspace_path");
            s.model = j.at("model").get<std::string>();
            s.provider = j.at("provider").get<std::string>();
            s.project_id = text_or_none(j, "project_id");
            s.session_type = j.at("session_type").get<std::string>();
            return s;
        }
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// Two programs sharing one journal take turns: a writer appends and a start files and rewrites it
// under an exclusive lock on a file beside it (the journal itself is renamed over, so it cannot
// carry the lock). A lock not had within the wait is said, and the caller decides.
class JournalLock {
  public:
    explicit JournalLock(const fs::path& journal) {
        auto path = journal;
        path += ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            why_ = path.string() + ": " + errno_text(errno);
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            why_ = path.string() + ": not a regular file of this user";
            return;
        }
        const auto give_up = std::chrono::steady_clock::now() + kJournalLockWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                why_ = path.string() + ": " + errno_text(errno);
                return;
            }
            if (std::chrono::steady_clock::now() >= give_up) {
                why_ = "another Zorvinta holds the journal";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        held_ = true;
    }
    ~JournalLock() {
        if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
    }
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;
    bool held() const { return held_; }
    const std::string& why() const { return why_; }

  private:
    int fd_ = -1;
    bool held_ = false;
    std::string why_;
};

// Calls `each(line, offset)` for every non-empty line of the journal, in order, with the byte
// offset where the line starts; `each` returns false to stop. The file is opened without
// blocking and only as this user's regular file, and read a chunk at a time: a file that says it
// is large costs what it holds, a line at a time. False (and said once) when it cannot be read;
// a missing journal is an empty one.
bool for_each_line(const fs::path& path,
                   const std::function<bool(std::string_view, std::uint64_t)>& each) {
    auto& log = zv::log::get(kLogTarget);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        log.error("PersistActor: the journal of unsaved turns cannot be read: '{}': {}",
                  path.string(), errno_text(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        log.error(
            "PersistActor: the journal of unsaved turns cannot be read: '{}' is not a regular "
            "file of this user",
            path.string());
        return false;
    }
    std::string line;
    std::uint64_t offset = 0, line_start = 0;
    bool skipping = false;  // inside a line past the limit
    std::vector<char> chunk(kJournalChunk);
    bool go = true;
    while (go) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log.error("PersistActor: the journal of unsaved turns cannot be read: '{}': {}",
                      path.string(), errno_text(errno));
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        while (go && !data.empty()) {
            auto nl = data.find('\n');
            auto piece = data.substr(0, nl);
            if (!skipping) {
                if (line.size() + piece.size() > kJournalLineLimit) {
                    skipping = true;
                    line.clear();
                    line.shrink_to_fit();
                    log.warn(
                        "PersistActor: a line of the journal of unsaved turns is longer than {} "
                        "bytes; skipped",
                        kJournalLineLimit);
                } else {
                    line.append(piece);
                }
            }
            offset += piece.size();
            if (nl == std::string_view::npos) break;
            ++offset;
            data.remove_prefix(nl + 1);
            if (!skipping && !line.empty()) go = each(line, line_start);
            line.clear();
            skipping = false;
            line_start = offset;
        }
    }
    if (go && !skipping && !line.empty()) (void)each(line, line_start);
    ::close(fd);
    return true;
}

// The journal's bytes from `from` to its end, for what is kept after some items were filed.
std::optional<std::string> journal_tail(const fs::path& path, std::uint64_t from) {
    std::string rest;
    bool read = for_each_line(path, [&](std::string_view line, std::uint64_t at) {
        if (at >= from) {
            rest.append(line);
            rest += '\n';
        }
        return true;
    });
    if (!read) return std::nullopt;
    return rest;
}

// Stores one item; nothing when it is stored (or already was: `held` then says so), else the
// store's reason.
std::optional<std::string> file_item(Store& store, const JournalItem& item, bool& held) {
    std::optional<std::string> why;
    held = false;
    if (auto* t = std::get_if<TurnRecord>(&item)) {
        auto [failed, failed_rx] = reply_channel<std::string>();
        msg::SaveTurn m{*t, {}, std::move(failed)};
        store.handle(m);
        why = failed_rx.recv_for(std::chrono::milliseconds(0));
        if (why && why->find("UNIQUE constraint failed: turns.id") != std::string::npos) {
            why.reset();
            held = true;
        }
    } else {
        const auto& s = std::get<JournalSession>(item);
        auto [failed, failed_rx] = reply_channel<std::string>();
        msg::CreateSession m{s.id,         s.workspace_path, s.model, s.provider,
                             s.project_id, s.session_type,   {},      std::move(failed)};
        store.handle(m);
        why = failed_rx.recv_for(std::chrono::milliseconds(0));
        if (why && why->find("UNIQUE constraint failed: sessions.id") != std::string::npos) {
            why.reset();
            held = true;
        }
    }
    return why;
}

// A refusal that may pass (a lock, a full disk): the item waits for the next start. Any other (a
// turn whose session the store does not hold) would refuse it at every start and hold back all
// behind it: it is dropped, and said.
bool may_pass(const std::string& why) {
    for (const char* passing : {"locked", "busy", "disk is full", "No space", "disk I/O",
                                "readonly", "unable to open", "has stopped"})
        if (why.find(passing) != std::string::npos) return true;
    return false;
}

}  // namespace

fs::path journal_path(const fs::path& db_path) {
    return db_path.parent_path() / "unsaved-turns.jsonl";
}

Status<std::string> write_journal(const fs::path& path, const std::vector<JournalItem>& items) {
    std::string text;
    for (const auto& item : items) text += line_of(item);
    JournalLock lock(path);
    // Never without the lock: a start filing the journal at that moment would remove it, or
    // write back what it read before this append, and the items would be gone while this program
    // reported them kept.
    if (!lock.held()) return err("the journal of unsaved turns is not free: " + lock.why());
    if (auto ec = platform::append_private_file(path, text))
        return err(path.string() + ": " + ec.message());
    return ok();
}

std::string journal_key(const JournalItem& item) {
    if (auto* t = std::get_if<TurnRecord>(&item)) return "turn:" + t->id;
    return "session:" + std::get<JournalSession>(item).id;
}

Status<std::string> forget_journal_items(const fs::path& path, const std::set<std::string>& keys) {
    JournalLock lock(path);
    if (!lock.held()) return err("the journal of unsaved turns is not free: " + lock.why());
    std::string rest;
    std::size_t dropped = 0;
    bool read = for_each_line(path, [&](std::string_view line, std::uint64_t) {
        auto item = item_of(line);
        if (item && keys.count(journal_key(*item))) {
            ++dropped;
        } else {
            rest.append(line);
            rest += '\n';
        }
        return true;
    });
    if (!read) return err(path.string() + ": cannot be read");
    if (dropped == 0) return ok();
    if (rest.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) return err(path.string() + ": " + ec.message());
        return ok();
    }
    if (auto ec = platform::replace_private_file(path, rest))
        return err(path.string() + ": " + ec.message());
    return ok();
}

std::vector<JournalItem> read_journal(const fs::path& path) {
    std::vector<JournalItem> out;
    (void)for_each_line(path, [&](std::string_view line, std::uint64_t) {
        if (auto item = item_of(line)) out.push_back(std::move(*item));
        return true;
    });
    return out;
}

std::size_t count_journal_turns(const fs::path& path) {
    std::size_t turns = 0;
    (void)for_each_line(path, [&](std::string_view line, std::uint64_t) {
        if (auto item = item_of(line); item && std::holds_alternative<TurnRecord>(*item)) ++turns;
        return true;
    });
    return turns;
}

namespace {

// Why the journal's lock could not be had now, looked at without waiting; nothing when it can.
std::optional<std::string> lock_unavailable(const fs::path& journal) {
    auto path = journal;
    path += ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;  // made when it is first taken
        return path.string() + ": " + errno_text(errno);
    }
    std::optional<std::string> why;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        why = path.string() + ": not a regular file of this user";
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        why = errno == EWOULDBLOCK ? "another Zorvinta holds the journal"
                                   : path.string() + ": " + errno_text(errno);
    ::close(fd);
    return why;
}

}  // namespace

std::optional<std::string> journal_unwritable(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        bool fine = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
        ::close(fd);
        if (!fine) return path.string() + " is not a regular file of this user";
        // The journal is written only under its lock.
        return lock_unavailable(path);
    }
    if (errno != ENOENT) return path.string() + ": " + errno_text(errno);
    auto folder = path.parent_path();
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return folder.string() + ": " + errno_text(errno);
    return lock_unavailable(path);
}

JournalFiled file_journal(Store& store, const fs::path& path) {
    JournalFiled out;
    auto& log = zv::log::get(kLogTarget);
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return out;  // no journal: nothing to file
    }
    JournalLock lock(path);
    if (!lock.held()) {
        // Another program writes or files it now: what it holds waits for the next start.
        log.warn("PersistActor: the journal of unsaved turns is left for the next start: {}",
                 lock.why());
        out.why = lock.why();
        return out;
    }
    std::size_t total = 0;
    std::optional<std::uint64_t> kept_from;  // where the first item kept for later starts
    bool read = for_each_line(path, [&](std::string_view line, std::uint64_t at) {
        ++total;
        auto item = item_of(line);
        if (!item) {
            log.warn(
                "PersistActor: a line of the journal of unsaved turns cannot be read; "
                "skipped");
            return true;
        }
        bool held = false;
        if (auto why = file_item(store, *item, held)) {
            if (!may_pass(*why)) {
                log.error(
                    "PersistActor: an item of the journal of unsaved turns was refused and "
                    "is dropped: {}",
                    *why);
                return true;
            }
            out.why = *why;
            kept_from = at;
            return false;
        }
        ++out.filed;
        if (!held && std::holds_alternative<TurnRecord>(*item)) ++out.turns_stored;
        return true;
    });
    if (!read) return out;
    if (!kept_from) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec)
            log.error("PersistActor: the journal of unsaved turns was filed but not removed: {}",
                      ec.message());
        log.info("PersistActor: {} item(s) of the journal of unsaved turns filed", out.filed);
        return out;
    }
    auto rest = journal_tail(path, *kept_from);
    std::size_t left = 0;
    if (rest)
        for (char c : *rest) left += c == '\n' ? 1 : 0;
    out.left = left;
    // Nothing filed: the journal stays as it is, untouched.
    if (out.filed > 0 && rest) {
        if (auto ec = platform::replace_private_file(path, *rest))
            log.error("PersistActor: the journal of unsaved turns cannot be rewritten: {}",
                      ec.message());
    }
    log.warn(
        "PersistActor: {} item(s) of the journal of unsaved turns filed, {} kept for the next "
        "start: {}",
        out.filed, out.left, out.why);
    return out;
}

}  // namespace zv::persistence
