// Per-file backups. Snapshot names are claimed with O_EXCL, so two backups in one millisecond get
// distinct files and the index keeps each snapshot's own name; pruning and the index share one
// limit; the commit check understands unborn branches and packed references.
#include "tools/files/file_backup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <tuple>

#include "platform/fd_io.hpp"
#include "platform/git_command.hpp"
#include "platform/openssl_library.hpp"
#include "platform/own_files.hpp"
#include "platform/regular_file.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/utc_time.hpp"
#include "runtime/utf8.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/files/multi_edit.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/sys_io.hpp"
#include "tools/tool_result_persistence.hpp"
#include "tools/write_gate.hpp"

namespace zv::tools::backups {
namespace fs = std::filesystem;

namespace {

// Shared because backup_root() is read on nearly every path below, while only set_backup_root()
// takes it exclusively.
std::shared_mutex root_mu;  // guards root_value
std::optional<fs::path> root_value;

std::mutex limit_mu;  // guards limit_value
// Empty until set_backup_limit() is called; until then backup_limit() answers
// DEFAULT_BACKUP_LIMIT.
std::optional<std::uint64_t> limit_value;

std::mutex commits_mu;  // guards last_commits
// The commit last seen per backup root: switching between projects must not clear either's.
std::map<std::string, std::string> last_commits;

// The most a backup copies; a file past it (or a device, a FIFO) is not read, so the file tools,
// which change nothing without a backup, refuse to replace it.
constexpr std::size_t kBackupReadLimit = 256 * 1024 * 1024;

// errno is kept for the caller to tell a missing file from other failures.
Result<std::string, std::string> read_all(const fs::path& p, int* error_number = nullptr) {
    // The file opened is judged again by what it is: one swapped for a key since is not copied.
    auto read = platform::read_regular_file(p, kBackupReadLimit, call_cancel_flag(),
                                            guarded_read(p.string()));
    if (!read) {
        if (error_number) *error_number = read.error().error_number;
        // An operating system error is passed on as its bare reason because backup_file() puts the
        // path in front itself; the other kinds of failure are described with the path.
        if (read.error().kind == platform::ReadFailure::Kind::Os) return err(read.error().reason);
        return err(read.error().describe(p.string()));
    }
    return std::move(read).value();
}

// The root set with set_backup_root() wins, then the current directory. Empty only when the
// current directory cannot be read either, so each caller needs an answer for that case.
std::optional<fs::path> workspace_root() {
    if (auto r = backup_root()) return r;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    return cwd;
}

// The folder that holds .zorvinta, and `dir` (a backup folder below it) relative to that.
std::pair<fs::path, fs::path> backup_location(const fs::path& dir) {
    auto root = workspace_root();
    if (!root) return {".", dir};
    // Works on the text of the paths alone. With root /w and dir /w/.zorvinta/backups/ab the
    // result is {/w, .zorvinta/backups/ab}. A dir that would need ".." to be reached is returned
    // whole under ".", so the relative part never climbs out of the root.
    auto rel = dir.lexically_relative(*root);
    if (rel.empty() || rel.begin()->string() == "..") return {".", dir};
    return {*root, rel};
}

// Zero means no fixed time: now_ms() then reads the system clock.
std::atomic<std::uint64_t> fixed_clock_ms{0};  // tests: the time backups are stamped with

std::uint64_t now_ms() {
    if (auto fixed = fixed_clock_ms.load()) return fixed;
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A clock set before 1970 gives a negative count, which would become a huge number once
    // unsigned and sort as the newest snapshot; it is stamped 0 instead.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Claims a new snapshot name in the folder `dir` (an open descriptor) and writes the content
// under it.
Result<std::string, std::string> write_snapshot(int dir, std::uint64_t ts,
                                                std::string_view content) {
    // Tries the bare stamp first, then a counter: 1700000000000, 1700000000000_1, 1700000000000_2
    // and so on. The bound keeps a crowded folder from holding the call forever.
    for (std::uint64_t i = 0; i < 100000; ++i) {
        std::string name = i == 0 ? std::to_string(ts) : fmt::format("{}_{}", ts, i);
        const char* p = name.c_str();
        // O_EXCL makes the claim atomic, so a name in use, even by a link, fails with EEXIST and
        // the next one is tried. Mode 0600 keeps the copy readable by its owner only, whatever the
        // mode of the file it came from.
        int fd = ::openat(dir, p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return err(
                fmt::format("backup: failed to write snapshot '{}': {}", name, sys_error(errno)));
        }
        // A nonzero result is an error number. The partial file is unlinked, otherwise prune()
        // would count it as a snapshot and could drop a complete one in its favour.
        if (int e = write_while_running(fd, content)) {
            ::close(fd);
            ::unlinkat(dir, p, 0);
            return err(
                fmt::format("backup: failed to write snapshot '{}': {}", name, sys_error(e)));
        }
        // Some file systems report a failed write only at close, so the snapshot counts as kept
        // only after this succeeds. errno is saved first because unlinkat may overwrite it.
        if (::close(fd) != 0) {
            int e = errno;
            ::unlinkat(dir, p, 0);
            return err(
                fmt::format("backup: failed to write snapshot '{}': {}", name, sys_error(e)));
        }
        return name;
    }
    return err(fmt::format("backup: failed to write snapshot '{}': no free name", ts));
}

// Oldest first: by the time, then by the counter after it.
auto snapshot_order_key(const std::string& name) {
    // The key compares the stamp's length before its digits, so "999" sorts before "1000" without
    // turning the stamp into a number. Within one stamp the bare name comes first, then numeric
    // counters by value (_2 before _10), then other suffixes as text.
    auto us = name.find('_');
    std::string stamp = name.substr(0, us);
    std::string suffix = us == std::string::npos ? std::string() : name.substr(us + 1);
    bool numeric =
        !suffix.empty() && suffix.size() <= 19 &&
        std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Nineteen digits fit in 64 bits, so stoull cannot throw here. A longer or non-digit suffix
    // gets counter 0 and is ordered by its text.
    std::uint64_t counter = numeric ? std::stoull(suffix) : 0;
    return std::make_tuple(stamp.size(), stamp, !suffix.empty(), !numeric, counter, suffix);
}

// Looks at the entry itself and not at what a link points to. A missing file gives false and no
// exception, which is how backup_file() finds index entries whose snapshot is gone.
bool is_regular_snapshot(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Deletes the oldest snapshots until `limit` are left. A limit of 0 would delete all of them, so
// backup_file() skips the call when 0 stands for no limit.
Status<std::string> prune(const fs::path& dir, std::uint64_t limit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return err("backup: failed to read backup dir: " + ec.message());
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        if (it->symlink_status(sec).type() != fs::file_type::regular || sec) continue;
        std::string name = it->path().filename().string();
        // The name test leaves meta.json and other strangers in the folder alone: they are neither
        // counted nor removed.
        if (is_snapshot_name(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return snapshot_order_key(a) < snapshot_order_key(b);
    });
    // names.size() stays fixed while i counts removals, so the difference is what is left. With 5
    // names and limit 3, the passes i = 0 and i = 1 remove the two oldest, and 3 > 3 ends the
    // loop.
    for (std::size_t i = 0; names.size() - i > limit; ++i) {
        fs::path victim = dir / names[i];
        // remove() returns false with no error when the file is already gone, for example through
        // another process, and that is not a failure.
        if (!fs::remove(victim, ec) && ec)
            return err(fmt::format("backup: failed to remove old backup '{}': {}", victim.string(),
                                   ec.message()));
    }
    return ok();
}

// The backup folders must be real folders: a link planted in a project would otherwise make a
// clear delete, or a prune remove, files elsewhere.
Status<std::string> check_not_linked(const fs::path& base) {
    // Looks at both .zorvinta and the backups folder in it. A folder that does not exist passes,
    // so callers test for existence afterwards.
    for (const fs::path& p : {base.parent_path(), base}) {
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() == fs::file_type::symlink)
            return err(fmt::format("backup: backup folder {} is a symbolic link", p.string()));
    }
    return ok();
}

// Keeps the backup folder out of git's view of the project (`git status`, checkpoints) through
// the repository's own exclude file, which is never committed. Only a real .git folder is
// touched, nothing on the way is followed as a link, and a line already there is not repeated.
void exclude_from_git(const fs::path& root) {
    constexpr std::string_view kLine = "/.zorvinta/backups/";
    constexpr std::size_t kMaxExclude = 1 << 20;
    std::error_code ec;
    const fs::path git = root / ".git";
    // In a linked worktree or a submodule .git is a file, and those are left as they are.
    if (fs::symlink_status(git, ec).type() != fs::file_type::directory) return;
    const fs::path info = git / "info";
    if (fs::symlink_status(info, ec).type() == fs::file_type::not_found)
        ::mkdir(info.c_str(), 0755);
    // The status is read again after mkdir, which also covers a mkdir that failed or a folder made
    // by someone else in between.
    if (fs::symlink_status(info, ec).type() != fs::file_type::directory) return;
    const fs::path file = info / "exclude";
    // O_APPEND puts the new lines at the end wherever the reading below has left the offset, and
    // O_CREAT makes the file when the repository has none.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st {};
    std::string text;
    bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<std::size_t>(st.st_size) <= kMaxExclude;
    if (usable) {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxExclude) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        // Goes through the file line by line; `usable` turned false stops the scan and also skips
        // the append below. The last line counts even without a line feed.
        for (std::string_view rest = text; usable && !rest.empty();) {
            auto nl = rest.find('\n');
            auto line = trim_ascii(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            // Four spellings of the same folder count as already excluded, with or without the
            // leading and trailing slash. A broader pattern such as ".zorvinta/" is not
            // recognised, and the line is then added as well.
            for (std::string_view same : {"/.zorvinta/backups/", ".zorvinta/backups/",
                                          "/.zorvinta/backups", ".zorvinta/backups"})
                if (line == same) usable = false;  // already excluded
        }
    }
    if (usable) {
        // A last line without a line feed is ended first, otherwise the comment would be glued to
        // the pattern before it and change its meaning.
        std::string add = text.empty() || text.back() == '\n' ? "" : "\n";
        add += "# file backups kept by Zorvinta\n";
        add += kLine;
        add += '\n';
        platform::write_all(fd, add);
    }
    ::close(fd);
}

// Sixteen hex digits are 64 bits of the digest, short enough for a folder name. The full digest
// has 64 digits, so the cut is never out of range.
Result<std::string, std::string> sha256_hex16(std::string_view text) {
    auto full = sha256_hex(text);
    if (!full) return err("backup: cannot name the backup folder: " + full.error());
    return full->substr(0, 16);
}

}  // namespace

Result<std::string, std::string> sha256_hex(std::string_view bytes) {
    // The library is opened at run time, so this has to succeed before the EVP call below can be
    // made.
    if (std::string problem; !platform::open_openssl_library(problem)) return err(problem);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
        return err(std::string("SHA-256 failed"));
    std::string out;
    // Two digits for each byte, with a leading zero where needed: 0x0a becomes "0a", and 32 bytes
    // give 64 characters.
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

// Reads one file of a backup folder without following links. `missing`, when given, becomes true
// only if the folder or the file does not exist, so a caller can tell "never backed up" from a
// refused or failed read.
Result<std::string, std::string> read_backup_file(const fs::path& dir, const std::string& name,
                                                  std::size_t limit, bool* missing) {
    if (missing) *missing = false;
    const std::string shown = "'" + (dir / name).string() + "'";
    auto gone = [&](std::string why) -> Result<std::string, std::string> {
        if (missing) *missing = true;
        return err(std::move(why));
    };
    auto [base, relative] = backup_location(dir);
    auto folder = platform::open_dir_beneath(base, relative, false);
    if (!folder) {
        struct stat st {};
        // The folder could not be opened, and lstat tells why: only ENOENT means it is absent. A
        // link in its place still has a status, so that case is reported as an ordinary error.
        if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return gone(folder.error());
        return err(folder.error());
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then refuses it. O_NOFOLLOW turns a link into ELOOP, which gets its own message.
    int fd = ::openat(folder.value().get(), name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) return gone(shown + " is not there");
        if (e == ELOOP) return err(shown + " is a link; it is not followed");
        return err(shown + ": " + std::string(std::strerror(e)));
    }
    // From here the descriptor is owned, so each return below closes it.
    platform::OwnedFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(shown + ": " + std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return err(shown + " is not a regular file (" + platform::file_kind_name(st.st_mode) + ")");
    const std::string too_large =
        shown + " is larger than the " + platform::size_text(limit) + " limit";
    // Refuses a large file before reading any of it. The check in the loop is still needed because
    // the file can grow after fstat.
    if (static_cast<std::uint64_t>(st.st_size) > limit) return err(too_large);
    std::string out;
    char buf[65536];
    for (;;) {
        // Asked before each block of up to 64 KiB, so a long read stops soon after a cancel.
        if (call_cancelled()) return err(std::string("cancelled"));
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(shown + ": " + std::string(std::strerror(errno)));
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) return err(too_large);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string VersionInfo::snapshot_name() const {
    // An index entry without a `file` field belongs to a snapshot named by its time alone, so
    // 1700000000000 is found as "1700000000000".
    return file.empty() ? std::to_string(timestamp_ms) : file;
}

// Strict about the fields a version cannot do without: one bad entry fails the whole index. `file`
// and `sha256` are optional, and an unusable value leaves them empty.
Result<Meta, std::string> parse_meta(std::string_view text) {
    nlohmann::json j;
    try {
        j = zv::parse_json_bounded_or_throw(text, "meta.json");
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
    auto field = [](const nlohmann::json& o, const char* key) -> const nlohmann::json* {
        // find() is used because operator[] on a const object requires the key to be there.
        auto it = o.find(key);
        return it == o.end() ? nullptr : &*it;
    };
    if (!j.is_object()) return err(std::string("meta.json is not an object"));
    const auto* fp = field(j, "file_path");
    const auto* mb = field(j, "max_backups");
    const auto* vs = field(j, "versions");
    if (!fp || !fp->is_string()) return err(std::string("missing or invalid field `file_path`"));
    // Only a non-negative integer passes, so get<uint64_t> below does not wrap a negative or cut a
    // fraction.
    if (!mb || !mb->is_number_unsigned())
        return err(std::string("missing or invalid field `max_backups`"));
    if (!vs || !vs->is_array()) return err(std::string("missing or invalid field `versions`"));
    Meta m;
    m.file_path = fp->get<std::string>();
    m.max_backups = mb->get<std::uint64_t>();
    for (const auto& v : *vs) {
        if (!v.is_object()) return err(std::string("a version is not an object"));
        const auto* ts = field(v, "timestamp_ms");
        const auto* size = field(v, "size");
        const auto* iso = field(v, "timestamp_iso");
        if (!ts || !ts->is_number_unsigned() || !size || !size->is_number_unsigned() || !iso ||
            !iso->is_string())
            return err(std::string("missing or invalid field in a version"));
        VersionInfo info{
            ts->get<std::uint64_t>(), size->get<std::uint64_t>(), iso->get<std::string>(), {}, {}};
        // Only a plain snapshot name: the index must not lead a restore out of its folder.
        if (const auto* f = field(v, "file"); f && f->is_string()) {
            auto name = f->get<std::string>();
            // The slash test is needed beside is_snapshot_name(), which checks only what stands
            // before the first "_": "12_/../../x" would pass it. A refused name is left empty and
            // snapshot_name() falls back to the time.
            if (is_snapshot_name(name) && name.find('/') == std::string::npos) info.file = name;
        }
        if (const auto* d = field(v, "sha256"); d && d->is_string())
            info.sha256 = d->get<std::string>();
        m.versions.push_back(std::move(info));
    }
    return m;
}

std::string write_meta(const Meta& meta) {
    // ordered_json writes the keys in the order they are set here, so the file keeps a steady
    // layout.
    nlohmann::ordered_json j;
    j["file_path"] = meta.file_path;
    j["max_backups"] = meta.max_backups;
    j["versions"] = nlohmann::ordered_json::array();
    for (const auto& v : meta.versions) {
        nlohmann::ordered_json e;
        e["timestamp_ms"] = v.timestamp_ms;
        e["size"] = v.size;
        e["timestamp_iso"] = v.timestamp_iso;
        // Empty optional fields are left out, and parse_meta() reads their absence back as empty.
        if (!v.file.empty()) e["file"] = v.file;
        if (!v.sha256.empty()) e["sha256"] = v.sha256;
        j["versions"].push_back(std::move(e));
    }
    // Bytes that are not valid UTF-8 are replaced; with the default handler dump() would throw.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void set_backup_root(const fs::path& root) {
    std::unique_lock lk(root_mu);
    root_value = root;
}

std::optional<fs::path> backup_root() {
    std::shared_lock lk(root_mu);
    return root_value;
}

void set_backup_limit(std::uint64_t limit) {
    std::lock_guard lk(limit_mu);
    // The first call decides and later ones are ignored, so the limit stays the same for the life
    // of the process.
    if (!limit_value) limit_value = limit;
}

std::uint64_t backup_limit() {
    std::lock_guard lk(limit_mu);
    return limit_value.value_or(DEFAULT_BACKUP_LIMIT);
}

fs::path backups_base_dir() {
    auto root = workspace_root();
    if (!root) return fs::path(".zorvinta") / "backups";
    return *root / ".zorvinta" / "backups";
}

// The folder name is the digest of the absolute path as text. Links and "." parts are not
// resolved, so /w/a.txt and /w/./a.txt have separate folders, and a restore must use the spelling
// the backup used.
Result<fs::path, std::string> backup_dir_for(const fs::path& file) {
    fs::path abs = file;
    if (!file.is_absolute()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (!ec) abs = cwd / file;
    }
    auto name = sha256_hex16(to_valid_utf8(abs.string()));
    if (!name) return err(std::move(name.error()));
    return backups_base_dir() / *name;
}

Result<std::string, std::string> head_commit(const fs::path& root) {
    return platform::read_head_commit(root);
}

// Drops the backups under the root once HEAD has moved to another commit. backup_file() calls it
// first, so a new snapshot is not swept away by its own call.
Status<std::string> clear_backups_on_new_commit() {
    auto root = workspace_root();
    if (!root) return err(std::string("backup: cannot determine workspace root"));
    auto commit = head_commit(*root);
    if (!commit) return err(commit.error());
    // An empty commit gives nothing to compare with, so the backups and the remembered commit stay
    // as they are.
    if (commit.value().empty()) return ok();
    const std::string key = root->string();
    {
        std::lock_guard lk(commits_mu);
        auto& seen = last_commits[key];
        // The first look in this process only records the commit. Backups left by an earlier run
        // therefore survive, even if HEAD moved in between.
        if (seen.empty()) {
            seen = commit.value();
            return ok();
        }
        if (seen == commit.value()) return ok();
    }
    // The lock is released during the deletion. The new commit is recorded only after it succeeds,
    // so a failed clear is tried again at the next backup.
    if (auto c = clear_all_backups(); !c) return c;
    std::lock_guard lk(commits_mu);
    last_commits[key] = commit.value();
    return ok();
}

std::optional<std::string> not_copied_reason(const fs::path& file) {
    return not_copied_reason(file, ReadGuard());
}

std::optional<std::string> not_copied_reason(const fs::path& file, const ReadGuard& guard) {
    // The guard judges the file that is really reached, links resolved, while messages keep the
    // path the caller gave.
    return not_copied_reason(file, real_target(file), guard);
}

std::optional<std::string> not_copied_reason(const fs::path& file, const fs::path& real,
                                             const ReadGuard& guard) {
    // Success means the guard lets the file be read, so there is no reason to return and the copy
    // may be made.
    auto closed = guard.check_path(real, file.string());
    if (closed) return std::nullopt;
    // "Cannot read 'x': why" → "why".
    const auto& text = closed.error().text();
    auto at = text.find("': ");
    return at == std::string::npos ? text : text.substr(at + 3);
}

std::string not_copied_note(const fs::path& file, const std::string& why) {
    return fmt::format(
        "\n(No backup was kept of '{}': {}. A copy would be readable where the file is not, so "
        "undo_file cannot bring back what this replaced.)",
        file.string(), why);
}

Status<std::string> backup_file(const fs::path& file) {
    return backup_file(file, backup_limit());
}

// Keeps one copy of the file as it is now. A successful result does not prove that a copy exists:
// a file that is not there yet, or one the read guard closes, also returns ok.
Status<std::string> backup_file(const fs::path& file, std::uint64_t limit) {
    if (auto g = clear_backups_on_new_commit(); !g)
        return err("backup git check failed: " + g.error());

    std::error_code ec;
    if (auto st = fs::status(file, ec); ec || !fs::exists(st))
        return ok();  // nothing there yet: nothing to keep
    // A file the read guard closes is never copied where it could be read: its writer says so.
    if (not_copied_reason(file)) return ok();

    // The content is read before any folder is made, so a file that cannot be read leaves nothing
    // behind.
    auto content = read_all(file);
    if (!content)
        return err(fmt::format("backup: failed to read '{}': {}", file.string(), content.error()));

    auto named = backup_dir_for(file);
    if (!named) return err(std::move(named.error()));
    const fs::path dir = std::move(*named);
    // Has to be asked before the next step creates the folder. It limits the work on git's exclude
    // file to the backup that first makes the backups folder.
    const bool fresh = !fs::exists(fs::symlink_status(dir.parent_path(), ec));
    // Made and opened beneath the workspace with no link followed on the way: a link planted
    // where .zorvinta, the backups folder or this file's folder should be is refused.
    auto [base, relative] = backup_location(dir);
    auto opened = platform::open_dir_beneath(base, relative, true);
    if (!opened) return err("backup: failed to create backup dir: " + opened.error());
    if (fresh)
        if (auto root = workspace_root()) exclude_from_git(*root);

    // "v0" marks an older layout. Its index goes too, so the code below does not mix old entries
    // with the new names.
    if (fs::exists(fs::symlink_status(dir / "v0", ec))) {
        for (const char* legacy : {"v0", "v1", "v2", "meta.json"}) {
            std::error_code rec;
            fs::remove(dir / legacy, rec);
            if (rec)
                return err(fmt::format("backup: failed to remove legacy file '{}': {}", legacy,
                                       rec.message()));
        }
    }

    // The digest is kept with the record, so a restore can tell the bytes saved.
    auto digest = sha256_hex(content.value());
    // Taken before the snapshot is written, so a failed digest leaves no file without a record.
    if (!digest) return err("backup: cannot take the digest of the copy: " + digest.error());
    const std::uint64_t ts = now_ms();
    auto name = write_snapshot(opened.value().get(), ts, content.value());
    if (!name) return err(name.error());

    // Runs after the write, so the new snapshot counts: with limit 3 and three old ones there are
    // briefly four, and the oldest goes.
    if (limit > 0)
        if (auto p = prune(dir, limit); !p) return p;

    Meta meta;
    // An index that is absent or cannot be parsed does not stop the backup; a new one is started
    // with this version as its first entry.
    if (auto text = read_backup_file(dir, "meta.json", kBackupReadLimit)) {
        if (auto parsed = parse_meta(text.value())) meta = std::move(parsed.value());
    }
    meta.file_path = to_valid_utf8(file.string());
    // The index is newest first, the reverse of the order prune() sorts in.
    meta.versions.insert(meta.versions.begin(),
                         VersionInfo{ts, content.value().size(), utc_iso_timestamp_now(),
                                     name.value(), std::move(*digest)});
    // One limit for the files and the index, and no entry for a snapshot that is gone.
    meta.max_backups = limit;
    // Brings the index in line with the folder after pruning. It must come after the insert and
    // the prune, since it tests the files that are there now.
    std::erase_if(meta.versions, [&](const VersionInfo& v) {
        return !is_regular_snapshot(dir / v.snapshot_name());
    });
    // Cuts from the back, where the oldest entries are.
    if (limit > 0 && meta.versions.size() > limit) meta.versions.resize(limit);

    // A call cancelled meanwhile keeps nothing of this backup.
    if (call_cancelled()) {
        ::unlinkat(opened.value().get(), name.value().c_str(), 0);
        // meta.json has not been rewritten at this point, so the index on disk does not name the
        // snapshot just removed.
        return err(std::string("backup: ") + std::string(kWriteCancelled));
    }
    if (auto w = platform::write_file_beneath(base, relative / "meta.json", write_meta(meta)); !w)
        return err("backup: failed to write meta.json: " + w.error());
    return ok();
}

Status<std::string> remove_file_backups(const fs::path& file) {
    auto named = backup_dir_for(file);
    if (!named) return err(std::move(named.error()));
    const fs::path dir = std::move(*named);
    if (auto l = check_not_linked(dir.parent_path()); !l) return l;
    std::error_code ec;
    // A file without backups is a success, so callers need not check first.
    if (!fs::exists(fs::symlink_status(dir, ec))) return ok();
    fs::remove_all(dir, ec);  // never follows links
    if (ec)
        return err(
            fmt::format("backup: failed to remove backup dir {}: {}", dir.string(), ec.message()));
    return ok();
}

// Empties the backups folder but keeps the folder itself, so the next backup does not see it as
// fresh and leaves git's exclude file alone.
Status<std::string> clear_all_backups() {
    const fs::path base = backups_base_dir();
    if (auto l = check_not_linked(base); !l) return l;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(base, ec))) return ok();
    fs::directory_iterator it(base, ec);
    if (ec) return ok();
    // The entries are collected before the first removal, because what an open directory iterator
    // shows after changes to the directory is unspecified.
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    for (const auto& e : entries) {
        std::error_code sec;
        // A link to a folder is not a directory by this test, so it goes to the other branch,
        // which removes the link and leaves its target.
        bool is_dir = e.symlink_status(sec).type() == fs::file_type::directory;
        if (sec) continue;
        if (is_dir) {
            fs::remove_all(e.path(), sec);
            if (sec)
                return err(fmt::format("backup: failed to remove backup dir {}: {}",
                                       e.path().string(), sec.message()));
        } else {
            fs::remove(e.path(), sec);
            if (sec)
                return err(fmt::format("backup: failed to remove backup file {}: {}",
                                       e.path().string(), sec.message()));
        }
    }
    return ok();
}

// Accepts 1 to 20 digits, as many as the largest 64-bit number has, optionally followed by "_" and
// anything at all. "1700_2" passes; "meta.json" and "v0" do not. A caller that builds a path from
// an outside name must check the rest itself.
bool is_snapshot_name(std::string_view name) {
    if (to_valid_utf8(name) != name) return false;
    auto stamp = name.substr(0, name.find('_'));
    return !stamp.empty() && stamp.size() <= 20 &&
           std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void install_backup_hook() {
    // Connects the file tools to backup_file() with the limit in force at each call. A failed
    // backup reaches them as an execution error.
    set_backup_function([](const fs::path& p) -> Status<ToolError> {
        if (auto r = backup_file(p); !r) return err(ToolError::execution(r.error()));
        return ok();
    });
}

void test_hooks::set_clock_ms(std::uint64_t ms) {
    // Passing 0 returns now_ms() to the system clock.
    fixed_clock_ms = ms;
}

}  // namespace zv::tools::backups
