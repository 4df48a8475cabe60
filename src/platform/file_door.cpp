// The one door for writes: the running call's flag and judged files, the folder opened with no
// link followed, and a replacement that keeps the file it replaces.
#include "platform/file_door.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"

namespace zv::platform {
namespace fs = std::filesystem;

namespace {

// Why a file this account cannot write is so, and what can be done: a mark the file system keeps
// (immutable, append-only) outranks its mode, and a file of another account is that account's,
// whatever its mode says.
std::string unwritable_reason(int at, const std::string& name, const std::filesystem::path& path,
                              const struct stat& st, bool no_write_bit) {
    const auto mode = st.st_mode & 07777;
    int flags = 0;
    OwnedFd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() >= 0 && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
        if (flags & FS_IMMUTABLE_FL)
            return fmt::format(
                "'{}' is marked immutable, so nothing was written: only root can "
                "take the mark off (chattr -i) if it should change",
                path.string());
        if (flags & FS_APPEND_FL)
            return fmt::format(
                "'{}' is marked append-only, so nothing was written: only root can "
                "take the mark off (chattr -a) if it should change",
                path.string());
    }
    if (st.st_uid != ::geteuid()) {
        std::string owner = "uid " + std::to_string(st.st_uid);
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buf[1024];
        if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found)
            owner = found->pw_name;
        return fmt::format(
            "'{}' belongs to another account ({}) and is not writable by this one "
            "(mode {:04o}), so nothing was written: its owner can change it",
            path.string(), owner, mode);
    }
    if (no_write_bit || (st.st_mode & S_IWUSR) == 0)
        return fmt::format(
            "'{}' is read-only (mode {:04o}), so nothing was written: make it "
            "writable first if it should change",
            path.string(), mode);
    return fmt::format(
        "'{}' cannot be written by this account (mode {:04o}), so nothing was "
        "written",
        path.string(), mode);
}

thread_local const CancelFlag* bound_flag = nullptr;
thread_local std::vector<fs::path> t_judged_files;
thread_local std::vector<FileIdentity> t_judged_ids;
thread_local std::shared_ptr<BatchWrites> t_batch;

// A chunk small enough that a cancelled write stops well within a second on a slow disk.
constexpr std::size_t kWriteChunk = std::size_t(1) << 20;
constexpr std::string_view kMark = ".zv-tmp-";

std::string random_part() {
    unsigned char b[4] = {};
    ssize_t got = -1;
    do got = ::getrandom(b, sizeof b, GRND_NONBLOCK);
    while (got < 0 && errno == EINTR);
    static thread_local unsigned counter = 0;
    if (got != static_cast<ssize_t>(sizeof b)) {
        unsigned n = ++counter ^ static_cast<unsigned>(::getpid());
        std::memcpy(b, &n, sizeof b);
    }
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

// Writes all of `bytes` at `offset`; 0 or the error number.
int pwrite_all(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return 0;
}

// Takes the room for `len` bytes from `offset` before a byte changes; a file system that cannot
// say is written all the same.
int reserve(int fd, off_t offset, std::size_t len) {
    if (len == 0) return 0;
    int e = ::posix_fallocate(fd, offset, static_cast<off_t>(len));
    return e == EOPNOTSUPP || e == EINVAL || e == ENOSYS ? 0 : e;
}

// Gives the new file `to` every extended attribute of `from` (ACLs among them). False when one
// could not be set.
bool copy_xattrs(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    if (size == 0) return true;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) return false;
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        ssize_t len = ::fgetxattr(from, name, nullptr, 0);
        if (len < 0) return false;
        std::string value(static_cast<std::size_t>(len), '\0');
        len = ::fgetxattr(from, name, value.data(), value.size());
        if (len < 0) return false;
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(len), 0) != 0)
            return false;
    }
    return true;
}

