// Agent log files: a folder only we own and may enter, files only we may read.
#include "core/agents/agent_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.hpp"
#include "platform/own_files.hpp"
#include "platform/paths.hpp"

namespace zv::core {

namespace {
const std::filesystem::path kAgentLogs = std::filesystem::path(".zorvinta") / "agent-logs";
}

std::optional<std::filesystem::path> agent_log_dir() {
    auto home = platform::profile_dir();
    if (!home) return std::nullopt;
    // Made and opened beneath the profile folder with no link followed.
    auto opened = platform::open_dir_beneath(*home, kAgentLogs, true);
    if (!opened) return std::nullopt;
    struct stat st {};
    if (::fstat(opened.value().get(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
    if ((st.st_mode & 077) != 0) ::fchmod(opened.value().get(), 0700);
    return *home / kAgentLogs;
}

void write_agent_log(const std::filesystem::path& path, std::string_view text, bool append) {
    auto home = platform::profile_dir();
    if (!home) return;
    auto rel = path.lexically_relative(*home);
    if (rel.empty() || rel.begin()->string() == "..") return;
    int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    auto fd = platform::open_beneath(*home, rel, flags, 0600);
    if (!fd) return;
    (void)platform::write_all(fd.value().get(), text);
}

}  // namespace zv::core
