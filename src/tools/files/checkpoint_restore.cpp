// checkpoint restore: the user's uncommitted changes go aside as an auto-save entry, the
// checkpoint's entry is applied, the restored files are checked against the hashes stored at
// creation, and the saved changes are put back on top. The user's index is put back byte for byte
// once the changes are back, and every file set aside keeps its permission bits. A restore is all
// or nothing: when a step fails (or the call is cancelled) after the changes went aside, the tree,
// the index and the untracked files are put back as they were before, and the answer says git's
// reason, the files and the stash.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/fd_io.hpp"
#include "platform/regular_file.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/utf8.hpp"
#include "tools/write_gate.hpp"
#include "tools/files/checkpoint_internal.hpp"
#include "tools/files/leftovers.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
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
    return fmt::format("zv-cp-auto-save-{}", secs < 0 ? 0 : secs);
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
    std::string error;
    bool clean() const { return collided.empty() && error.empty(); }
};

// Applies the changes from commit `from` to commit `to` (of the paths given) to the tree with a
// three-way merge: a change on one side only, or the same change on both, merges. What collides is
// left with merge markers and listed.
PutBack apply_three_way(const fs::path& ws, const std::string& from, const std::string& to,
                        const std::vector<std::string>& paths, const fs::path& git_dir,
                        const GitOptions& go) {
    PutBack out;
    const auto patch = git_dir / fmt::format("zv-restore-{}.patch", ::getpid());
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
            auto unmerged = run_git(ws, {"diff", "--name-only", "--diff-filter=U", "-z"},
                                    raw_copy(go));
            if (unmerged) out.collided = nul_split(unmerged.value());
            if (out.collided.empty()) out.error = applied.error();
        }
    }
    fs::remove(patch, ec);
    return out;
}

// Whether the file at `path` holds what the blob `id` of tree mode `mode` holds: a link by the
// text it points to (never through it), a file by its bytes.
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
    auto have = run_git(ws, {"hash-object", "--no-filters", "--", path}, go);
    return have && have.value() == id;
}

// The auto-save's changes go back on top of the restored tree: the changes uncommitted at the
// restore, from the commit they were made on, with a three-way merge, so that a checkpoint's own
// change, present on both sides, merges, and a change to other lines or files comes back. A file
// whose same lines were changed both ways is a real collision: it keeps the checkpoint's version
// (its set-aside version stays in the stash). Files that were untracked come back untracked.
// `git stash pop` is not used: it refuses as soon as a file it touches is changed in the tree,
// which is the ordinary case of a checkpoint taken with work in progress.
PutBack put_back_changes(const fs::path& ws, const std::string& saved,
                         const std::vector<std::string>& scope, const fs::path& git_dir,
                         const GitOptions& go) {
    PutBack out = apply_three_way(ws, saved + "^1", saved, scope, git_dir, go);
    if (!out.collided.empty()) {
        std::vector<std::string> ours = {"checkout", "--ours", "--"};
        ours.insert(ours.end(), out.collided.begin(), out.collided.end());
        if (auto r = run_git(ws, ours, go); !r) out.error = r.error();
    }
    std::error_code ec;
    // The files that were untracked: written back where the tree has none, compared where it
    // has one (the checkpoint's own untracked file of that name).
    if (!run_git(ws, {"rev-parse", "--verify", "--quiet", saved + "^3"}, go)) return out;
    auto listed = run_git(ws, {"ls-tree", "-r", "-z", "--full-tree", saved + "^3"},
                          raw_copy(go));
    if (!listed) {
        out.error = listed.error();
        return out;
    }
    std::vector<std::string> missing;
    for (const auto& entry : nul_split(listed.value())) {
        // "<mode> blob <id>\t<path>"
        auto tab = entry.find('\t');
        auto sp = entry.rfind(' ', tab);
        if (tab == std::string::npos || sp == std::string::npos) continue;
        std::string id = entry.substr(sp + 1, tab - sp - 1);
        std::string path = entry.substr(tab + 1);
        if (!fs::exists(fs::symlink_status(ws / path, ec))) {
            missing.push_back(path);
            continue;
        }
        if (!same_content(ws, path, entry.substr(0, entry.find(' ')), id, go))
            out.collided.push_back(path);
    }
    for (std::size_t at = 0; at < missing.size(); at += 200) {
        std::vector<std::string> restore = {"restore", "--source=" + saved + "^3", "--worktree",
                                            "--"};
        auto end = std::min(missing.size(), at + 200);
        restore.insert(restore.end(), missing.begin() + at, missing.begin() + end);
        if (auto r = run_git(ws, restore, go); !r) {
            out.error = r.error();
            return out;
        }
    }
    return out;
}

}  // namespace

