// checkpoint apply: the git steps of a restore that change the tree: the user's changes set aside
// as an auto-save, the checkpoint applied, those changes put back on top with a three-way merge,
// and, on a failure or cancel, the gits ended and the answer of a restore undone from its record.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "persistence/timestamp.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_door.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "tools/files/checkpoint_restore_parts.hpp"

namespace zv::tools {
namespace restore_parts {

using platform::write_temp_path;

using nlohmann::json;

// The same options, the output kept as git printed it.
GitOptions raw_copy(GitOptions o) {
    o.raw = true;
    return o;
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

std::vector<std::string> raw_list(const fs::path& ws, const std::vector<std::string>& args,
                                  const GitOptions& go, std::string* failed) {
    auto r = run_git(ws, args, raw_copy(go));
    if (!r && failed && failed->empty()) *failed = r.error();
    return r ? nul_split(r.value()) : std::vector<std::string>{};
}

Result<std::vector<std::string>, std::string> hash_paths(const fs::path& ws,
                                                         const std::vector<std::string>& paths,
                                                         const GitOptions& go) {
    std::vector<std::string> out(paths.size());
    std::string listed;
    std::vector<std::size_t> from_input, as_arguments;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].find('\n') == std::string::npos) {
            listed += paths[i] + '\n';
            from_input.push_back(i);
        } else {
            as_arguments.push_back(i);
        }
    }
    // One id per line, in the order the names were given.
    auto take = [&](const std::string& printed,
                    const std::vector<std::size_t>& order) -> Status<std::string> {
        std::string_view rest = printed;
        for (auto i : order) {
            const auto nl = rest.find('\n');
            if (nl == std::string_view::npos)
                return err(std::string("git hash-object printed fewer ids than it was given names"));
            out[i] = std::string(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
        }
        return ok();
    };
    if (!from_input.empty()) {
        GitOptions raw = raw_copy(go);
        raw.input = std::move(listed);
        auto ids = run_git(ws, {"hash-object", "--stdin-paths"}, raw);
        if (!ids) return err(ids.error());
        if (auto t = take(ids.value(), from_input); !t) return err(t.error());
    }
    for (std::size_t at = 0; at < as_arguments.size(); at += 200) {
        const auto end = std::min(as_arguments.size(), at + 200);
        std::vector<std::string> args = {"hash-object", "--"};
        std::vector<std::size_t> order;
        for (auto k = at; k < end; ++k) {
            args.push_back(paths[as_arguments[k]]);
            order.push_back(as_arguments[k]);
        }
        auto ids = run_git(ws, args, raw_copy(go));
        if (!ids) return err(ids.error());
        if (auto t = take(ids.value(), order); !t) return err(t.error());
    }
    return out;
}

bool write_record_file(const fs::path& p, const std::string& bytes) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool written = fd >= 0 && platform::write_all(fd, bytes) == 0;
    if (fd >= 0) written = ::close(fd) == 0 && written;
    return written;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < 50; ++i)
        out += (i ? ", " : "") + quoted_name(names[i]);
    if (names.size() > 50) out += fmt::format(" and {} more", names.size() - 50);
    return out;
}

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

