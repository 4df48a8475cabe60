// The logs of foreground agent runs: a private per-user folder (0700, ours), one file per run
// named by its id, written without following links.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

// <profile>/.zorvinta/agent-logs, created private; none when it cannot be had safely.
std::optional<std::filesystem::path> agent_log_dir();
// Replaces (`append` false) or extends the log with `text`; failures are ignored.
void write_agent_log(const std::filesystem::path& path, std::string_view text, bool append);

}  // namespace zv::core