// Whether the open file `fd` still holds `expected`, the text a caller read and changed: the
// reason it does not, or nothing. The size is the cheap first test.
std::optional<std::string> changed_since_read(int fd, std::string_view expected,
                                              const fs::path& path) {
    auto changed = [&] {
        return fmt::format(
            "'{}' was changed by someone else after this call read it, so nothing was written: "
            "the version on disk is kept. Read the file again and send the change anew",
            path.string());
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_error(errno);
    if (static_cast<std::uint64_t>(st.st_size) != expected.size()) return changed();
    std::string buf(std::size_t(1) << 16, '\0');
    off_t at = 0;
    while (static_cast<std::size_t>(at) < expected.size()) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sys_error(errno);
        if (n == 0) return changed();
        const auto got = std::string_view(buf.data(), std::size_t(n));
        if (expected.substr(std::size_t(at), got.size()) != got) return changed();
        at += n;
    }
    return std::nullopt;
}

// The refusal of a write whose file someone else saved, removed or made while it was under way.
std::string saved_text(const fs::path& target, std::string_view what) {
    return fmt::format(
        "'{}' {} while this write was under way, so nothing was written: the version on disk is "
        "kept. Read the file again and send the change anew",
        target.string(), what);
}

// The digest of everything `fd` holds, and its length in `size`; nothing when it cannot be read.
std::optional<std::uint64_t> digest_of_fd(int fd, std::uint64_t* size = nullptr) {
    std::string buf(std::size_t(1) << 16, '\0');
    std::uint64_t d = kDigestStart;
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        d = content_digest(std::string_view(buf.data(), std::size_t(n)), d);
        at += n;
    }
    if (size) *size = static_cast<std::uint64_t>(at);
    return d;
}

}  // namespace

std::uint64_t content_digest(std::string_view bytes, std::uint64_t digest) {
    for (unsigned char c : bytes) {
        digest ^= c;
        digest *= 1099511628211ULL;
    }
    return digest;
}

CallScope::CallScope(const CancelFlag& flag) : outer_(bound_flag) {
    bound_flag = &flag;
}

CallScope::~CallScope() {
    bound_flag = outer_;
}

const CancelFlag* call_cancel_flag() {
    return bound_flag;
}

bool call_cancelled() {
    return bound_flag && bound_flag->is_cancelled();
}

int write_while_running(int fd, std::string_view bytes) {
    do {
        if (call_cancelled()) return ECANCELED;
        auto piece = bytes.substr(0, kWriteChunk);
        if (int e = write_all(fd, piece)) return e;
        bytes.remove_prefix(piece.size());
    } while (!bytes.empty());
    return 0;
}

const std::vector<fs::path>& judged_files() {
    return t_judged_files;
}

namespace {

FileIdentity identity_at(int dirfd, const char* path, int flags) {
    FileIdentity id;
    struct statx sx {};
    if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_INO | STATX_NLINK | STATX_BTIME, &sx) != 0) {
        // Only a path that leads nowhere is "nothing there"; any other failure says nothing.
        const int e = errno;
        if (e != ENOENT && e != ENOTDIR && e != ELOOP && e != ENAMETOOLONG) id.unreadable = e;
        return id;
    }
    if (!S_ISREG(sx.stx_mode)) return id;
    id.exists = true;
    id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.ino = sx.stx_ino;
    id.names = sx.stx_nlink;
    if (sx.stx_mask & STATX_BTIME)
        id.born = sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec;
    return id;
}

}  // namespace

FileIdentity identity_of(const fs::path& real) {
    return identity_at(AT_FDCWD, real.c_str(), 0);
}

FileIdentity identity_of_fd(int fd) {
    return identity_at(fd, "", AT_EMPTY_PATH);
}

std::string file_stamp(const struct stat& st) {
    return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

namespace {

// The stamp of what stands at `real` now ("" for nothing there).
std::string stamp_now(const fs::path& real) {
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0) return {};
    return file_stamp(st);
}

}  // namespace

void BatchWrites::wrote(const fs::path& real, const FileIdentity& left, std::string stamp) {
    std::lock_guard lk(mu_);
    files_[real] = Left{left, stamp};
    auto& w = watched_[real];
    w.base = Left{left, stamp};
    w.last = std::move(stamp);
    w.changed.reset();
}

