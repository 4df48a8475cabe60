// Linux: inotify for the places, and the mount table polled for a change of mounts (inotify says
// nothing of a folder mounted over a watched one). A change is queued before the call that made
// it returns, so a queue read empty means nothing changed before the read.
#include "platform/change_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

// A file: its content or times changed (a write, a truncation, a new time), a name of it made
// or removed, or it moved. A folder: an entry made, removed or renamed in it, or it moved (what
// is written to the files in it is not asked for: a folder of logs would never be quiet).
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF;

// File systems whose changes all pass through this machine's kernel, so that inotify sees every
// one. A network or user-space file system may be changed from elsewhere unseen: there the
// places are looked at instead.
bool reports_every_change(const fs::path& p) {
    struct statfs s {};
    if (::statfs(p.c_str(), &s) != 0) return false;
    constexpr std::array<unsigned long, 12> kLocal = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // xfs
        0x9123683E,  // btrfs
        0x01021994,  // tmpfs
        0x858458F6,  // ramfs
        0x794C7630,  // overlayfs
        0x2FC12FC1,  // zfs
        0xF2F52010,  // f2fs
        0x52654973,  // reiserfs
        0x3153464A,  // jfs
        0xCA451A4E,  // bcachefs
        0x4D44,      // vfat
    };
    for (auto magic : kLocal)
        if (static_cast<unsigned long>(s.f_type) == magic) return true;
    return false;
}

}  // namespace

ChangeWatch::ChangeWatch() {
    events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (events_ < 0 || mounts_ < 0) {
        sure_ = false;
        return;
    }
    // The table is read once: a poll then says whether it changed since.
    std::array<char, 4096> buf{};
    while (::read(mounts_, buf.data(), buf.size()) > 0) {
    }
}

ChangeWatch::~ChangeWatch() {
    if (events_ >= 0) ::close(events_);
    if (mounts_ >= 0) ::close(mounts_);
}

void ChangeWatch::watch(const fs::path& path) {
    if (!sure_) return;
    // An absent place can only come by an entry made in the nearest folder above it that exists.
    fs::path at = path;
    for (int up = 0; up < 64; ++up) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) {
            const std::uint32_t mask =
                (S_ISDIR(st.st_mode) ? kFolderEvents : kFileEvents) | IN_DONT_FOLLOW;
            if (!reports_every_change(at) || ::inotify_add_watch(events_, at.c_str(), mask) < 0)
                sure_ = false;
            return;
        }
        if (errno != ENOENT && errno != ENOTDIR) break;
        if (!at.has_parent_path() || at.parent_path() == at) break;
        at = at.parent_path();
    }
    sure_ = false;
}

bool ChangeWatch::quiet() {
    if (!sure_) return false;
    struct pollfd p {};
    p.fd = mounts_;
    p.events = POLLPRI;
    if (::poll(&p, 1, 0) != 0) {  // a mount changed, or the table cannot be polled
        sure_ = false;
        return false;
    }
    std::array<char, 256> buf{};
    const auto n = ::read(events_, buf.data(), buf.size());
    if (n >= 0 || errno != EAGAIN) sure_ = false;  // something happened, or cannot be told
    return sure_;
}

}  // namespace zv::platform
