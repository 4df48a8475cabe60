// The read guard shared by the file tools and the readers.
#include "tools/read_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/locations.hpp"
#include "platform/change_watch.hpp"
#include "runtime/log.hpp"
#include "tools/sys_io.hpp"

namespace zv::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> SECRET_FOLDERS = {".ssh", ".aws", ".gnupg", ".docker"};
constexpr std::string_view PROC_SECRET = "/proc";
constexpr std::string_view PRIVATE_KEY = "private key";
// A checkpoint restore's record of the files as they were (`.git/zv-restore-*`): it holds every
// file the restore touches, a key under a project name among them.
constexpr std::string_view RESTORE_RECORD = "zv-restore-";

// The credential stores of a developer's home, below the home folder: the keys, tokens and
// passwords that version control, package registries, cloud tools and the GitHub client keep.
// A folder closes everything below it; `prefix` matches every name that starts with the last
// part (cargo keeps "credentials" and "credentials.toml").
struct HomeSecret {
    std::string_view rel;
    bool prefix = false;
};
// The assistant's own folder (~/.zorvinta) is closed too, except the parts named below.
constexpr std::array<HomeSecret, 15> HOME_SECRETS = {{
    {".ssh"},
    {".netrc"},
    {".git-credentials"},
    {".config/git/credentials"},  // git's store in its XDG place
    {".gnupg"},
    {".password-store"},
    {".aws"},
    {".azure"},
    {".config/gcloud"},
    {".kube/config"},
    {".docker/config.json"},
    {".npmrc"},
    {".pypirc"},
    {".cargo/credentials", true},
    {".config/gh/hosts.yml"},
}};

// The key types of ssh-keygen: a private key is named id_<type>, its public half ends in ".pub".
constexpr std::array<std::string_view, 5> KEY_TYPES = {"rsa", "dsa", "ecdsa", "ed25519", "xmss"};

bool is_private_key_name(std::string_view name) {
    if (!name.starts_with("id_") || name.ends_with(".pub")) return false;
    auto rest = name.substr(3);
    for (auto t : KEY_TYPES) {
        if (!rest.starts_with(t)) continue;
        if (rest.size() == t.size()) return true;
        char next = rest[t.size()];
        if (next == '_' || next == '-' || next == '.') return true;
    }
    return false;
}

std::optional<fs::path> home_folder() {
    auto path = config::default_config_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    auto home = path->parent_path().parent_path();
    auto real = fs::weakly_canonical(home, ec);
    return ec ? home.lexically_normal() : real;
}

// The home credential store that holds `real`, as written in the list ("~/.netrc").
std::optional<std::string> home_secret_of(const fs::path& real,
                                          const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    auto rel = real.lexically_normal().lexically_relative(*home);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    for (const auto& s : HOME_SECRETS) {
        std::vector<std::string> want;
        for (const auto& p : fs::path(s.rel)) want.push_back(p.string());
        if (parts.size() < want.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < want.size() && same; ++i) {
            bool last = i + 1 == want.size();
            same = s.prefix && last ? std::string_view(parts[i]).starts_with(want[i])
                                    : parts[i] == want[i];
        }
        if (same) return "~/" + std::string(s.rel) + (s.prefix ? "*" : "");
    }
    return std::nullopt;
}

// The user configuration file as a real path (it holds the keys and the saved sign-in).
std::optional<fs::path> user_config_file() {
    auto path = config::default_config_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    auto real = fs::weakly_canonical(*path, ec);
    if (ec) return path->lexically_normal();
    return real;
}

// Folders of the assistant's own folder that the model may read with the file tools: the
// governance workspace and the saved plans. Everything else there (configuration, sign-in,
// session database, logs, machine id, skills, agents, personas) is closed; skills and agents are
// read through their own tools.
constexpr std::array<std::string_view, 2> OPEN_OWN_FOLDERS = {"workspace", "plans"};

// Per-process files that hold secrets: the environment (keys), the memory, the command line
// (a key given as an option), and what maps the memory.
constexpr std::array<std::string_view, 6> PROCESS_SECRETS = {"environ", "mem",     "cmdline",
                                                             "auxv",    "pagemap", "map_files"};

