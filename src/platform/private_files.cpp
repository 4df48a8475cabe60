// Private folders and files by mode: new ones are made private, existing ones are tightened.
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zv::platform {
namespace fs = std::filesystem;

namespace {
std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}
}  // namespace

std::error_code create_private_dirs(const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    if (!fs::is_directory(dir, ec))
        return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::error_code make_private_file(const fs::path& path, bool create) {
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        if (!create) return {};
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);  // made meanwhile
    }
    if (fd < 0) {
        // A link in the last place is left alone: SQLite opens what it names.
        if (errno == ELOOP) return {};
        return last_error();
    }
    struct stat st {};
    std::error_code result;
    if (::fstat(fd, &st) != 0)
        result = last_error();
    else if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
             ::fchmod(fd, st.st_mode & 0700) != 0)
        result = last_error();
    ::close(fd);
    return result;
}

}  // namespace zv::platform