namespace {

std::vector<std::string> raw_list(const fs::path& ws, const std::vector<std::string>& args,
                                  const GitOptions& go) {
    auto r = run_git(ws, args, raw_copy(go));
    return r ? nul_split(r.value()) : std::vector<std::string>{};
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < 50; ++i)
        out += (i ? ", " : "") + to_valid_utf8(names[i]);
    if (names.size() > 50) out += fmt::format(" and {} more", names.size() - 50);
    return out;
}

// What the tree held before the restore that git does not keep: the permission bits of the files
// set aside (git writes them back with its default mode, which would make a private file
// readable by everyone), and which of the paths the checkpoint names did not exist at all.
struct TreeBefore {
    std::map<std::string, mode_t> modes;
    std::set<std::string> absent;
};

void note_modes(const fs::path& ws, const std::vector<std::string>& paths, TreeBefore& before) {
    for (const auto& p : paths) {
        struct stat st {};
        if (::lstat((ws / p).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            before.modes[p] = st.st_mode & 07777;
    }
}

void put_modes_back(const fs::path& ws, const TreeBefore& before) {
    for (const auto& [p, mode] : before.modes) {
        int fd = ::open((ws / p).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != mode)
            ::fchmod(fd, mode);
        ::close(fd);
    }
}

// The steps of one restore, with what it takes to undo them.
struct Restore {
    fs::path ws;
    GitOptions reading;  // read-only git: stops at the cancel
    GitOptions writing;  // git that changes the tree, the index or the stash: always run whole
    std::vector<std::string> scope;
    std::optional<fs::path> index_path;
    std::optional<SavedIndex> saved_index;
    TreeBefore before;
    std::vector<std::string> checkpoint_paths;  // what the checkpoint's entry writes
    std::set<std::string> present_after_push;
    std::string auto_name, saved_commit;

    void put_index_back() {
        if (!index_path) return;
        if (saved_index)
            write_bytes_atomically(*index_path, *saved_index);
        else
            (void)run_git(ws, {"reset", "--quiet"}, writing);
    }

    // Back to the state before the restore: the tree at HEAD with no file the restore made, the
    // set-aside changes applied on it, the index and the modes as they were. The error says what
    // could not be undone.
    std::optional<std::string> undo() {
        std::vector<std::string> reset = {"restore", "--source=HEAD", "--staged", "--worktree",
                                          "--quiet"};
        if (scope.empty()) reset.insert(reset.end(), {"--", ":/"});
        else reset.insert(reset.end(), scope.begin(), scope.end());
        if (auto r = run_git(ws, reset, writing); !r) return r.error();
        for (const auto& p : checkpoint_paths) {
            if (present_after_push.count(p)) continue;
            struct stat st {};
            if (::lstat((ws / p).c_str(), &st) != 0) continue;
            // Tracked at HEAD: the reset above has put it back already.
            if (run_git(ws, {"cat-file", "-e", "HEAD:" + p}, writing)) continue;
            if (!S_ISDIR(st.st_mode)) ::unlink((ws / p).c_str());
        }
        if (!saved_commit.empty())
            if (auto a = run_git(ws, {"stash", "apply", "--quiet", saved_commit}, writing); !a)
                return a.error();
        put_index_back();
        put_modes_back(ws, before);
        return std::nullopt;
    }

    // The failed restore's answer (its first line `why`), after undoing it.
    ToolError failed(const std::string& id, const std::string& why,
                     const std::vector<std::string>& files) {
        auto undone = undo();
        std::string text = why;
        if (!files.empty()) text += "\nFiles: " + joined(files);
        if (undone) {
            text += fmt::format(
                "\nThe restore could not be undone ({}); every change made before it is in the "
                "stash `{}`: `git stash apply` it once the tree is clean.",
                *undone, saved_commit.empty() ? std::string("(none)") : auto_name);
        } else if (!saved_commit.empty()) {
            text += fmt::format(
                "\nNothing was changed: the work tree, the index and the untracked files are as "
                "they were. A copy of the changes stays in the stash `{}` (drop it with `git "
                "stash drop` once checked).",
                auto_name);
        } else {
            text += "\nNothing was changed: the work tree and the index are as they were.";
        }
        (void)id;
        return ToolError::execution(std::move(text));
    }
};

}  // namespace

ToolResult restore_checkpoint(const CheckpointContext& ctx, const std::string& id,
                              const CheckpointTimings& timings, const CancelFlag& cancel) {
    if (!ctx.workspace) return err(ToolError::execution("No workspace path set"));
    Restore rs;
    rs.ws = *ctx.workspace;
    const fs::path& ws = rs.ws;
    rs.reading.cancel = &cancel;
    // Not stopped by the cancel, but not waited for without end either.
    rs.writing.timeout = std::chrono::minutes(10);
    GitOptions& go = rs.reading;

    auto row = persistence::ask(ctx.persist_tx, persistence::msg::GetCheckpoint{id, {}},
                                timings.persist_reply);
    if (!row || !*row)
        return err(ToolError::execution(
            fmt::format("Checkpoint '{}' not found in database — has it been deleted?", id)));
    const auto& record = **row;

    // Applying runs the filter and merge drivers the files name: none may be the repository's.
    if (auto refused = refuse_repository_commands(ws, "restore checkpoints", cancel))
        return err(std::move(*refused));
    auto list = run_git(ws, {"stash", "list"}, go);
    if (!list)
        return err(ToolError::execution(fmt::format("git stash list failed: {}", list.error())));
    auto prefix = checkpoint_message_prefix(id);
    auto first_ref = find_stash_entry(list.value(), prefix);
    if (!first_ref)
        return err(ToolError::execution(fmt::format(
            "Stash for checkpoint '{}' no longer exists in git. It may have been manually removed "
            "via `git stash drop` or `git stash clear`. The database record remains but cannot be "
            "restored.",
            id)));
    auto cp_commit = run_git(ws, {"rev-parse", "--verify", *first_ref}, go);
    if (!cp_commit)
        return err(ToolError::execution(fmt::format("git rev-parse failed: {}", cp_commit.error())));

    // The backups folder is the undo history: never stashed, never rolled back.
    rs.scope = project_pathspec(ws, go);

    auto index_path = git_index_path(ws, &cancel);
    if (index_path) {
        rs.index_path = index_path.value();
        auto saved = save_index(*rs.index_path, cancel);
        if (!saved)
            return err(ToolError::execution(
                fmt::format("Cannot keep the index before restoring: {}", saved.error())));
        rs.saved_index = std::move(saved.value());
    }

    // What the tree holds now that git would not give back as it was.
    const std::string cp = cp_commit.value();
    rs.checkpoint_paths = raw_list(ws, {"diff", "--name-only", "--no-renames", "-z", cp + "^1", cp}, go);
    if (run_git(ws, {"rev-parse", "--verify", "--quiet", cp + "^3"}, go))
        for (auto& p : raw_list(ws, {"ls-tree", "-r", "-z", "--name-only", "--full-tree", cp + "^3"}, go))
            rs.checkpoint_paths.push_back(std::move(p));
    note_modes(ws, raw_list(ws, {"ls-files", "-z", "--others", "--exclude-standard"}, go), rs.before);
    note_modes(ws, raw_list(ws, {"diff", "--name-only", "--no-renames", "-z", "HEAD"}, go), rs.before);
    // git counts an ignored file as its own to remove, and the auto-save keeps none: one that
    // stands where the checkpoint puts a folder would be lost. Refused before anything changes.
    if (auto in_way = ignored_in_the_way(
            ws, raw_list(ws, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard",
                              "--directory"},
                         go),
            rs.checkpoint_paths))
        return err(ToolError::execution(fmt::format(
            "Failed to restore checkpoint: the ignored file '{}' stands where the checkpoint "
            "puts '{}'; git would remove it and nothing would keep it. Move it away, then "
            "restore again. Nothing was changed.",
            in_way->first, in_way->second)));
    if (cancel.is_cancelled()) return err(ToolError::execution(std::string(kWriteCancelled)));

    // From here on every git step runs whole (a git killed half-way leaves its lock files), and a
    // cancel is looked at between steps: it undoes what was done, so that the user's changes
    // never stay only in the stash.
    rs.auto_name = auto_save_name();
    std::vector<std::string> push = {"stash", "push", "-u", "-m", rs.auto_name};
    push.insert(push.end(), rs.scope.begin(), rs.scope.end());
    auto pushed = run_git(ws, push, rs.writing);
    auto after = run_git(ws, {"stash", "list"}, rs.writing);
    auto entries = [](const std::string& text) {
        return text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') + 1;
    };
    // The push made an entry when the list grew by one and its top is the auto-save (an older
    // auto-save of the same name further down is left alone).
    auto saved = find_stash_entry(after ? after.value() : "", rs.auto_name, true);
    if (saved && *saved == "stash@{0}" && after &&
        entries(after.value()) == entries(list.value()) + 1) {
        // The auto-save by its commit: the names of stash entries move as entries come and go.
        if (auto c = run_git(ws, {"rev-parse", "--verify", "stash@{0}"}, rs.writing))
            rs.saved_commit = c.value();
    }
    const bool save = !rs.saved_commit.empty();
    for (const auto& p : rs.checkpoint_paths) {
        struct stat st {};
        if (::lstat((ws / p).c_str(), &st) == 0) rs.present_after_push.insert(p);
    }
    if (!pushed)
        return err(rs.failed(
            id, fmt::format("Failed to save current changes before restore: {}", pushed.error()), {}));
    if (cancel.is_cancelled())
        return err(rs.failed(id, "Failed to restore checkpoint: cancelled", {}));

    // Quiet: the status git prints after applying is not read, and costs a walk of the tree.
    if (auto a = run_git(ws, {"stash", "apply", "--quiet", cp}, rs.writing); !a) {
        auto unmerged =
            raw_list(ws, {"diff", "--name-only", "--diff-filter=U", "-z"}, rs.writing);
        return err(rs.failed(id, "Failed to restore checkpoint: " + a.error(), unmerged));
    }
    // A plain apply stages the files the checkpoint added; the index goes back to what it was.
    if (!save) rs.put_index_back();

    std::string report;
    auto stored = zv::parse_json_bounded<json>(record.file_hashes);
    if (stored.is_object() && !stored.empty()) {
        // Only the files the checkpoint recorded are compared: those are the ones read.
        std::vector<std::string> recorded;
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (it.value().is_string()) recorded.push_back(it.key());
        auto now = hash_listed_files(ws, recorded, &cancel);
        std::map<std::string, std::string> current =
            now ? std::move(now.value()) : std::map<std::string, std::string>{};
        std::size_t total = 0, matched = 0;
        std::vector<std::string> lines;
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            if (!it.value().is_string()) continue;
            ++total;
            auto expected = it.value().get<std::string>();
            auto found = current.find(it.key());
            if (found == current.end())
                lines.push_back(fmt::format("❌  {}: file missing after restore", it.key()));
            else if (found->second != expected)
                lines.push_back(fmt::format("❌  {}: hash mismatch (expected {}, got {})", it.key(),
                                            expected, found->second));
            else
                ++matched;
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
    if (cancel.is_cancelled())
        return err(rs.failed(id, "Failed to restore checkpoint: cancelled", {}));

    std::string reply = fmt::format("✅ Checkpoint restored: `{}`\n- Description: {}\n- Stash: {}",
                                    id, record.description, *first_ref);
    if (save) {
        // The checkpoint's entry sits one below the auto-save now.
        if (auto ref = find_stash_entry(after ? after.value() : "", prefix))
            reply = fmt::format("✅ Checkpoint restored: `{}`\n- Description: {}\n- Stash: {}", id,
                                record.description, *ref);
    }
    reply += report;
    if (!save) {
        put_modes_back(ws, rs.before);
        return reply;
    }
    auto back = put_back_changes(ws, rs.saved_commit, rs.scope,
                                 rs.index_path ? rs.index_path->parent_path() : ws / ".git",
                                 rs.writing);
    if (!back.error.empty()) {
        // Nothing half-merged is left behind: the whole restore is undone.
        return err(rs.failed(
            id,
            fmt::format("Failed to restore checkpoint: the changes made since cannot go back on "
                        "top: {}",
                        back.error),
            back.collided));
    }
    // The user's index as it was: files untracked before stay untracked.
    rs.put_index_back();
    put_modes_back(ws, rs.before);
    if (back.clean()) {
        // Dropped by its name, listed again: an entry pushed or dropped meanwhile moved it.
        auto now = run_git(ws, {"stash", "list"}, rs.writing);
        if (auto found = find_stash_entry(now ? now.value() : "", rs.auto_name, true))
            (void)run_git(ws, {"stash", "drop", "--quiet", *found}, rs.writing);
        reply += "\n\n✅ Auto-saved changes restored (stash popped).";
        return reply;
    }
    // Restored, but not cleanly: the card's first line says so, names the files and the stash;
    // the rest is the wording the model knows.
    std::string body = reply.substr(std::string_view("✅ ").size());
    return err(ToolError::execution(fmt::format(
        "Checkpoint `{}` was not restored cleanly: the changes made since collide with it in {}; "
        "they are kept in stash `{}`\n\n{}\n\n⚠️ Auto-saved changes conflict with checkpoint "
        "files.\nFiles: {}\nStash `{}` kept — it holds every change made since; resolve the "
        "conflicts and run `git stash drop` once done.",
        id, joined(back.collided), rs.auto_name, body, joined(back.collided), rs.auto_name)));
}

}  // namespace zv::tools
