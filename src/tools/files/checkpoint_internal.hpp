// Internal to the checkpoint tool: its context and the operations its files share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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
