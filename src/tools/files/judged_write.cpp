// The judged folder opened with no link followed, and the atomic replacement made through it.
#include "tools/files/judged_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/files/leftovers.hpp"
#include "tools/sys_io.hpp"
#include "tools/write_gate.hpp"

namespace zv::tools {
namespace fs = std::filesystem;

namespace {

std::string random_part() {
    unsigned char b[4] = {};
    ssize_t got = -1;
    do got = ::getrandom(b, sizeof b, GRND_NONBLOCK);
    while (got < 0 && errno == EINTR);
    static unsigned counter = 0;
    if (got != static_cast<ssize_t>(sizeof b)) {
        unsigned n = ++counter ^ static_cast<unsigned>(::getpid());
        std::memcpy(b, &n, sizeof b);
    }
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

}  // namespace

std::string folder_changed_text(const fs::path& file, const std::string& why) {
    return fmt::format(
        "{}, so nothing was written: a folder on the way to '{}' changed after the call was "
        "judged",
        why, file.string());
}

Result<platform::OwnedFd, std::string> open_judged_folder(const fs::path& file, bool create) {
    const fs::path folder = file.parent_path();
    const bool absolute = folder.is_absolute();
    platform::OwnedFd dir(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return err(sys_error(errno));
    fs::path shown = absolute ? fs::path("/") : fs::path();
    for (const auto& part : folder.relative_path()) {
        const auto name = part.string();
        if (name.empty() || name == ".") continue;
        shown /= part;
        if (name == "..") return err(fmt::format("'{}' climbs out of its folder", shown.string()));
        int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return err(fmt::format("cannot create '{}': {}", shown.string(), sys_error(errno)));
            fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            int e = errno;
            struct stat st {};
            if (e == ELOOP || e == ENOTDIR ||
                (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(st.st_mode)))
                return err(folder_changed_text(
                    file, fmt::format("'{}' is now a link or no folder", shown.string())));
            return err(fmt::format("'{}': {}", shown.string(), sys_error(e)));
        }
        dir = platform::OwnedFd(fd);
    }
    return dir;
}

Status<std::string> replace_file_atomically(const fs::path& path, std::string_view content) {
    auto dir = open_judged_folder(path, false);
    if (!dir) return err(dir.error());
    const int at = dir.value().get();
    const std::string name = path.filename().string();
    struct stat st {};
    const bool exists = ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode)) return err(sys_error(ELOOP));
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = write_temp_path(path, random_part()).filename().string();
        fd = ::openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return err(sys_error(errno));
    auto fail = [&](int e) -> Status<std::string> {
        if (fd >= 0) ::close(fd);
        ::unlinkat(at, temp.c_str(), 0);
        return err(sys_error(e));
    };
    // The file keeps its permissions (set before a byte of it is written); a new one has the
    // usual mode under the process's umask.
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    if (int e = write_while_running(fd, content)) return fail(e);
    if (::fsync(fd) != 0) return fail(errno);
    if (call_cancelled()) return fail(ECANCELED);
    if (::close(std::exchange(fd, -1)) != 0) return fail(errno);
    if (::renameat(at, temp.c_str(), at, name.c_str()) != 0) return fail(errno);
    return ok();
}

}  // namespace zv::tools
