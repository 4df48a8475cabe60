// Thread figures from /proc/self/task.
#include "support/threads.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace zv::test {

int thread_count() {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer starts a thread of its own with the program's first thread: started here,
    // so that every count holds it.
    static const bool started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)started;
#endif
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

long voluntary_switches(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

}  // namespace zv::test
