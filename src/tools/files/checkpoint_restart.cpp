// checkpoint restart: a restore that never ended (the program killed, the machine stopped) left its
// record; the next start puts back from it only what still stands as that restore left it, and
// nothing at all once the user has worked on from there (HEAD moved, the auto-save taken).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/fd_io.hpp"
#include "platform/file_door.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "tools/files/checkpoint_restore_parts.hpp"

namespace zv::tools {
namespace restore_parts {

using platform::write_temp_path;

using nlohmann::json;

Restore::Settled Restore::undo_where_unchanged(const GitOptions& go) {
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
        for (const auto& e : raw_list(
                 ws, {"ls-tree", "-r", "-z", "--name-only", "--full-tree", rec.checkpoint + "^1"},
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
    // What the put-back staged in its own index is its own too: the files it merged (a change
    // made since over the checkpoint's), each side of a collision, and the text with merge
    // markers git writes for one before the checkpoint's side is taken.
    std::map<std::string, std::string> merged_digest;  // path → digest of the marked text
    if (under_way && rec.step == "put-back" && !rec.folder.empty()) {
        GitOptions own = go;
        own.env.emplace_back("GIT_INDEX_FILE", (rec.folder / kPutBackIndex).string());
        struct stat st {};
        std::map<std::string, std::map<int, std::string>> stages;  // path → stage → blob
        if (::lstat((rec.folder / kPutBackIndex).c_str(), &st) == 0)
            for (const auto& e : raw_list(ws, {"ls-files", "-s", "-z", "--full-name"}, own)) {
                // "<mode> <id> <stage>\t<path>"
                auto tab = e.find('\t');
                if (tab == std::string::npos || e.size() < 50) continue;
                const auto sp1 = e.find(' '), sp2 = e.rfind(' ', tab);
                if (sp1 == std::string::npos || sp2 == std::string::npos || sp2 <= sp1) continue;
                const auto path = e.substr(tab + 1);
                const auto id = e.substr(sp1 + 1, sp2 - sp1 - 1);
                auto& into = e.starts_with("120000 ") ? links_of : files_of;
                into[path].insert(id);
                stages[path][std::atoi(e.c_str() + sp2 + 1)] = id;
            }
        for (const auto& [path, by_stage] : stages) {
            if (!by_stage.count(1) || !by_stage.count(2) || !by_stage.count(3)) continue;
            auto blobs = read_blobs(ws, {by_stage.at(1), by_stage.at(2), by_stage.at(3)}, go);
            if (!blobs || !blobs->count(by_stage.at(1)) || !blobs->count(by_stage.at(2)) ||
                !blobs->count(by_stage.at(3)))
                continue;
            const std::string names[] = {"ours", "base", "theirs"};
            const int order[] = {2, 1, 3};
            bool written = true;
            for (int i = 0; i < 3; ++i) {
                const auto f = rec.folder / ("merge-" + names[i]);
                int fd =
                    ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
                written = written && fd >= 0 &&
                          platform::write_all(fd, blobs->at(by_stage.at(order[i]))) == 0;
                if (fd >= 0) ::close(fd);
            }
            if (!written) continue;
            // The labels git's three-way apply gives the sides; the result is written over the
            // first file (git exits with the number of collisions, not read).
            (void)run_git(
                ws,
                {"merge-file", "-L", "ours", "-L", "base", "-L", "theirs",
                 (rec.folder / "merge-ours").string(), (rec.folder / "merge-base").string(),
                 (rec.folder / "merge-theirs").string()},
                go);
            platform::ReadOptions ro;
            ro.no_follow = true;
            if (auto text = platform::read_regular_file(rec.folder / "merge-ours", kRecordLimit,
                                                        nullptr, ro))
                merged_digest[path] = text_digest(text.value());
        }
        for (const auto* name : {"merge-ours", "merge-base", "merge-theirs"})
            ::unlink((rec.folder / name).c_str());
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
        if (now.kind == RecordedPath::Kind::File && !now.digest.empty())
            if (auto m = merged_digest.find(p);
                m != merged_digest.end() && m->second == now.digest) {
                undo.insert(p);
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
    // As git would store them (its conversions applied), in one hashing; a file that cannot be
    // hashed counts as changed since.
    if (!to_hash.empty()) {
        const auto ids = hash_paths(ws, to_hash, go);
        for (std::size_t i = 0; i < to_hash.size(); ++i)
            if (ids && files_of[to_hash[i]].count(ids.value()[i]))
                undo.insert(to_hash[i]);
            else
                out.changed_since.push_back(to_hash[i]);
    }
    if (!links.empty()) {
        std::vector<std::string> ids;
        for (const auto& [p, t] : links)
            ids.insert(ids.end(), links_of[p].begin(), links_of[p].end());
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
            auto staged =
                raw_list(ws, {"diff-index", "--cached", "--raw", "-z", "HEAD"}, go, &failed);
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
    auto held =
        lock_repository(common ? common.value() : place.git_dir, "undo of an interrupted restore",
                        nullptr, std::chrono::seconds(30));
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
        return text +
               fmt::format(" What they held before the restore is kept in '{}'.{}", shown, stash);
    }
    return "A checkpoint restore was interrupted; the work tree, the index and the untracked "
           "files were put back as they were before it, byte for byte, and its record was "
           "removed." +
           stash;
}

}  // namespace restore_parts

// The order of the checks: the account's own notes first (only they make a record ours), then
// the folder each names (this account's, no link), then its description (bounded, no link),
// then the repository it names (the one it lies in). A record of the repository's folder that no
// note names is never opened, locked or written to; all of them together cost one line.
std::optional<std::string> recover_interrupted_restore(
    const fs::path& workspace, const std::function<void(const std::string&)>& starting) {
    using namespace restore_parts;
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