bool is_process_part(std::string_view s) {
    if (s == "self" || s == "thread-self") return true;
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "/proc/<pid>/environ", "/proc/<pid>/task/<tid>/mem", … (also through self and thread-self).
bool is_process_secret(const fs::path& real) {
    std::vector<std::string> parts;
    for (const auto& p : real.lexically_normal()) parts.push_back(p.string());
    if (parts.size() < 4 || parts[0] != "/" || parts[1] != "proc" || !is_process_part(parts[2]))
        return false;
    std::size_t i = 3;
    if (parts.size() >= 6 && parts[3] == "task" && is_process_part(parts[4])) i = 5;
    for (auto name : PROCESS_SECRETS)
        if (parts[i] == name) return true;
    return false;
}

bool on_process_file_system(const fs::path& real) {
    struct statfs fs {};
    return ::statfs(real.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The same files where the process file system is mounted a second time (a bind mount of /proc
// into a project): judged by the kind of file system, looked at only for the names above.
bool is_mounted_process_secret(const fs::path& real) {
    auto name = real.filename().string();
    bool secret_name = false;
    for (auto s : PROCESS_SECRETS) secret_name |= name == s;
    return secret_name && on_process_file_system(real);
}

// True when `real` lies in the closed part of the assistant's own folder (that of the
// configuration file `config`).
bool in_closed_own_folder(const fs::path& real, const std::optional<fs::path>& config) {
    if (!config) return false;
    const fs::path own = config->parent_path();
    auto rel = real.lexically_normal().lexically_relative(own);
    if (rel.empty() || *rel.begin() == "..") return false;
    if (rel == ".") return true;
    for (auto open : OPEN_OWN_FOLDERS)
        if (*rel.begin() == open) return false;
    return true;
}

// The identities (device, inode) of every guarded file, so that the file is known however it is
// reached: a hard link, a bind mount, a folder mounted elsewhere. Built once by a bounded walk
// (the named credential files first, then the stores' folders, the assistant's own last, caches
// and logs left out, links not followed) and built again only when the home folder changes or
// one of the watched places (each store and the folders right below it) changed.
using Identity = std::pair<dev_t, ino_t>;
struct IdentityHash {
    std::size_t operator()(const Identity& i) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(i.first) *
                                              0x9e3779b97f4a7c15u ^
                                          static_cast<std::uint64_t>(i.second));
    }
};
// The walk is made once per change of the stores, so it can afford a large home; past this many
// entries it stops (see identity_verdict).
constexpr std::size_t kMaxWalked = 100000;
std::atomic<std::size_t> walk_limit{kMaxWalked};
constexpr std::size_t kMaxWatched = 256;
// Folders of a store that hold nothing of its own worth guarding, walked after the rest.
constexpr std::array<std::string_view, 5> SKIPPED_FOLDERS = {"cache", "caches", ".cache", "logs",
                                                             "log"};

// Longer than the coarsest step of the clock that stamps files.
constexpr long long kClockTick = 100'000'000;  // ns
constexpr std::string_view CHURNING_OWN_FOLDER = "memory";

struct Stamp {
    fs::path path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    bool operator==(const Stamp& o) const {
        return present == o.present && dev == o.dev && ino == o.ino &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Stamp stamp_of(const fs::path& p) {
    Stamp s;
    s.path = p;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return s;
    s.present = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mtime = st.st_mtim;
    return s;
}

// How deep below a store the walk goes; a folder deeper down leaves the walk incomplete.
constexpr int kWalkDepth = 12;

struct IdentityWalk {
    std::unordered_set<Identity, IdentityHash> ids;
    std::vector<Stamp> watched;
    std::size_t budget = walk_limit.load();
    bool complete = true;
    // A place it could not look into (a folder it may not read, no descriptor left): what is
    // there is unknown now and may be known at the next check, so such a walk is not kept.
    bool blind = false;
    fs::path unseen;  // the first such place, named to the user
    std::vector<fs::path> skip;
    std::unordered_set<Identity, IdentityHash> folders_seen;
    // Caches and logs, walked last (with what is left of the bound): they can be large and hold
    // nothing of their own worth guarding, but a key may be given another name there.
    std::vector<std::pair<fs::path, int>> later;

    void walk_later() {
        for (std::size_t k = 0; k < later.size() && budget > 0; ++k) {
            auto [at, depth] = later[k];
            walk(at, depth, true);
        }
        if (!later.empty() && budget == 0) complete = false;
    }

    void watch(const fs::path& p) {
        if (watched.size() < kMaxWatched) watched.push_back(stamp_of(p));
    }

    // What is gone between the listing and the look was not there to be guarded; any other
    // failure leaves the walk blind.
    void could_not_see(int error, const fs::path& at = {}) {
        if (error != ENOENT && error != ENOTDIR) {
            complete = false;
            blind = true;
            if (unseen.empty() && (error == EACCES || error == EPERM)) unseen = at;
        }
    }

    void walk(const fs::path& at, int depth, bool in_later = false) {
        if (budget == 0) {
            complete = false;
            return;
        }
        --budget;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return could_not_see(errno, at);
        if (S_ISREG(st.st_mode)) {
            ids.insert({st.st_dev, st.st_ino});
            return;
        }
        // A link in a store makes what it leads to the store's: a file is known by its own
        // identity, a folder is walked where it is (once, whatever leads to it again).
        if (S_ISLNK(st.st_mode)) {
            struct stat target {};
            if (::stat(at.c_str(), &target) != 0) return;
            std::error_code ec;  // what is put there later is the store's too
            auto real = fs::canonical(at, ec);
            if (!ec) watch(real);
            if (S_ISREG(target.st_mode)) ids.insert({target.st_dev, target.st_ino});
            if (S_ISDIR(target.st_mode) && !ec) walk(real, depth + 1, in_later);
            return;
        }
        if (!S_ISDIR(st.st_mode)) return;
        // A folder reached twice (links that lead back) is walked once.
        if (!folders_seen.insert({st.st_dev, st.st_ino}).second) return;
        if (depth > kWalkDepth) {
            complete = false;
            return;
        }
        for (const auto& s : skip)
            if (at == s) return;
        // The assistant's session store changes at every turn and holds no new file worth
        // another walk: its files are known, its changes not watched.
        if (depth <= 1 && at.filename() != CHURNING_OWN_FOLDER) watch(at);
        // The folder's names are read whole and the folder closed before any is walked, so the
        // walk holds one descriptor whatever its depth.
        std::vector<std::string> names;
        DIR* d = ::opendir(at.c_str());
        if (!d) return could_not_see(errno, at);
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0) could_not_see(errno);
                break;
            }
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            names.emplace_back(name);
            if (names.size() > budget) break;  // the walk stops at its bound all the same
        }
        ::closedir(d);
        for (const auto& name : names) {
            bool skipped = false;
            for (auto f : SKIPPED_FOLDERS) skipped |= name == f;
            if (skipped && !in_later) {
                later.emplace_back(at / name, depth + 1);
                continue;
            }
            walk(at / name, depth + 1, in_later);
            if (budget == 0) {
                complete = false;
                break;
            }
        }
    }
};

class GuardedIdentities {
  public:
    // Whether the file is a guarded one; `uncleared` is set for a file with several names that
    // the walk, stopped by its bound, could not clear.
    // A walk that could not look everywhere is never kept for a file with several names: it is
    // made again at each such check. A file with one name is known by the last walk (made again
    // as usual when the stores change): such a file outside the stores is none of theirs, so a
    // place the walk could not see cannot change its verdict, and a lasting unreadable folder
    // does not cost a walk at every read.
    // `home` and `own` are the home folder and the assistant's own folder as the caller found
    // them, before any lock: while nothing has changed the threads of a search check side by
    // side (one lock taken in turn for every file read made a search of a large tree wait on it).
    bool contains(const Identity& id, bool several_names, bool& uncleared,
                  const std::optional<fs::path>& home, const std::optional<fs::path>& own) {
        {
            std::shared_lock lk(mu_);
            if (same_as_built(home, own, several_names) && changes_ && changes_->nothing_new()) {
                uncleared = !complete_;
                return ids_.count(id) > 0;
            }
        }
        std::lock_guard lk(mu_);
        refresh(home, own, several_names);
        uncleared = !complete_;
        return ids_.count(id) > 0;
    }

    // The place in the stores the last walk could not look into ("" when it saw all).
    fs::path unseen() {
        std::shared_lock lk(mu_);
        return unseen_;
    }

  private:
    bool same_as_built(const std::optional<fs::path>& home, const std::optional<fs::path>& own,
                       bool several_names) const {
        return built_ && !(blind_ && several_names) && !racy_ && home == home_ && own == own_ &&
               limit_ == walk_limit;
    }

    void refresh(const std::optional<fs::path>& home, const std::optional<fs::path>& own,
                 bool several_names) {
        const bool same = same_as_built(home, own, several_names);
        // Nothing happened to any watched place since the set was made: the kernel says so in
        // one call, where a look at each place on every file read made a search of a large tree
        // wait on this lock (a search reads thousands of files).
        if (same && changes_ && changes_->quiet()) return;
        if (same && unchanged()) {
            // Something happened that changed nothing the set depends on: watched afresh, unless
            // these places cannot be watched at all (then they are looked at, as here).
            if (watchable_) arm_changes();
            return;
        }
        build(home, own);
    }

    bool unchanged() const {
        for (const auto& w : watched_)
            if (!(stamp_of(w.path) == w)) return false;
        return true;
    }

    // Watches the watched places, then looks at them once more: a change before the watch began
    // shows there (the next check then makes the set again), any later one in the watch.
    void arm_changes() {
        changes_ = std::make_unique<platform::ChangeWatch>();
        for (const auto& w : watched_) changes_->watch(w.path);
        watchable_ = changes_->quiet();
        if (!watchable_ || !unchanged()) changes_.reset();
    }

    void build(const std::optional<fs::path>& home, const std::optional<fs::path>& own) {
        IdentityWalk w;
        if (own)
            for (auto open : OPEN_OWN_FOLDERS) w.skip.push_back(*own / open);
        std::vector<fs::path> folders;
        auto named = [&](const fs::path& p) {
            w.watch(p);
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) return w.could_not_see(errno, p);
            fs::path at = p;
            // A store that is a link (a folder of keys kept elsewhere and linked in) is the
            // place it leads to: that is walked and watched.
            if (S_ISLNK(st.st_mode)) {
                std::error_code ec;
                at = fs::canonical(p, ec);
                if (ec || ::stat(at.c_str(), &st) != 0)
                    return w.could_not_see(ec ? ec.value() : errno);
                w.watch(at);
            }
            if (S_ISDIR(st.st_mode))
                folders.push_back(at);
            else if (S_ISREG(st.st_mode))
                w.ids.insert({st.st_dev, st.st_ino});
        };
        if (auto config = user_config_file()) named(*config);
        if (home) {
            for (const auto& s : HOME_SECRETS) {
                fs::path at = *home / s.rel;
                if (!s.prefix) {
                    named(at);
                    continue;
                }
                w.watch(at.parent_path());
                std::error_code ec;
                for (fs::directory_iterator it(at.parent_path(), ec), end; !ec && it != end;
                     it.increment(ec))
                    if (it->path().filename().string().starts_with(at.filename().string()))
                        named(it->path());
                if (ec) w.could_not_see(ec.value());
            }
        }
        // The small stores before the assistant's own folder, whose skills and agents can be
        // many: a crowded folder must not use up the walk before the keys are seen.
        for (const auto& f : folders) w.walk(f, 0);
        if (own) w.walk(*own, 0);
        w.walk_later();
        // Said once while it lasts: a file with several names makes the walk again each time.
        if (w.blind && !logged_blind_)
            zv::log::get("zorvinta_tools::read_guard")
                .warn(
                    "Read guard: a place in the credential stores could not be looked into; a "
                    "file with several names is refused until it can");
        logged_blind_ = w.blind;
        if (!w.blind && !w.complete && !logged_incomplete_) {
            logged_incomplete_ = true;
            zv::log::get("zorvinta_tools::read_guard")
                .warn(
                    "Read guard: the credential stores hold more than {} entries or folders "
                    "more than {} deep; a file with several names that the walk could not clear "
                    "is refused",
                    walk_limit.load(), kWalkDepth);
        }
        // A place changed within the clock's last tick may change again without its time
        // moving: until it is older than that, the set is made again at each check.
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        racy_ = false;
        for (const auto& s : w.watched) {
            auto age =
                (now.tv_sec - s.mtime.tv_sec) * 1000000000LL + (now.tv_nsec - s.mtime.tv_nsec);
            racy_ |= s.present && age < kClockTick;
        }
        ids_ = std::move(w.ids);
        watched_ = std::move(w.watched);
        complete_ = w.complete;
        home_ = home;
        own_ = own;
        limit_ = walk_limit;
        // What kept a blind walk out (a descriptor limit, a permission) may be gone at the next
        // check: see contains.
        blind_ = w.blind;
        unseen_ = std::move(w.unseen);
        built_ = true;
        arm_changes();
    }

    std::shared_mutex mu_;  // guards everything below
    bool built_ = false;
    std::optional<fs::path> home_, own_;
    std::size_t limit_ = 0;
    std::unordered_set<Identity, IdentityHash> ids_;
    std::vector<Stamp> watched_;
    fs::path unseen_;
    bool complete_ = true;
    bool blind_ = false;
    bool racy_ = false;
    std::unique_ptr<platform::ChangeWatch> changes_;  // none while the places must be looked at
    bool watchable_ = true;  // false: the kernel could not watch them (a network file system)
    bool logged_incomplete_ = false;
    bool logged_blind_ = false;
};

