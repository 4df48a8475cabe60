// The owner of a loopback connection's other end, found in /proc: the socket's line in
// /proc/net/tcp gives its account and inode, and the descriptor tables of a process family say
// which of them holds it.
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv::platform {
namespace {

// An address and port as /proc/net/tcp and tcp6 write them: the address's 32-bit words as the
// kernel holds them, each in hexadecimal, then the port.
std::string proc_address(const sockaddr_storage& a) {
    char out[64];
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        std::uint32_t word;
        std::memcpy(&word, &v4.sin_addr, 4);
        std::snprintf(out, sizeof out, "%08X:%04X", word, ntohs(v4.sin_port));
        return out;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    std::uint32_t w[4];
    std::memcpy(w, &v6.sin6_addr, 16);
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3],
                  ntohs(v6.sin6_port));
    return out;
}

// Reads a small file of /proc whole; empty when it cannot be read or is longer than `limit`.
std::string read_proc(const char* path, std::size_t limit) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            out.clear();
            break;
        }
    }
    ::close(fd);
    return out;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

bool parse_number(std::string_view s, unsigned long& out) {
    if (s.empty() || s.size() > 19) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    out = v;
    return true;
}

// The parent of `pid` from /proc/<pid>/stat ("pid (comm) state ppid …"); -1 when gone.
pid_t parent_of(pid_t pid) {
    auto text = read_proc(("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096);
    // The command name may hold blanks and parentheses: the last ')' ends it.
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    auto f = fields_of(std::string_view(text).substr(close + 1));
    unsigned long ppid = 0;
    if (f.size() < 2 || !parse_number(f[1], ppid)) return -1;
    return static_cast<pid_t>(ppid);
}

bool holds_socket(pid_t pid, std::string_view want) {
    auto folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    bool found = false;
    char target[64];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

bool is_root(pid_t pid, std::span<const pid_t> roots) {
    return std::find(roots.begin(), roots.end(), pid) != roots.end();
}

// True when `pid` is a root or below one, by its chain of parents (`parent` gives each).
template <class Parent>
bool descends(pid_t pid, std::span<const pid_t> roots, Parent parent) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        if (is_root(pid, roots)) return true;
        pid = parent(pid);
    }
    return false;
}

}  // namespace

std::optional<LoopbackPeer> loopback_peer(int fd) {
    sockaddr_storage ours{}, theirs{};
    socklen_t ol = sizeof ours, tl = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ol) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &tl) != 0)
        return std::nullopt;
    if (ours.ss_family != theirs.ss_family ||
        (ours.ss_family != AF_INET && ours.ss_family != AF_INET6))
        return std::nullopt;
    // The client's socket is the line whose own end is the peer and whose far end is us. The
    // table of a busy machine is long: it is read a piece at a time and left at the line found.
    const std::string local = proc_address(theirs), remote = proc_address(ours);
    int table = ::open(ours.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6",
                       O_RDONLY | O_CLOEXEC);
    if (table < 0) return std::nullopt;
    std::optional<LoopbackPeer> found;
    std::string pending;
    char buf[16384];
    bool done = false;
    while (!done) {
        ssize_t n = ::read(table, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; !done && (nl = pending.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            auto f = fields_of(std::string_view(pending).substr(start, nl - start));
            if (f.size() < 10 || f[1] != local || f[2] != remote) continue;
            unsigned long uid = 0, inode = 0;
            if (parse_number(f[7], uid) && parse_number(f[9], inode) && inode != 0)
                found = LoopbackPeer{static_cast<uid_t>(uid), inode};
            done = true;
        }
        pending.erase(0, start);
        if (pending.size() > 4096) break;  // no line of the table is this long
    }
    ::close(table);
    return found;
}

bool socket_held_by_family(unsigned long inode, std::span<const pid_t> roots, pid_t& hint) {
    if (roots.empty()) return false;
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    // The process that held the last one usually holds the next (a browser's network service).
    if (hint > 0 && holds_socket(hint, want) && descends(hint, roots, parent_of)) return true;
    DIR* d = ::opendir("/proc");
    if (!d) return false;
    std::unordered_map<pid_t, pid_t> parents;
    while (dirent* e = ::readdir(d)) {
        unsigned long pid = 0;
        if (!parse_number(e->d_name, pid) || pid > 0x7fffffff) continue;
        parents[static_cast<pid_t>(pid)] = parent_of(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    auto parent = [&](pid_t p) {
        auto it = parents.find(p);
        return it == parents.end() ? pid_t{-1} : it->second;
    };
    for (const auto& [pid, ppid] : parents) {
        if (!descends(pid, roots, parent) || !holds_socket(pid, want)) continue;
        hint = pid;
        return true;
    }
    return false;
}

}  // namespace zv::platform
