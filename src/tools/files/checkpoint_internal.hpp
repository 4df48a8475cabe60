// Internal to the checkpoint tool: its context and the operations its files share.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/messages.hpp"
#include "tools/files/checkpoint.hpp"

namespace zv::tools {

inline constexpr const char* BACKUPS_DIR = ".zorvinta/backups";
// The most of a repository's index the tool copies or keeps: an index of several million entries
// stays well below it, and a file that states more (a sparse one costs nothing on disk) is no
// index to copy.
inline constexpr std::size_t kIndexLimit = std::size_t(512) << 20;

struct CheckpointContext {
    persistence::PersistTx persist_tx;
    std::optional<std::string> project_id;
    std::optional<std::string> session_id;
    std::optional<std::string> workspace;
};

// Where a restore keeps the account's own note of each restore it records while it runs
// (`~/.zorvinta/restores`): only a record with its note is ever acted on at a later start.
std::optional<std::filesystem::path> restores_folder();

// One checkpoint operation at a time per repository (create, restore, delete, and a start's undo
// of an interrupted restore), across every copy of the program and every worktree sharing the
// stash: an advisory lock on `zv-checkpoint.lock` in the repository's common git folder, held
// until the object goes. The lock file holds nothing and is never written; the holder's process
// and operation stand in `zv-checkpoint.holder` beside it, made fresh by the holder, so that one
// who waits can say for whom.
class RepositoryLock {
  public:
    RepositoryLock() = default;
    RepositoryLock(RepositoryLock&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)),
          holder_file_(std::exchange(o.holder_file_, {})),
          holder_dev_(o.holder_dev_),
          holder_ino_(o.holder_ino_) {
        waited = o.waited;
        holder = std::move(o.holder);
    }
    RepositoryLock& operator=(RepositoryLock&&) = delete;
    ~RepositoryLock();
    // How long another operation was waited for (zero when the lock was free), and what that
    // operation was ("restore by process 4242").
    std::chrono::milliseconds waited{0};
    std::string holder;

  private:
    friend Result<RepositoryLock, std::string> lock_repository(const std::filesystem::path&,
                                                               std::string_view, const CancelFlag*,
                                                               std::chrono::milliseconds);
    int fd_ = -1;
    std::filesystem::path holder_file_;  // the holder's note this lock made, removed with it
    std::uint64_t holder_dev_ = 0, holder_ino_ = 0;
};
// The lock of the repository whose common git folder is `common_dir`, for `operation`; waits for
// another holder up to `bound`, or until the cancel. The error says why it could not be taken
// (held past the bound, by whom; the file is a link or no regular file; another account's file
// this one may not open, with what to do; cancelled).
Result<RepositoryLock, std::string> lock_repository(const std::filesystem::path& common_dir,
                                                    std::string_view operation,
                                                    const CancelFlag* cancel,
                                                    std::chrono::milliseconds bound);
// The repository's common git folder (the one that holds the stash), absolute.
Result<std::filesystem::path, std::string> git_common_dir(const std::filesystem::path& ws,
                                                          const GitOptions& go);
// The line an answer starts with when the operation waited for another: "" when it did not.
std::string waited_line(const RepositoryLock& lock);
// How long an operation waits for another one of the same repository before it refuses.
inline constexpr std::chrono::seconds kRepositoryLockWait{120};

// Whether the text is the name of a restore's auto-save ("zv-cp-auto-save-<seconds>[-<8 hex>]").
bool is_auto_save_name(std::string_view name);

// A copy of the context, or nothing before the first init_checkpoint_context.
std::optional<CheckpointContext> checkpoint_context();

// "zv-cp:<id> ": how a checkpoint's stash message starts.
std::string checkpoint_message_prefix(std::string_view id);
// A path as an answer shows it: as it is when it is plain text, else in double quotes with git's
// escapes (\n, \t, \", \\, \ooo for a control or a byte that is not UTF-8), so that a name holding
// a line break or a quote reads as one name.
std::string quoted_name(std::string_view path);
// Gives `to` the access and change times of `from` (index files: git's racy-entry check reads
// them).
void keep_mtime(const std::filesystem::path& from, const std::filesystem::path& to);
// Where the repository keeps its index, as seen from the workspace.
Result<std::filesystem::path, std::string> git_index_path(
    const std::filesystem::path& ws, const CancelFlag* cancel,
    std::shared_ptr<platform::GitJudgment> judged = nullptr);

// One entry of the stash as git lists it now: where it stands, its commit, its message.
struct StashEntry {
    std::string ref, commit, message;
};
// The stash's entries, newest first, each with its commit, in one listing.
Result<std::vector<StashEntry>, std::string> stash_entries(const std::filesystem::path& ws,
                                                           const GitOptions& go);
// The entry whose message starts with `message_prefix` (or, for a pushed entry, whose message
// after "On <branch>: " does; exactly `message` when `whole_message`).
std::optional<StashEntry> entry_by_message(const std::vector<StashEntry>& entries,
                                           std::string_view message_prefix,
                                           bool whole_message = false);
std::optional<StashEntry> entry_by_commit(const std::vector<StashEntry>& entries,
                                          std::string_view commit);

// The stash commit a checkpoint's row keeps (recorded at create, beside the file digests under
// the map's reserved "" member); "" for a row made before commits were kept.
std::string recorded_commit(std::string_view file_hashes);