GuardedIdentities& guarded_identities() {
    static GuardedIdentities g;
    return g;
}

std::atomic<bool> fd_link_reads_fail{false};

ssize_t read_fd_link(const char* link, char* buf, std::size_t size) {
    if (fd_link_reads_fail) {
        errno = EACCES;
        return -1;
    }
    return ::readlink(link, buf, size);
}

enum class IdentityVerdict { Open, Guarded, Uncleared };

using GuardPlaces = ReadGuard::Places;

IdentityVerdict identity_verdict(const struct stat& st, const GuardPlaces& places) {
    if (!S_ISREG(st.st_mode)) return IdentityVerdict::Open;
    bool uncleared = false;
    std::optional<fs::path> own;
    if (places.config) own = places.config->parent_path();
    if (guarded_identities().contains({st.st_dev, st.st_ino}, st.st_nlink > 1, uncleared,
                                      places.home, own))
        return IdentityVerdict::Guarded;
    // When the walk stopped at its bound, a file with several names that it did not clear may
    // be a link to a key it never reached; a file with one name is no link.
    return uncleared && st.st_nlink > 1 ? IdentityVerdict::Uncleared : IdentityVerdict::Open;
}

std::optional<ToolError> identity_refusal(const struct stat& st, std::string_view shown,
                                          const GuardPlaces& places) {
    switch (identity_verdict(st, places)) {
        case IdentityVerdict::Open:
            return std::nullopt;
        case IdentityVerdict::Guarded:
            return ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': it is another name (a hard link or a mount) "
                                                "of a guarded credential file");
        case IdentityVerdict::Uncleared:
            break;
    }
    if (auto unseen = guarded_identities().unseen(); !unseen.empty())
        return ToolError::permission_denied(
            "Cannot read '" + std::string(shown) + "': it has several names (hard links), and '" +
            unseen.string() +
            "' in the credential stores cannot be read by this account, so there is no way to "
            "make sure that none of them is a guarded file. Make that folder readable to this "
            "account (or move it out of the store), then read again");
    return ToolError::permission_denied(
        "Cannot read '" + std::string(shown) +
        "': it has several names (hard links) and the credential stores are too large, too "
        "deep or not all readable to make sure none of them is a guarded file");
}

}  // namespace

