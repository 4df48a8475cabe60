// The process's peak resident memory, for tests that bound what a hostile input may cost. Under
// the sanitizers the allocator holds freed blocks in quarantine and keeps shadow memory beside
// every block, so a peak there says nothing of the program: such a bound is checked in a normal
// build only (the rest of the test still runs).
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace zv::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryPeaksMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryPeaksMeasurable = false;
#else
inline constexpr bool kMemoryPeaksMeasurable = true;
#endif
#else
inline constexpr bool kMemoryPeaksMeasurable = true;
#endif

// The peak resident memory so far, in bytes (VmHWM).
inline std::size_t peak_rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Starts the peak above afresh from what is resident now; false where the kernel cannot.
inline bool reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

// The largest peak resident memory of any child this process has waited for, in bytes: what the
// processes it started (and reaped) cost at most.
inline std::size_t children_peak_rss_bytes() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<std::size_t>(u.ru_maxrss) * 1024;
}

}  // namespace zv::test
