// Agent log files: a folder only we own and may enter, files only we may read.
#include "core/agents/agent_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"

namespace zv::core {

std::optional<std::filesystem::path> agent_log_dir() {
    auto home = platform::profile_dir();
    if (!home) return std::nullopt;
    auto dir = *home / ".zorvinta" / "agent-logs";
    platform::create_private_dirs(dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::nullopt;
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
    return dir;
}

void write_agent_log(const std::filesystem::path& path, std::string_view text, bool append) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return;
    (void)platform::write_all(fd, text);
    ::close(fd);
}

}  // namespace zv::core