ReadGuard::ReadGuard() : places_{home_folder(), user_config_file()} {}

Status<ToolError> check_read_fd(int fd, std::string_view shown) {
    return ReadGuard().check_fd(fd, shown);
}

Status<ToolError> ReadGuard::check_fd(int fd, std::string_view shown) const {
    // What cannot be told is refused: a file whose identity or name is unknown may be a key.
    auto unknown = [&](const std::string& why) {
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': the file opened cannot be checked (" + why +
                                                ")"));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unknown("its status cannot be read: " + sys_error(errno));
    if (auto refused = identity_refusal(st, shown, places_)) return err(*refused);
    // The name the opened file really has now, whatever links led to it. A name that fills the
    // buffer may have been cut, and a cut name says nothing of where the file is.
    // On the stack: a search checks thousands of files, and a zeroed page each costs more than
    // the link's reading.
    char target[PATH_MAX + 1];
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = read_fd_link(link, target, sizeof target);
    if (n <= 0) return unknown("its name cannot be read: " + sys_error(n < 0 ? errno : ENOENT));
    if (static_cast<std::size_t>(n) >= sizeof target) return unknown("its name is too long");
    return check_path(fs::path(std::string_view(target, static_cast<std::size_t>(n))), shown);
}

platform::ReadOptions guarded_read(std::string shown) {
    platform::ReadOptions o;
    o.check_fd = [shown = std::move(shown)](int fd) -> std::optional<std::string> {
        if (auto ok = check_read_fd(fd, shown); !ok) return ok.error().text();
        return std::nullopt;
    };
    return o;
}