std::optional<FileIdentity> BatchWrites::left_at(const fs::path& real) const {
    std::lock_guard lk(mu_);
    auto it = files_.find(real);
    if (it == files_.end()) return std::nullopt;
    return it->second.id;
}

std::optional<FileIdentity> BatchWrites::known_at(const fs::path& real) const {
    std::lock_guard lk(mu_);
    auto it = watched_.find(real);
    if (it == watched_.end() || !it->second.base) return std::nullopt;
    return it->second.base->id;
}

bool BatchWrites::left_as_is(const fs::path& real) const {
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::lock_guard lk(mu_);
    auto it = watched_.find(real);
    return it != watched_.end() && it->second.base && !it->second.base->stamp.empty() &&
           it->second.base->stamp == file_stamp(st);
}

void BatchWrites::watch(const fs::path& real) {
    std::lock_guard lk(mu_);
    if (watched_.count(real)) return;
    watched_[real].last = stamp_now(real);
}

void BatchWrites::call_begins() {
    std::lock_guard lk(mu_);
    for (auto& [real, w] : watched_) w.before = stamp_now(real);
}

void BatchWrites::call_ended(std::string_view tool) {
    std::lock_guard lk(mu_);
    for (auto& [real, w] : watched_) {
        auto before = std::exchange(w.before, std::nullopt);
        if (!before) continue;
        auto now = stamp_now(real);
        // Unchanged, or changed by a write of the answer through the door (already known), or
        // changed by someone else before the call began: none is the call's own change.
        if (now == *before || now == w.last || *before != w.last) continue;
        w.changed = Left{identity_of(real), now};
        w.by = std::string(tool);
        w.last = std::move(now);
    }
}

void BatchWrites::read(const fs::path& real) {
    std::lock_guard lk(mu_);
    auto it = watched_.find(real);
    if (it == watched_.end() || !it->second.changed) return;
    auto& w = it->second;
    // Read as the answer's own change left it: what the read saw is what the answer knows.
    if (stamp_now(real) != w.changed->stamp) return;
    w.base = std::move(w.changed);
    w.changed.reset();
}

std::optional<std::string> BatchWrites::changed_by_answer(const fs::path& real) const {
    const auto now = stamp_now(real);
    std::lock_guard lk(mu_);
    auto it = watched_.find(real);
    if (it == watched_.end() || !it->second.changed || it->second.changed->stamp != now)
        return std::nullopt;
    return it->second.by;
}

AnswerCallScope::AnswerCallScope(std::string tool) : batch_(t_batch), tool_(std::move(tool)) {
    if (batch_) batch_->call_begins();
}

AnswerCallScope::~AnswerCallScope() {
    if (batch_) batch_->call_ended(tool_);
}

void BatchWrites::made_folder(dev_t dev, ino_t ino) {
    std::lock_guard lk(mu_);
    folders_.emplace(dev, ino);
}

bool BatchWrites::made_folder_here(dev_t dev, ino_t ino) const {
    std::lock_guard lk(mu_);
    return folders_.count({dev, ino}) > 0;
}

const std::shared_ptr<BatchWrites>& current_batch() {
    return t_batch;
}

BatchScope::BatchScope(std::shared_ptr<BatchWrites> batch)
    : batch_(batch), outer_(std::exchange(t_batch, std::move(batch))) {}

BatchScope::~BatchScope() {
    t_batch = std::move(outer_);
}

JudgedFilesScope::JudgedFilesScope(std::vector<fs::path> files, std::vector<FileIdentity> ids)
    : previous_(std::exchange(t_judged_files, std::move(files))),
      previous_ids_(std::exchange(t_judged_ids, std::move(ids))) {}

JudgedFilesScope::~JudgedFilesScope() {
    t_judged_files = std::move(previous_);
    t_judged_ids = std::move(previous_ids_);
}