std::string auto_save_name() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // Its own name, never another restore's of the same second (a second session, a linked
    // worktree sharing the stash): the auto-save is found by it after the push.
    return fmt::format("zv-cp-auto-save-{}-{}", secs < 0 ? 0 : secs,
                       persistence::new_uuid().substr(0, 8));
}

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
        // Where every change applies as it stands (the ordinary case: the changes since touch
        // what the checkpoint does not), a plain apply does it at a fraction of the three-way's
        // cost; it writes nothing unless all of it applies. Only then is each file merged.
        auto apply = [&](const char* how) {
            return run_git(ws, {"apply", how, "--binary", "--whitespace=nowarn", patch.string()},
                           go);
        };
        auto applied = staged ? apply("--index")
                              : Result<std::string, std::string>(err(staged.error()));
        if (staged && !applied && !(go.cancel && go.cancel->is_cancelled()))
            applied = apply("--3way");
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
                         const fs::path& record_folder, const std::optional<fs::path>& index_path,
                         const GitOptions& user_index) {
    // The put-back's own index, begun as a copy of the index as the apply left it.
    GitOptions go = user_index;
    {
        const auto own = record_folder / kPutBackIndex;
        std::error_code ec;
        fs::remove(own, ec);
        if (index_path && fs::exists(fs::symlink_status(*index_path, ec))) {
            platform::ReadOptions ro;
            ro.no_follow = true;
            auto bytes = platform::read_regular_file(*index_path, kIndexLimit, nullptr, ro);
            int fd = bytes ? ::open(own.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)
                           : -1;
            bool written = fd >= 0 && platform::write_all(fd, bytes.value()) == 0;
            if (fd >= 0) written = ::close(fd) == 0 && written;
            if (!written) {
                PutBack failed;
                failed.error = fmt::format("the index cannot be copied to '{}'", own.string());
                return failed;
            }
        }
        go.env.emplace_back("GIT_INDEX_FILE", own.string());
    }
    std::vector<std::pair<std::string, std::string>> on_top_of;  // path, what happened to it
    // A file the checkpoint holds, deleted since (`rm`, or `mv` elsewhere): a deletion cannot be
    // merged with the checkpoint's change, so it collides, and the checkpoint's version stays as
    // for a file rewritten since. It is left out of the changes put back; a renamed file's new
    // name comes back like any other change.
    std::vector<std::string> deleted;
    std::set<std::string> since, mode_since;
    std::vector<std::string> kind_collided;
    std::vector<std::string> put_scope = scope;
    // Every path the changes since touch, and those of them the checkpoint does not hold (no
    // submodule among them): such a change needs no merge where the apply left the path as the
    // auto-save's base has it.
    std::vector<std::string> all_since;
    std::vector<std::string> unheld;
    {
        std::vector<std::string> args = {"diff-tree",   "-r",           "-z",         "--raw",
                                         "--no-abbrev", "--no-renames", saved + "^1", saved};
        args.insert(args.end(), scope.begin(), scope.end());
        auto changed = run_git(ws, args, raw_copy(go));
        if (!changed) {
            PutBack failed;
            failed.error = changed.error();
            return failed;
        }
        std::vector<std::string> gone, kind_since;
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
            if (status == "T") kind_since.push_back(p);
            all_since.push_back(p);
            if (checkpoint_paths.count(p) || checkpoint_deleted.count(p)) continue;
            if (head.size() > 14 && head.substr(1, 6) != "160000" && head.substr(8, 6) != "160000")
                unheld.push_back(p);
            on_top_of.emplace_back(p, status == "D"   ? " (deleted)"
                                      : status == "A" ? " (new)"
                                      : status == "T" ? " (its kind changed)"
                                                      : " (changed)");
        }
        // A path the checkpoint holds whose kind changed since (a link made a file): both sides
        // changed it, and a patch cannot carry one over the other. It keeps the checkpoint's
        // version; the user's stays in the stash.
        for (auto& p : kind_since)
            if (checkpoint_paths.count(p)) {
                put_scope.push_back(":(top,exclude,literal)" + p);
                kind_collided.push_back(std::move(p));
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
    // The changes to files the checkpoint does not hold, and that its apply left as they were on
    // the auto-save's base, are taken whole from the auto-save in one git: there is nothing to
    // merge, and a patch and a three-way apply of a thousand changed files cost several times
    // as much. What is left (the changes to the checkpoint's files, or to a file its apply
    // wrote all the same, as one renamed since) goes through the three-way apply, named one by
    // one where they are few, else all of them go that way as before.
    std::vector<std::string> plain;
    if (!unheld.empty()) {
        std::vector<std::string> args = {"diff-index", "--name-only", "--no-renames", "-z",
                                         saved + "^1"};
        args.insert(args.end(), scope.begin(), scope.end());
        std::string unlisted;
        const auto moved = raw_list(ws, args, go, &unlisted);
        const std::set<std::string> touched(moved.begin(), moved.end());
        const std::set<std::string> excluded(put_scope.begin() + scope.size(), put_scope.end());
        std::vector<std::string> rest;
        std::set<std::string> taken;
        if (unlisted.empty())
            for (const auto& p : unheld)
                if (!touched.count(p)) taken.insert(p);
        for (const auto& p : all_since)
            if (!taken.count(p) && !excluded.count(":(top,exclude,literal)" + p))
                rest.push_back(":(top,literal)" + p);
        if (!taken.empty() && rest.size() <= 100) {
            plain.assign(taken.begin(), taken.end());
            put_scope = rest.empty() ? std::vector<std::string>{} : std::move(rest);
            if (!put_scope.empty()) put_scope.insert(put_scope.begin(), "--");
        }
    }
    if (!plain.empty()) {
        std::string names;
        for (const auto& p : plain) names += ":(top,literal)" + p + '\0';
        const auto listed_file = record_folder / "put-back.pathspec";
        if (!write_record_file(listed_file, names)) {
            PutBack failed;
            failed.error = fmt::format("'{}' cannot be written", listed_file.string());
            return failed;
        }
        auto r = run_git(ws,
                         {"restore", "--source=" + saved, "--staged", "--worktree",
                          "--pathspec-from-file=" + listed_file.string(), "--pathspec-file-nul"},
                         go);
        std::error_code ec;
        fs::remove(listed_file, ec);
        if (!r) {
            PutBack failed;
            failed.error = r.error();
            return failed;
        }
    }
    PutBack out = plain.empty() || !put_scope.empty()
                      ? apply_three_way(ws, saved + "^1", saved, put_scope, record_folder, go)
                      : PutBack{};
    if (!out.collided.empty()) {
        std::vector<std::string> ours = {"checkout", "--ours", "--"};
        ours.insert(ours.end(), out.collided.begin(), out.collided.end());
        if (auto r = run_git(ws, ours, go); !r) out.error = r.error();
    }
    out.collided.insert(out.collided.end(), deleted.begin(), deleted.end());
    out.collided.insert(out.collided.end(), kind_collided.begin(), kind_collided.end());
    out.deleted = std::move(deleted);
    out.since = std::move(since);
    out.mode_since = std::move(mode_since);
    std::error_code ec;
    // Named as kept only where it is: a path that collided is the checkpoint's in the tree.
    auto say_on_top = [&] {
        const std::set<std::string> collided(out.collided.begin(), out.collided.end());
        for (const auto& [p, what] : on_top_of)
            if (!collided.count(p)) out.on_top.push_back(quoted_name(p) + what);
    };
    // The files that were untracked: written back where the tree has none, compared where it
    // has one (the checkpoint's own untracked file of that name).
    // Whether the auto-save holds untracked files is known from its parents, read when it was
    // made: a failing look here must not pass for "none".
    if (!has_untracked) {
        say_on_top();
        return out;
    }
    auto listed = run_git(ws, {"ls-tree", "-r", "-z", "--full-tree", saved + "^3"}, raw_copy(go));
    if (!listed) {
        out.error = listed.error();
        return out;
    }
    std::vector<std::string> missing;
    // The files present now are compared with what the auto-save holds in one hashing, not one
    // git each: a checkpoint with thousands of untracked files costs one git.
    struct Held {
        std::string path, id;
        bool executable;  // in the auto-save
    };
    std::vector<Held> to_hash;
    std::map<std::string, bool> not_a_folder;  // each folder on the way looked at once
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
            auto folder = path.substr(0, slash);
            auto [it, fresh] = not_a_folder.try_emplace(folder, false);
            if (fresh) {
                struct stat st {};
                it->second = ::lstat((ws / folder).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
            }
            if (it->second) blocked = std::move(folder);
        }
        if (!checkpoint_paths.count(path)) on_top_of.emplace_back(path, " (untracked)");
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
            to_hash.push_back({path, id, entry.starts_with("100755")});
            continue;
        }
        if (!same_content(ws, path, entry.substr(0, entry.find(' ')), id, go))
            out.collided.push_back(path);
    }
    {
        std::vector<std::string> paths;
        for (const auto& h : to_hash) paths.push_back(h.path);
        auto ids = hash_paths(ws, paths, go);
        if (!ids) {
            out.error = ids.error();
            return out;
        }
        for (std::size_t i = 0; i < to_hash.size(); ++i) {
            const auto& [path, id, executable] = to_hash[i];
            if (ids.value()[i] != id) {
                out.collided.push_back(path);
                continue;
            }
            // The same bytes: a change of the executable bit since is the user's, put back on
            // top (and not taken back to the checkpoint's mode after).
            struct stat st {};
            if (::lstat((ws / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (((st.st_mode & 0100) != 0) == executable) continue;
            const mode_t mode = executable ? (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)
                                           : (st.st_mode & 07777) & ~mode_t(0111);
            if (chmod_beneath(ws, path, mode) != ModeSet::Done) out.collided.push_back(path);
            out.mode_since.insert(path);
        }
    }
    // All of them in one git, each name taken literally (a name holding '*' is no pattern).
    if (!missing.empty()) {
        std::string names;
        for (const auto& p : missing) names += ":(top,literal)" + p + '\0';
        const auto listed_file = record_folder / "untracked.pathspec";
        if (!write_record_file(listed_file, names)) {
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
    say_on_top();
    return out;
}

Result<std::string, std::string> entry_without(const fs::path& root, const std::string& cp,
                                               const std::set<std::string>& paths,
                                               const fs::path& record_folder,
                                               const GitOptions& go) {
    GitOptions own = go;
    const auto index = record_folder / "apply.index";
    own.env.emplace_back("GIT_INDEX_FILE", index.string());
    auto read = run_git(root, {"read-tree", cp + "^{tree}"}, own);
    if (!read) return err(read.error());
    std::string names;
    for (const auto& p : paths) names += p + '\0';
    GitOptions removing = own;
    removing.input = std::move(names);
    auto removed =
        run_git(root, {"update-index", "--force-remove", "-z", "--stdin"}, removing);
    if (!removed) return err(removed.error());
    auto tree = run_git(root, {"write-tree"}, own);
    std::error_code ec;
    fs::remove(index, ec);
    if (!tree) return err(tree.error());
    // Applied once and kept by no ref: it needs no name of the user's, and one missing must not
    // fail the restore.
    GitOptions committing = go;
    for (const auto* key : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"})
        committing.env.emplace_back(key, "zorvinta");
    for (const auto* key : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
        committing.env.emplace_back(key, "zorvinta@localhost");
    return run_git(root,
                   {"commit-tree", tree.value(), "-p", cp + "^1", "-p", cp + "^2", "-m",
                    "the checkpoint without the files left in place"},
                   committing);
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

void Restore::clear_auto_merge() const {
    if (!auto_merge_was && !git_dir.empty()) ::unlink((git_dir / "AUTO_MERGE").c_str());
}

bool Restore::cancelled() const {
    return cancel && cancel->is_cancelled();
}

bool Restore::stop_writing_git(pid_t leader) {
    if (!cancelled()) return false;
    auto group = processes_of_group(leader);
    ended.insert(group.begin(), group.end());
    ::kill(-leader, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until && !processes_of_group(leader).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

std::vector<pid_t> Restore::processes_of_group(pid_t leader) {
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
        if (std::sscanf(stat.value().c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == leader && state != 'Z' && state != 'X')
            out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
    return out;
}

void Restore::clear_what_ended_gits_left() {
    if (git_dir.empty()) return;
    for (pid_t pid : ended)
        for (const auto& name :
             {fmt::format("index.stash.{}", pid), fmt::format("index.stash.{}.lock", pid)})
            ::unlink((git_dir / name).c_str());
}

std::optional<std::string> Restore::auto_save_ref() {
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

ToolError Restore::failed(const std::string& why, const std::vector<std::string>& files) {
    const bool stopped = cancelled();
    if (stopped) clear_what_ended_gits_left();
    auto differ = undo();
    clear_auto_merge();
    std::string text = stopped ? std::string("Failed to restore checkpoint: cancelled") : why;
    if (!files.empty() && !stopped) text += "\nFiles: " + joined(files);
    // The tree is back as it was, byte for byte: the auto-save would only be a second copy,
    // and each failed try would leave one more.
    if (differ.empty() && !saved_commit.empty()) (void)drop_stash_commit(ws, saved_commit, cleanup);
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
    } else if (made_anew.empty()) {
        text +=
            "\nNothing was changed: the work tree, the index and the untracked files are "
            "as they were, byte for byte." +
            copy;
    } else {
        // Byte for byte is not the same file: another name of it, or a process writing to it,
        // reaches the file git removed, no longer the one under its name.
        text += fmt::format(
            "\nThe work tree, the index and the untracked files hold what they held, byte for "
            "byte, but these are new files with those bytes and modes (other names of the old "
            "ones, hard links, and a process writing to them no longer reach them): {}.{}",
            joined(made_anew), copy);
    }
    return ToolError::execution(std::move(text));
}

}  // namespace restore_parts
}  // namespace zv::tools
