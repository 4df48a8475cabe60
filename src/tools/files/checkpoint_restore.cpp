// checkpoint restore: the user's uncommitted changes go aside as an auto-save entry, the
// checkpoint's entry is applied (on a copy of the index), the restored files are checked against
// the hashes stored at creation, and the saved changes are popped back on top. The user's index
// is put back byte for byte once the changes are back.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "runtime/json_bounded.hpp"
#include "tools/files/checkpoint_internal.hpp"
#include "tools/files/leftovers.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string auto_save_name() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return fmt::format("zv-cp-auto-save-{}", secs < 0 ? 0 : secs);
}

std::optional<std::string> read_bytes(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// The saved index goes back with its own time, so git's racy-entry check reads it as before.
struct SavedIndex {
    std::string bytes;
    timespec times[2] = {};
};

std::optional<SavedIndex> save_index(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    auto bytes = read_bytes(p);
    if (!bytes) return std::nullopt;
    SavedIndex s;
    s.bytes = std::move(*bytes);
    s.times[0] = st.st_atim;
    s.times[1] = st.st_mtim;
    return s;
}

bool write_bytes_atomically(const fs::path& p, const SavedIndex& saved) {
    const auto& bytes = saved.bytes;
    auto tmp = write_temp_path(p, "restore");
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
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
                                    GitOptions{go.env, true, go.cancel});
            if (unmerged) out.collided = nul_split(unmerged.value());
            if (out.collided.empty()) out.error = applied.error();
        }
    }
    fs::remove(patch, ec);
    return out;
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
                          GitOptions{go.env, true, go.cancel});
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
        auto have = run_git(ws, {"hash-object", "--no-filters", "--", path}, go);
        if (!have || have.value() != id) out.collided.push_back(path);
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

ToolResult restore_checkpoint(const CheckpointContext& ctx, const std::string& id,
                              const CheckpointTimings& timings, const CancelFlag& cancel) {
    if (!ctx.workspace) return err(ToolError::execution("No workspace path set"));
    fs::path ws = *ctx.workspace;
    GitOptions go;
    go.cancel = &cancel;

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
    if (!find_stash_entry(list.value(), prefix))
        return err(ToolError::execution(fmt::format(
            "Stash for checkpoint '{}' no longer exists in git. It may have been manually removed "
            "via `git stash drop` or `git stash clear`. The database record remains but cannot be "
            "restored.",
            id)));

    // The backups folder is the undo history: never stashed, never rolled back.
    const std::vector<std::string> scope = project_pathspec(ws, go);

    auto index_path = git_index_path(ws, &cancel);
    std::optional<SavedIndex> saved_index;
    if (index_path) saved_index = save_index(index_path.value());

    // The user's changes go aside first; a tree without any makes no entry ("No local changes
    // to save"), which the listing below shows.
    std::string auto_name = auto_save_name();
    std::vector<std::string> push = {"stash", "push", "-u", "-m", auto_name};
    push.insert(push.end(), scope.begin(), scope.end());
    if (auto p = run_git(ws, push, go); !p)
        return err(ToolError::execution(
            fmt::format("Failed to save current changes before restore: {}", p.error())));

    auto after = run_git(ws, {"stash", "list"}, go);
    auto ref = find_stash_entry(after ? after.value() : "", prefix);
    if (!ref)
        return err(ToolError::execution(
            fmt::format("Failed to restore checkpoint: the stash entry of '{}' is gone", id)));
    // The push made an entry when the list grew by one and its top is the auto-save (an older
    // auto-save of the same name further down is left alone).
    auto entries = [](const std::string& text) {
        return text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') + 1;
    };
    auto saved = find_stash_entry(after ? after.value() : "", auto_name, true);
    bool save = saved && *saved == "stash@{0}" && after &&
                entries(after.value()) == entries(list.value()) + 1;
    // The auto-save by its commit: the names of stash entries move as entries come and go.
    std::string saved_commit;
    if (save) {
        auto c = run_git(ws, {"rev-parse", "--verify", "stash@{0}"}, go);
        if (c) saved_commit = c.value();
        save = !saved_commit.empty();
    }
    // Quiet: the status git prints after applying is not read, and costs a walk of the tree.
    if (auto a = run_git(ws, {"stash", "apply", "--quiet", *ref}, go); !a)
        return err(
            ToolError::execution(fmt::format("Failed to restore checkpoint: {}", a.error())));
    // A plain apply stages the files the checkpoint added; the index goes back to what it was.
    if (index_path && !save) {
        if (saved_index)
            write_bytes_atomically(index_path.value(), *saved_index);
        else
            (void)run_git(ws, {"reset", "--quiet"}, go);
    }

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
            std::string joined;
            for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
            report =
                fmt::format("\n\n⚠️  Integrity check: {}/{} files match, {} mismatch(es):\n{}",
                            matched, total, lines.size(), joined);
        }
    }

    std::string reply = fmt::format("✅ Checkpoint restored: `{}`\n- Description: {}\n- Stash: {}",
                                    id, record.description, *ref);
    reply += report;
    if (save) {
        auto back =
            put_back_changes(ws, saved_commit, scope,
                             index_path ? index_path.value().parent_path() : ws / ".git", go);
        // The user's index as it was: files untracked before stay untracked.
        if (index_path) {
            if (saved_index)
                write_bytes_atomically(index_path.value(), *saved_index);
            else
                (void)run_git(ws, {"reset", "--quiet"}, go);
        }
        if (back.clean()) {
            // Dropped by its name, listed again: an entry pushed or dropped meanwhile moved it.
            auto now = run_git(ws, {"stash", "list"}, go);
            if (auto found = find_stash_entry(now ? now.value() : "", auto_name, true))
                (void)run_git(ws, {"stash", "drop", "--quiet", *found}, go);
            reply += "\n\n✅ Auto-saved changes restored (stash popped).";
            return reply;
        }
        // Not a success: the card must not read as one, and it says where the changes are.
        std::string where;
        if (!back.collided.empty()) {
            where = "\nFiles: ";
            for (std::size_t i = 0; i < back.collided.size(); ++i)
                where += (i ? ", " : "") + back.collided[i];
        }
        if (reply.starts_with("✅ ")) reply.erase(0, std::string_view("✅ ").size());
        return err(ToolError::execution(fmt::format(
            "{}\n\n⚠️ Auto-saved changes conflict with checkpoint files.{}\nStash `{}` kept "
            "— it holds every change made since; resolve the conflicts and run `git stash drop` "
            "once done.{}",
            reply, where, auto_name, back.error.empty() ? "" : "\nDetails: " + back.error)));
    }
    return reply;
}

}  // namespace zv::tools
