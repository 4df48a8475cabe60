// Naming and finding the temporary files of interrupted writes.
#include "tools/files/leftovers.hpp"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace zv::tools {
namespace fs = std::filesystem;

std::size_t remove_write_leftovers(const fs::path& root, std::size_t max_entries) {
    std::size_t removed = 0, seen = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (++seen > max_entries) break;
        const auto name = it->path().filename().string();
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
            if (name == ".git") it.disable_recursion_pending();
            continue;
        }
        long pid = 0;
        if (!fs::is_regular_file(st) || !is_write_temp_name(name, &pid)) continue;
        // A writer that still runs (this program in another terminal) keeps its file.
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace zv::tools
