// checkpoint: whole-work-tree snapshots kept as entries of the repository's own stash (message
// "zv-cp:<id> <description>", so a user sees and can apply them by hand) plus a row in the
// session database; create, list, restore and delete. Creating one changes no file and leaves the
// user's index byte for byte as it was.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/messages.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"
#include "tools/tool.hpp"

namespace zv::platform {
struct GitJudgment;
}

namespace zv::tools {

// Sets (and on every later call replaces) what the tool works with: the persistence sender, the
// project and session the rows belong to, and the workspace where git runs. The backup root
// follows the workspace.
void init_checkpoint_context(persistence::PersistTx persist_tx,
                             std::optional<std::string> project_id,
                             std::optional<std::string> session_id,
                             std::optional<std::string> workspace);
// Empties the context again (tests).
void reset_checkpoint_context();

struct GitOptions {
    std::vector<std::pair<std::string, std::string>> env;
    bool raw = false;  // keep the output as printed (for -z listings)
    const CancelFlag* cancel = nullptr;
    std::optional<std::chrono::milliseconds> timeout;
    // Handed the whole output as it streams; nothing of it is kept (the result is empty).
    std::function<void(std::string_view)> each_piece;
    // The repository's judgment shared by the runs of one operation (see platform::GitJudgment).
    std::shared_ptr<platform::GitJudgment> judged;
    // When set, ends the running git in place of the cancel (see platform::GitRunOptions).
    std::function<bool(pid_t)> stop_when;
    std::chrono::milliseconds check_every{100};
    // Written to git's standard input, else it reads /dev/null.
    std::optional<std::string> input;
};
// Runs git with the arguments in the workspace, standard input from /dev/null. The error is
// "Failed to execute git: {}", "git {} failed: {}", "Invalid UTF-8 output: {}" or, for output
// past what is kept in memory, "git {} printed more than 64 MiB".
Result<std::string, std::string> run_git(const std::filesystem::path& workspace,
                                         const std::vector<std::string>& args,
                                         const GitOptions& opts = {});

// "--" and the pathspec of the whole project without the backups folder. Where git already
// ignores that folder (the exclude line file backups add) it is left out of the pathspec: naming
// an ignored path makes `git add` and `git stash push` fail after they have done half their work.
// Nothing at all (the whole repository) where the folder does not exist.
// Every name in it is literal (a folder named "proj[1]" is no pattern). When the project's place in
// its repository cannot be told, the error says so: nothing may then be saved or put back.
Result<std::vector<std::string>, std::string> project_pathspec(
    const std::filesystem::path& workspace, const GitOptions& opts);

// Why the project's file `rel` (relative to `ws`) is left out of every copy the program makes (a
// checkpoint, a backup): the read guard closes it, by its name or as another name of a guarded
// file. Nothing for a file that may be copied, or for a link (kept as where it leads).
std::optional<std::string> left_out_of_copies(const std::filesystem::path& ws,
                                              const std::string& rel);
// The same, judged by `guard` (made once for a listing of many files).
class ReadGuard;
std::optional<std::string> left_out_of_copies(const std::filesystem::path& ws,
                                              const std::string& rel, const ReadGuard& guard);
// The same for many files of one tree: each folder's real place (links resolved) is found once
// and kept in `real_folders`, a file's being its folder's and its own name (it is no link).
using RealFolders = std::map<std::string, std::filesystem::path>;
std::optional<std::string> left_out_of_copies(const std::filesystem::path& ws,
                                              const std::string& rel, const ReadGuard& guard,
                                              RealFolders& real_folders);

// Path (as git lists it, relative to the workspace) → SHA-256 hex of the content, over tracked
// and untracked files (ignored ones and the backups folder left out). Folders, submodules and
// other non-regular files are skipped; a symbolic link hashes the text of its target.
Result<std::map<std::string, std::string>, std::string> compute_file_hashes(
    const std::filesystem::path& workspace, const CancelFlag* cancel = nullptr,
    std::shared_ptr<platform::GitJudgment> judged = nullptr);
// The same for the given paths only (relative to the workspace, as git lists them); a path that
// climbs out of the workspace, or passes through a link, counts as missing. A file whose status
// is unchanged since this program last hashed it is not read again.
Result<std::map<std::string, std::string>, std::string> hash_listed_files(
    const std::filesystem::path& workspace, const std::vector<std::string>& paths,
    const CancelFlag* cancel = nullptr);

// The reference ("stash@{n}") of the first line of a stash listing whose message is exactly
// `message` or starts with `message_prefix`.
std::optional<std::string> find_stash_entry(std::string_view list, std::string_view message_prefix,
                                            bool whole_message = false);

// Whether the text is a lower-case hyphenated UUID.
bool is_checkpoint_id(std::string_view id);

// The waits on the persistence actor; tests shorten them.
struct CheckpointTimings {
    std::chrono::milliseconds persist_reply{10000};
};

// A restore ended before its end (the program killed, the machine stopped) leaves its record in
// the repository's folder. The next start calls this for its workspace: the work tree and the
// index are put back from each record found and read again to check, and the record is removed
// (one whose restore had finished is only removed). The text says what was done and where any
// stash entry holding the changes set aside stands; nothing when there was no record.
// `starting`, when given, is told once before the first record of this account is put back (it
// may first wait for a git the killed program left running), so that the user knows the tree is
// being changed.
std::optional<std::string> recover_interrupted_restore(
    const std::filesystem::path& workspace,
    const std::function<void(const std::string&)>& starting = {});

class CheckpointTool final : public Tool {
  public:
    explicit CheckpointTool(CheckpointTimings t = {}) : timings_(t) {}
    std::string name() const override { return "checkpoint"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::SideEffect; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
    // A restore: its answer, whenever it is cancelled, says what it put back.
    bool answers_its_cancel(const nlohmann::json& args) const override;

  private:
    CheckpointTimings timings_;
};

}  // namespace zv::tools
