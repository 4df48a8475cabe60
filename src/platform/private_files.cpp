// Private folders and files by mode: new ones are made private, existing ones are tightened.
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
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

namespace {

// Writes all of `bytes` and syncs; 0 or the errno of the first failure.
int write_and_sync(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// A file opened for writing is ours to write only when it is a regular file of this user.
bool ours(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void sync_folder(const fs::path& file) {
    auto dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::error_code append_private_file(const fs::path& path, std::string_view bytes) {
    bool created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
        created = fd >= 0;
    }
    if (fd < 0) return last_error();
    std::error_code result;
    struct stat st {};
    if (!ours(fd) || ::fstat(fd, &st) != 0) {
        result = std::make_error_code(std::errc::operation_not_permitted);
    } else {
        // A line cut short at the end (a crash in the middle of an earlier append) stays a line
        // of its own: what is appended now starts on the next one.
        std::string text;
        char last = '\n';
        if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n' &&
            !bytes.empty()) {
            text.reserve(bytes.size() + 1);
            text += '\n';
            text += bytes;
            bytes = text;
        }
        // Whole or nothing: a write cut off (a full disk, a file-size limit) is taken back, so
        // that no part of it runs into what a later append writes.
        if (int e = write_and_sync(fd, bytes)) {
            result = std::error_code(e, std::system_category());
            if (::ftruncate(fd, st.st_size) == 0) (void)::fsync(fd);
        }
    }
    ::close(fd);
    if (!result && created) sync_folder(path);
    return result;
}

std::error_code replace_private_file(const fs::path& path, std::string_view bytes) {
    auto tmp = path;
    tmp += ".tmp";
    ::unlink(tmp.c_str());  // a leftover of a crash (a link there is removed, not followed)
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    int e = write_and_sync(fd, bytes);
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(tmp.c_str());
        return std::error_code(e, std::system_category());
    }
    sync_folder(path);
    return {};
}

}  // namespace zv::platform
