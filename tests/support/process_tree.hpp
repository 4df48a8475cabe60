// The processes below one of the test's processes, as the kernel's children lists show them at
// one moment, each held by a pidfd: a number reused later is never taken for one of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zv::test {

// Whether `pid` runs (a zombie, dead and awaiting its reaper, does not).
bool runs(pid_t pid);

// The number a process wrote to `file`, once it is there (a bound for a broken run); 0 without.
pid_t pid_in(const std::filesystem::path& file);

class HeldTree {
  public:
    // Everything below `root` now (not `root` itself).
    explicit HeldTree(pid_t root);
    ~HeldTree();
    HeldTree(const HeldTree&) = delete;
    HeldTree& operator=(const HeldTree&) = delete;

    struct Part {
        pid_t pid;
        pid_t parent;
        std::string name;  // comm
        int fd;
    };
    const std::vector<Part>& parts() const { return held_; }
    // Waits until each has ended, `bound` at most in all (a bound for a broken run, not a
    // timing); the pid and name of each still running then, which are then killed.
    std::vector<std::string> still_running(std::chrono::milliseconds bound);

  private:
    std::vector<Part> held_;
};

}  // namespace zv::test
