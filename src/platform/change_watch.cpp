// Linux: inotify for the places and the folders that lead to them, and the mount table polled for
// a change of mounts (inotify says nothing of a folder mounted over a watched one). A change is
// queued before the call that made it returns, so a queue read empty means nothing changed before
// the read.
#include "platform/change_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace zv::platform {
namespace {

namespace fs = std::filesystem;

// A file: its content or times changed (a write, a truncation, a new time), a name of it made or
// removed, or it moved. A folder: an entry made, removed or renamed in it, or it moved (what is
// written to the files in it is not asked for: a folder of logs would never be quiet).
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

bool ChangeWatch::add(const fs::path& at, std::uint32_t mask, const std::string* entry) {
    if (!reports_every_change(at)) return false;
    const int wd = ::inotify_add_watch(events_, at.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) return false;
    auto& w = watches_[wd];
    if (!entry)
        w.every = true;
    else
        w.entries.insert(*entry);
    return true;
}

void ChangeWatch::watch_way(const fs::path& path) {
    // The path is looked up as the kernel looks it up, one entry at a time, each link on the way
    // followed where it leads; every entry looked up is watched in the folder it is looked up
    // in: made, removed, renamed or pointed elsewhere, it changes what the path names. An entry
    // that is not there is left to that watch, which sees it made.
    std::vector<std::string> rest;  // the entries still to look up, the next one last
    for (auto it = path.end(); it != path.begin();) {
        --it;
        if (!it->empty() && *it != "/") rest.push_back(it->string());
    }
    fs::path at = "/";
    for (int links = 0; !rest.empty() && sure_;) {
        const std::string entry = std::move(rest.back());
        rest.pop_back();
        if (entry == ".") continue;
        if (entry == "..") {  // `at` holds no link, so its parent is the folder above
            at = at.parent_path();
            continue;
        }
        if (!add(at, kFolderEvents | IN_ONLYDIR, &entry)) {
            sure_ = false;
            return;
        }
        const fs::path next = at / entry;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) return;
        if (S_ISLNK(st.st_mode) && !rest.empty()) {  // the place itself is watched as it is
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec || ++links > 40) {
                sure_ = false;
                return;
            }
            for (auto it = target.end(); it != target.begin();) {
                --it;
                if (!it->empty() && *it != "/") rest.push_back(it->string());
            }
            if (target.is_absolute()) at = "/";
            continue;
        }
        if (!rest.empty() && !S_ISDIR(st.st_mode)) return;  // nothing can lie below it
        at = next;
    }
}

void ChangeWatch::watch(const fs::path& path) {
    if (!sure_) return;
    if (!path.is_absolute()) {
        sure_ = false;
        return;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!add(path, (S_ISDIR(st.st_mode) ? kFolderEvents : kFileEvents) | IN_DONT_FOLLOW,
                 nullptr))
            sure_ = false;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        sure_ = false;
    }
    watch_way(path);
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
    // Only an entry that leads to a watched place counts in a folder on the way; anything else
    // (an event on a watched place itself, a lost event, a watch gone) counts.
    alignas(inotify_event) std::array<char, 4096> buf{};
    for (;;) {
        const auto n = ::read(events_, buf.data(), buf.size());
        if (n < 0) {
            if (errno != EAGAIN) sure_ = false;
            return sure_;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            inotify_event e{};
            std::memcpy(&e, buf.data() + at, sizeof e);
            const std::string name =
                e.len ? std::string(buf.data() + at + sizeof e) : std::string();
            at += sizeof e + e.len;
            const auto w = watches_.find(e.wd);
            if ((e.mask & (IN_Q_OVERFLOW | IN_IGNORED)) || w == watches_.end() || w->second.every ||
                name.empty() || w->second.entries.count(name))
                sure_ = false;
        }
        if (!sure_) return false;
    }
}

bool ChangeWatch::nothing_new() const {
    if (!sure_) return false;
    std::array<struct pollfd, 2> p{};
    p[0].fd = mounts_;
    p[0].events = POLLPRI;
    p[1].fd = events_;
    p[1].events = POLLIN;
    return ::poll(p.data(), p.size(), 0) == 0;
}

}  // namespace zv::platform
