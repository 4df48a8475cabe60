// The profile folder on POSIX.
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zv::platform {

std::optional<std::filesystem::path> profile_dir() {
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home);
    // sysconf returns -1 when the system states no limit, so the size falls back to 16384 bytes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A missing account also returns 0 but leaves found null, hence both tests. pw_dir points into
    // buf, so the path is built before buf goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir == '/')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace zv::platform