fs::path real_target(const fs::path& path) {
    std::error_code ec;
    fs::path p = path;
    if (p.is_relative()) {
        auto cwd = fs::current_path(ec);
        if (!ec) p = cwd / p;
    }
    // Not normalised first: `link/..` is the parent of where the link leads, as the kernel (and
    // every program handed this path) opens it, not the folder the text seems to name. Walk up
    // until an ancestor exists; canonicalise it and append what does not exist yet.
    fs::path rest;
    fs::path head = p;
    while (true) {
        if (fs::symlink_status(head, ec).type() != fs::file_type::not_found && !ec) {
            auto canon = fs::canonical(head, ec);
            if (!ec) {
                auto out = rest.empty() ? canon : canon / rest;
                return out.lexically_normal();
            }
            // A dangling link or an unreadable folder: take it as it stands.
        }
        if (!head.has_relative_path()) break;
        rest = rest.empty() ? head.filename() : head.filename() / rest;
        head = head.parent_path();
    }
    return p;
}

std::optional<std::string> judged_mismatch(const fs::path& real) {
    const auto& judged = t_judged_files;
    if (judged.empty()) return std::nullopt;
    for (const auto& j : judged)
        if (j == real) return std::nullopt;
    return fmt::format(
        "'{}' now leads to another file than the one judged ('{}'), so nothing was written: a "
        "link on its way changed after the call was approved",
        real.string(), judged.front().string());
}

std::string unreadable_identity_text(const fs::path& path, const FileIdentity& id) {
    return fmt::format(
        "the file system does not say which file '{}' is ({}), so nothing was written: without "
        "it a file swapped or linked into its place cannot be told from the one judged",
        path.string(), sys_error(id.unreadable));
}

std::optional<std::string> judged_identity_mismatch(const fs::path& real, const FileIdentity& now) {
    const auto& judged = t_judged_files;
    if (t_judged_ids.size() != judged.size()) return std::nullopt;
    for (std::size_t i = 0; i < judged.size(); ++i) {
        if (judged[i] != real) continue;
        auto then = t_judged_ids[i];
        if (then.unreadable || now.unreadable)
            return unreadable_identity_text(real, then.unreadable ? then : now);
        // A file gone since is written as a new file with one name: nothing else is reached.
        if (!now.exists) return std::nullopt;
        // An earlier call of the same answer wrote it, or changed it and read it again: judged
        // against what the answer knows of it.
        if (auto known = t_batch ? t_batch->known_at(real) : std::nullopt) then = *known;
        // Whatever the answer has read since, a name the file gained after the call was judged
        // was never judged: a link made meanwhile (by anyone, the answer's own command too)
        // would see the change.
        const nlink_t judged_names =
            t_judged_ids[i].exists ? std::max<nlink_t>(t_judged_ids[i].names, 1) : 1;
        const bool gained_name = now.names > judged_names;
        if (then == now && now.names <= then.names && !gained_name) return std::nullopt;
        if (auto by = t_batch && !gained_name ? t_batch->changed_by_answer(real) : std::nullopt)
            return fmt::format(
                "'{}' was changed by an earlier call of this answer ({}) after this call was "
                "judged, so nothing was written: the call was judged on the file as it was "
                "before. Read the file again and send the change anew",
                real.string(), *by);
        if (then == now)
            return fmt::format(
                "'{}' gained another name (a hard link, such as a copy made with cp -al) after "
                "the call was judged, so nothing was written: every name would have seen the "
                "change. Look at where its names lead, then send the change again if it is meant "
                "for all of them",
                real.string());
        return fmt::format(
            "'{}' is now another file than the one judged, so nothing was written: {} after the "
            "call was judged. Read the file again and send the change anew",
            real.string(),
            then.exists ? "it was replaced, or its name given to another file,"
                        : "a file (perhaps another name of one elsewhere) was put there");
    }
    return std::nullopt;
}

fs::path write_temp_path(const fs::path& target, std::string_view random) {
    std::string name = ".";
    name += target.filename().string();
    name += kMark;
    name += std::to_string(::getpid());
    name += '-';
    name += random;
    return target.parent_path() / name;
}

