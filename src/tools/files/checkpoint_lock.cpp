// The repository lock of checkpoint operations: an advisory lock on `zv-checkpoint.lock` in the
// repository's common git folder, a file that holds nothing and is never written. Who holds it is
// told beside it, in a file the holder makes fresh, and checked against the kernel's own list of
// locks, so a name left by a killed program never speaks for a live one.
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/regular_file.hpp"
#include "runtime/utf8.hpp"
#include "tools/files/checkpoint_internal.hpp"

namespace zv::tools {
namespace fs = std::filesystem;

// Named, not anonymous: the folder's files compile together, and these names are this file's.
namespace lock_parts {

constexpr const char* kLockName = "zv-checkpoint.lock";
constexpr const char* kHolderName = "zv-checkpoint.holder";

std::string account_name(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) return fmt::format("'{}' (uid {})", pw->pw_name, uid);
    return fmt::format("uid {}", uid);
}

std::string trimmed(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// The process that holds the lock on the file `st` names, as the kernel lists it; 0 when none
// is listed (or the list cannot be read).
pid_t lock_owner(const struct stat& st) {
    platform::ReadOptions ro;
    auto list = platform::read_regular_file("/proc/locks", std::size_t(4) << 20, nullptr, ro);
    if (!list) return 0;
    const auto inode = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                   static_cast<unsigned long>(st.st_ino));
    std::string_view rest = list.value();
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // "1: FLOCK  ADVISORY  WRITE 4242 08:02:131 0 EOF"; a waiter's line has "->".
        if (line.find("->") != std::string_view::npos || line.find(" FLOCK ") == line.npos)
            continue;
        char kind[16] = {}, adv[16] = {}, mode[16] = {}, dev[64] = {};
        long pid = 0;
        const std::string one(line.substr(line.find(':') + 1));
        if (std::sscanf(one.c_str(), " %15s %15s %15s %ld %63s", kind, adv, mode, &pid, dev) == 5 &&
            inode == dev)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

// The name of process `pid` ("zorvinta"), or "" when it cannot be read.
std::string process_name(pid_t pid) {
    platform::ReadOptions ro;
    auto comm = platform::read_regular_file(fmt::format("/proc/{}/comm", pid), 256, nullptr, ro);
    return comm ? to_valid_utf8(trimmed(comm.value())) : std::string();
}

// Who holds the lock: what its holder wrote beside it when that names the process the kernel
// lists as holding it, else that process by its name.
std::string holder_of(const fs::path& common_dir, const struct stat& lock_st) {
    const pid_t owner = lock_owner(lock_st);
    platform::ReadOptions ro;
    ro.no_follow = true;
    auto said = platform::read_regular_file(common_dir / kHolderName, 256, nullptr, ro);
    if (owner > 0 && said) {
        const auto text = to_valid_utf8(trimmed(said.value()));
        if (text.ends_with(fmt::format(" by process {}", owner))) return text;
    }
    if (owner > 0) {
        const auto name = process_name(owner);
        return name.empty() ? fmt::format("process {}", owner)
                            : fmt::format("process {} ({})", owner, name);
    }
    return "a process that did not say which";
}

// Why the lock file cannot serve, and what to do about it.
std::string unusable(const fs::path& path, int open_errno) {
    struct stat st {};
    const bool there = ::lstat(path.c_str(), &st) == 0;
    if (there && S_ISLNK(st.st_mode))
        return fmt::format(
            "the lock '{}' is a link, which the program never follows; remove it and try again",
            path.string());
    if (there && S_ISDIR(st.st_mode))
        return fmt::format("the lock '{}' is a folder, not a file; remove it and try again",
                           path.string());
    if (there && open_errno == EACCES && st.st_uid != ::geteuid())
        return fmt::format(
            "the lock '{}' belongs to the account {}, which ran a checkpoint operation here, and "
            "this account may not open it; once no checkpoint operation of that account runs, "
            "remove the file (as that account or as root) and try again",
            path.string(), account_name(st.st_uid));
    return fmt::format("the lock '{}' cannot be opened: {}", path.string(),
                       std::strerror(open_errno));
}

}  // namespace lock_parts

RepositoryLock::~RepositoryLock() {
    if (!holder_file_.empty()) {
        // Only the file this holder made: a name put there since is someone else's.
        struct stat st {};
        if (::lstat(holder_file_.c_str(), &st) == 0 && st.st_dev == holder_dev_ &&
            st.st_ino == holder_ino_)
            ::unlink(holder_file_.c_str());
    }
    if (fd_ >= 0) ::close(fd_);  // closing the only description releases the lock
}

Result<RepositoryLock, std::string> lock_repository(const fs::path& common_dir,
                                                    std::string_view operation,
                                                    const CancelFlag* cancel,
                                                    std::chrono::milliseconds bound) {
    const auto path = common_dir / lock_parts::kLockName;
    // Opened for reading only and never written: whatever file stands under the name (another
    // name of a source file, the repository's configuration) keeps its bytes. Never through a
    // link, never waiting on a FIFO. Readable by all, so that another account sharing the
    // repository can take turns on it too.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return err(lock_parts::unusable(path, errno));
    RepositoryLock lock;
    lock.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return err(fmt::format("the lock '{}' is no regular file; remove it and try again",
                               path.string()));
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return err(fmt::format("the lock '{}' cannot be taken: {}", path.string(),
                                   std::strerror(errno)));
        if (lock.holder.empty()) lock.holder = lock_parts::holder_of(common_dir, st);
        if (cancel && cancel->is_cancelled()) return err(std::string("cancelled"));
        if (std::chrono::steady_clock::now() - began >= bound)
            return err(fmt::format(
                "another checkpoint operation ({}) has held this repository for more than {} s; "
                "try again once it has ended",
                lock.holder, std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    lock.waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    if (lock.waited.count() == 0) lock.holder.clear();
    // The holder's note, in a file made fresh (the name, whatever it was, is removed first, and
    // exclusive create never opens what stands there): nothing else is ever written through it.
    const auto note = common_dir / lock_parts::kHolderName;
    ::unlink(note.c_str());
    const int out =
        ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out >= 0) {
        const auto who = fmt::format("{} by process {}\n", operation, ::getpid());
        struct stat nst {};
        if (::write(out, who.data(), who.size()) == ssize_t(who.size()) &&
            ::fstat(out, &nst) == 0) {
            lock.holder_file_ = note;
            lock.holder_dev_ = nst.st_dev;
            lock.holder_ino_ = nst.st_ino;
        }
        ::close(out);
    }
    return lock;
}

Result<fs::path, std::string> git_common_dir(const fs::path& ws, const GitOptions& go) {
    GitOptions o = go;
    o.env.clear();
    o.raw = true;
    auto r = run_git(ws, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, o);
    if (!r) return err(r.error());
    std::string dir = r.value();
    if (!dir.empty() && dir.back() == '\n') dir.pop_back();
    if (dir.empty()) return err(std::string("git named no common git folder"));
    return fs::path(dir);
}

std::string waited_line(const RepositoryLock& lock) {
    if (lock.holder.empty()) return {};
    return fmt::format(
        "⏳ Waited {:.1f} s for another checkpoint operation in this repository "
        "({}) to end.\n",
        double(lock.waited.count()) / 1000.0, lock.holder);
}

}  // namespace zv::tools
