// Tells from outside when a running child has stopped getting anywhere: nothing read or written
// for a while (it waits on something that may never come, a FIFO opened for reading among them),
// or its private memory past a bound (it reads something without end). Either is only a reason to
// look for the cause; the caller's look decides. Processor time says nothing here: a program whose
// worker threads poll for work (ripgrep's do) keeps using it while one thread waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

namespace zv::platform {

class ChildStall {
  public:
    struct Limits {
        std::chrono::milliseconds idle{1500};
        // The shorter wait when a thread of the child is seen waiting for a FIFO's other end (the
        // kernel's wait channel says so; not every kernel shows it, so the plain wait stays).
        std::chrono::milliseconds idle_at_fifo{250};
        std::size_t memory = std::size_t{256} << 20;
    };
    ChildStall() = default;
    explicit ChildStall(Limits limits) : limits_(limits) {}

    // Asked now and then while `pid` runs: true when a look for the cause is due. After each
    // look the next one waits twice as long, or for twice the memory, so an honest child that is
    // only slow costs a handful of looks.
    bool look_due(pid_t pid);

  private:
    Limits limits_;
    unsigned looks_ = 0;
    bool started_ = false;
    std::optional<unsigned long long> io_;
    std::chrono::steady_clock::time_point since_;
};

// How many reads and writes `pid` has asked of the system so far, all its threads together;
// nothing when that cannot be read.
std::optional<unsigned long long> process_io_calls(pid_t pid);
// The private (anonymous) memory `pid` holds now, in bytes; 0 when it cannot be read.
std::size_t private_resident_bytes(pid_t pid);
// Whether one of the threads of `pid` waits, in the kernel, for the other end of a FIFO.
bool waits_at_fifo(pid_t pid);

}  // namespace zv::platform