void test_hooks::fail_fd_link_reads(bool fail) {
    fd_link_reads_fail = fail;
}

void test_hooks::set_guard_walk_limit(std::size_t entries) {
    walk_limit = entries ? entries : kMaxWalked;
}

std::optional<fs::path> own_folder() {
    auto config = user_config_file();
    if (!config) return std::nullopt;
    return config->parent_path();
}

std::vector<HomeCredentialStore> home_credential_stores() {
    std::vector<HomeCredentialStore> out;
    auto home = home_folder();
    if (!home) return out;
    for (const auto& s : HOME_SECRETS) out.push_back({*home / s.rel, s.prefix});
    return out;
}

std::span<const std::string_view> private_key_types() {
    return KEY_TYPES;
}

std::span<const std::string_view> secret_folder_names() {
    return SECRET_FOLDERS;
}

std::optional<WalkExclusion> config_exclusion(const fs::path& real_root) {
    auto config = user_config_file();
    if (!config) return std::nullopt;
    auto rel = config->lexically_relative(real_root.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    if (config->parent_path() == real_root.lexically_normal())
        return WalkExclusion{config->filename().string(), false};
    return WalkExclusion{config->parent_path().filename().string(), true};
}

bool is_secret_folder_name(std::string_view name) {
    for (auto s : SECRET_FOLDERS)
        if (name == s) return true;
    return false;
}

std::optional<std::string> read_protection(const fs::path& real) {
    return ReadGuard().protection(real);
}

std::optional<std::string> ReadGuard::protection(const fs::path& real) const {
    for (const auto& part : real) {
        auto name = part.string();
        if (is_secret_folder_name(name)) return name;
        if (name.starts_with(RESTORE_RECORD)) return std::string(RESTORE_RECORD);
    }
    const auto& config = places_.config;
    if (auto store = home_secret_of(real, places_.home)) return store;
    if (is_private_key_name(real.filename().string())) return std::string(PRIVATE_KEY);
    if (config && real.lexically_normal() == *config) return config->string();
    if (in_closed_own_folder(real, config)) return config->parent_path().string();
    if (is_process_secret(real) || is_mounted_process_secret(real)) return std::string(PROC_SECRET);
    return std::nullopt;
}

bool guarded_file_identity(const fs::path& real) {
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return false;
    ReadGuard::Places places{home_folder(), user_config_file()};
    return identity_verdict(st, places) == IdentityVerdict::Guarded;
}

Status<ToolError> check_read_path(const fs::path& real, std::string_view shown) {
    return ReadGuard().check_path(real, shown);
}

Status<ToolError> ReadGuard::check_path(const fs::path& real, std::string_view shown) const {
    auto why = protection(real);
    if (!why) {
        // The same file under another name (a hard link, a mount) is judged as the file itself.
        struct stat st {};
        if (::stat(real.c_str(), &st) == 0)
            if (auto refused = identity_refusal(st, shown, places_)) return err(*refused);
        return ok();
    }
    if (why->starts_with("~/"))
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': it is a credential store (" + *why +
                                                "), which holds keys, tokens or passwords"));
    if (*why == PRIVATE_KEY)
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': it is named as a private key"));
    if (is_secret_folder_name(*why))
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': path contains sensitive component '" + *why +
                                                "'"));
    if (*why == RESTORE_RECORD)
        return err(ToolError::permission_denied(
            "Cannot read '" + std::string(shown) +
            "': it is in a checkpoint restore's record of the files as they were, which can hold "
            "files the read guard closes"));
    if (*why == PROC_SECRET)
        return err(ToolError::permission_denied(
            "Cannot read '" + std::string(shown) +
            "': a process's environment, memory and command line can hold secrets"));
    if (places_.config && *why == places_.config->string())
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': it is the assistant's own configuration file, "
                                                "which holds its keys and sign-in"));
    return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                            "': it is in the assistant's own folder '" + *why +
                                            "', which holds its keys, sign-in, sessions and logs"));
}

Status<ToolError> check_walk_root(const fs::path& real, std::string_view shown) {
    auto rel = real.lexically_normal().lexically_relative("/proc");
    bool below = !rel.empty() && *rel.begin() != "..";
    if (!below && !on_process_file_system(real)) return ok();
    return err(ToolError::permission_denied(
        "Cannot search '" + std::string(shown) +
        "': a process's environment, memory and command line can hold secrets"));
}

std::vector<WalkExclusion> walk_exclusions(const fs::path& real_root) {
    std::vector<WalkExclusion> out;
    if (auto config = config_exclusion(real_root)) out.push_back(*config);
    // Only a walk of the whole file system meets /proc below its root.
    if (real_root.lexically_normal() == real_root.root_path())
        out.push_back(WalkExclusion{"proc", true, true});
    return out;
}

}  // namespace zv::tools