// The checkpoint's own entry in `entries`: the one whose commit the row keeps. For a row that
// keeps none, the one entry under the checkpoint's message whose files hold the digests taken at
// create, byte for byte. Nothing when no entry is it; `foreign` then names an entry that carries
// the checkpoint's message but is not it (left alone).
struct CheckpointEntry {
    std::optional<StashEntry> entry;
    std::string foreign;
};
Result<CheckpointEntry, std::string> checkpoint_entry(const std::filesystem::path& ws,
                                                      const std::string& id,
                                                      const std::string& file_hashes,
                                                      const std::vector<StashEntry>& entries,
                                                      const GitOptions& go);

// The blobs named (object ids), read in one git: id → bytes. Ids of objects that are no blob, or
// larger than `each_limit`, are left out.
Result<std::map<std::string, std::string>, std::string> read_blobs(
    const std::filesystem::path& ws, const std::vector<std::string>& ids, const GitOptions& go,
    std::size_t each_limit = std::size_t(16) << 20);

// The bytes that may have stood on disk for a text blob: as stored, and with every line ending
// made CRLF (what git's conversions turn back into the stored blob).
std::vector<std::string> line_ending_forms(const std::string& blob);

// Drops the stash entry whose commit is `commit`, and only it: git drops by position, which
// another writer of the stash can move between the look and the drop, so the stash is read again
// after the drop and any other entry that went is stored back. `ref` is where the entry stood;
// `gone` when it was not in the stash; `put_back` names the other entries stored back (they now
// stand at the top). The error says why the entry could not be dropped, and names any entry that
// could not be stored back with its commit.
// Calls `each` for every index below `count`, on a few threads that share the list (one where the
// list is short): for work that reads or renames many files, each on its own path.
void on_a_few_threads(std::size_t count, const std::function<void(std::size_t)>& each);

struct StashDrop {
    std::string ref;
    bool gone = false;
    std::vector<std::string> put_back;
    // The stash as listed last, after the drop (or when the entry was gone already).
    std::vector<StashEntry> left;
};
Result<StashDrop, std::string> drop_stash_commit(const std::filesystem::path& ws,
                                                 const std::string& commit, const GitOptions& go);

// compute_file_hashes over the project pathspec already worked out. `guarded`, when given, gets
// the listed files the read guard closes (relative to `ws`), each with the reason.
using GuardedFiles = std::vector<std::pair<std::string, std::string>>;
Result<std::map<std::string, std::string>, std::string> hash_project_files(
    const std::filesystem::path& ws, const std::vector<std::string>& scope,
    const CancelFlag* cancel, std::shared_ptr<platform::GitJudgment> judged,
    GuardedFiles* guarded = nullptr);

// The project's folder within the work tree as the project pathspec names it ("" at the top,
// else ending in '/').
std::string scope_prefix(const std::vector<std::string>& scope);

// The files among `top_paths` (from the work tree's top) that lie in the project and that the
// read guard closes, judged by what each file is: relative to `ws`, with the reason.
GuardedFiles guarded_among(const std::filesystem::path& ws, const std::vector<std::string>& scope,
                           const std::vector<std::string>& top_paths);

// The changed and untracked files of the project that the scope leaves out by their names (the
// credential stores, secret folders and private keys the read guard closes): relative to `ws`,
// each with the reason, so that every answer that leaves them out names them.
GuardedFiles guarded_by_name(const std::filesystem::path& ws, const std::vector<std::string>& scope,
                             const GitOptions& go);

// Pathspec parts that keep `guarded` (relative to `ws`) out of whatever git command they are
// added to: git never reads, hashes or stores them.
std::vector<std::string> guarded_exclusions(const std::vector<std::string>& scope,
                                            const GuardedFiles& guarded);

// The digest the file-hash map holds for a link to `target` (never the digest of a file).
std::string link_digest(std::string_view target);
// The SHA-256 of `data` in hex: how checkpoints made before links had digests of their own hold
// a link (as the text of its target).
std::string text_digest(std::string_view data);

// The judgment's refusal inside a git error (which file, why), followed by what the user can do;
// nothing when the error is git's own.
std::optional<std::string> judgment_refusal(std::string_view error, std::string_view what);

// The refusal of a repository whose own configuration makes git run a command it chose (a filter
// or merge driver, an include…): "this repository's .git/config defines filter 'evil'; {what}
// with git yourself".
std::optional<ToolError> refuse_repository_commands(
    const std::filesystem::path& ws, std::string_view what, const CancelFlag& cancel,
    const std::shared_ptr<platform::GitJudgment>& judged = nullptr);

ToolResult create_checkpoint(const CheckpointContext& ctx, const std::string& description,
                             const CheckpointTimings& timings, const CancelFlag& cancel);
ToolResult list_checkpoints(const CheckpointContext& ctx, const CheckpointTimings& timings,
                            const CancelFlag& cancel);
ToolResult delete_checkpoint(const CheckpointContext& ctx, const std::string& id,
                             const CheckpointTimings& timings, const CancelFlag& cancel);
ToolResult restore_checkpoint(const CheckpointContext& ctx, const std::string& id,
                              const CheckpointTimings& timings, const CancelFlag& cancel);

}  // namespace zv::tools
