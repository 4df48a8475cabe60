// Walks /proc/<pid>/task/<tid>/children down from the root and holds each process found.
#include "support/process_tree.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace zv::test {
namespace {

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(task.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(task + "/" + e->d_name + "/children");
        for (pid_t c; in >> c;) out.push_back(c);
    }
    ::closedir(d);
    return out;
}

std::string name_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

bool runs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t pid_in(const std::filesystem::path& file) {
    pid_t pid = 0;
    for (int i = 0; i < 1000 && pid <= 0; ++i) {
        std::ifstream(file) >> pid;
        if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

HeldTree::HeldTree(pid_t root) {
    std::vector<pid_t> parents{root};
    for (std::size_t i = 0; i < parents.size(); ++i)
        for (pid_t c : children_of(parents[i])) {
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, c, 0));
            if (fd < 0) continue;
            held_.push_back({c, parents[i], name_of(c), fd});
            parents.push_back(c);
        }
}

HeldTree::~HeldTree() {
    for (auto& h : held_) ::close(h.fd);
}

std::vector<std::string> HeldTree::still_running(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<std::string> running;
    for (auto& h : held_) {
        pollfd p{h.fd, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) > 0) continue;
        running.push_back(std::to_string(h.pid) + " " + h.name);
        ::syscall(SYS_pidfd_send_signal, h.fd, SIGKILL, nullptr, 0);
    }
    return running;
}

}  // namespace zv::test
