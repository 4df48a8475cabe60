// Locked, atomic rewrites of private files.
#include "config/secure_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/fd_io.hpp"
#include "platform/file_door.hpp"
#include "platform/private_files.hpp"
#include "platform/regular_file.hpp"

namespace zv::config::detail {
namespace {

// The program's own files (configuration, sign-in, machine id) are small; a device or an endless
// file put in their place is not read past this.
constexpr std::size_t kOwnFileLimit = 4 * 1024 * 1024;

namespace fs = std::filesystem;

// One mutex serves all folders, so a thread that holds a FolderLock must let it go before it
// acquires another, even for a different folder: a timed_mutex must not be locked again by its
// owner.
std::timed_mutex g_rewrite_mutex;  // serialises rewrites within this process; flock covers the others

std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}

}  // namespace

Result<FolderLock, std::error_code> FolderLock::acquire(const fs::path& dir,
                                                         std::chrono::milliseconds wait) {
    const fs::path folder = dir.empty() ? fs::path(".") : dir;
    if (auto ec = platform::create_private_dirs(folder)) return err(ec);
    // One deadline covers both waits: if the mutex takes 3 of the 5 seconds, about 2 are left for
    // flock.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const auto busy = std::make_error_code(std::errc::resource_unavailable_try_again);
    std::unique_lock guard(g_rewrite_mutex, deadline);
    if (!guard.owns_lock()) return err(busy);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(last_error());
    // Another program may hold the lock for good: tried without waiting, again and again, until
    // the time is up.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A signal cut the call short, which says nothing about another holder, so it is tried
        // again at once.
        if (errno == EINTR) continue;
        auto ec = last_error();
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return err(errno == EWOULDBLOCK ? busy : ec);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return FolderLock(std::move(guard), fd);
}

std::string lock_error_text(const fs::path& dir, std::error_code ec) {
    if (ec == std::errc::resource_unavailable_try_again)
        return fmt::format("{} is locked by another program", dir.string());
    return ec.message();
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : guard_(std::move(other.guard_)), fd_(other.fd_) {
    // With -1 the moved-from object's destructor leaves the descriptor alone; otherwise it would
    // unlock and close the one the new object now owns.
    other.fd_ = -1;
}

FolderLock::~FolderLock() {
    // The file lock goes first. guard_ is destroyed after this body, so the next thread of this
    // process gets the mutex only once flock has been released.
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

fs::path rewrite_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    fs::path target = fs::weakly_canonical(path, ec);
    return ec ? path : target;
}

// Keeps a missing file apart from an empty one: ENOENT gives nullopt, an empty file gives an empty
// string, and other failures keep their error number.
Result<std::optional<std::string>, std::error_code> read_if_exists(const fs::path& p) {
    auto text = platform::read_regular_file(p, kOwnFileLimit);
    if (!text) {
        if (text.error().error_number == ENOENT) return std::optional<std::string>();
        return err(std::error_code(text.error().error_number, std::system_category()));
    }
    return std::optional<std::string>(std::move(text).value());
}

Status<std::error_code> write_private_file(const fs::path& path, std::string_view content) {
    platform::WriteRules rules;
    rules.new_mode = 0600;
    rules.mode_always = true;
    int e = 0;
    // If the write fails with `e` still 0, EIO stands in, because an error_code of 0 would read as
    // success.
    if (auto w = platform::write_through_door(path, content, rules, &e); !w)
        return err(std::error_code(e ? e : EIO, std::system_category()));
    return ok();
}

}  // namespace zv::config::detail
