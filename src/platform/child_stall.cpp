// The stall watch: a few small reads of /proc per look, the child's counts of reads and writes,
// its private memory and, only once it has been idle a moment, its threads' wait channels.
#include "platform/child_stall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace zv::platform {

namespace {

// Up to `size` bytes of a small /proc file; empty when it cannot be read.
std::string_view read_proc(const std::string& path, char* buf, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const auto n = ::read(fd, buf, size);
    ::close(fd);
    return n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : std::string_view();
}

}  // namespace

std::optional<unsigned long long> process_io_calls(pid_t pid) {
    char buf[512];
    const auto v = read_proc("/proc/" + std::to_string(pid) + "/io", buf, sizeof buf);
    unsigned long long total = 0;
    int found = 0;
    for (std::string_view key : {"\nsyscr:", "\nsyscw:"}) {
        auto at = v.find(key);
        if (at == std::string_view::npos) continue;
        auto rest = v.substr(at + key.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        unsigned long long n = 0;
        if (std::from_chars(rest.data(), rest.data() + rest.size(), n).ec != std::errc()) continue;
        total += n;
        ++found;
    }
    if (found == 0) return std::nullopt;
    return total;
}

std::size_t private_resident_bytes(pid_t pid) {
    char buf[4096];
    auto v = read_proc("/proc/" + std::to_string(pid) + "/status", buf, sizeof buf);
    const auto at = v.find("\nRssAnon:");
    if (at == std::string_view::npos) return 0;
    v.remove_prefix(at + 9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    std::size_t kib = 0;
    std::from_chars(v.data(), v.data() + v.size(), kib);
    return kib << 10;
}

bool waits_at_fifo(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) return false;
    bool waits = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char buf[64];
        if (read_proc(tasks + "/" + e->d_name + "/wchan", buf, sizeof buf) == "wait_for_partner") {
            waits = true;
            break;
        }
    }
    ::closedir(d);
    return waits;
}

bool ChildStall::look_due(pid_t pid) {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
        started_ = true;
        since_ = now;
    }
    // Where the counts cannot be read, the time alone says when to look.
    if (const auto io = process_io_calls(pid); io && io != io_) {
        io_ = io;
        since_ = now;
    }
    const unsigned scale = 1u << std::min(looks_, 6u);
    const auto idle = now - since_;
    const bool due = private_resident_bytes(pid) > limits_.memory * scale ||
                     idle >= limits_.idle * scale ||
                     (idle >= limits_.idle_at_fifo * scale && waits_at_fifo(pid));
    if (due) {
        ++looks_;
        since_ = now;
    }
    return due;
}

}  // namespace zv::platform
