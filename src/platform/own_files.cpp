// Opening the program's own files part by part beneath their folder, never through a link.
#include "platform/own_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/private_files.hpp"

namespace zv::platform {
namespace fs = std::filesystem;

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
        // The descriptor held so far is closed first, or it would leak. Without the
        // self-assignment test, the object would end up holding a number it had just closed.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Splits the path into plain names, dropping "." and the empty part a trailing slash leaves:
// "a/./b/" gives a, b. An empty result is not an error here; callers that need a file name reject
// it themselves.
Result<std::vector<std::string>, std::string> parts_of(const fs::path& relative) {
    if (relative.is_absolute() || relative.has_root_name())
        return err(fmt::format("'{}' is not a relative path", relative.string()));
    std::vector<std::string> parts;
    for (const auto& p : relative) {
        auto s = p.string();
        if (s.empty() || s == ".") continue;
        // O_NOFOLLOW does not stop "..", which is a real folder entry, so it has to be turned away
        // before any open.
        if (s == "..") return err(fmt::format("'{}' climbs out of its folder", relative.string()));
        parts.push_back(std::move(s));
    }
    return parts;
}

std::string why_not(const std::string& shown, int e) {
    // On Linux a refused link shows as ELOOP, or as ENOTDIR when O_DIRECTORY is set too; FreeBSD
    // uses EMLINK.
    if (e == ELOOP || e == ENOTDIR || e == EMLINK)
        return fmt::format("'{}' is a link or not a folder; it is not followed", shown);
    return fmt::format("'{}': {}", shown, std::strerror(e));
}

// Opens folder after folder from `base`, each with O_NOFOLLOW; the last `keep_last` parts are
// left for the caller.
Result<OwnedFd, std::string> walk(const fs::path& base, const std::vector<std::string>& parts,
                                  std::size_t count, bool create) {
    OwnedFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        int e = errno;
        if (!(create && e == ENOENT)) return err(why_not(base.string(), e));
        (void)create_private_dirs(base);
        // The outcome of creating the base is judged by this second open, whose errno becomes the
        // message.
        dir = OwnedFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return err(why_not(base.string(), errno));
    }
    fs::path shown;
    // Each part is opened relative to the descriptor of the one before, so swapping an already
    // opened parent for a link changes nothing. With parts a, b, f and count 2, it opens a, then
    // b, and returns b.
    for (std::size_t i = 0; i < count; ++i) {
        shown /= parts[i];
        int fd =
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST means someone else made the entry in the meantime; the open that follows
            // still refuses it if it is a link or not a folder.
            if (::mkdirat(dir.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
                return err(why_not(shown.string(), errno));
            fd = ::openat(dir.get(), parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return err(why_not(shown.string(), errno));
        // The parent is closed only here, after its child has been opened through it.
        dir = OwnedFd(fd);
    }
    return dir;
}

}  // namespace

Result<OwnedFd, std::string> open_dir_beneath(const fs::path& base, const fs::path& relative,
                                              bool create) {
    auto parts = parts_of(relative);
    if (!parts) return err(parts.error());
    // An empty list walks no steps and yields the base folder itself.
    return walk(base, parts.value(), parts.value().size(), create);
}

Result<OwnedFd, std::string> open_beneath(const fs::path& base, const fs::path& relative, int flags,
                                          mode_t mode) {
    auto parts = parts_of(relative);
    if (!parts) return err(parts.error());
    if (parts.value().empty()) return err(std::string("no file named"));
    const auto& p = parts.value();
    // Stops one part short, since the last one is the file; folders are made only if the caller
    // may create that file.
    auto dir = walk(base, p, p.size() - 1, (flags & O_CREAT) != 0);
    if (!dir) return err(dir.error());
    int fd = ::openat(dir.value().get(), p.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP)
            return err(fmt::format("'{}' is a link; it is not followed", relative.string()));
        return err(fmt::format("'{}': {}", relative.string(), std::strerror(e)));
    }
    return OwnedFd(fd);
}

Status<std::string> write_file_beneath(const fs::path& base, const fs::path& relative,
                                       std::string_view bytes, mode_t mode, bool durable) {
    auto parts = parts_of(relative);
    if (!parts) return err(parts.error());
    if (parts.value().empty()) return err(std::string("no file named"));
    const auto& p = parts.value();
    auto dir = walk(base, p, p.size() - 1, true);
    if (!dir) return err(dir.error());
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep concurrent writers apart: "plan.md" in process 412 first becomes
    // ".plan.md.412.0.tmp". It sits in the target's folder because a rename cannot cross file
    // systems.
    auto temp = fmt::format(".{}.{}.{}.tmp", p.back(), ::getpid(), counter++);
    // O_EXCL fails on an entry that already has this name, links included, so nothing existing is
    // overwritten.
    int fd = ::openat(dir.value().get(), temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return err(fmt::format("'{}': {}", relative.string(), std::strerror(errno)));
    OwnedFd out(fd);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the data, so the next one continues from `done`.
        auto n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before the cleanup, because unlinkat may change errno.
            int e = errno;
            ::unlinkat(dir.value().get(), temp.c_str(), 0);
            return err(fmt::format("'{}': {}", relative.string(), std::strerror(e)));
        }
        done += static_cast<std::size_t>(n);
    }
    // Must come before the rename, or a crash could leave the final name on contents that never
    // reached the disk.
    if (durable && ::fsync(out.get()) != 0) {
        int e = errno;
        ::unlinkat(dir.value().get(), temp.c_str(), 0);
        return err(fmt::format("'{}': {}", relative.string(), std::strerror(e)));
    }
    // The rename swaps the file in one step: readers see the old contents or the new, and a
    // failure leaves the old file in place.
    if (::renameat(dir.value().get(), temp.c_str(), dir.value().get(), p.back().c_str()) != 0) {
        int e = errno;
        ::unlinkat(dir.value().get(), temp.c_str(), 0);
        return err(fmt::format("'{}': {}", relative.string(), std::strerror(e)));
    }
    // The new name is recorded in the folder, not in the file, so the folder needs its own sync.
    if (durable) ::fsync(dir.value().get());
    return ok();
}

Result<std::string, std::string> read_file_beneath(const fs::path& base, const fs::path& relative,
                                                   std::size_t limit) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type check
    // below could reject it.
    auto fd = open_beneath(base, relative, O_RDONLY | O_NONBLOCK);
    if (!fd) return err(fd.error());
    struct stat st {};
    if (::fstat(fd.value().get(), &st) != 0 || !S_ISREG(st.st_mode))
        return err(fmt::format("'{}' is not a regular file", relative.string()));
    std::string out;
    char buf[8192];
    for (;;) {
        auto n = ::read(fd.value().get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(fmt::format("'{}': {}", relative.string(), std::strerror(errno)));
        if (n == 0) break;
        // Counted on the bytes read, not on the reported size, so a file that grows meanwhile is
        // still bounded. With a limit of 10000, reads of 8192 and 1808 pass, and one more byte
        // fails.
        if (out.size() + static_cast<std::size_t>(n) > limit)
            return err(fmt::format("'{}' is larger than {} bytes", relative.string(), limit));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace zv::platform