bool is_write_temp_name(std::string_view name, long* pid) {
    if (name.size() < 2 || name[0] != '.') return false;
    auto at = name.rfind(kMark);
    if (at == std::string_view::npos || at < 2) return false;
    auto rest = name.substr(at + kMark.size());
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10) return false;
    long n = 0;
    for (char c : rest.substr(0, dash)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        n = n * 10 + (c - '0');
    }
    auto random = rest.substr(dash + 1);
    if (random.size() < 6 || random.size() > 8) return false;
    for (char c : random)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    if (n <= 0) return false;
    if (pid) *pid = n;
    return true;
}

std::string folder_changed_text(const fs::path& file, const std::string& why) {
    return fmt::format(
        "{}, so nothing was written: a folder on the way to '{}' changed after the call was "
        "judged",
        why, file.string());
}

Result<OwnedFd, std::string> open_judged_folder(const fs::path& file, bool create,
                                                mode_t folder_mode) {
    const fs::path folder = file.parent_path();
    const bool absolute = folder.is_absolute();
    OwnedFd dir(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return err(sys_error(errno));
    fs::path shown = absolute ? fs::path("/") : fs::path();
    for (const auto& part : folder.relative_path()) {
        const auto name = part.string();
        if (name.empty() || name == ".") continue;
        shown /= part;
        if (name == "..") return err(fmt::format("'{}' climbs out of its folder", shown.string()));
        int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            const bool made = ::mkdirat(dir.get(), name.c_str(), folder_mode) == 0;
            if (!made && errno != EEXIST)
                return err(fmt::format("cannot create '{}': {}", shown.string(), sys_error(errno)));
            fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The answer knows the folders it made itself, birth time or not.
            struct stat st {};
            if (made && fd >= 0 && t_batch && ::fstat(fd, &st) == 0)
                t_batch->made_folder(st.st_dev, st.st_ino);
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
        dir = OwnedFd(fd);
    }
    return dir;
}

Result<FileReplacement, std::string> FileReplacement::begin(const fs::path& path,
                                                            const WriteRules& rules) {
    if (auto refused = judged_mismatch(path)) return err(std::move(*refused));
    FileReplacement r;
    r.target_ = path;
    r.name_ = path.filename().string();
    r.only_new_ = rules.only_new;
    auto dir = open_judged_folder(path, rules.make_folders, rules.folder_mode);
    if (!dir) return err(dir.error());
    r.dir_ = std::move(dir).value();
    const int at = r.dir_.get();
    struct stat st {};
    const bool exists = ::fstatat(at, r.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A link in the file's own place is never written through, nor taken for the file.
    if (exists && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return err(sys_error(ELOOP));
    }
    if (exists && rules.only_new) {
        errno = EEXIST;
        return err(fmt::format("'{}' already exists", path.string()));
    }
    if (exists && !S_ISREG(st.st_mode))
        return err(fmt::format("'{}' is not a regular file", path.string()));
    if (exists) {
        // A file nobody may write is not replaced behind its mode's back.
        const bool no_write_bit = (st.st_mode & 0222) == 0;
        if (no_write_bit || ::faccessat(at, r.name_.c_str(), W_OK, AT_EACCESS) != 0) {
            int e = no_write_bit ? EACCES : errno;
            if (e == EROFS)
                return err(
                    fmt::format("'{}' lies on a read-only file system, so nothing was "
                                "written",
                                path.string()));
            if (e == EACCES || e == EPERM)
                return err(unwritable_reason(at, r.name_, path, st, no_write_bit));
        }
    }
    if (!exists && rules.left)
        return err(saved_text(path, "was removed or renamed by someone else"));
    if (rules.left) r.must_be_ = *rules.left;
    OwnedFd current;
    if (exists) {
        current =
            OwnedFd(::openat(at, r.name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (current.get() < 0) return err(sys_error(errno));
        struct stat again {};
        if (::fstat(current.get(), &again) != 0 || again.st_ino != st.st_ino ||
            again.st_dev != st.st_dev || !S_ISREG(again.st_mode))
            return err(fmt::format("'{}' changed while it was opened, so nothing was written",
                                   path.string()));
        // The file judged, and no other put in its place while the card waited.
        if (auto refused = judged_identity_mismatch(path, identity_of_fd(current.get())))
            return err(std::move(*refused));
        // Still what an earlier write of it left (a stream's last chunk): a save since then is
        // not added to.
        if (rules.left && file_stamp(again) != rules.left->stamp)
            return err(saved_text(path, "was saved by someone else"));
        // Still the text the caller read and changed: a save since then is not written over.
        if (rules.expected) {
            if (auto changed = changed_since_read(current.get(), *rules.expected, path))
                return err(std::move(*changed));
            r.expected_ = rules.expected;
        } else if (!rules.left && static_cast<std::uint64_t>(again.st_size) <= kCompareBytesLimit) {
            // What it holds now, to be compared when the write is put in place.
            r.seen_digest_ = digest_of_fd(current.get());
        }
        // Several names see one file: each must see the new text, so it is written in place.
        r.in_place_ = st.st_nlink > 1;
    }
    if (!r.in_place_) {
        // Never wider than its final mode for a moment: a new file is made with it (under the
        // umask); one that replaces a file is made for its owner alone until it has the file's
        // owner and group, then given the file's mode below.
        const mode_t final_mode = rules.new_mode && (!exists || rules.mode_always) ? *rules.new_mode
                                  : exists ? st.st_mode & 07777
                                           : 0666;
        const mode_t create_mode = final_mode & (exists ? 0700 : 0777);
        for (int attempt = 0; attempt < 8 && r.fd_ < 0; ++attempt) {
            r.temp_ = write_temp_path(path, random_part()).filename().string();
            r.fd_ = ::openat(at, r.temp_.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
            if (r.fd_ < 0 && errno != EEXIST) break;
        }
        if (r.fd_ < 0) return err(sys_error(errno));
        bool kept = true;
        if (exists) {
            // The new content takes the file's owner, group, mode, ACLs and other attributes
            // (owner first: a change of owner clears the set-id bits the mode then gives back).
            struct stat made {};
            if (::fstat(r.fd_, &made) != 0) kept = false;
            if (kept && (made.st_uid != st.st_uid || made.st_gid != st.st_gid))
                kept = ::fchown(r.fd_, st.st_uid, st.st_gid) == 0;
            const mode_t mode =
                rules.mode_always && rules.new_mode ? *rules.new_mode : st.st_mode & 07777;
            kept = kept && ::fchmod(r.fd_, mode) == 0;
            kept = kept && copy_xattrs(current.get(), r.fd_);
        } else if (rules.new_mode) {
            kept = ::fchmod(r.fd_, *rules.new_mode) == 0;
            if (!kept) {
                int e = errno;
                ::close(std::exchange(r.fd_, -1));
                ::unlinkat(at, r.temp_.c_str(), 0);
                return err(sys_error(e));
            }
        }
        if (!kept) {
            // What a new file cannot take, the file keeps by being written in place.
            ::close(std::exchange(r.fd_, -1));
            ::unlinkat(at, r.temp_.c_str(), 0);
            r.temp_.clear();
            r.in_place_ = true;
        }
    }
    if (r.in_place_) {
        r.fd_ = ::openat(at, r.name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (r.fd_ < 0) return err(sys_error(errno));
        struct stat again {};
        if (::fstat(r.fd_, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev)
            return err(fmt::format("'{}' changed while it was opened, so nothing was written",
                                   path.string()));
        if (rules.mode_always && rules.new_mode && ::fchmod(r.fd_, *rules.new_mode) != 0)
            return err(sys_error(errno));
    }
    r.was_there_ = exists;
    if (exists && ::fstatat(at, r.name_.c_str(), &r.seen_, AT_SYMLINK_NOFOLLOW) != 0)
        r.was_there_ = false;
    return r;
}

FileReplacement::FileReplacement(FileReplacement&& o) noexcept
    : target_(std::move(o.target_)),
      name_(std::move(o.name_)),
      temp_(std::move(o.temp_)),
      dir_(std::move(o.dir_)),
      fd_(std::exchange(o.fd_, -1)),
      only_new_(o.only_new_),
      in_place_(o.in_place_),
      append_(o.append_),
      pending_(std::move(o.pending_)),
      last_(o.last_),
      was_there_(o.was_there_),
      seen_(o.seen_),
      expected_(o.expected_),
      seen_digest_(o.seen_digest_),
      must_be_(std::move(o.must_be_)),
      left_(std::move(o.left_)) {}

FileReplacement::~FileReplacement() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (!in_place_ && !temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
}

// Whether the bytes copied (`size`, `digest`) are what the earlier write left: the reason they
// are not, or nothing.
std::optional<std::string> FileReplacement::not_as_left(std::uint64_t size,
                                                        std::uint64_t digest) const {
    if (!must_be_ || (must_be_->size == size && must_be_->digest == digest)) return std::nullopt;
    return saved_text(target_, "was saved by someone else");
}

Status<std::string> FileReplacement::copy_current() {
    if (in_place_) {
        append_ = true;
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return err(sys_error(errno));
        if (st.st_size > 0) {
            char c = 0;
            if (::pread(fd_, &c, 1, st.st_size - 1) == 1) last_ = c;
        }
        // What it holds is the start of what the commit leaves.
        std::uint64_t size = 0;
        auto digest = digest_of_fd(fd_, &size);
        if (!digest) return err(sys_error(errno));
        if (auto saved = not_as_left(size, *digest)) return err(std::move(*saved));
        left_.size = size;
        left_.digest = *digest;
        if (size <= kCompareBytesLimit) seen_digest_ = digest;
        return ok();
    }
    OwnedFd in(::openat(dir_.get(), name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.get() < 0) {
        if (errno == ENOENT) return ok();
        return err(sys_error(errno));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return err(fmt::format("'{}' is no longer a regular file", target_.string()));
    std::string buf(std::size_t(1) << 15, '\0');
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(sys_error(errno));
        if (n == 0) {
            if (auto saved = not_as_left(left_.size, left_.digest)) return err(std::move(*saved));
            // What was copied is what the commit expects to find.
            was_there_ = ::fstat(in.get(), &seen_) == 0;
            if (left_.size <= kCompareBytesLimit) seen_digest_ = left_.digest;
            return ok();
        }
        last_ = buf[std::size_t(n) - 1];
        const auto piece = std::string_view(buf.data(), std::size_t(n));
        left_.digest = content_digest(piece, left_.digest);
        left_.size += piece.size();
        if (int e = write_while_running(fd_, std::string_view(buf.data(), std::size_t(n))))
            return err(e == ECANCELED ? std::string(kWriteCancelled) : sys_error(e));
    }
}

Status<std::string> FileReplacement::write(std::string_view bytes) {
    if (call_cancelled()) return err(std::string(kWriteCancelled));
    left_.digest = content_digest(bytes, left_.digest);
    left_.size += bytes.size();
    if (in_place_) {
        pending_.append(bytes);
        return ok();
    }
    if (int e = write_while_running(fd_, bytes))
        return err(e == ECANCELED ? std::string(kWriteCancelled) : sys_error(e));
    return ok();
}

std::optional<std::string> FileReplacement::saved_meanwhile() const {
    struct stat now {};
    const bool there = ::fstatat(dir_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && !was_there_) return std::nullopt;
    // A write that must make a new file finds the name taken at its rename (EEXIST).
    if (there && !was_there_ && only_new_) return std::nullopt;
    // The same file, of the same size, changed at the same moment: nobody wrote it since.
    if (there && was_there_ && now.st_dev == seen_.st_dev && now.st_ino == seen_.st_ino &&
        now.st_size == seen_.st_size && now.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec &&
        now.st_ctim.tv_sec == seen_.st_ctim.tv_sec && now.st_ctim.tv_nsec == seen_.st_ctim.tv_nsec)
        return same_bytes() ? std::nullopt
                            : std::optional(saved_text(target_, "was saved by someone else"));
    return saved_text(target_, !was_there_ ? "was made by someone else"
                               : !there    ? "was removed or renamed by someone else"
                                           : "was saved by someone else");
}

// A save in place within one tick of the clock keeps the file's size and times: where its bytes
// then are known, they are compared too.
bool FileReplacement::same_bytes() const {
    if (!expected_ && !seen_digest_) return true;
    OwnedFd fd(::openat(dir_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    if (expected_) return !changed_since_read(fd.get(), *expected_, target_);
    return digest_of_fd(fd.get()) == seen_digest_;
}

Status<std::string> FileReplacement::commit() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return err(std::string("nothing to commit"));
    const int at = dir_.get();
    if (in_place_) {
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        if (call_cancelled()) return err(std::string(kWriteCancelled));
        if (auto saved = saved_meanwhile(); saved) return err(std::move(*saved));
        off_t from = 0;
        if (append_) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) return err(sys_error(errno));
            from = st.st_size;
        }
        if (int e = reserve(fd, from, pending_.size())) return err(sys_error(e));
        if (int e = pwrite_all(fd, pending_, from)) return err(sys_error(e));
        if (!append_ && ::ftruncate(fd, static_cast<off_t>(pending_.size())) != 0)
            return err(sys_error(errno));
        if (::fsync(fd) != 0) return err("flush failed: " + sys_error(errno));
        if (struct stat st{}; ::fstat(fd, &st) == 0) {
            left_.stamp = file_stamp(st);
            if (t_batch) t_batch->wrote(target_, identity_of_fd(fd), left_.stamp);
        }
        return ok();
    }
    auto drop = [&](int e) -> Status<std::string> {
        ::unlinkat(at, temp_.c_str(), 0);
        errno = e;
        return err(e == ECANCELED ? std::string(kWriteCancelled) : sys_error(e));
    };
    if (::fsync(fd) != 0) {
        // The content is handed to the disk here, so this is where a flush fails.
        int e = errno;
        ::close(fd);
        ::unlinkat(at, temp_.c_str(), 0);
        return err("flush failed: " + sys_error(e));
    }
    const auto left = identity_of_fd(fd);
    if (::close(fd) != 0) return drop(errno);
    if (call_cancelled()) return drop(ECANCELED);
    // The moment the new content takes the name: a save made since the write began stays.
    if (auto saved = saved_meanwhile()) {
        (void)drop(0);  // the temporary file goes; the reason is the save's
        return err(std::move(*saved));
    }
    if (only_new_) {
        if (::renameat2(at, temp_.c_str(), at, name_.c_str(), RENAME_NOREPLACE) != 0) {
            int e = errno;
            if (e != EINVAL && e != ENOSYS) return drop(e);
            // File systems without the no-replace rename: a hard link also refuses a name.
            if (::linkat(at, temp_.c_str(), at, name_.c_str(), 0) != 0) return drop(errno);
            ::unlinkat(at, temp_.c_str(), 0);
        }
    } else if (::renameat(at, temp_.c_str(), at, name_.c_str()) != 0) {
        return drop(errno);
    }
    if (struct stat st{}; ::fstatat(at, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        left_.stamp = file_stamp(st);
        if (t_batch) t_batch->wrote(target_, left, left_.stamp);
    }
    // The new name is on disk once its folder is.
    if (::fsync(at) != 0 && errno != EINVAL && errno != EROFS)
        return err("the file was written but its folder could not be synced: " + sys_error(errno));
    return ok();
}

Status<std::string> write_through_door(const fs::path& path, std::string_view bytes,
                                       const WriteRules& rules, int* err_no) {
    if (err_no) *err_no = 0;
    auto fail = [&](std::string why) -> Status<std::string> {
        if (err_no) *err_no = errno;
        return err(std::move(why));
    };
    errno = 0;
    auto r = FileReplacement::begin(real_target(path), rules);
    if (!r) return fail(r.error());
    if (auto w = r->write(bytes); !w) return fail(w.error());
    errno = 0;
    if (auto c = r->commit(); !c) return fail(c.error());
    return ok();
}

}  // namespace zv::platform
