// The process-wide backup function behind a lock.
#include "tools/files/backup_hook.hpp"

#include <mutex>

#include "tools/files/file_backup.hpp"

namespace zv::tools {
namespace {
// Holds one replaceable backup function that file tools call before a change. Both callers copy it
// under backup_mu and run the copy unlocked, so a slow backup blocks nobody and may itself replace
// the function.
std::mutex backup_mu;  // guards backup_fn
BackupFunction backup_fn;
}  // namespace

void set_backup_function(BackupFunction fn) {
    std::lock_guard lk(backup_mu);
    backup_fn = std::move(fn);
}

Status<ToolError> backup_file(const std::filesystem::path& resolved) {
    BackupFunction fn;
    {
        std::lock_guard lk(backup_mu);
        fn = backup_fn;
    }
    if (!fn) return ok();
    return fn(resolved);
}

Result<std::string, ToolError> backup_before_change(const std::filesystem::path& resolved) {
    BackupFunction fn;
    {
        std::lock_guard lk(backup_mu);
        fn = backup_fn;
    }
    if (!fn) {
        std::error_code ec;
        // A file that does not exist yet has no content to lose, so no note is given.
        if (!std::filesystem::exists(resolved, ec)) return std::string();
        return std::string("\n(File backups are off: no backup of the previous content was kept.)");
    }
    // Asked before the backup runs: such a file skips it, and the caller gets a note instead of an
    // error.
    if (auto why = backups::not_copied_reason(resolved))
        return backups::not_copied_note(resolved, *why);
    if (auto b = fn(resolved); !b)
        return err(ToolError::execution(b.error().text() + " (the file was left unchanged)"));
    return std::string();
}

}  // namespace zv::tools
