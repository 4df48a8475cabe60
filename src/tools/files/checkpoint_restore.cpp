// checkpoint restore, a transaction of named steps, each in a file of its own concern: the lock
// (checkpoint_lock.cpp); the record of everything it may touch, on disk too
// (checkpoint_record.cpp); the user's changes set aside as an auto-save, the checkpoint applied,
// those changes put back on top (checkpoint_apply.cpp); the checkpoint's own files given their
// bytes and modes at create (checkpoint_bytes.cpp). It writes the checkpoint's own paths and the
// paths of the changes made since, nothing else. On any failure or cancel the work tree and the
// index are put back from the record, never from HEAD, and read again to check; a repository
// mid-merge, mid-rebase or locked by another git is refused before anything is touched.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "persistence/timestamp.hpp"
#include "platform/file_door.hpp"
#include "platform/git_command.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/must_finish.hpp"
#include "tools/files/checkpoint_restore_parts.hpp"
#include "tools/files/leftovers.hpp"
#include "tools/write_gate.hpp"

namespace zv::tools {
namespace restore_parts {

using platform::write_temp_path;

// Pathspec parts that keep the untracked files `left` out of the auto-save's push, so that git
// neither copies nor removes them: each by the highest folder above it that holds nothing the
// push must take or the checkpoint writes (`needed`, `held`), else by its own name. Untracked
// files that gather in folders of their own (build output, logs) cost a part per folder, not per
// file: every part is matched against every path git walks.
std::vector<std::string> left_alone_exclusions(const std::vector<std::string>& left,
                                               const std::vector<std::string>& needed,
                                               const std::vector<std::string>& held) {
    std::set<std::string> busy;  // folders above something the push or the apply touches
    for (const auto* list : {&needed, &held})
        for (const auto& p : *list)
            for (auto slash = p.find('/'); slash != std::string::npos;
                 slash = p.find('/', slash + 1))
                busy.insert(p.substr(0, slash));
    std::set<std::string> parts;
    for (const auto& u : left) {
        std::string part = u;
        for (auto slash = u.find('/'); slash != std::string::npos; slash = u.find('/', slash + 1))
            if (!busy.count(u.substr(0, slash))) {
                part = u.substr(0, slash);
                break;
            }
        parts.insert(part);
    }
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(":(top,exclude,literal)" + p);
    return out;
}

// A restore that ends before it changed anything says so.
ToolError unchanged(std::string why) {
    return ToolError::execution(std::move(why) + ". Nothing was changed.");
}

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
    auto found_entry = auto_save ? Result<CheckpointEntry, std::string>(CheckpointEntry{
                                       entry_by_message(list.value(), id, true), std::string()})
                                 : checkpoint_entry(ws, id, record.file_hashes, list.value(), go);
    if (!found_entry)
        return err(unchanged(fmt::format("The checkpoint's stash entry could not be checked: {}",
                                         found_entry.error())));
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
    // The files the checkpoint adds to its base (the untracked files at create among them), each
    // with its mode.
    std::map<std::string, std::string> cp_added;
    {
        // ":<old mode> <new mode> <old id> <new id> <status>", then the path.
        auto listed = top_list({"diff-tree", "-r", "--raw", "--no-abbrev", "--no-renames", "-z",
                                cp + "^1", cp});
        for (std::size_t i = 0; i + 1 < listed.size(); i += 2) {
            const auto& head = listed[i];
            const std::string status = head.substr(head.rfind(' ') + 1);
            if (status == "D") cp_deleted.insert(listed[i + 1]);
            if (status == "A" && head.size() > 14) cp_added.emplace(listed[i + 1], head.substr(8, 6));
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
    // An untracked file is the restore's business only where the checkpoint writes: at its
    // path, above it (a file where the checkpoint needs a folder) or below it (a folder where the
    // checkpoint puts a file). Every other one stays where it is, the very file (its inode, its
    // other names, its times, a process writing to it): never set aside and made anew.
    // The same holds of a path a tracked change touches (a file removed from the index, a file
    // now in its place): it goes with that change.
    struct Paths {
        std::set<std::string> files, folders;
        explicit Paths(const std::vector<std::string>& list) : files(list.begin(), list.end()) {
            for (const auto& p : list)
                for (auto slash = p.find('/'); slash != std::string::npos;
                     slash = p.find('/', slash + 1))
                    folders.insert(p.substr(0, slash));
        }
        // At `u`, above it or below it.
        bool meet(const std::string& u) const {
            if (files.count(u) || folders.count(u)) return true;
            for (auto slash = u.find('/'); slash != std::string::npos;
                 slash = u.find('/', slash + 1))
                if (files.count(u.substr(0, slash))) return true;
            return false;
        }
    };
    const Paths held_paths(cp_paths), tracked_changed(dirty);
    std::vector<std::string> left_in_place;
    std::set<std::string> untracked_now;
    for (auto& p : top_list(
             with_scope({"ls-files", "-z", "--others", "--exclude-standard", "--full-name"}))) {
        untracked_now.insert(p);
        if (!p.ends_with("/") && !held_paths.meet(p) && !tracked_changed.meet(p))
            left_in_place.push_back(std::move(p));
        else
            dirty.push_back(std::move(p));
    }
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
    std::vector<std::string> dirty_or_left = dirty;
    dirty_or_left.insert(dirty_or_left.end(), left_in_place.begin(), left_in_place.end());
    GuardedFiles kept_out = guarded_among(ws, rs.scope, dirty_or_left);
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
    const auto ignored = top_list(with_scope({"ls-files", "-z", "--others", "--ignored",
                                              "--exclude-standard", "--directory", "--full-name"}));
    if (auto in_way = ignored_in_the_way(root, ignored, cp_paths))
        return err(ToolError::execution(fmt::format(
            "Failed to restore checkpoint: the ignored file '{}' stands where the checkpoint "
            "puts '{}'; git would remove it and nothing would keep it. Move it away, then "
            "restore again. Nothing was changed.",
            quoted_name(in_way->first), quoted_name(in_way->second))));

    // The checkpoint's files that no stash can hold now (ignored since, or a file the read guard
    // keeps out of the auto-save): git's apply writes over an ignored file without a word, and
    // what the user wrote there since would be in no copy at all. Each is moved aside before the
    // apply and given its name back after it, the very file, so the user's version stays.
    std::vector<std::string> outside_auto_save;
    {
        const std::set<std::string> ignored_set(ignored.begin(), ignored.end());
        std::set<std::string> guarded_top;
        const auto prefix = scope_prefix(rs.scope);
        for (const auto& [rel, why] : kept_out) guarded_top.insert(prefix + rel);
        auto ignored_now = [&](const std::string& p) {
            if (ignored_set.count(p) || guarded_top.count(p)) return true;
            for (auto slash = p.find('/'); slash != std::string::npos;
                 slash = p.find('/', slash + 1))
                if (ignored_set.count(p.substr(0, slash + 1))) return true;
            return false;
        };
        for (const auto& p : held_top) {
            struct stat st {};
            if (cp_deleted.count(p) || !ignored_now(p) || through_other(root, p) ||
                ::lstat((root / p).c_str(), &st) != 0 ||
                !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
                continue;
            outside_auto_save.push_back(p);
        }
    }

    // The files the checkpoint adds that stand untracked now, holding what they held at create
    // (generated output left as it was): nothing of them needs setting aside, writing or merging.
    // They stay where they are, the very files, out of the auto-save and out of the record, and
    // the checkpoint is applied without them.
    std::set<std::string> unchanged_held;
    if (!cp_added.empty()) {
        const auto prefix = scope_prefix(rs.scope);
        std::set<std::string> guarded_top;
        for (const auto& [rel, why] : kept_out) guarded_top.insert(prefix + rel);
        const std::set<std::string> in_the_way(dirty.begin(), dirty.end());
        std::vector<std::string> rels;
        for (const auto& [p, mode] : cp_added) {
            struct stat st {};
            if (!untracked_now.count(p) || !in_the_way.count(p) || !p.starts_with(prefix) ||
                guarded_top.count(p) || tracked_changed.meet(p) ||
                (mode != "100644" && mode != "100755") || through_other(root, p) ||
                ::lstat((root / p).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                ((st.st_mode & 0100) != 0) != (mode == "100755"))
                continue;
            rels.push_back(p.substr(prefix.size()));
        }
        const auto stored = rels.empty()
                                ? nlohmann::json()
                                : zv::parse_json_bounded<nlohmann::json>(record.file_hashes);
        auto now = stored.is_object() ? hash_listed_files(*ctx.workspace, rels, &cancel)
                                      : Result<std::map<std::string, std::string>, std::string>(
                                            std::map<std::string, std::string>{});
        if (now)
            for (const auto& rel : rels) {
                const auto want = stored.find(rel);
                const auto have = now->find(rel);
                if (want != stored.end() && want->is_string() && have != now->end() &&
                    want->get<std::string>() == have->second)
                    unchanged_held.insert(prefix + rel);
            }
        std::erase_if(dirty, [&](const std::string& p) { return unchanged_held.count(p) > 0; });
        for (const auto& p : unchanged_held) touched.erase(p);
    }
    if (cancel.is_cancelled()) return err(ToolError::execution(std::string(kWriteCancelled)));

    // The record: the index and every path above, byte for byte.
    // The read guard judged the changed and untracked files a moment ago: those are not judged
    // again (a copy of a file's bytes, where its second name cannot be made, is judged anew).
    std::set<std::string> judged;
    std::map<std::string, std::string> closed;
    {
        const auto prefix = scope_prefix(rs.scope);
        for (const auto& p : dirty_or_left)
            if (p.starts_with(prefix) && !p.ends_with("/")) judged.insert(p);
        for (const auto& [rel, why] : kept_out) closed.emplace(prefix + rel, why);
    }
    if (auto taken = take_record(root, git_dir, touched, rs.rec, cancel, judged, closed); !taken)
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
    {
        std::vector<std::string> left = left_in_place, written;
        left.insert(left.end(), unchanged_held.begin(), unchanged_held.end());
        for (const auto& p : cp_paths)
            if (!unchanged_held.count(p)) written.push_back(p);
        for (auto& part : left_alone_exclusions(left, dirty, written))
            push.push_back(std::move(part));
    }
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
    if (auto moved = rs.move_aside(outside_auto_save); !moved)
        return err(rs.failed("Failed to restore checkpoint: " + moved.error(), {}));
    rs.advance("apply");

    // Where files the checkpoint adds stay in place, its entry is applied without them: the same
    // commit with a tree that does not hold them (git would refuse the whole apply for one
    // untracked file in the way).
    std::string applied = cp;
    if (!unchanged_held.empty()) {
        auto without = entry_without(root, cp, unchanged_held, rs.rec.folder, rs.writing);
        if (!without) return err(rs.failed("Failed to restore checkpoint: " + without.error(), {}));
        applied = without.value();
    }
    // Quiet: the status git prints after applying is not read, and costs a walk of the tree.
    if (auto a = run_git(ws, {"stash", "apply", "--quiet", applied}, rs.writing); !a) {
        auto unmerged = raw_list(ws, {"diff", "--name-only", "--diff-filter=U", "-z"}, rs.writing);
        return err(rs.failed(
            "Failed to restore checkpoint: " + a.error() + lfs_missing_note(a.error()), unmerged));
    }
    // The user's own files take their names back over what git wrote; those whose bytes differ
    // from the checkpoint's are named.
    auto moved_back = rs.move_back();
    if (!moved_back)
        return err(rs.failed("Failed to restore checkpoint: " + moved_back.error(), {}));
    const auto kept_outside = std::move(moved_back).value();
    rs.reading.judged = rs.writing.judged = rs.cleanup.judged = platform::new_git_judgment();
    if (cancel.is_cancelled()) return err(rs.failed("Failed to restore checkpoint: cancelled", {}));

    // The checkpoint's own files against the digests taken at create, their bytes put right.
    auto check = check_checkpoint_bytes(*ctx.workspace, root, record.file_hashes, held_top, cp,
                                        cp_has_untracked, rs, cancel);
    if (cancel.is_cancelled()) return err(rs.failed("Failed to restore checkpoint: cancelled", {}));

    PutBack back;
    if (!rs.saved_commit.empty()) rs.advance("put-back");
    if (!rs.saved_commit.empty()) {
        std::set<std::string> held(cp_paths.begin(), cp_paths.end());
        for (const auto& p : cp_deleted) held.erase(p);
        back = put_back_changes(root, rs.saved_commit, rs.saved_untracked, rs.scope, held,
                                cp_deleted, rs.rec.folder, rs.rec.index_path, rs.writing);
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

    keep_bytes_and_modes(*ctx.workspace, root, cp, cp_has_untracked, held_top, back, check, rs);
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
    {
        // The untracked files the restore never touched are kept as they were too, the very
        // files.
        std::vector<std::string> kept = back.on_top;
        std::set<std::string> named_apart;  // the guarded ones, named with their reason
        for (const auto& [rel, why] : kept_out) named_apart.insert(scope_prefix(rs.scope) + rel);
        for (const auto& p : left_in_place)
            if (!named_apart.count(p)) kept.push_back(quoted_name(p) + " (untracked)");
        std::string later;
        for (std::size_t i = 0; i < kept.size() && i < 50; ++i) later += (i ? ", " : "") + kept[i];
        if (kept.size() > 50) later += fmt::format(" and {} more", kept.size() - 50);
        if (!kept.empty())
            on_top = fmt::format(
                "\n\n↩ Not held by the checkpoint (it did not change them), so kept as they "
                "were before the restore: {}.",
                later);
    }
    if (!rs.saved_commit.empty()) {
        if (!back.deleted.empty())
            set_aside += fmt::format(
                "\n\n⚠️ Deleted or renamed since the checkpoint, put back as the checkpoint "
                "has "
                "them: {}.",
                joined(back.deleted));
        if (!back.kind_changed.empty())
            set_aside += fmt::format(
                "\n\n⚠️ A folder since the checkpoint, which has a link or a file there: {}. "
                "Its files are kept in the stash.",
                joined(
                    std::vector<std::string>(back.kind_changed.begin(), back.kind_changed.end())));
    }
    // The auto-save goes once every change it holds is back in the tree; otherwise it stays, named
    // by its message (its place in the stash moves as entries come and go).
    bool dropped = false;
    std::string kept_copy;
    std::optional<std::vector<StashEntry>> listed_last;  // the stash as a drop below left it
    if (!rs.saved_commit.empty() && back.clean()) {
        auto drop = drop_stash_commit(ws, rs.saved_commit, rs.cleanup);
        if (drop) listed_last = drop->left;
        dropped = drop && !drop->gone;
        if (!dropped)
            kept_copy = fmt::format(
                "\n\n✅ A copy of those changes stays in the stash as `{}` (it could not be "
                "removed: {}); `git stash list` shows it, drop it once checked.",
                rs.auto_name, drop ? std::string("not found") : drop.error());
    }
    // An auto-save restored (the road back an earlier answer named) is in the tree now, all of
    // it: where the tree's changes collided, its version is the one kept. It goes from the
    // stash, so that the road back leaves one auto-save, the one this restore made.
    std::string road_back;
    if (auto_save) {
        auto drop = drop_stash_commit(ws, cp, rs.cleanup);
        listed_last = drop ? std::optional(drop->left) : std::nullopt;
        if (drop && !drop->gone)
            road_back = fmt::format(
                "\n\n✅ The auto-save `{}` is back in the tree and was removed from the stash.", id);
        else
            road_back = fmt::format(
                "\n\n⚠️ The auto-save `{}` is back in the tree but could not be removed from "
                "the "
                "stash ({}); drop it once checked.",
                id, drop ? std::string("not found") : drop.error());
    }
    // The checkpoint's entry, where it stands now that the stash holds what it will hold.
    auto now_list = listed_last ? Result<std::vector<StashEntry>, std::string>(*listed_last)
                                : stash_entries(ws, rs.cleanup);
    auto cp_ref = now_list ? entry_by_commit(now_list.value(), cp) : std::nullopt;
    const std::string stash_line = cp_ref ? cp_ref->ref : auto_save ? std::string("removed") : cp;
    const bool all_held =
        check.report.find("Integrity check") == std::string::npos && kept_outside.empty();
    if (back.clean() && all_held) {
        reply = fmt::format("✅ Checkpoint restored: `{}`\n- Description: {}\n- Stash: {}", id,
                            record.description, stash_line);
    } else if (back.clean()) {
        reply = fmt::format(
            "⚠️ Checkpoint restored, but not every file holds what the checkpoint stored "
            "(named "
            "below): `{}`\n- Description: {}\n- Stash: {}",
            id, record.description, stash_line);
    } else if (auto_save) {
        reply = fmt::format(
            "⚠️ Checkpoint restored, except where the changes made since collide with it: "
            "`{}`\n"
            "- Description: {}\n- Stash: {}\n- Collided (your version from `{}` is in the tree; "
            "the version the tree held before this restore is kept in the stash as `{}`): {}",
            id, record.description, stash_line, id, rs.auto_name, joined(back.collided));
    } else {
        reply = fmt::format(
            "⚠️ Checkpoint restored, except where the changes made since collide with it: "
            "`{}`\n"
            "- Description: {}\n- Stash: {}\n- Collided (the checkpoint's version is in the tree; "
            "yours is kept in the stash as `{}`): {}",
            id, record.description, stash_line, rs.auto_name, joined(back.collided));
    }
    reply += check.report + unmarked;
    if (!kept_outside.empty())
        reply += fmt::format(
            "\n\n⚠️ Held by the checkpoint, but outside what a stash can set aside (ignored "
            "since, or kept out of every copy), and different from the checkpoint's version: "
            "kept as they are now, not written over: {}. The checkpoint's version stays in its "
            "entry; `git restore --source={} -- <file>` writes it.",
            joined(kept_outside), cp);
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
        const auto& kept = check.kept_since;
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
    reply += kept_copy + road_back;
    if (!back.clean() && auto_save)
        reply += fmt::format(
            "\n\n⚠️ What the tree held before this restore is kept in the stash as `{}`. To "
            "bring that version of the collided files back, restore it with the checkpoint tool: "
            "operation \"restore\", id \"{}\". `git stash list` shows it; drop it once done.",
            rs.auto_name, rs.auto_name);
    else if (!back.clean())
        reply += fmt::format(
            "\n\n⚠️ Every change made since is kept in the stash as `{}`. To bring your "
            "version "
            "of the collided files back over the checkpoint's, restore it with the checkpoint "
            "tool: operation \"restore\", id \"{}\" (what the tree holds then is set aside the "
            "same way). `git stash list` shows it; drop it once done.",
            rs.auto_name, rs.auto_name);
    return waited + reply;
}

}  // namespace restore_parts

// Every restore answers, whenever it is cancelled: the one who cancels waits for this answer from
// the first step on (the steps before the record only read, and end at the cancel), so the
// "cancelled" it gives, with what it put back, always follows the notice of the cancel.
ToolResult restore_checkpoint(const CheckpointContext& ctx, const std::string& id,
                              const CheckpointTimings& timings, const CancelFlag& cancel) {
    using namespace restore_parts;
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

}  // namespace zv::tools
