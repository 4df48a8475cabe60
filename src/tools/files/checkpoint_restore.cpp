// checkpoint restore, a transaction: first a record of everything it may touch (the index byte
// for byte, every uncommitted, untracked and checkpoint path with its bytes, mode or link), then
// the user's changes go aside as an auto-save entry (known by the commit its push made), the
// checkpoint's entry is applied, the saved changes are put back on top, and the files git holds
// as unchanged keep the user's bytes and modes. On any failure or cancel the work tree and the
// index are put back from the record, never from HEAD, and read again to check; the answer says
// what happened and names any stash that holds work. A repository mid-merge, mid-rebase or locked
// by another git is refused before anything is touched.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "persistence/timestamp.hpp"
#include "platform/fd_io.hpp"
#include "platform/git_command.hpp"
#include "platform/own_files.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/must_finish.hpp"
#include "runtime/utf8.hpp"
#include "tools/files/checkpoint_internal.hpp"
#include "tools/files/leftovers.hpp"
#include "tools/read_guard.hpp"
#include "tools/write_gate.hpp"

namespace zv::tools {
namespace fs = std::filesystem;

std::optional<fs::path> restores_folder() {
    auto profile = platform::profile_dir();
    if (!profile) return std::nullopt;
    return *profile / ".zorvinta" / "restores";
}
using nlohmann::json;

namespace {

// The first ignored file (as `git ls-files --others --ignored --directory` lists them) that
// stands where a restore writing `paths` needs a folder: git removes such a file without a word
// to make the folder, where a file in the way at the path itself only fails the apply. The file
// and the checkpoint's path.
std::optional<std::pair<std::string, std::string>> ignored_in_the_way(
    const std::filesystem::path& ws, const std::vector<std::string>& ignored,
    const std::vector<std::string>& paths) {
    if (ignored.empty()) return std::nullopt;
    std::set<std::string> entries(ignored.begin(), ignored.end());
    for (const auto& p : paths)
        for (std::size_t slash = p.find('/'); slash != std::string::npos;
             slash = p.find('/', slash + 1)) {
            std::string above = p.substr(0, slash);
            struct stat st {};
            if (entries.count(above) && ::lstat((ws / above).c_str(), &st) == 0 &&
                !S_ISDIR(st.st_mode))
                return std::make_pair(above, p);
        }
    return std::nullopt;
}

// The same options, the output kept as git printed it.
GitOptions raw_copy(GitOptions o) {
    o.raw = true;
    return o;
}

std::string auto_save_name() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // Its own name, never another restore's of the same second (a second session, a linked
    // worktree sharing the stash): the auto-save is found by it after the push.
    return fmt::format("zv-cp-auto-save-{}-{}", secs < 0 ? 0 : secs,
                       persistence::new_uuid().substr(0, 8));
}

// The saved index goes back with its own time, so git's racy-entry check reads it as before.
struct SavedIndex {
    std::string bytes;
    timespec times[2] = {};
};

// The repository's index, read as the file it is (regular, within a bound counted as read).
// Nothing where there is none; an error text where it cannot be kept.
Result<std::optional<SavedIndex>, std::string> save_index(const fs::path& p,
                                                          const CancelFlag& cancel) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return std::optional<SavedIndex>();
    auto bytes = platform::read_regular_file(p, kIndexLimit, &cancel);
    if (!bytes) return err(bytes.error().describe(p.string()));
    SavedIndex s;
    s.bytes = std::move(bytes).value();
    s.times[0] = st.st_atim;
    s.times[1] = st.st_mtim;
    return std::optional<SavedIndex>(std::move(s));
}

bool write_bytes_atomically(const fs::path& p, const SavedIndex& saved) {
    const auto& bytes = saved.bytes;
    auto tmp = write_temp_path(p, "restore");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = platform::write_all(fd, bytes) == 0;
    ok = ::close(fd) == 0 && ok;
    std::error_code ec;
    if (ok) ::utimensat(AT_FDCWD, tmp.c_str(), saved.times, 0);
    if (ok) fs::rename(tmp, p, ec);
    if (!ok || ec) fs::remove(tmp, ec);
    return ok && !ec;
}

// Splits git's -z output.
std::vector<std::string> nul_split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// What putting the set-aside changes back found: the files where they collide with the
// checkpoint's version (left with merge markers, or as the checkpoint has them), or an error.
struct PutBack {
    std::vector<std::string> collided;
    // Folders the changes made since need that the checkpoint holds as a link or a file.
    std::set<std::string> kind_changed;
    // Files of the checkpoint deleted (or renamed away) since: they keep the checkpoint's version.
    std::vector<std::string> deleted;
    // The changes made since to files the checkpoint does not hold, put back as they were: each
    // with what happened to it ("a.txt (deleted)").
    std::vector<std::string> on_top;
    // Every path the changes made since touch (from the top), and those whose mode or kind they
    // changed: what they hold is the user's, put back on top.
    std::set<std::string> since, mode_since;
    std::string error;
    bool clean() const { return collided.empty() && error.empty(); }
};

// Applies the changes from commit `from` to commit `to` (of the paths given) to the tree with a
// three-way merge: a change on one side only, or the same change on both, merges. What collides is
// left with merge markers and listed.
PutBack apply_three_way(const fs::path& ws, const std::string& from, const std::string& to,
                        const std::vector<std::string>& paths, const fs::path& record_folder,
                        const GitOptions& go) {
    PutBack out;
    const auto patch = record_folder / "put-back.patch";
    std::vector<std::string> diff = {"diff",
                                     "--binary",
                                     "--full-index",
                                     "--no-color",
                                     "--no-ext-diff",
                                     "--no-textconv",
                                     "--no-renames",
                                     "--no-relative",
                                     "--src-prefix=a/",
                                     "--dst-prefix=b/",
                                     "--output=" + patch.string(),
                                     from,
                                     to};
    diff.insert(diff.end(), paths.begin(), paths.end());
    if (auto d = run_git(ws, diff, go); !d) {
        out.error = d.error();
        return out;
    }
    std::error_code ec;
    if (fs::file_size(patch, ec) > 0 && !ec) {
        // A three-way apply works through the index, which must match the tree for the files it
        // touches; the user's own index is put back afterwards.
        std::vector<std::string> add = {"add", "-u"};
        add.insert(add.end(), paths.begin(), paths.end());
        auto staged = run_git(ws, add, go);
        auto applied =
            staged ? run_git(ws,
                             {"apply", "--3way", "--binary", "--whitespace=nowarn", patch.string()},
                             go)
                   : Result<std::string, std::string>(err(staged.error()));
        if (!applied) {
            auto unmerged =
                run_git(ws, {"diff", "--name-only", "--diff-filter=U", "-z"}, raw_copy(go));
            if (unmerged) out.collided = nul_split(unmerged.value());
            if (out.collided.empty()) out.error = applied.error();
        }
    }
    fs::remove(patch, ec);
    return out;
}

// Whether the file at `path` holds what the blob `id` of tree mode `mode` holds: a link by the
// text it points to (never through it), a file by what git would store for it.
bool same_content(const fs::path& ws, const std::string& path, std::string_view mode,
                  const std::string& id, const GitOptions& go) {
    struct stat st {};
    if (::lstat((ws / path).c_str(), &st) != 0) return false;
    const bool link_wanted = mode == "120000";
    if (S_ISLNK(st.st_mode) != link_wanted) return false;
    if (link_wanted) {
        std::error_code ec;
        auto target = fs::read_symlink(ws / path, ec);
        if (ec) return false;
        auto blob = run_git(ws, {"cat-file", "blob", id}, raw_copy(go));
        return blob && blob.value() == target.string();
    }
    if (!S_ISREG(st.st_mode)) return false;
    // As git stored it: through the attributes' conversions and the user's filters, so that a file
    // left as it was (line endings, a large-file pointer) is no collision.
    auto have = run_git(ws, {"hash-object", "--", path}, go);
    return have && have.value() == id;
}

