// The process-wide backup function behind a lock.
#include "tools/backup_hook.hpp"

#include <mutex>

namespace zv::tools {
namespace {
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

}  // namespace zv::tools
