// The file tools keep a backup of a file before they change it. The backup module lives with the
// shell and checkpoint tools; it installs itself here so that the tools need not depend on it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "tools/tool.hpp"

namespace zv::tools {

using BackupFunction = std::function<Status<ToolError>(const std::filesystem::path&)>;

// Installs the process-wide backup function (an empty one turns backups off).
void set_backup_function(BackupFunction fn);

// Backs up the file about to be changed; success when no backup function is installed.
Status<ToolError> backup_file(const std::filesystem::path& resolved);

// What a file-changing tool calls before it changes a file. An error means the backup failed and
// the file must be left as it is: changed without a backup, undo_file could not bring back what
// was replaced, and the tool's result would not say so. Otherwise the text is a note for the
// tool's result: empty, or, when backups are off and the file already exists, a line saying that
// no backup was kept.
Result<std::string, ToolError> backup_before_change(const std::filesystem::path& resolved);

}  // namespace zv::tools