// The auto-save's changes go back on top of the restored tree: the changes uncommitted at the
// restore, from the commit they were made on, with a three-way merge, so that a checkpoint's own
// change, present on both sides, merges, and a change to other lines or files comes back. A file
// whose same lines were changed both ways is a real collision: it keeps the checkpoint's version
// (its set-aside version stays in the stash). Files that were untracked come back untracked.
// `git stash pop` is not used: it refuses as soon as a file it touches is changed in the tree,
// which is the ordinary case of a checkpoint taken with work in progress.
PutBack put_back_changes(const fs::path& ws, const std::string& saved, bool has_untracked,
                         const std::vector<std::string>& scope,
                         const std::set<std::string>& checkpoint_paths,
                         const std::set<std::string>& checkpoint_deleted,
                         const fs::path& record_folder, const GitOptions& go) {
    std::vector<std::string> on_top_of;
    // A file the checkpoint holds, deleted since (`rm`, or `mv` elsewhere): a deletion cannot be
    // merged with the checkpoint's change, so it collides, and the checkpoint's version stays as
    // for a file rewritten since. It is left out of the changes put back; a renamed file's new
    // name comes back like any other change.
    std::vector<std::string> deleted;
    std::set<std::string> since, mode_since;
    std::vector<std::string> put_scope = scope;
    {
        std::vector<std::string> args = {"diff-tree", "-r",           "-z",        "--raw",
                                         "--no-abbrev", "--no-renames", saved + "^1", saved};
        args.insert(args.end(), scope.begin(), scope.end());
        auto changed = run_git(ws, args, raw_copy(go));
        if (!changed) {
            PutBack failed;
            failed.error = changed.error();
            return failed;
        }
        std::vector<std::string> gone;
        const auto listed = nul_split(changed.value());
        // ":<old mode> <new mode> <old id> <new id> <status>", then the path.
        for (std::size_t i = 0; i + 1 < listed.size(); i += 2) {
            const auto& head = listed[i];
            const std::string status = head.substr(head.rfind(' ') + 1);
            const auto& p = listed[i + 1];
            since.insert(p);
            if ((status == "M" || status == "T") && head.size() > 14 &&
                head.substr(1, 6) != head.substr(8, 6))
                mode_since.insert(p);
            if (status == "D") gone.push_back(p);
            if (checkpoint_paths.count(p) || checkpoint_deleted.count(p)) continue;
            on_top_of.push_back(quoted_name(p) + (status == "D"   ? " (deleted)"
                                                  : status == "A" ? " (new)"
                                                  : status == "T" ? " (its kind changed)"
                                                                  : " (changed)"));
        }
        for (auto& p : gone)
            if (checkpoint_deleted.count(p)) {
                // Deleted by the checkpoint too: gone either way, no collision.
                put_scope.push_back(":(top,exclude,literal)" + p);
            } else if (checkpoint_paths.count(p)) {
                put_scope.push_back(":(top,exclude,literal)" + p);
                deleted.push_back(std::move(p));
            }
    }
    PutBack out = apply_three_way(ws, saved + "^1", saved, put_scope, record_folder, go);
    if (!out.collided.empty()) {
        std::vector<std::string> ours = {"checkout", "--ours", "--"};
        ours.insert(ours.end(), out.collided.begin(), out.collided.end());
        if (auto r = run_git(ws, ours, go); !r) out.error = r.error();
    }
    out.collided.insert(out.collided.end(), deleted.begin(), deleted.end());
    out.deleted = std::move(deleted);
    out.on_top = std::move(on_top_of);
    out.since = std::move(since);
    out.mode_since = std::move(mode_since);
    std::error_code ec;
    // The files that were untracked: written back where the tree has none, compared where it
    // has one (the checkpoint's own untracked file of that name).
    // Whether the auto-save holds untracked files is known from its parents, read when it was
    // made: a failing look here must not pass for "none".
    if (!has_untracked) return out;
    auto listed = run_git(ws, {"ls-tree", "-r", "-z", "--full-tree", saved + "^3"}, raw_copy(go));
    if (!listed) {
        out.error = listed.error();
        return out;
    }
    std::vector<std::string> missing;
    // The files present now are compared with what the auto-save holds in one hashing per 200
    // files, not one git each: a checkpoint with thousands of untracked files costs a few gits.
    std::vector<std::pair<std::string, std::string>> to_hash;  // path, blob id
    for (const auto& entry : nul_split(listed.value())) {
        // "<mode> blob <id>\t<path>"
        auto tab = entry.find('\t');
        auto sp = entry.rfind(' ', tab);
        if (tab == std::string::npos || sp == std::string::npos) continue;
        std::string id = entry.substr(sp + 1, tab - sp - 1);
        std::string path = entry.substr(tab + 1);
        // A folder of the file's path that is a link or a file now (the checkpoint's): the file
        // cannot come back there, and writing through a link would put it elsewhere.
        std::string blocked;
        for (auto slash = path.find('/'); slash != std::string::npos && blocked.empty();
             slash = path.find('/', slash + 1)) {
            struct stat st {};
            if (::lstat((ws / path.substr(0, slash)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                blocked = path.substr(0, slash);
        }
        if (!checkpoint_paths.count(path)) out.on_top.push_back(quoted_name(path) + " (untracked)");
        out.since.insert(path);
        if (!blocked.empty()) {
            out.collided.push_back(path);
            out.kind_changed.insert(blocked);
            continue;
        }
        if (!fs::exists(fs::symlink_status(ws / path, ec))) {
            missing.push_back(path);
            continue;
        }
        struct stat st {};
        if (::lstat((ws / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            entry.substr(0, entry.find(' ')) != "120000") {
            to_hash.emplace_back(path, id);
            continue;
        }
        if (!same_content(ws, path, entry.substr(0, entry.find(' ')), id, go))
            out.collided.push_back(path);
    }
    for (std::size_t at = 0; at < to_hash.size(); at += 200) {
        const auto end = std::min(to_hash.size(), at + 200);
        std::vector<std::string> args = {"hash-object", "--"};
        for (auto i = at; i < end; ++i) args.push_back(to_hash[i].first);
        auto ids = run_git(ws, args, raw_copy(go));
        if (!ids) {
            out.error = ids.error();
            return out;
        }
        std::string_view rest = ids.value();
        for (auto i = at; i < end; ++i) {
            const auto nl = rest.find('\n');
            if (rest.substr(0, nl) != to_hash[i].second) out.collided.push_back(to_hash[i].first);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
    }
    // All of them in one git, each name taken literally (a name holding '*' is no pattern).
    if (!missing.empty()) {
        std::string names;
        for (const auto& p : missing) names += ":(top,literal)" + p + '\0';
        const auto listed_file = record_folder / "untracked.pathspec";
        int fd = ::open(listed_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        0600);
        bool written = fd >= 0 && platform::write_all(fd, names) == 0;
        if (fd >= 0) written = ::close(fd) == 0 && written;
        if (!written) {
            out.error = fmt::format("'{}' cannot be written", listed_file.string());
            return out;
        }
        auto r = run_git(ws,
                         {"restore", "--source=" + saved + "^3", "--worktree",
                          "--pathspec-from-file=" + listed_file.string(), "--pathspec-file-nul"},
                         go);
        std::error_code ec;
        fs::remove(listed_file, ec);
        if (!r) {
            out.error = r.error();
            return out;
        }
    }
    return out;
}

}  // namespace

namespace {

std::vector<std::string> raw_list(const fs::path& ws, const std::vector<std::string>& args,
                                  const GitOptions& go, std::string* failed = nullptr) {
    auto r = run_git(ws, args, raw_copy(go));
    if (!r && failed && failed->empty()) *failed = r.error();
    return r ? nul_split(r.value()) : std::vector<std::string>{};
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < 50; ++i)
        out += (i ? ", " : "") + quoted_name(names[i]);
    if (names.size() > 50) out += fmt::format(" and {} more", names.size() - 50);
    return out;
}

// ---- The record a restore is undone from ----

// The most of one file the record copies: the record must hold whatever the work tree holds.
constexpr std::size_t kRecordLimit = std::size_t(1) << 40;

// One path as it stood before the restore: nothing, a regular file (its bytes copied aside, its
// mode), or a link (its target). Folders and other kinds are neither recorded nor touched.
struct RecordedPath {
    enum class Kind { Absent, File, Link, Other } kind = Kind::Absent;
    mode_t mode = 0;
    std::string target;  // a link's
    fs::path copy;       // a file's bytes
    // The copy is another name of the file itself, not its bytes: a file the read guard closes
    // (a key under a project name) is never copied where it could be read, and an undo gives
    // the path back the very same file.
    bool named = false;
};

// What the work tree and the index held before the restore changed anything: every path the
// restore may write or remove (the uncommitted and untracked files, the checkpoint's paths), the
// folders above them that did not exist, and the index byte for byte. Undoing puts back exactly
// this, never what HEAD holds, and then reads it all again to check.
struct Record {
    fs::path folder;  // private, inside the repository's folder; removed at the end
    std::map<std::string, RecordedPath> paths;
    std::set<std::string> new_folders;  // folders above recorded paths that did not exist
    std::optional<fs::path> index_path;
    std::optional<SavedIndex> index;

    // What the restore itself last wrote, taken after each of its writing steps: each path's
    // identity (device, inode), kind, mode, size and digest, and the index's digest. A start
    // after a kill undoes a path only where it still stands so (or as the step under way writes
    // it); anything else was changed since, by the user, and is left alone.
    struct Written {
        RecordedPath::Kind kind = RecordedPath::Kind::Absent;
        std::uint64_t dev = 0, ino = 0;
        unsigned mode = 0;
        std::int64_t size = 0;
        std::string digest;
    };
    std::map<std::string, Written> written;
    std::optional<std::string> index_written;  // digest; "" when there was no index
    std::string step;        // "push", "apply", "put-back", "finish"
    bool step_done = false;  // the step ended and `written` was taken after it
    std::string head, checkpoint;  // the commits the restore works between
    std::string head_ref;          // the branch HEAD named ("" when detached)

    bool keep = false;  // an undo that could not be checked leaves the copies for the user
    int lock_fd = -1;   // held while the restore runs: the next start leaves a live one alone

    // Names the record in the user's own folder too (see restore_marker): only a record this
    // account's program made is ever acted on at a later start.
    std::string token;

    ~Record();
};

// `~/.zorvinta/restores/<token>` (see restores_folder): the account's own note that the record
// with this token is one the program made. A record found in a repository without it (an unpacked
// archive can hold any file under `.git`) is never acted on: what it names could be any file the
// account can write.
std::optional<fs::path> restore_marker(std::string_view token) {
    if (!is_checkpoint_id(token)) return std::nullopt;
    auto folder = restores_folder();
    if (!folder) return std::nullopt;
    return *folder / std::string(token);
}

// Writes the account's note for `token`, naming `folder`, unless it is there already.
Status<std::string> write_marker(std::string_view token, const fs::path& folder) {
    auto marker = restore_marker(token);
    if (!marker) return err(std::string("the account's folder is not known"));
    if (fs::exists(fs::symlink_status(*marker))) return ok();
    std::error_code ec;
    fs::create_directories(marker->parent_path(), ec);
    int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(fmt::format("'{}': {}", marker->string(), std::strerror(errno)));
    bool good = platform::write_all(fd, folder.string()) == 0;
    good = ::close(fd) == 0 && good;
    if (!good) return err(fmt::format("'{}': cannot be written", marker->string()));
    return ok();
}

Record::~Record() {
    std::error_code ec;
    if (!folder.empty() && !keep) {
        fs::remove_all(folder, ec);
        if (auto marker = restore_marker(token)) fs::remove(*marker, ec);
    }
    if (lock_fd >= 0) ::close(lock_fd);
}

// The names on disk that a record's key may stand for, where the record holds it with U+FFFD
// for bytes that are not UTF-8: in each folder, every entry whose name the record would hold so
// (two names that differ only in such bytes are both candidates). Each folder is listed once
// for all the keys asked about.
class NamesOnDisk {
  public:
    explicit NamesOnDisk(fs::path ws) : ws_(std::move(ws)) {}

    std::vector<std::string> candidates(std::string_view key) {
        std::vector<std::string> found{""};
        for (std::size_t from = 0; from <= key.size() && !found.empty();) {
            auto slash = key.find('/', from);
            if (slash == std::string_view::npos) slash = key.size();
            const std::string part(key.substr(from, slash - from));
            from = slash + 1;
            std::vector<std::string> next;
            for (const auto& above : found) {
                const fs::path folder = above.empty() ? ws_ : ws_ / above;
                const auto prefix = above.empty() ? std::string() : above + "/";
                if (struct stat st{}; ::lstat((folder / part).c_str(), &st) == 0) {
                    next.push_back(prefix + part);
                    continue;
                }
                const auto& listing = listed(folder);
                auto it = listing.find(as_recorded(part));
                if (it == listing.end()) continue;
                for (const auto& name : it->second)
                    if (next.size() < kMostCandidates) next.push_back(prefix + name);
            }
            found = std::move(next);
        }
        return found;
    }

  private:
    static constexpr std::size_t kMostCandidates = 16;
    static std::string as_recorded(const std::string& name) {
        return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    const std::map<std::string, std::vector<std::string>>& listed(const fs::path& folder) {
        auto [it, fresh] = folders_.try_emplace(folder.string());
        if (fresh) {
            std::error_code ec;
            for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
                auto name = d->path().filename().string();
                it->second[as_recorded(name)].push_back(std::move(name));
            }
        }
        return it->second;
    }
    fs::path ws_;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> folders_;
};

// How a mode change beneath the project went.
enum class ModeSet {
    Done,        // the file has that mode now
    Failed,      // no regular file reached there without a link, or the change was refused
    OtherNames,  // the file has other names (hard links): its mode is left as it is
};

// Gives the regular file `p` beneath `ws` the mode `mode`, reached with no link followed on the
// way nor at the file: a folder swapped for a link (to the home folder, say) leads nowhere, so no
// file outside the project changes its mode. A file with other names is left alone too: a mode
// belongs to the file, not to the name, and another name of it (`ln -f ~/.bashrc x.sh`) may lie
// anywhere on the file system.
ModeSet chmod_beneath(const fs::path& ws, const std::string& p, mode_t mode) {
    const fs::path rel(p);
    auto dir = platform::open_dir_beneath(ws, rel.parent_path(), false);
    if (!dir) return ModeSet::Failed;
    platform::OwnedFd file(
        ::openat(dir->get(), rel.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return ModeSet::Failed;
    if ((st.st_mode & 07777) == mode) return ModeSet::Done;
    if (st.st_nlink > 1) return ModeSet::OtherNames;
    // A descriptor opened for its path only cannot take a mode itself; its name under /proc
    // reaches that very file, whatever has since been put at `p`.
    const auto held = "/proc/self/fd/" + std::to_string(file.get());
    if (::chmod(held.c_str(), mode) != 0) return ModeSet::Failed;
    return ::fstat(file.get(), &st) == 0 && (st.st_mode & 07777) == mode ? ModeSet::Done
                                                                         : ModeSet::Failed;
}

// Whether a folder on the way to `p` is a link or no folder at all now: nothing is written or
// read through it.
bool through_other(const fs::path& ws, const std::string& p) {
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        struct stat st {};
        if (::lstat((ws / p.substr(0, slash)).c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

// Writes `bytes` over the regular file `at` (no link followed), keeping its mode: beside it, then
// renamed over it, so that it is never half there.
bool write_in_place(const fs::path& at, const std::string& bytes) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto tmp = write_temp_path(at, "eol");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool good = platform::write_all(fd, bytes) == 0 && ::fchmod(fd, st.st_mode & 07777) == 0;
    good = ::close(fd) == 0 && good;
    if (!good || ::rename(tmp.c_str(), at.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Takes the lock of the record in `folder` for this process (kept until the process ends or the
// descriptor is closed); -1 when another process holds it.
int record_lock(const fs::path& folder) {
    int fd = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Status<std::string> copy_aside(const fs::path& from, const fs::path& to, const CancelFlag& cancel) {
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(fmt::format("'{}': {}", to.string(), std::strerror(errno)));
    platform::ReadOptions ro;
    ro.no_follow = true;
    auto copied = platform::copy_regular_file(from, fd, kRecordLimit, &cancel, ro);
    bool closed = ::close(fd) == 0;
    if (!copied) return err(copied.error().describe(from.string()));
    if (!closed) return err(fmt::format("'{}': {}", to.string(), std::strerror(errno)));
    return ok();
}

Status<std::string> take_record(const fs::path& ws, const fs::path& git_dir,
                                const std::set<std::string>& paths, Record& rec,
                                const CancelFlag& cancel) {
    std::string tmpl = (git_dir / "zv-restore-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        return err(fmt::format("cannot make a folder in '{}': {}", git_dir.string(),
                               std::strerror(errno)));
    rec.folder = tmpl;
    rec.lock_fd = record_lock(rec.folder);
    rec.token = persistence::new_uuid();
    // Noted before anything is copied: a record cut off before its manifest is known at the
    // next start as this account's, and only then removed.
    if (auto noted = write_marker(rec.token, rec.folder); !noted) return noted;
    std::size_t n = 0;
    const ReadGuard guard;  // the places looked up once for the record
    for (const auto& p : paths) {
        if (cancel.is_cancelled()) return err(std::string("cancelled"));
        RecordedPath r;
        const fs::path at = ws / p;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                return err(fmt::format("'{}': {}", p, std::strerror(errno)));
            r.kind = RecordedPath::Kind::Absent;
            for (auto up = fs::path(p).parent_path(); !up.empty(); up = up.parent_path()) {
                struct stat ust {};
                if (::lstat((ws / up).c_str(), &ust) == 0) break;
                rec.new_folders.insert(up.string());
            }
        } else if (S_ISREG(st.st_mode)) {
            r.kind = RecordedPath::Kind::File;
            r.mode = st.st_mode & 07777;
            r.copy = rec.folder / std::to_string(n++);
            if (auto why = left_out_of_copies(ws, p, guard)) {
                r.named = true;
                if (::link(at.c_str(), r.copy.c_str()) != 0)
                    return err(fmt::format(
                        "'{}' ({}) can be set aside only under another name of itself, never as "
                        "a copy of its bytes, and that failed: {}",
                        p, *why, std::strerror(errno)));
            } else if (auto c = copy_aside(at, r.copy, cancel); !c) {
                return c;
            }
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            r.kind = RecordedPath::Kind::Link;
            r.target = fs::read_symlink(at, ec).string();
            if (ec) return err(fmt::format("'{}': {}", p, ec.message()));
        } else {
            r.kind = RecordedPath::Kind::Other;
        }
        rec.paths.emplace(p, std::move(r));
    }
    return ok();
}

// A regular file opened for reading without following a link or waiting on a FIFO, with its
// size; -1 for anything else.
int open_regular(const fs::path& p, off_t& size) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = st.st_size;
    return fd;
}

// Reads exactly `n` bytes (fewer only at an error or the end: false).
bool read_exact(int fd, char* to, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, to, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Whether two regular files hold the same bytes: their sizes first, then their bytes side by side
// a piece at a time, up to the first difference. Neither is held whole.
bool same_bytes(const fs::path& a, const fs::path& b) {
    off_t na = 0, nb = 0;
    int fa = open_regular(a, na);
    if (fa < 0) return false;
    int fb = open_regular(b, nb);
    if (fb < 0) {
        ::close(fa);
        return false;
    }
    bool same = na == nb;
    // Buffers of the file's size up to a piece, not zeroed: a restore compares thousands of
    // small files, and two zeroed pieces each (fresh pages every time) cost far more than the
    // reading.
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    const std::size_t room =
        same ? static_cast<std::size_t>(std::min<off_t>(off_t(kPiece), na)) : 0;
    auto x = std::make_unique_for_overwrite<char[]>(room);
    auto y = std::make_unique_for_overwrite<char[]>(room);
    for (off_t at = 0; same && at < na;) {
        auto want = static_cast<std::size_t>(std::min<off_t>(off_t(kPiece), na - at));
        same = read_exact(fa, x.get(), want) && read_exact(fb, y.get(), want) &&
               std::memcmp(x.get(), y.get(), want) == 0;
        at += off_t(want);
    }
    ::close(fa);
    ::close(fb);
    return same;
}

// The size of a regular file, without following a link; none for anything else.
std::optional<off_t> regular_size(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_size;
}

// Whether the path stands now as the record has it. With `bytes` false a file is judged by its
// kind, mode and size alone: for one whose bytes were just compared or written from the copy.
bool as_recorded(const fs::path& ws, const std::string& p, const RecordedPath& r,
                 bool bytes = true) {
    if (r.kind != RecordedPath::Kind::Other && through_other(ws, p)) return false;
    struct stat st {};
    const bool there = ::lstat((ws / p).c_str(), &st) == 0;
    switch (r.kind) {
        case RecordedPath::Kind::Absent:
            return !there;
        case RecordedPath::Kind::Other:
            return true;
        case RecordedPath::Kind::Link: {
            if (!there || !S_ISLNK(st.st_mode)) return false;
            std::error_code ec;
            return fs::read_symlink(ws / p, ec).string() == r.target && !ec;
        }
        case RecordedPath::Kind::File: {
            if (!there || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != r.mode) return false;
            if (regular_size(r.copy) != st.st_size) return false;
            return !bytes || same_bytes(ws / p, r.copy);
        }
    }
    return false;
}

// Puts one path back as recorded: written beside its place and renamed over it, so that a file
// is never half there. A file whose size differs from the copy's is written without reading it;
// one of the same size is read once, to leave it alone when its bytes are right.
bool put_path_back(const fs::path& ws, const std::string& p, const RecordedPath& r) {
    if (r.kind != RecordedPath::Kind::Other && through_other(ws, p)) return false;
    const fs::path at = ws / p;
    std::error_code ec;
    struct stat st {};
    const bool there = ::lstat(at.c_str(), &st) == 0;
    if (r.kind == RecordedPath::Kind::Other) return true;
    if (r.kind == RecordedPath::Kind::Absent) {
        if (!there) return true;
        if (S_ISDIR(st.st_mode)) return fs::remove_all(at, ec), !ec;
        return ::unlink(at.c_str()) == 0;
    }
    if (r.kind == RecordedPath::Kind::Link && as_recorded(ws, p, r)) return true;
    if (r.named) {
        // The file itself takes its name back; nothing of it is copied.
        struct stat kept {};
        if (::lstat(r.copy.c_str(), &kept) != 0) return false;
        if (there && st.st_dev == kept.st_dev && st.st_ino == kept.st_ino) return true;
        fs::create_directories(at.parent_path(), ec);
        if (there && S_ISDIR(st.st_mode)) fs::remove_all(at, ec);
        auto tmp = write_temp_path(at, "undo");
        if (::link(r.copy.c_str(), tmp.c_str()) != 0) return false;
        if (::rename(tmp.c_str(), at.c_str()) != 0) {
            ::unlink(tmp.c_str());
            return false;
        }
        return true;
    }
    // The content may be right with only the mode changed.
    if (there && r.kind == RecordedPath::Kind::File && S_ISREG(st.st_mode) &&
        regular_size(r.copy) == st.st_size && same_bytes(at, r.copy)) {
        if ((st.st_mode & 07777) == r.mode) return true;
        // A file with other names keeps its mode: a new file with the recorded bytes and mode
        // takes this name instead, and the other names keep what they have.
        if (st.st_nlink <= 1) return chmod_beneath(ws, p, r.mode) == ModeSet::Done;
    }
    fs::create_directories(at.parent_path(), ec);
    if (there && S_ISDIR(st.st_mode)) fs::remove_all(at, ec);
    auto tmp = write_temp_path(at, "undo");
    if (r.kind == RecordedPath::Kind::Link) {
        if (::symlink(r.target.c_str(), tmp.c_str()) != 0) return false;
    } else {
        int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) return false;
        auto c = platform::copy_regular_file(r.copy, out, kRecordLimit);
        bool good = c.ok() && ::fchmod(out, r.mode) == 0;
        good = ::close(out) == 0 && good;
        if (!good) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (::rename(tmp.c_str(), at.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}


// The blob each of `paths` (from the top) has in the checkpoint's commit or its untracked files.
std::map<std::string, std::string> checkpoint_blobs(const fs::path& root, const std::string& cp,
                                                    bool has_untracked,
                                                    const std::set<std::string>& paths,
                                                    const GitOptions& go) {
    std::map<std::string, std::string> out;
    for (const auto& tree : {cp, cp + "^3"}) {
        if (tree != cp && !has_untracked) continue;
        auto listed = run_git(root, {"ls-tree", "-r", "-z", "--full-tree", tree}, raw_copy(go));
        if (!listed) continue;
        for (const auto& entry : nul_split(listed.value())) {
            auto tab = entry.find('\t');
            auto sp = entry.rfind(' ', tab);
            if (tab == std::string::npos || sp == std::string::npos) continue;
            auto path = entry.substr(tab + 1);
            if (paths.count(path) && !entry.starts_with("120000 "))
                out[path] = entry.substr(sp + 1, tab - sp - 1);
        }
    }
    return out;
}

// The checkpoint's files (from the top, each with its digest at create) that held the bytes they
// had at create once the checkpoint was applied, and that a later step had git write again: where
// git reads the file as the checkpoint's content still, it gets those bytes back (the stored blob
// in either line-ending form, or the record's copy, whichever has the digest). A file the
// changes made since changed reads otherwise and is left as they made it.
void put_checkpoint_bytes_again(const fs::path& root, const std::string& cp, bool has_untracked,
                                const std::map<std::string, std::string>& exact,
                                const Record& rec, const GitOptions& go) {
    if (exact.empty()) return;
    std::vector<std::string> paths;
    for (const auto& [p, digest] : exact) paths.push_back(p);
    auto now = hash_listed_files(root, paths, nullptr);
    if (!now) return;
    std::set<std::string> moved;
    for (const auto& [p, digest] : exact) {
        auto d = now->find(p);
        if (d == now->end() || d->second == digest || !regular_size(root / p)) continue;
        moved.insert(p);
    }
    if (moved.empty()) return;
    const auto blob_of = checkpoint_blobs(root, cp, has_untracked, moved, go);
    std::vector<std::string> order(moved.begin(), moved.end());
    std::vector<std::string> ids;
    std::map<std::string, std::string> seen;  // path → the blob git reads it as now
    for (std::size_t at = 0; at < order.size(); at += 200) {
        const auto end = std::min(order.size(), at + 200);
        std::vector<std::string> args = {"hash-object", "--"};
        for (auto i = at; i < end; ++i) args.push_back(order[i]);
        auto hashed = run_git(root, args, raw_copy(go));
        if (!hashed) return;
        std::string_view rest = hashed.value();
        for (auto i = at; i < end; ++i) {
            const auto nl = rest.find('\n');
            seen[order[i]] = std::string(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
    }
    for (const auto& [p, blob] : blob_of)
        if (seen[p] == blob) ids.push_back(blob);
    auto blobs = read_blobs(root, ids, go);
    for (const auto& [p, blob] : blob_of) {
        if (seen[p] != blob || through_other(root, p)) continue;
        const auto& want = exact.at(p);
        bool done = false;
        if (blobs)
            if (auto b = blobs->find(blob); b != blobs->end())
                for (const auto& form : line_ending_forms(b->second))
                    if (text_digest(form) == want) {
                        done = write_in_place(root / p, form);
                        break;
                    }
        if (done) continue;
        auto r = rec.paths.find(p);
        if (r == rec.paths.end() || r->second.kind != RecordedPath::Kind::File || r->second.named)
            continue;
        auto bytes = platform::read_regular_file(r->second.copy, std::size_t(64) << 20);
        if (bytes && text_digest(bytes.value()) == want) write_in_place(root / p, bytes.value());
    }
}

// ---- One restore ----

Status<std::string> write_manifest(const Record& rec, const fs::path& ws,
                                   const std::string& auto_name, const std::string& saved_commit,
                                   std::string_view state);

struct Restore {
    fs::path ws;
    GitOptions reading;  // read-only git: stops at the cancel
    // git that changes the tree, the index or the stash: stops at the cancel too, and what it
    // did is undone from the record.
    GitOptions writing;
    // The steps after a cancel or after the tree holds the result (the look at the stash, the
    // auto-save's drop): short, bounded, run whole.
    GitOptions cleanup;
    const CancelFlag* cancel = nullptr;
    fs::path git_dir;
    std::vector<std::string> scope;
    Record rec;
    std::string auto_name, saved_commit;
    bool saved_untracked = false;  // the auto-save has its third parent, the untracked files
    // Whether git's note of its last merge result (AUTO_MERGE, written by a merge that stopped
    // at a conflict) was there before: one the restore's apply left goes with the restore.
    bool auto_merge_was = true;
    void clear_auto_merge() const {
        if (!auto_merge_was && !git_dir.empty()) ::unlink((git_dir / "AUTO_MERGE").c_str());
    }

    // Back to the record: every recorded path, the folders the restore made, the index; then all
    // of it looked at again. The paths that are not as they were, if any. A file's bytes are read
    // at most once, where its size agrees with the copy's: the undo costs what the restore
    // changed, not what the tree holds.
    std::vector<std::string> undo() {
        std::set<std::string> wrong;
        for (const auto& [p, r] : rec.paths)
            if (!put_path_back(ws, p, r)) wrong.insert(p);
        // Deepest first: a folder the restore made goes once it is empty.
        for (auto it = rec.new_folders.rbegin(); it != rec.new_folders.rend(); ++it) {
            std::error_code ec;
            if (fs::is_empty(ws / *it, ec) && !ec) fs::remove(ws / *it, ec);
        }
        put_index_back();
        // Each file's bytes were compared or written from the copy above: kind, mode and size
        // say whether a later step moved it.
        std::vector<std::string> differ;
        for (const auto& [p, r] : rec.paths)
            if (wrong.count(p) || !as_recorded(ws, p, r, false)) differ.push_back(p);
        if (rec.index_path) {
            auto now = platform::read_regular_file(*rec.index_path, kIndexLimit);
            const bool same = rec.index ? (now && now.value() == rec.index->bytes) : !now;
            if (!same) differ.push_back(rec.index_path->filename().string() + " (the index)");
        }
        return differ;
    }

    // ---- What the restore wrote, for a start after a kill ----

    Record::Written state_now(const std::string& p,
                              const std::map<std::string, std::string>* digests) const {
        Record::Written w;
        struct stat st {};
        if (through_other(ws, p)) {
            w.kind = RecordedPath::Kind::Other;
            return w;
        }
        if (::lstat((ws / p).c_str(), &st) != 0) return w;
        w.dev = st.st_dev;
        w.ino = st.st_ino;
        w.mode = st.st_mode & 07777;
        w.size = st.st_size;
        w.kind = S_ISREG(st.st_mode)   ? RecordedPath::Kind::File
                 : S_ISLNK(st.st_mode) ? RecordedPath::Kind::Link
                                       : RecordedPath::Kind::Other;
        if (digests)
            if (auto d = digests->find(p); d != digests->end()) w.digest = d->second;
        return w;
    }

    static bool same_state(const Record::Written& now, const Record::Written& then) {
        if (now.kind != then.kind) return false;
        switch (now.kind) {
            case RecordedPath::Kind::Absent:
                return true;
            case RecordedPath::Kind::Other:
                return false;
            case RecordedPath::Kind::Link:
                return !now.digest.empty() && now.digest == then.digest;
            case RecordedPath::Kind::File:
                return now.dev == then.dev && now.ino == then.ino && now.mode == then.mode &&
                       now.size == then.size && !now.digest.empty() && now.digest == then.digest;
        }
        return false;
    }

    std::vector<std::string> recorded_paths() const {
        std::vector<std::string> out;
        for (const auto& [p, r] : rec.paths)
            if (r.kind != RecordedPath::Kind::Other) out.push_back(p);
        return out;
    }

    std::string index_digest() const {
        if (!rec.index_path) return {};
        auto bytes = platform::read_regular_file(*rec.index_path, kIndexLimit);
        return bytes ? text_digest(bytes.value()) : std::string();
    }

    // Takes what the restore has written so far and notes that `next` is under way.
    void advance(std::string next) {
        rec.written.clear();
        const auto paths = recorded_paths();
        auto digests = hash_listed_files(ws, paths, nullptr);
        for (const auto& p : paths) rec.written[p] = state_now(p, digests ? &*digests : nullptr);
        rec.index_written = index_digest();
        rec.step = std::move(next);
        rec.step_done = false;
        (void)write_manifest(rec, ws, auto_name, saved_commit, "recorded");
    }

    // The undo at a start after a kill: a path goes back to the record only where it stands as
    // the restore last wrote it (the same file, by identity and digest) or as the step that was
    // under way writes it (its content one the step's commits hold, or gone where the step
    // removes); every other path, and the index, changed since and is left alone.
    struct Settled {
        std::vector<std::string> changed_since, differ;
        std::size_t undone = 0;
    };
    Settled undo_where_unchanged(const GitOptions& go) {
        Settled out;
        const auto paths = recorded_paths();
        auto digests = hash_listed_files(ws, paths, nullptr);
        const auto* dmap = digests ? &*digests : nullptr;
        const bool under_way = !rec.step.empty() && !rec.step_done;
        std::vector<std::string> trees;
        if (under_way) {
            if (rec.step == "push") trees = {rec.head};
            if (rec.step == "apply") trees = {rec.checkpoint, rec.checkpoint + "^3"};
            if (rec.step == "put-back")
                trees = {rec.checkpoint, rec.checkpoint + "^3", saved_commit, saved_commit + "^3"};
        }
        // What the checkpoint's base holds: the apply removes only what the checkpoint deleted.
        std::set<std::string> in_base;
        if (under_way && rec.step == "apply" && !rec.checkpoint.empty())
            for (const auto& e : raw_list(ws,
                                          {"ls-tree", "-r", "-z", "--name-only", "--full-tree",
                                           rec.checkpoint + "^1"},
                                          go))
                in_base.insert(e);
        std::map<std::string, std::set<std::string>> files_of, links_of;  // path → blob ids
        for (const auto& t : trees) {
            if (t.empty() || t.starts_with("^")) continue;
            for (const auto& e : raw_list(ws, {"ls-tree", "-r", "-z", "--full-tree", t}, go)) {
                auto tab = e.find('\t');
                auto sp = e.rfind(' ', tab);
                if (tab == std::string::npos || sp == std::string::npos) continue;
                auto& into = e.starts_with("120000 ") ? links_of : files_of;
                into[e.substr(tab + 1)].insert(e.substr(sp + 1, tab - sp - 1));
            }
        }
        const bool removes = under_way && (rec.step == "push" || rec.step == "apply");
        // Whether the step under way removes `p`: the push takes away what HEAD does not hold
        // (an untracked or newly added file), the apply what the checkpoint deleted. A path gone
        // otherwise was deleted since, by the user.
        auto step_removes = [&](const std::string& p) {
            const bool in_tree = files_of.count(p) || links_of.count(p);
            if (rec.step == "push") return !in_tree;
            if (rec.step == "apply") return in_base.count(p) && !in_tree;
            return false;
        };
        std::set<std::string> undo;
        std::vector<std::string> absent;  // gone now, as the restore left them
        std::vector<std::string> to_hash;
        std::vector<std::pair<std::string, std::string>> links;  // path, target
        for (const auto& p : paths) {
            const auto& r = rec.paths.at(p);
            if (as_recorded(ws, p, r)) continue;
            const auto now = state_now(p, dmap);
            if (auto w = rec.written.find(p); w != rec.written.end() && same_state(now, w->second)) {
                undo.insert(p);
                if (now.kind == RecordedPath::Kind::Absent) absent.push_back(p);
                continue;
            }
            if (now.kind == RecordedPath::Kind::Absent && removes && step_removes(p)) {
                undo.insert(p);
                absent.push_back(p);
                continue;
            }
            if (now.kind == RecordedPath::Kind::File && files_of.count(p)) {
                to_hash.push_back(p);
                continue;
            }
            if (now.kind == RecordedPath::Kind::Link && links_of.count(p)) {
                std::error_code ec;
                links.emplace_back(p, fs::read_symlink(ws / p, ec).string());
                continue;
            }
            out.changed_since.push_back(p);
        }
        // As git would store them (its conversions applied): one hashing per 200 files.
        for (std::size_t at = 0; at < to_hash.size(); at += 200) {
            const auto end = std::min(to_hash.size(), at + 200);
            std::vector<std::string> args = {"hash-object", "--"};
            for (auto i = at; i < end; ++i) args.push_back(to_hash[i]);
            auto ids = run_git(ws, args, raw_copy(go));
            std::string_view rest = ids ? std::string_view(ids.value()) : std::string_view();
            for (auto i = at; i < end; ++i) {
                const auto nl = rest.find('\n');
                const std::string id(rest.substr(0, nl));
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                if (files_of[to_hash[i]].count(id))
                    undo.insert(to_hash[i]);
                else
                    out.changed_since.push_back(to_hash[i]);
            }
        }
        if (!links.empty()) {
            std::vector<std::string> ids;
            for (const auto& [p, t] : links) ids.insert(ids.end(), links_of[p].begin(), links_of[p].end());
            auto blobs = read_blobs(ws, ids, go);
            for (const auto& [p, target] : links) {
                bool ours = false;
                for (const auto& id : links_of[p])
                    if (blobs)
                        if (auto b = blobs->find(id); b != blobs->end() && b->second == target)
                            ours = true;
                if (ours)
                    undo.insert(p);
                else
                    out.changed_since.push_back(p);
            }
        }
        // A path gone as the restore left it cannot be told from one the user deleted since:
        // once anything shows the user's hand, none of them comes back.
        if (!out.changed_since.empty())
            for (const auto& p : absent) {
                undo.erase(p);
                out.changed_since.push_back(p);
            }
        for (const auto& p : undo) {
            const auto& r = rec.paths.at(p);
            if (put_path_back(ws, p, r) && as_recorded(ws, p, r, false))
                ++out.undone;
            else
                out.differ.push_back(p);
        }
        for (auto it = rec.new_folders.rbegin(); it != rec.new_folders.rend(); ++it) {
            std::error_code ec;
            if (fs::is_empty(ws / *it, ec) && !ec) fs::remove(ws / *it, ec);
        }
        if (rec.index_path) {
            auto now = platform::read_regular_file(*rec.index_path, kIndexLimit);
            const bool as_before = rec.index ? (now && now.value() == rec.index->bytes) : !now;
            bool ours = rec.index_written && now && text_digest(now.value()) == *rec.index_written;
            if (!as_before && !ours && under_way) {
                // What a step under way leaves staged is its own: the restore's paths, each with
                // content one of the step's commits holds. Anything else was staged since.
                std::string failed;
                auto staged = raw_list(ws, {"diff-index", "--cached", "--raw", "-z", "HEAD"}, go,
                                       &failed);
                ours = failed.empty();
                // ":<old mode> <new mode> <old id> <new id> <status>", then the path.
                for (std::size_t i = 0; ours && i + 1 < staged.size(); i += 2) {
                    const auto& head = staged[i];
                    const auto& p = staged[i + 1];
                    std::string id;
                    if (auto sp = head.rfind(' '); sp != std::string::npos && sp > 0)
                        if (auto before = head.rfind(' ', sp - 1); before != std::string::npos)
                            id = head.substr(before + 1, sp - before - 1);
                    const bool gone = id.find_first_not_of('0') == std::string::npos;
                    ours = rec.paths.count(p) &&
                           ((gone && removes) || (files_of.count(p) && files_of[p].count(id)) ||
                            (links_of.count(p) && links_of[p].count(id)));
                }
            }
            if (!as_before && ours) {
                put_index_back();
                auto again = platform::read_regular_file(*rec.index_path, kIndexLimit);
                const bool back = rec.index ? (again && again.value() == rec.index->bytes) : !again;
                if (!back) out.differ.push_back("the index");
            } else if (!as_before) {
                out.changed_since.push_back("the index (what is staged)");
            }
        }
        return out;
    }

    void put_index_back() {
        if (!rec.index_path) return;
        if (rec.index)
            write_bytes_atomically(*rec.index_path, *rec.index);
        else
            ::unlink(rec.index_path->c_str());
    }

    bool cancelled() const { return cancel && cancel->is_cancelled(); }

    // The processes of the writing gits this restore ended at the cancel (each git's group, as
    // it was when asked to end).
    std::set<pid_t> ended;

    // A writing git stopped at the cancel is asked to end (SIGTERM), and given a moment: on that
    // signal git removes the lock files it holds itself (tempfile.c removes every lock and
    // temporary file on a signal), so no lock file of another program is ever touched here. Only
    // what is left past the moment is killed.
    bool stop_writing_git(pid_t leader) {
        if (!cancelled()) return false;
        auto group = processes_of_group(leader);
        ended.insert(group.begin(), group.end());
        ::kill(-leader, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until && !processes_of_group(leader).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }

    // The live (not yet ended) processes whose group is `leader`'s.
    static std::vector<pid_t> processes_of_group(pid_t leader) {
        std::vector<pid_t> out;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            platform::ReadOptions ro;
            auto stat = platform::read_regular_file(it->path() / "stat", 4096, nullptr, ro);
            if (!stat) continue;
            // "pid (comm) state ppid pgrp …": the name may hold anything, so read after its end.
            const auto close = stat.value().rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            long ppid = 0, pgrp = 0;
            if (std::sscanf(stat.value().c_str() + close + 1, " %c %ld %ld", &state, &ppid,
                            &pgrp) != 3)
                continue;
            if (pgrp == leader && state != 'Z' && state != 'X')
                out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
        }
        return out;
    }

    // What a git this restore ended leaves that git itself would have removed at its own end:
    // the temporary index a stash push names after its process ("index.stash.<pid>"). Only the
    // names of this restore's own processes are removed; any other program's file stays.
    void clear_what_ended_gits_left() {
        if (git_dir.empty()) return;
        for (pid_t pid : ended)
            for (const auto& name :
                 {fmt::format("index.stash.{}", pid), fmt::format("index.stash.{}.lock", pid)})
                ::unlink((git_dir / name).c_str());
    }

    // Where the auto-save stands now, by its commit: "" when it is not in the stash, nothing when
    // the stash cannot be listed. Without a commit (a push stopped before it was read back), by
    // its name.
    std::optional<std::string> auto_save_ref() {
        if (saved_commit.empty()) {
            auto list = run_git(ws, {"stash", "list"}, cleanup);
            if (!list) return std::nullopt;
            auto found = find_stash_entry(list.value(), auto_name, true);
            return found ? *found : std::string();
        }
        auto list = run_git(ws, {"stash", "list", "--format=%gd %H"}, cleanup);
        if (!list) return std::nullopt;
        std::string_view rest = list.value();
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            auto line = rest.substr(0, nl);
            auto sp = line.find(' ');
            if (sp != std::string_view::npos && line.substr(sp + 1) == saved_commit)
                return std::string(line.substr(0, sp));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return std::string();
    }

    // The failed restore's answer (its first line `why`), after undoing it from the record.
    // A cancel says only that: whatever step it stopped, that step's git has ended by now.
    ToolError failed(const std::string& why, const std::vector<std::string>& files) {
        const bool stopped = cancelled();
        if (stopped) clear_what_ended_gits_left();
        auto differ = undo();
        clear_auto_merge();
        std::string text = stopped ? std::string("Failed to restore checkpoint: cancelled") : why;
        if (!files.empty() && !stopped) text += "\nFiles: " + joined(files);
        // The tree is back as it was, byte for byte: the auto-save would only be a second copy,
        // and each failed try would leave one more.
        if (differ.empty() && !saved_commit.empty())
            (void)drop_stash_commit(ws, saved_commit, cleanup);
        auto where = auto_save_ref();
        std::string copy;
        if (!where)
            copy = fmt::format(
                " A copy of the changes may be in the stash as `{}` (the stash "
                "could not be listed).",
                auto_name);
        else if (!where->empty())
            copy = fmt::format(
                " A copy of the changes stays in the stash `{}` ({}; drop it with "
                "`git stash drop` once checked).",
                auto_name, *where);
        if (!differ.empty()) {
            rec.keep = true;
            // Told here, and undone as far as it could be: the next start leaves it alone, since
            // the files may have changed again by then.
            (void)write_manifest(rec, ws, auto_name, saved_commit, "kept");
            text += fmt::format(
                "\nThe restore could not be undone: {} differ from what was there before. The "
                "files as they were are kept in '{}'.{}",
                joined(differ), rec.folder.string(), copy);
        } else
            text +=
                "\nNothing was changed: the work tree, the index and the untracked files are "
                "as they were, byte for byte." +
                copy;
        return ToolError::execution(std::move(text));
    }
};

// ---- The record on disk, for the next start ----

// The record's description, beside its copies: written once the record is whole (before the
// restore changes anything) and again as the restore goes on, so that a restore ended by a kill,
// a crash or a power cut is found at the next start and undone from it. Paths are kept as hex of
// their bytes: a name need not be UTF-8.
constexpr const char* kManifestName = "record.json";
constexpr const char* kIndexCopyName = "index";
constexpr std::string_view kRecordPrefix = "zv-restore-";
// The most a record's description may hold: a restore whose record would be larger is refused
// before it changes anything, and nothing larger is read back.
constexpr std::size_t kManifestLimit = std::size_t(16) << 20;

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// ".git" in any letter case: a folder git keeps its own files in on a system that folds case.
bool is_git_folder_name(std::string_view name) {
    if (name.size() != 4 || name[0] != '.') return false;
    for (std::size_t i = 1; i < 4; ++i)
        if ((name[i] | 0x20) != "git"[i - 1]) return false;
    return true;
}

std::optional<std::string> bytes_of(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// "recorded": nothing is known to be changed yet beyond what the record can undo; "finished": the
// tree holds the restore's result and only the clean-up was left; "kept": the restore failed, its
// undo left files different, and the answer said where the record's copies are.
Status<std::string> write_manifest(const Record& rec, const fs::path& ws,
                                   const std::string& auto_name, const std::string& saved_commit,
                                   std::string_view state) {
    json paths = json::array();
    for (const auto& [p, r] : rec.paths) {
        const char* kind = r.kind == RecordedPath::Kind::File    ? "file"
                           : r.kind == RecordedPath::Kind::Link  ? "link"
                           : r.kind == RecordedPath::Kind::Other ? "other"
                                                                 : "absent";
        json one = {{"path", hex_of(p)}, {"kind", kind}, {"mode", r.mode}};
        if (r.kind == RecordedPath::Kind::Link) one["target"] = hex_of(r.target);
        if (r.kind == RecordedPath::Kind::File) one["copy"] = r.copy.filename().string();
        if (r.named) one["named"] = true;
        paths.push_back(std::move(one));
    }
    json folders = json::array();
    for (const auto& f : rec.new_folders) folders.push_back(hex_of(f));
    json written = json::array();
    for (const auto& [p, w] : rec.written)
        written.push_back({{"path", hex_of(p)},
                           {"kind", static_cast<int>(w.kind)},
                           {"dev", w.dev},
                           {"ino", w.ino},
                           {"mode", w.mode},
                           {"size", w.size},
                           {"digest", w.digest}});
    json m = {{"state", state},
              {"step", rec.step},
              {"step_done", rec.step_done},
              {"head", rec.head},
              {"head_ref", rec.head_ref},
              {"checkpoint", rec.checkpoint},
              {"written", std::move(written)},
              {"token", rec.token},
              {"work_tree", hex_of(ws.string())},
              {"paths", std::move(paths)},
              {"new_folders", std::move(folders)},
              {"auto_save", auto_name},
              {"auto_save_commit", saved_commit}};
    if (rec.index_written) m["index_written"] = *rec.index_written;
    if (rec.index_path) {
        m["index_path"] = hex_of(rec.index_path->string());
        m["index_kept"] = rec.index.has_value();
        if (rec.index)
            m["index_times"] = {rec.index->times[0].tv_sec, rec.index->times[0].tv_nsec,
                                rec.index->times[1].tv_sec, rec.index->times[1].tv_nsec};
    }
    // The account's note first, then the index copy: a manifest is only ever beside everything
    // it names.
    if (auto noted = write_marker(rec.token, rec.folder); !noted) return noted;
    const auto index_copy = rec.folder / kIndexCopyName;
    if (rec.index && !fs::exists(fs::symlink_status(index_copy))) {
        int fd =
            ::open(index_copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return err(fmt::format("'{}': {}", index_copy.string(), std::strerror(errno)));
        bool good = platform::write_all(fd, rec.index->bytes) == 0 && ::fsync(fd) == 0;
        good = ::close(fd) == 0 && good;
        if (!good) return err(fmt::format("'{}': cannot be written", index_copy.string()));
    }
    const auto text = m.dump();
    if (text.size() > kManifestLimit)
        return err(fmt::format("the record of the {} paths it would touch is larger than {}",
                               rec.paths.size(), platform::size_text(kManifestLimit)));
    const auto tmp = rec.folder / "record.json.new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(fmt::format("'{}': {}", tmp.string(), std::strerror(errno)));
    bool good = platform::write_all(fd, text) == 0 && ::fsync(fd) == 0;
    good = ::close(fd) == 0 && good;
    if (!good || ::rename(tmp.c_str(), (rec.folder / kManifestName).c_str()) != 0)
        return err(fmt::format("'{}': the restore's record cannot be written",
                               (rec.folder / kManifestName).string()));
    return ok();
}

// The record a manifest describes, read back; nothing when the manifest does not read as one.
struct ReadRecord {
    fs::path work_tree;
    std::string state, auto_name, saved_commit;
};

std::optional<ReadRecord> read_manifest(const fs::path& folder, Record& rec) {
    platform::ReadOptions ro;
    ro.no_follow = true;
    auto text = platform::read_regular_file(folder / kManifestName, kManifestLimit, nullptr, ro);
    if (!text) return std::nullopt;
    auto m = zv::parse_json_bounded<json>(text.value());
    if (!m.is_object()) return std::nullopt;
    try {
        ReadRecord out;
        out.state = m.at("state").get<std::string>();
        rec.token = m.at("token").get<std::string>();
        auto ws = bytes_of(m.at("work_tree").get<std::string>());
        if (!ws) return std::nullopt;
        out.work_tree = *ws;
        out.auto_name = m.value("auto_save", std::string());
        out.saved_commit = m.value("auto_save_commit", std::string());
        // Only paths inside the work tree, as the restore recorded them: never one inside a git
        // folder (this repository's or a nested one's), which git never lists.
        auto in_tree = [](const std::string& p) {
            fs::path rel(p);
            bool fine = !p.empty() && !rel.is_absolute();
            for (const auto& part : rel)
                fine = fine && part != ".." && !part.empty() && !is_git_folder_name(part.string());
            return fine;
        };
        for (const auto& one : m.at("paths")) {
            auto p = bytes_of(one.at("path").get<std::string>());
            if (!p || !in_tree(*p)) return std::nullopt;
            RecordedPath r;
            const auto kind = one.at("kind").get<std::string>();
            r.mode = one.value("mode", 0u) & 07777;
            if (kind == "file") {
                r.kind = RecordedPath::Kind::File;
                auto copy = one.at("copy").get<std::string>();
                if (copy.empty() || copy.find('/') != std::string::npos) return std::nullopt;
                r.copy = folder / copy;
                r.named = one.value("named", false);
            } else if (kind == "link") {
                r.kind = RecordedPath::Kind::Link;
                auto t = bytes_of(one.at("target").get<std::string>());
                if (!t) return std::nullopt;
                r.target = *t;
            } else if (kind == "other") {
                r.kind = RecordedPath::Kind::Other;
            } else {
                r.kind = RecordedPath::Kind::Absent;
            }
            rec.paths.emplace(*p, std::move(r));
        }
        rec.step = m.value("step", std::string());
        rec.step_done = m.value("step_done", false);
        rec.head = m.value("head", std::string());
        rec.head_ref = m.value("head_ref", std::string());
        rec.checkpoint = m.value("checkpoint", std::string());
        if (m.contains("index_written")) rec.index_written = m.at("index_written").get<std::string>();
        if (m.contains("written"))
            for (const auto& one : m.at("written")) {
                auto p = bytes_of(one.at("path").get<std::string>());
                if (!p || !in_tree(*p)) return std::nullopt;
                Record::Written w;
                const int kind = one.at("kind").get<int>();
                if (kind < 0 || kind > 3) return std::nullopt;
                w.kind = static_cast<RecordedPath::Kind>(kind);
                w.dev = one.at("dev").get<std::uint64_t>();
                w.ino = one.at("ino").get<std::uint64_t>();
                w.mode = one.at("mode").get<unsigned>();
                w.size = one.at("size").get<std::int64_t>();
                w.digest = one.at("digest").get<std::string>();
                rec.written.emplace(*p, std::move(w));
            }
        for (const auto& f : m.at("new_folders")) {
            auto p = bytes_of(f.get<std::string>());
            if (!p || !in_tree(*p)) return std::nullopt;
            rec.new_folders.insert(*p);
        }
        if (m.contains("index_path")) {
            auto ip = bytes_of(m.at("index_path").get<std::string>());
            if (!ip) return std::nullopt;
            rec.index_path = fs::path(*ip);
            if (m.value("index_kept", false)) {
                auto bytes =
                    platform::read_regular_file(folder / kIndexCopyName, kIndexLimit, nullptr, ro);
                if (!bytes) return std::nullopt;
                SavedIndex si;
                si.bytes = std::move(bytes).value();
                const auto& t = m.at("index_times");
                si.times[0].tv_sec = t.at(0).get<std::int64_t>();
                si.times[0].tv_nsec = t.at(1).get<std::int64_t>();
                si.times[1].tv_sec = t.at(2).get<std::int64_t>();
                si.times[1].tv_nsec = t.at(3).get<std::int64_t>();
                rec.index = std::move(si);
            }
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Why the repository is in no state for a restore, in git's words: an operation under way, a
// lock another git holds, unmerged files. Nothing is touched before this is asked.
std::optional<std::string> repository_busy(const fs::path& ws, const fs::path& git_dir,
                                           const GitOptions& go) {
    struct stat st {};
    if (::lstat((git_dir / "index.lock").c_str(), &st) == 0)
        return fmt::format(
            "Unable to create '{}': File exists. Another git process seems to be "
            "running in this repository; if it ended, remove the file",
            (git_dir / "index.lock").string());
    const std::pair<const char*, const char*> underway[] = {
        {"MERGE_HEAD", "You have not concluded your merge (MERGE_HEAD exists)"},
        {"rebase-merge", "A rebase is in progress (rebase-merge exists)"},
        {"rebase-apply", "A rebase or am is in progress (rebase-apply exists)"},
        {"CHERRY_PICK_HEAD", "A cherry-pick is in progress (CHERRY_PICK_HEAD exists)"},
        {"REVERT_HEAD", "A revert is in progress (REVERT_HEAD exists)"},
    };
    for (const auto& [name, why] : underway)
        if (::lstat((git_dir / name).c_str(), &st) == 0) return std::string(why);
    std::string failed;
    // Plumbing only: `git diff` would write the index it refreshes.
    auto entries = raw_list(ws, {"ls-files", "--unmerged", "-z", "--full-name", ":/"}, go, &failed);
    if (!failed.empty()) return fmt::format("the unmerged files could not be listed: {}", failed);
    std::set<std::string> unmerged;
    for (const auto& e : entries)
        if (auto tab = e.find('\t'); tab != std::string::npos) unmerged.insert(e.substr(tab + 1));
    if (!unmerged.empty())
        return fmt::format("{}: needs merge",
                           joined(std::vector<std::string>(unmerged.begin(), unmerged.end())));
    return std::nullopt;
}

}  // namespace

namespace {

// What to do when the large-file filter could not smudge an object: its server is never reached
// here (lfs.url names none), so an object that is not in the local store cannot come back until
// the user fetches it. Names the file and the object from git-lfs's own words ("Error downloading
// object: <path> (<oid>)"); nothing for another failure.
std::string lfs_missing_note(std::string_view error) {
    constexpr std::string_view kMarker = "Error downloading object: ";
    const auto at = error.find(kMarker);
    if (at == std::string_view::npos && error.find("smudge filter lfs failed") == std::string::npos)
        return {};
    std::string what = "a large file";
    if (at != std::string_view::npos) {
        auto rest = error.substr(at + kMarker.size());
        const auto open = rest.find(" (");
        const auto close = open == std::string_view::npos ? open : rest.find(')', open);
        if (close != std::string_view::npos)
            what = fmt::format("the large file '{}' (object {})", rest.substr(0, open),
                               rest.substr(open + 2, close - open - 2));
    }
    return fmt::format(
        "\n{} is not on this machine, and this program never downloads large files: run `git "
        "lfs pull` in the project to fetch it, then restore again.",
        what.substr(0, 1) == "a" ? "A large file" + what.substr(std::string("a large file").size())
                                 : "The" + what.substr(3));
}

// A restore that ends before it changed anything says so.
ToolError unchanged(std::string why) {
    return ToolError::execution(std::move(why) + ". Nothing was changed.");
}

}  // namespace

namespace {

ToolResult restore_steps(const CheckpointContext& ctx, const std::string& id,
                         const CheckpointTimings& timings, const CancelFlag& cancel);

}  // namespace

// Every restore answers, whenever it is cancelled: the one who cancels waits for this answer from
// the first step on (the steps before the record only read, and end at the cancel), so the
// "cancelled" it gives, with what it put back, always follows the notice of the cancel.
ToolResult restore_checkpoint(const CheckpointContext& ctx, const std::string& id,
                              const CheckpointTimings& timings, const CancelFlag& cancel) {
    MustFinish must_finish;
    constexpr std::string_view kCancelledUnchanged =
        "Failed to restore checkpoint: cancelled before it changed anything. Nothing was changed.";
    if (cancel.is_cancelled()) return err(ToolError::execution(std::string(kCancelledUnchanged)));
    auto r = restore_steps(ctx, id, timings, cancel);
    if (r || !cancel.is_cancelled()) return r;
    const auto text = r.error().text();
    // A step that only read, stopped by the cancel, answers in the restore's own words.
    if (!text.starts_with("Failed to restore checkpoint: cancelled") &&
        (text == kWriteCancelled || text.ends_with("Nothing was changed.")))
        return err(ToolError::execution(std::string(kCancelledUnchanged)));
    return r;
}

namespace {

ToolResult restore_steps(const CheckpointContext& ctx, const std::string& id,
                         const CheckpointTimings& timings, const CancelFlag& cancel) {
    if (!ctx.workspace) return err(ToolError::execution("No workspace path set"));
    Restore rs;
    rs.ws = *ctx.workspace;
    const fs::path& ws = rs.ws;
    rs.cancel = &cancel;
    rs.reading.cancel = &cancel;
    rs.reading.timeout = std::chrono::minutes(10);
    // Stopped by the cancel as well: the record puts back what a git stopped half-way did, and
    // its locks are cleared.
    rs.writing.cancel = &cancel;
    rs.writing.timeout = std::chrono::minutes(10);
    rs.writing.stop_when = [&rs](pid_t leader) { return rs.stop_writing_git(leader); };
    rs.writing.check_every = std::chrono::milliseconds(20);
    rs.cleanup.timeout = std::chrono::seconds(30);
    // What git will open is judged once for the steps up to the apply, and once again after it:
    // the checkpoint's files (an attributes file, an .lfsconfig) are then in the tree.
    rs.reading.judged = rs.writing.judged = rs.cleanup.judged = platform::new_git_judgment();
    GitOptions& go = rs.reading;

    // An auto-save (the changes an earlier restore set aside) is restored like a checkpoint: it
    // is the road back an answer names. It has no row; its entry is the one with its very name.
    const bool auto_save = is_auto_save_name(id);
    persistence::CheckpointRecord auto_record;
    std::optional<std::optional<persistence::CheckpointRecord>> row;
    if (auto_save) {
        auto_record.id = id;
        auto_record.description = "the changes an earlier restore set aside";
        auto_record.file_hashes = "{}";
        row.emplace(auto_record);
    } else {
        row = persistence::ask(ctx.persist_tx, persistence::msg::GetCheckpoint{id, {}},
                               timings.persist_reply);
    }
    if (!row || !*row)
        return err(ToolError::execution(
            fmt::format("Checkpoint '{}' not found in database — has it been deleted?", id)));
    const auto& record = **row;

    // Applying runs the filter and merge drivers the files name: none may be the repository's.
    if (auto refused = refuse_repository_commands(ws, "restore checkpoints", cancel, go.judged))
        return err(unchanged(refused->text()));
    // One restore, create or delete of this repository at a time, whichever copy of the program
    // runs it: held from before the record to the end of the answer.
    auto common = git_common_dir(ws, go);
    if (!common) return err(unchanged(fmt::format("git rev-parse failed: {}", common.error())));
    auto held = lock_repository(common.value(), "restore", &cancel, kRepositoryLockWait);
    if (!held)
        return err(ToolError::execution(
            cancel.is_cancelled()
                ? std::string(kWriteCancelled)
                : fmt::format("Cannot restore a checkpoint now: {}. Nothing was changed.",
                              held.error())));
    const auto waited = waited_line(held.value());
    // The checkpoint's entry and its commit from one listing: from here on the restore works on
    // that commit, wherever other writers of the stash move its entry meanwhile.
    auto list = stash_entries(ws, go);
    if (!list) return err(unchanged(fmt::format("git stash list failed: {}", list.error())));
    auto found_entry =
        auto_save ? Result<CheckpointEntry, std::string>(
                        CheckpointEntry{entry_by_message(list.value(), id, true), std::string()})
                  : checkpoint_entry(ws, id, record.file_hashes, list.value(), go);
    if (!found_entry)
        return err(unchanged(
            fmt::format("The checkpoint's stash entry could not be checked: {}", found_entry.error())));
    auto entry = found_entry->entry;
    if (!entry)
        return err(ToolError::execution(fmt::format(
            "Stash for checkpoint '{}' no longer exists in git. It may have been manually removed "
            "via `git stash drop` or `git stash clear`. The database record remains but cannot be "
            "restored.{}",
            id,
            found_entry->foreign.empty()
                ? std::string()
                : fmt::format(" The entry {} carries its message but is not the one the "
                              "checkpoint stored; it was neither applied nor changed.",
                              found_entry->foreign))));
    const std::optional<std::string> first_ref = entry->ref;
    const std::string cp = entry->commit;
    auto head = run_git(ws, {"rev-parse", "--verify", "HEAD"}, go);
    if (!head) return err(unchanged(fmt::format("git rev-parse failed: {}", head.error())));

    auto index_path = git_index_path(ws, &cancel, go.judged);
    if (!index_path)
        return err(unchanged(fmt::format("git rev-parse failed: {}", index_path.error())));
    const fs::path git_dir = index_path.value().parent_path();
    rs.git_dir = git_dir;
    {
        struct stat st {};
        rs.auto_merge_was = ::lstat((git_dir / "AUTO_MERGE").c_str(), &st) == 0;
    }
    // The index as the user left it, before any git below refreshes what it caches of the files.
    rs.rec.index_path = index_path.value();
    auto saved_index = save_index(index_path.value(), cancel);
    if (!saved_index)
        return err(unchanged(
            fmt::format("Cannot keep the index before restoring: {}", saved_index.error())));
    rs.rec.index = std::move(saved_index.value());
    // A merge, a rebase or a lock under way is the user's or another git's: refused as it is.
    if (auto busy = repository_busy(ws, git_dir, go))
        return err(ToolError::execution(
            fmt::format("Cannot restore a checkpoint now: {}. Nothing was changed.", *busy)));

    // The backups folder is the undo history: never stashed, never rolled back.
    auto scoped = project_pathspec(ws, go);
    if (!scoped) return err(unchanged("Cannot restore a checkpoint: " + scoped.error()));
    rs.scope = std::move(scoped).value();

    // Everything a restore may touch, listed before anything changes; a listing that fails
    // refuses the restore, since what it would not see could not be put back.
    std::string unlisted;
    auto top_list = [&](const std::vector<std::string>& args) {
        return raw_list(ws, args, go, &unlisted);
    };
    std::set<std::string> touched;
    std::vector<std::string> cp_paths, dirty;
    // Plumbing only, which never writes the index: `git diff` would refresh it and write it back.
    auto with_scope = [&](std::vector<std::string> args) {
        args.insert(args.end(), rs.scope.begin(), rs.scope.end());
        return args;
    };
    // The files the checkpoint itself deleted are among its paths, but it holds no version of
    // them: one still gone at the restore was not deleted since.
    std::set<std::string> cp_deleted;
    {
        auto listed =
            top_list({"diff-tree", "-r", "--name-status", "--no-renames", "-z", cp + "^1", cp});
        for (std::size_t i = 0; i + 1 < listed.size(); i += 2) {
            if (listed[i] == "D") cp_deleted.insert(listed[i + 1]);
            cp_paths.push_back(std::move(listed[i + 1]));
        }
    }
    // A restore writes nothing outside the project: a checkpoint that holds a file beyond it (one
    // made of a whole repository the project lies in, or of a credential store within it) is
    // refused before anything changes.
    {
        const auto inside = top_list(
            with_scope({"diff-tree", "-r", "--name-only", "--no-renames", "-z", cp + "^1", cp}));
        const std::set<std::string> in_project(inside.begin(), inside.end());
        for (const auto& p : cp_paths)
            if (unlisted.empty() && !in_project.count(p))
                return err(ToolError::execution(fmt::format(
                    "Cannot restore checkpoint '{}': it holds '{}', which is not the project's "
                    "(outside '{}', or a store of credentials or the assistant's own folder "
                    "within it), and a restore writes only the project's files. Apply stash "
                    "{} with git yourself if you want all of it back. Nothing was changed.",
                    id, quoted_name(p), ws.string(), *first_ref)));
    }
    const bool cp_has_untracked =
        run_git(ws, {"rev-parse", "--verify", "--quiet", cp + "^3"}, go).ok();
    if (cp_has_untracked)
        for (auto& p : top_list({"ls-tree", "-r", "-z", "--name-only", "--full-tree", cp + "^3"}))
            cp_paths.push_back(std::move(p));
    // The checkpoint's own paths (from the top): what it stored as changed, added, removed or
    // untracked at create. The restore writes these and no other; every other file keeps what
    // it holds now, whatever HEAD, the branch, the index's flags or the ignore rules did since.
    const std::set<std::string> held_top(cp_paths.begin(), cp_paths.end());
    // The changes set aside and put back are the project's only: what lies beyond it is neither
    // recorded nor touched.
    for (auto& p :
         top_list(with_scope({"diff-index", "--name-only", "--no-renames", "-z", "HEAD"})))
        dirty.push_back(std::move(p));
    for (auto& p : top_list(with_scope({"diff-files", "--name-only", "--no-renames", "-z"})))
        dirty.push_back(std::move(p));
    for (auto& p :
         top_list(with_scope({"ls-files", "-z", "--others", "--exclude-standard", "--full-name"})))
        dirty.push_back(std::move(p));
    if (!unlisted.empty() || cancel.is_cancelled())
        return err(ToolError::execution(
            cancel.is_cancelled()
                ? std::string(kWriteCancelled)
                : fmt::format("Cannot restore a checkpoint now: the files it would touch could not "
                              "be listed: {}. Nothing was changed.",
                              unlisted)));
    auto top = run_git(ws, {"rev-parse", "--show-toplevel"}, go);
    if (!top) return err(unchanged(fmt::format("git rev-parse failed: {}", top.error())));
    const fs::path root = top.value();
    // The changed files the read guard closes, known by what each file is (a hard link of a key
    // under any name), stay out of the auto-save: git never hashes them into the stash, and they
    // stay in the tree as they are.
    GuardedFiles kept_out = guarded_among(ws, rs.scope, dirty);
    // Those the scope leaves out by name are never set aside either, and are named the same way.
    const auto by_name = guarded_by_name(ws, rs.scope, go);
    for (const auto& p : cp_paths) touched.insert(p);
    for (const auto& p : dirty)
        if (!p.ends_with("/")) touched.insert(p);  // an untracked repository is left alone

    // git neither reads nor writes beyond a link in the tree (a folder replaced by a link since
    // the checkpoint): such a path could be neither set aside nor put back. Refused before
    // anything changes.
    {
        std::map<std::string, bool> link_at;  // each folder looked at once
        for (const auto& p : touched) {
            for (auto slash = p.find('/'); slash != std::string::npos;
                 slash = p.find('/', slash + 1)) {
                const std::string folder = p.substr(0, slash);
                auto [it, fresh] = link_at.try_emplace(folder, false);
                if (fresh) {
                    struct stat st {};
                    it->second = ::lstat((root / folder).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
                }
                if (it->second)
                    return err(ToolError::execution(fmt::format(
                        "Failed to restore checkpoint: '{}' lies beyond the link '{}' (a folder "
                        "replaced by a link since the checkpoint), and git writes nothing through "
                        "a link. Move the link away, then restore again. Nothing was changed.",
                        quoted_name(p), quoted_name(folder))));
            }
        }
    }

    // git counts an ignored file as its own to remove, and the auto-save keeps none: one that
    // stands where the checkpoint puts a folder would be lost. Refused before anything changes.
    if (auto in_way = ignored_in_the_way(
            root,
            top_list(with_scope({"ls-files", "-z", "--others", "--ignored", "--exclude-standard",
                                 "--directory", "--full-name"})),
            cp_paths))
        return err(ToolError::execution(fmt::format(
            "Failed to restore checkpoint: the ignored file '{}' stands where the checkpoint "
            "puts '{}'; git would remove it and nothing would keep it. Move it away, then "
            "restore again. Nothing was changed.",
            quoted_name(in_way->first), quoted_name(in_way->second))));

    // The record: the index and every path above, byte for byte.
    if (auto taken = take_record(root, git_dir, touched, rs.rec, cancel); !taken)
        return err(ToolError::execution(
            cancel.is_cancelled()
                ? std::string(kWriteCancelled)
                : fmt::format("Cannot keep the files before restoring: {}. Nothing was changed.",
                              taken.error())));
    if (cancel.is_cancelled()) return err(ToolError::execution(std::string(kWriteCancelled)));
    rs.ws = root;  // the record's paths are the repository's; the undo works from its top

    // From here on every git step runs whole and a cancel is looked at between steps: it undoes
    // what was done from the record.
    rs.auto_name = auto_save_name();
    rs.rec.head = head.value();
    if (auto branch = run_git(ws, {"symbolic-ref", "-q", "HEAD"}, go)) rs.rec.head_ref = *branch;
    rs.rec.checkpoint = cp;
    rs.rec.step = "push";
    // On disk before anything changes: a restore that never ends is undone at the next start.
    if (auto m = write_manifest(rs.rec, rs.ws, rs.auto_name, "", "recorded"); !m)
        return err(ToolError::execution(fmt::format(
            "Cannot keep the files before restoring: {}. Nothing was changed.", m.error())));
    // The auto-save is the entry the push stored under this restore's own name, found by that
    // name in the stash after the push (another writer may have stored entries above it since)
    // and checked to be made on HEAD; from then on it is known by its commit. A clean tree makes
    // none.
    auto find_auto_save = [&]() -> Status<std::string> {
        auto listed = stash_entries(ws, rs.writing);
        if (!listed) return err(fmt::format("the stash cannot be read back: {}", listed.error()));
        auto found = entry_by_message(listed.value(), rs.auto_name, true);
        if (!found) return ok();
        auto parents = run_git(ws, {"log", "-1", "--format=%P", found->commit}, rs.writing);
        if (!parents)
            return err(fmt::format("the auto-save cannot be read back: {}", parents.error()));
        if (!parents.value().starts_with(head.value()))
            return err(std::string("the entry named as the auto-save was not made on HEAD"));
        rs.saved_commit = found->commit;
        rs.saved_untracked = std::count(parents.value().begin(), parents.value().end(), ' ') >= 2;
        (void)write_manifest(rs.rec, rs.ws, rs.auto_name, rs.saved_commit, "recorded");
        return ok();
    };
    std::vector<std::string> push = {"stash", "push", "-u", "-m", rs.auto_name};
    push.insert(push.end(), rs.scope.begin(), rs.scope.end());
    for (auto& part : guarded_exclusions(rs.scope, kept_out)) push.push_back(std::move(part));
    kept_out.insert(kept_out.end(), by_name.begin(), by_name.end());
    auto pushed = run_git(ws, push, rs.writing);
    // Found even when the push failed part-way: an entry it stored goes with the failed restore.
    auto saved = find_auto_save();
    if (!pushed)
        return err(rs.failed(
            fmt::format("Failed to save current changes before restore: {}", pushed.error()), {}));
    if (!saved)
        return err(
            rs.failed("Failed to save current changes before restore: " + saved.error(), {}));
    if (rs.saved_commit.empty() && !dirty.empty() &&
        pushed.value().find("No local changes") == std::string::npos)
        return err(rs.failed(
            "Failed to save current changes before restore: the push made no stash entry", {}));
    if (cancel.is_cancelled()) return err(rs.failed("Failed to restore checkpoint: cancelled", {}));
    rs.advance("apply");

    // Quiet: the status git prints after applying is not read, and costs a walk of the tree.
    if (auto a = run_git(ws, {"stash", "apply", "--quiet", cp}, rs.writing); !a) {
        auto unmerged = raw_list(ws, {"diff", "--name-only", "--diff-filter=U", "-z"}, rs.writing);
        return err(rs.failed(
            "Failed to restore checkpoint: " + a.error() + lfs_missing_note(a.error()), unmerged));
    }
    rs.reading.judged = rs.writing.judged = rs.cleanup.judged = platform::new_git_judgment();
    if (cancel.is_cancelled()) return err(rs.failed("Failed to restore checkpoint: cancelled", {}));

    // The integrity check, against the hashes taken at the checkpoint. A file whose bytes git
    // wrote otherwise (its line-ending conversion, a filter) but that the record holds with the
    // checkpoint's very digest gets those bytes: the tree held exactly the checkpoint's file.
    std::string report;
    // The files (from the top) that hold the checkpoint's very bytes now: kept as they are.
    std::set<std::string> exact;
    std::map<std::string, std::string> exact_digest;  // from the top → the digest at create
    // The files the checkpoint does not hold that differ from what they held at create: kept.
    std::vector<std::string> kept_since;
    auto stored = zv::parse_json_bounded<json>(record.file_hashes);
    std::map<std::string, unsigned> stored_modes;
    if (stored.is_object() && !stored.empty()) {
        if (auto m = stored.find(""); m != stored.end() && m->is_object())
            if (auto inner = m->find("modes"); inner != m->end() && inner->is_object())
                for (auto it = inner->begin(); it != inner->end(); ++it)
                    if (it.value().is_number_unsigned())
                        stored_modes[it.key()] = it.value().get<unsigned>() & 07777;
        // Only the files the checkpoint recorded are compared: those are the ones read.
        std::vector<std::string> recorded;
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (it.value().is_string()) recorded.push_back(it.key());
        // A name that is not UTF-8 stands in the record with U+FFFD for its odd bytes (the
        // record is JSON): it is looked for on disk by that form, every name of that form
        // compared, and named as it is there.
        std::map<std::string, std::vector<std::string>> real_of;
        NamesOnDisk names(*ctx.workspace);
        for (const auto& k : recorded)
            if (k.find("\xEF\xBF\xBD") != std::string::npos)
                if (auto c = names.candidates(k); !c.empty()) real_of[k] = std::move(c);
        std::vector<std::string> listed = recorded;
        for (const auto& [k, reals] : real_of)
            listed.insert(listed.end(), reals.begin(), reals.end());
        auto now = hash_listed_files(*ctx.workspace, listed, &cancel);
        std::map<std::string, std::string> current =
            now ? std::move(now.value()) : std::map<std::string, std::string>{};
        std::map<std::string, std::string> chosen;  // the candidate each key stands for
        for (auto& [k, reals] : real_of) {
            const auto want = stored.find(k);
            const std::string expected =
                want != stored.end() && want->is_string() ? want->get<std::string>() : "";
            std::string pick;
            for (const auto& real : reals) {
                auto f = current.find(real);
                if (f == current.end()) continue;
                if (pick.empty() || f->second == expected) pick = real;
                if (f->second == expected) break;
            }
            if (pick.empty()) continue;
            chosen[k] = pick;
            current[k] = current[pick];
        }
        auto on_disk = [&](const std::string& k) {
            auto r = chosen.find(k);
            return r == chosen.end() ? k : r->second;
        };
        const fs::path rel = fs::path(*ctx.workspace).lexically_relative(root);
        auto top_of = [&](const std::string& k) {
            return (rel == "." ? fs::path(on_disk(k)) : rel / on_disk(k))
                .lexically_normal()
                .string();
        };
        // The digests of the files the checkpoint does not hold only say whether they changed
        // since: such a file is named as kept, never written.
        std::map<std::string, std::string> checkpoints_own;  // key → digest at create
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            if (!it.value().is_string()) continue;
            const auto want = it.value().get<std::string>();
            if (held_top.count(top_of(it.key()))) {
                checkpoints_own[it.key()] = want;
                continue;
            }
            auto found = current.find(it.key());
            if (found == current.end() || found->second != want)
                kept_since.push_back(on_disk(it.key()));
        }
        // A link the checkpoint held that git wrote back as a file holding its target (where the
        // repository has links off, core.symlinks=false) is made a link again: its digest says
        // it was one.
        for (const auto& [key, want] : checkpoints_own) {
            auto found = current.find(key);
            if (found == current.end() || found->second == want) continue;
            const auto at = fs::path(*ctx.workspace) / on_disk(key);
            struct stat st {};
            if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                // A checkpoint made before links had digests of their own holds a link as the
                // digest of its target's text.
                std::error_code ec;
                auto target = fs::read_symlink(at, ec);
                if (!ec && text_digest(target.string()) == want) current[key] = want;
                continue;
            }
            if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096)
                continue;
            auto text = platform::read_regular_file(at, 4096);
            if (!text || text.value().empty() || link_digest(text.value()) != want) continue;
            const auto tmp = write_temp_path(at, "link");
            if (::symlink(text.value().c_str(), tmp.c_str()) == 0 &&
                ::rename(tmp.c_str(), at.c_str()) == 0)
                current[key] = want;
            else
                ::unlink(tmp.c_str());  // named below as a mismatch
        }
        for (const auto& [key, want] : checkpoints_own) {
            auto found = current.find(key);
            if (found != current.end() && found->second == want) continue;
            auto r = rs.rec.paths.find(top_of(key));
            if (r == rs.rec.paths.end() || r->second.kind != RecordedPath::Kind::File) continue;
            auto digest = hash_listed_files(rs.rec.folder, {r->second.copy.filename().string()});
            if (digest && digest->size() == 1 && digest->begin()->second == want &&
                put_path_back(root, r->first, r->second))
                current[key] = want;
        }
        // A file whose bytes differ only by what git converts when it writes (line endings under
        // core.autocrlf or an eol attribute) gets the bytes the checkpoint had on disk: the
        // stored blob, or it with CRLF line endings, whichever has the digest taken at create.
        // Nothing else passes: a file is checked against that digest, never against the entry.
        {
            std::map<std::string, std::string> differing;  // path from the top → key
            for (const auto& [key, want] : checkpoints_own) {
                auto found = current.find(key);
                if (found == current.end() || found->second == want) continue;
                struct stat st {};
                if (::lstat((fs::path(*ctx.workspace) / on_disk(key)).c_str(), &st) != 0 ||
                    !S_ISREG(st.st_mode))
                    continue;
                differing[top_of(key)] = key;
            }
            if (!differing.empty()) {
                std::map<std::string, std::string> blob_of;
                for (const auto& tree : {cp, cp + "^3"}) {
                    if (tree != cp && !cp_has_untracked) continue;
                    for (const auto& entry :
                         raw_list(root, {"ls-tree", "-r", "-z", "--full-tree", tree}, rs.cleanup)) {
                        auto tab = entry.find('\t');
                        auto sp = entry.rfind(' ', tab);
                        if (tab == std::string::npos || sp == std::string::npos) continue;
                        auto path = entry.substr(tab + 1);
                        if (differing.count(path) && !entry.starts_with("120000 "))
                            blob_of[path] = entry.substr(sp + 1, tab - sp - 1);
                    }
                }
                std::vector<std::string> ids;
                for (const auto& [path, blob] : blob_of) ids.push_back(blob);
                auto blobs = read_blobs(root, ids, rs.cleanup);
                for (const auto& [path, blob] : blob_of) {
                    auto bytes = blobs ? blobs->find(blob) : decltype(blobs->find(blob))();
                    if (!blobs || bytes == blobs->end()) continue;
                    const auto& key = differing[path];
                    const auto& want = checkpoints_own[key];
                    for (const auto& form : line_ending_forms(bytes->second))
                        if (text_digest(form) == want && !through_other(root, path) &&
                            write_in_place(root / path, form)) {
                            current[key] = want;
                            break;
                        }
                }
            }
        }
        std::size_t total = 0, matched = 0;
        std::vector<std::string> lines;
        for (const auto& [key, expected] : checkpoints_own) {
            ++total;
            auto found = current.find(key);
            if (found == current.end())
                lines.push_back(fmt::format("❌  {}: file missing after restore",
                                            quoted_name(on_disk(key))));
            else if (found->second != expected)
                lines.push_back(fmt::format("❌  {}: hash mismatch (expected {}, got {})",
                                            quoted_name(on_disk(key)), expected, found->second));
            else {
                ++matched;
                exact.insert(top_of(key));
                exact_digest[top_of(key)] = expected;
            }
        }
        if (!lines.empty()) {
            std::string joined_lines;
            for (std::size_t i = 0; i < lines.size(); ++i)
                joined_lines += (i ? "\n" : "") + lines[i];
            report =
                fmt::format("\n\n⚠️  Integrity check: {}/{} files match, {} mismatch(es):\n{}",
                            matched, total, lines.size(), joined_lines);
        }
    }
    if (cancel.is_cancelled()) return err(rs.failed("Failed to restore checkpoint: cancelled", {}));

    PutBack back;
    if (!rs.saved_commit.empty()) rs.advance("put-back");
    if (!rs.saved_commit.empty()) {
        std::set<std::string> held(cp_paths.begin(), cp_paths.end());
        for (const auto& p : cp_deleted) held.erase(p);
        back = put_back_changes(root, rs.saved_commit, rs.saved_untracked, rs.scope, held,
                                cp_deleted, rs.rec.folder, rs.writing);
        if (!back.error.empty())
            // Nothing half-merged is left behind: the whole restore is undone.
            return err(rs.failed(
                fmt::format("Failed to restore checkpoint: the changes made since cannot go back "
                            "on top: {}",
                            back.error),
                back.collided));
    }
    if (cancel.is_cancelled()) return err(rs.failed("Failed to restore checkpoint: cancelled", {}));
    // The user's index as it was: files untracked before stay untracked.
    rs.put_index_back();
    rs.clear_auto_merge();

    // Files git holds as the same content as before the restore (its conversions of line endings,
    // a large-file pointer) keep the bytes and the mode they had: the user's settings decide what
    // git writes, and a restore leaves such a file as the user had it.
    for (const auto& [p, r] : rs.rec.paths) {
        if (r.kind != RecordedPath::Kind::File || exact.count(p) || as_recorded(root, p, r))
            continue;
        struct stat st {};
        if (::lstat((root / p).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Its other bits as the user had them; whether it is executable as the checkpoint has
        // it (git set that from the checkpoint's entry).
        const mode_t mode = (st.st_mode & 0100) == (r.mode & 0100) ? r.mode : (st.st_mode & 07777);
        if (same_bytes(root / p, r.copy)) {
            chmod_beneath(root, p, mode);
            continue;
        }
        auto was = run_git(root, {"hash-object", "--path=" + p, "--", r.copy.string()}, rs.writing);
        auto now = run_git(root, {"hash-object", "--", p}, rs.writing);
        if (was && now && was.value() == now.value() && put_path_back(root, p, r))
            chmod_beneath(root, p, mode);
    }
    // Putting a change back on top writes its file again through git's conversions, even where
    // the change is the checkpoint's own: the checkpoint's files that held its bytes get them
    // again, where git still reads them as the checkpoint's content.
    put_checkpoint_bytes_again(root, cp, cp_has_untracked, exact_digest, rs.rec, rs.cleanup);
    const fs::path ws_rel = fs::path(*ctx.workspace).lexically_relative(root);
    auto top_path = [&](const std::string& k) {
        return (ws_rel == "." ? fs::path(k) : ws_rel / k).lexically_normal().string();
    };
    // git keeps only "executable or not": the mode a file had at the checkpoint comes back with
    // its bytes, on the checkpoint's own files whose mode was not changed since.
    for (auto it = stored_modes.begin(); it != stored_modes.end();)
        if (!held_top.count(top_path(it->first)) || back.mode_since.count(top_path(it->first)))
            it = stored_modes.erase(it);
        else
            ++it;
    if (!stored_modes.empty()) {
        std::vector<std::string> paths;
        for (const auto& [p, mode] : stored_modes) paths.push_back(p);
        auto digests = hash_listed_files(*ctx.workspace, paths, nullptr);
        std::vector<std::string> unset, shared;
        for (const auto& [p, mode] : stored_modes) {
            auto d = digests ? digests->find(p) : decltype(digests->find(p))();
            auto want = stored.find(p);
            // A file whose bytes are not the checkpoint's is named by the check above.
            if (!digests || d == digests->end() || want == stored.end() || !want->is_string() ||
                d->second != want->get<std::string>())
                continue;
            switch (chmod_beneath(*ctx.workspace, p, static_cast<mode_t>(mode))) {
                case ModeSet::Done:
                    break;
                case ModeSet::Failed:
                    unset.push_back(p);
                    break;
                case ModeSet::OtherNames:
                    shared.push_back(p);
                    break;
            }
        }
        if (!unset.empty())
            report += fmt::format(
                "\n\n⚠️ The mode these files had at the checkpoint could not be "
                "given back: {}",
                joined(unset));
        if (!shared.empty())
            report += fmt::format(
                "\n\n⚠️ The mode these files had at the checkpoint was not given back, since "
                "each has other names (hard links) that may lie outside the project, and a "
                "mode changes every name of a file: {}",
                joined(shared));
    }

    if (cancel.is_cancelled()) return err(rs.failed("Failed to restore checkpoint: cancelled", {}));
    // The tree holds the restore's result: a start after a kill from here on only clears up.
    // Where that cannot be written, the record goes now: a start after a kill must never put
    // back what was there before a restore that had finished.
    std::string unmarked;
    if (auto m = write_manifest(rs.rec, rs.ws, rs.auto_name, rs.saved_commit, "finished"); !m) {
        const auto manifest = rs.rec.folder / kManifestName;
        if (::unlink(manifest.c_str()) != 0 && errno != ENOENT)
            unmarked = fmt::format(
                "\n\n⚠️ The restore's record {} could not be marked finished ({}): remove that "
                "folder before the next start, or the start puts back the files as they were "
                "before this restore.",
                quoted_name(rs.rec.folder.string()), m.error());
    }
    // The answer says what was done, in this order: the checkpoint's files, the changes made
    // since and put back on top (or set aside, and where), what the checkpoint does not hold.
    std::string reply;
    std::string on_top, set_aside;
    if (!rs.saved_commit.empty()) {
        std::string later;
        for (std::size_t i = 0; i < back.on_top.size() && i < 50; ++i)
            later += (i ? ", " : "") + back.on_top[i];
        if (back.on_top.size() > 50) later += fmt::format(" and {} more", back.on_top.size() - 50);
        if (!back.on_top.empty())
            on_top = fmt::format(
                "\n\n↩ Not held by the checkpoint (it did not change them), so kept as they "
                "were before the restore: {}.",
                later);
        if (!back.deleted.empty())
            set_aside += fmt::format(
                "\n\n⚠️ Deleted or renamed since the checkpoint, put back as the checkpoint has "
                "them: {}.",
                joined(back.deleted));
        if (!back.kind_changed.empty())
            set_aside += fmt::format(
                "\n\n⚠️ A folder since the checkpoint, which has a link or a file there: {}. "
                "Its files are kept in the stash.",
                joined(std::vector<std::string>(back.kind_changed.begin(),
                                                back.kind_changed.end())));
    }
    // The auto-save goes once every change it holds is back in the tree; otherwise it stays, named
    // by its message (its place in the stash moves as entries come and go).
    bool dropped = false;
    std::string kept_copy;
    if (!rs.saved_commit.empty() && back.clean()) {
        auto drop = drop_stash_commit(ws, rs.saved_commit, rs.cleanup);
        dropped = drop && !drop->gone;
        if (!dropped)
            kept_copy = fmt::format(
                "\n\n✅ A copy of those changes stays in the stash as `{}` (it could not be "
                "removed: {}); `git stash list` shows it, drop it once checked.",
                rs.auto_name, drop ? std::string("not found") : drop.error());
    }
    // The checkpoint's entry, where it stands now that the stash holds what it will hold.
    auto now_list = stash_entries(ws, rs.cleanup);
    auto cp_ref = now_list ? entry_by_commit(now_list.value(), cp) : std::nullopt;
    const std::string stash_line =
        cp_ref ? cp_ref->ref : cp;
    if (back.clean() && report.find("Integrity check") == std::string::npos) {
        reply = fmt::format("✅ Checkpoint restored: `{}`\n- Description: {}\n- Stash: {}", id,
                            record.description, stash_line);
    } else if (back.clean()) {
        reply = fmt::format(
            "⚠️ Checkpoint restored, but not every file holds what the checkpoint stored (named "
            "below): `{}`\n- Description: {}\n- Stash: {}",
            id, record.description, stash_line);
    } else {
        reply = fmt::format(
            "⚠️ Checkpoint restored, except where the changes made since collide with it: `{}`\n"
            "- Description: {}\n- Stash: {}\n- Collided (the checkpoint's version is in the tree; "
            "yours is kept in the stash as `{}`): {}",
            id, record.description, stash_line, rs.auto_name, joined(back.collided));
    }
    reply += report + unmarked;
    if (!kept_out.empty()) {
        reply +=
            "\n\n⚠️ Left out of the auto-save (the read guard closes them, and a stash is a "
            "copy), kept in place as they are:";
        for (const auto& [rel, why] : kept_out) reply += fmt::format("\n  - {}: {}", rel, why);
    }
    reply += on_top;
    {
        // Changed since by what git does not count as uncommitted work (a commit, a switch of
        // branch, a rebase, a file git was told to overlook or no longer tracks): not the
        // checkpoint's to change.
        std::vector<std::string> kept;
        for (const auto& p : kept_since)
            if (!back.since.count(top_path(p))) kept.push_back(p);
        if (!kept.empty())
            reply += fmt::format(
                "\n\n↩ Not held by the checkpoint (it did not change them), and different now "
                "from what they held at it, so kept as they are now: {}.",
                joined(kept));
    }
    reply += set_aside;
    if (dropped)
        reply +=
            "\n\n✅ The changes made since the checkpoint are back on top; the auto-save that "
            "held them while the checkpoint was applied was removed from the stash.";
    reply += kept_copy;
    if (!back.clean())
        reply += fmt::format(
            "\n\n⚠️ Every change made since is kept in the stash as `{}`. To bring your version "
            "of the collided files back over the checkpoint's, restore it with the checkpoint "
            "tool: operation \"restore\", id \"{}\" (what the tree holds then is set aside the "
            "same way). `git stash list` shows it; drop it once done.",
            rs.auto_name, rs.auto_name);
    return waited + reply;
}

}  // namespace

namespace {

// The repository's files above `workspace`, found without git: the nearest `.git` folder, or the
// folder a `.git` file names; and the work tree's top, the folder that holds that `.git`.
struct RepoPlace {
    fs::path top, git_dir;
};

std::optional<RepoPlace> repository_near(const fs::path& workspace) {
    std::error_code ec;
    fs::path at = fs::absolute(workspace, ec).lexically_normal();
    for (int depth = 0; depth < 256; ++depth) {
        const auto dot = at / ".git";
        auto kind = fs::symlink_status(dot, ec).type();
        if (kind == fs::file_type::directory) return RepoPlace{at, dot};
        if (kind == fs::file_type::regular) {
            platform::ReadOptions ro;
            ro.no_follow = true;
            auto text = platform::read_regular_file(dot, 4096, nullptr, ro);
            if (!text || !text.value().starts_with("gitdir:")) return std::nullopt;
            std::string named = text.value().substr(7);
            while (!named.empty() && (named.back() == '\n' || named.back() == '\r'))
                named.pop_back();
            while (!named.empty() && named.front() == ' ') named.erase(0, 1);
            return RepoPlace{at, fs::path(named).is_absolute() ? fs::path(named) : at / named};
        }
        if (!at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
    return std::nullopt;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (a.lexically_normal() == b.lexically_normal()) return true;
    return fs::equivalent(a, b, ec) && !ec;
}

// A record this account's program made in the repository: the account's note (its token) and the
// folder it names there.
struct OwnRecord {
    std::string token;
    fs::path folder;
};

// The account's notes that name a record folder directly inside `git_dir`. Only the account's own
// folder is listed and only its small notes are read: nothing of the repository is read first.
std::vector<OwnRecord> own_records_in(const fs::path& git_dir) {
    std::vector<OwnRecord> out;
    auto notes = restores_folder();
    if (!notes) return out;
    std::error_code ec;
    for (fs::directory_iterator it(*notes, ec), end; !ec && it != end; it.increment(ec)) {
        const auto token = it->path().filename().string();
        if (!is_checkpoint_id(token)) continue;
        platform::ReadOptions ro;
        ro.no_follow = true;
        auto named = platform::read_regular_file(it->path(), 4096, nullptr, ro);
        if (!named || named.value().empty()) continue;
        const fs::path folder(named.value());
        if (!folder.is_absolute() || !folder.filename().string().starts_with(kRecordPrefix) ||
            !same_folder(folder.parent_path(), git_dir))
            continue;
        out.push_back({token, folder});
    }
    std::sort(out.begin(), out.end(),
              [](const OwnRecord& a, const OwnRecord& b) { return a.folder < b.folder; });
    return out;
}

// Whether `folder` is a folder of this account, itself and not a link to one.
bool own_folder(const fs::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Whether the process `pid` is a git the program started on the repository `git_dir`: its
// environment names that repository and carries the program's guards.
bool program_git_of(const std::string& pid, const std::string& git_dir) {
    platform::ReadOptions ro;
    auto env = platform::read_regular_file("/proc/" + pid + "/environ", 1 << 20, nullptr, ro);
    if (!env) return false;
    const std::string& e = env.value();
    auto has = [&](const std::string& entry) {
        for (std::size_t at = 0; at < e.size();) {
            auto end = e.find('\0', at);
            if (end == std::string::npos) end = e.size();
            if (e.compare(at, end - at, entry) == 0) return true;
            at = end + 1;
        }
        return false;
    };
    return has("GIT_DIR=" + git_dir) && has("GCM_INTERACTIVE=never");
}

// A program killed in the middle of a restore leaves the git it ran (and what that git started)
// running on: a start waits for those of this repository to end, up to a bound, before it puts
// anything back, so that nothing writes beside the undo and a stash entry they make is named.
// True when none is left.
bool wait_for_program_gits(const fs::path& git_dir, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    const std::string dir = git_dir.lexically_normal().string();
    const auto self = std::to_string(::getpid());
    for (;;) {
        bool any = false;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end && !any;
             it.increment(ec)) {
            const auto pid = it->path().filename().string();
            if (pid.empty() || pid == self ||
                pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            struct stat st {};
            if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
            any = program_git_of(pid, dir);
        }
        if (!any) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// What one of the account's own records says and does at a start.
// `lock` is the record's own lock, taken by the caller: the restore that made it has ended.
std::string recover_one(const OwnRecord& own, const RepoPlace& place, const fs::path& workspace,
                        int lock) {
    const auto shown = quoted_name(own.folder.string());
    Restore rs;
    rs.rec.token = own.token;
    rs.rec.lock_fd = lock;
    rs.rec.folder = own.folder;  // removed when `rs` ends, unless kept below
    struct stat st {};
    if (::lstat((own.folder / kManifestName).c_str(), &st) != 0 && errno == ENOENT)
        return fmt::format(
            "A checkpoint restore was interrupted before it changed anything; its unfinished "
            "record '{}' was removed.",
            shown);
    auto keep_it = [&](std::string text) {
        rs.rec.keep = true;
        rs.rec.token.clear();
        return text;
    };
    auto read = read_manifest(own.folder, rs.rec);
    if (!read || rs.rec.token != own.token)
        return keep_it(fmt::format(
            "A checkpoint restore was interrupted, and its record '{}' cannot be read: nothing "
            "was put back. Its copies of the files are kept there.",
            shown));
    // The record acts on the repository it lies in, and on nothing else: its work tree is the
    // one that holds this `.git`, its index the one git uses here.
    GitOptions go;
    go.timeout = std::chrono::minutes(1);
    auto index = git_index_path(workspace, nullptr);
    const bool same_repository =
        same_folder(read->work_tree, place.top) && index && rs.rec.index_path &&
        rs.rec.index_path->lexically_normal() == index.value().lexically_normal() &&
        same_folder(index.value().parent_path(), place.git_dir);
    if (!same_repository)
        return keep_it(fmt::format(
            "A checkpoint restore was interrupted, but its record '{}' names {} where this "
            "repository is {}: nothing was put back, and the record is kept.",
            shown, quoted_name(read->work_tree.string()), quoted_name(place.top.string())));
    if (!wait_for_program_gits(place.git_dir, std::chrono::seconds(30)))
        return keep_it(fmt::format(
            "A checkpoint restore was interrupted, and a git it started still runs in this "
            "repository: nothing was put back, and its record '{}' is kept for the next start.",
            shown));
    rs.writing = rs.cleanup = go;
    rs.git_dir = place.git_dir;
    rs.ws = read->work_tree;
    rs.auto_name = read->auto_name;
    rs.saved_commit = read->saved_commit;
    std::string stash;
    if (!rs.auto_name.empty()) {
        auto where = rs.auto_save_ref();
        if (!where)
            stash = fmt::format(
                " A copy of the changes set aside may be in the stash as `{}` (the stash could "
                "not be listed).",
                rs.auto_name);
        else if (!where->empty())
            stash = fmt::format(
                " A copy of the changes set aside stays in the stash `{}` ({}); drop it with "
                "`git stash drop` once checked.",
                rs.auto_name, *where);
    }
    if (read->state == "finished")
        return "A checkpoint restore was interrupted after it had finished; its record was "
               "removed." +
               stash;
    // A failed restore whose undo was already tried and told: what the files hold now may be
    // newer work, never to be put back over.
    if (read->state == "kept") return keep_it(std::string());
    // One checkpoint operation of the repository at a time: a restore another copy of the
    // program starts now waits for this undo.
    auto common = git_common_dir(read->work_tree, go);
    auto held = lock_repository(common ? common.value() : place.git_dir,
                                "undo of an interrupted restore", nullptr, std::chrono::seconds(30));
    if (!held)
        return keep_it(fmt::format(
            "A checkpoint restore was interrupted, and its record '{}' is kept for the next "
            "start: {}.",
            shown, held.error()));
    // The repository must stand where the restore left it: a HEAD moved since (a commit, another
    // branch) or an auto-save taken from the stash since (popped, dropped) means the user has
    // worked on from what the restore wrote, and putting back what was there before the restore
    // would undo that work. Nothing is put back then.
    {
        auto head_now = run_git(rs.ws, {"rev-parse", "--verify", "-q", "HEAD"}, go);
        auto ref_now = run_git(rs.ws, {"symbolic-ref", "-q", "HEAD"}, go);
        const std::string commit_now = head_now ? head_now.value() : std::string();
        const std::string branch_now = ref_now ? ref_now.value() : std::string();
        std::string moved;
        if (!rs.rec.head.empty() && (commit_now != rs.rec.head || branch_now != rs.rec.head_ref)) {
            auto at = [](const std::string& commit, const std::string& ref) {
                const auto c = commit.empty() ? std::string("no commit") : commit.substr(0, 12);
                return ref.empty() ? c + " (detached)" : fmt::format("{} on {}", c, ref);
            };
            moved = fmt::format("HEAD has moved since it ran (from {} to {})",
                                at(rs.rec.head, rs.rec.head_ref), at(commit_now, branch_now));
        } else if (!rs.saved_commit.empty()) {
            if (auto where = rs.auto_save_ref(); where && where->empty())
                moved = fmt::format(
                    "the changes it had set aside (`{}`) were taken from the stash since",
                    rs.auto_name);
        } else if (rs.rec.step == "push" && !rs.rec.step_done && !rs.auto_name.empty()) {
            // git stores the auto-save before it clears a single file: with no entry under its
            // name the push changed nothing (or what it set aside was taken back since).
            if (auto where = rs.auto_save_ref(); where && where->empty())
                return "A checkpoint restore was interrupted before it changed anything; its "
                       "record was removed.";
        }
        if (!moved.empty()) {
            std::vector<std::string> differ;
            for (const auto& [p, r] : rs.rec.paths)
                if (r.kind != RecordedPath::Kind::Other && !as_recorded(rs.ws, p, r, true))
                    differ.push_back(p);
            rs.rec.keep = true;
            (void)write_manifest(rs.rec, rs.ws, rs.auto_name, rs.saved_commit, "kept");
            return fmt::format(
                "A checkpoint restore was interrupted, and {}: nothing was put back, so that the "
                "work done since stays as it is.{} What the files and the index held before the "
                "restore is kept in '{}'.{}",
                moved,
                differ.empty() ? std::string()
                               : fmt::format(" These differ from what they held before it: {}.",
                                             joined(differ)),
                shown, stash);
        }
    }
    auto settled = rs.undo_where_unchanged(go);
    if (!settled.changed_since.empty() || !settled.differ.empty()) {
        rs.rec.keep = true;
        (void)write_manifest(rs.rec, rs.ws, rs.auto_name, rs.saved_commit, "kept");
        std::string text = fmt::format(
            "A checkpoint restore was interrupted; {} of the paths it had changed were put back as "
            "they were before it.",
            settled.undone);
        if (!settled.changed_since.empty())
            text += fmt::format(
                " These changed since the restore last wrote them (by you, or by its last step "
                "that was cut off) and were left as they are: {}.",
                joined(settled.changed_since));
        if (!settled.differ.empty())
            text += fmt::format(" These could not be put back: {}.", joined(settled.differ));
        return text + fmt::format(" What they held before the restore is kept in '{}'.{}", shown,
                                  stash);
    }
    return "A checkpoint restore was interrupted; the work tree, the index and the untracked "
           "files were put back as they were before it, byte for byte, and its record was "
           "removed." +
           stash;
}

}  // namespace

// The order of the checks: the account's own notes first (only they make a record ours), then
// the folder each names (this account's, no link), then its description (bounded, no link),
// then the repository it names (the one it lies in). A record of the repository's folder that no
// note names is never opened, locked or written to; all of them together cost one line.
std::optional<std::string> recover_interrupted_restore(
    const fs::path& workspace, const std::function<void(const std::string&)>& starting) {
    auto place = repository_near(workspace);
    if (!place) return std::nullopt;
    std::vector<std::string> said;
    std::set<fs::path> own_folders;
    bool told = false;
    for (const auto& own : own_records_in(place->git_dir)) {
        if (!own_folder(own.folder)) {
            // Gone (removed by hand): the note is all that is left. Anything else there now is
            // not the folder the note was written for.
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(own.folder, ec)) && !ec)
                if (auto marker = restore_marker(own.token)) fs::remove(*marker, ec);
            continue;
        }
        own_folders.insert(own.folder.filename());
        // A restore under way in another copy of the program holds its record's lock: alive,
        // and none of this start's business.
        const int lock = record_lock(own.folder);
        if (lock < 0) continue;
        if (starting && !std::exchange(told, true))
            starting(
                "A checkpoint restore was interrupted: the files it changed are being put back "
                "before anything else runs; leave the project's files alone until it says it is "
                "done.");
        if (auto text = recover_one(own, *place, workspace, lock); !text.empty())
            said.push_back(std::move(text));
    }
    std::size_t foreign = 0;
    std::string first;
    std::error_code ec;
    for (fs::directory_iterator it(place->git_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename();
        if (!name.string().starts_with(kRecordPrefix) || own_folders.count(name)) continue;
        std::error_code kind_ec;
        if (it->symlink_status(kind_ec).type() != fs::file_type::directory) continue;
        if (foreign++ == 0 || it->path().string() < first) first = it->path().string();
    }
    if (foreign == 1)
        said.push_back(fmt::format(
            "A restore record that this account's program did not make is left alone: '{}'.",
            quoted_name(first)));
    else if (foreign > 1)
        said.push_back(fmt::format(
            "{} restore records that this account's program did not make are left alone in '{}' "
            "(the first: '{}').",
            foreign, quoted_name(place->git_dir.string()), quoted_name(first)));
    if (said.empty()) return std::nullopt;
    std::string out;
    for (const auto& line : said) out += (out.empty() ? "" : "\n") + line;
    return out;
}

}  // namespace zv::tools
