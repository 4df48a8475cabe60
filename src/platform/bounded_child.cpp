// The runner of decoder children: this executable started again with a marker argument, limits
// set before it reads a byte, its resident memory, the wall time and the
// cancel flag watched by the parent, and the end told apart by its status.
#include "platform/bounded_child.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include "platform/call_keeper.hpp"
#include "platform/pdf_decoder.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"

namespace zv::platform {

namespace {

constexpr std::string_view kDecoderFlag = "--zv-decoder-child";
// The child's status when an allocation failed in our own code.
constexpr int kOutOfMemory = 71;

struct Decoder {
    std::string_view name;
    int (*run)(std::string_view input, int out_fd);
};
constexpr Decoder kDecoders[] = {{"pdf", decode_pdf}};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers map terabytes of shadow memory: there only the resident bound holds.
constexpr bool kMemoryLimit = false;
#else
constexpr bool kMemoryLimit = true;
#endif

// How often the parent looks at the child's resident memory: what a decoder can touch between
// two looks is small beside any sensible limit.
constexpr std::chrono::milliseconds kResidentCheck{50};

// The bytes `pid` holds in memory now; 0 once it cannot be read (the child has ended).
std::size_t resident_bytes(pid_t pid) {
    const int fd = ::open(fmt::format("/proc/{}/statm", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    const auto n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    // "size resident shared …", in pages.
    std::string_view v(buf, static_cast<std::size_t>(n));
    const auto space = v.find(' ');
    if (space == std::string_view::npos) return 0;
    v.remove_prefix(space + 1);
    std::size_t pages = 0;
    std::from_chars(v.data(), v.data() + v.size(), pages);
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

bool limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit rl{soft, hard};
    return ::setrlimit(resource, &rl) == 0;
}

template <class T>
bool parse(const char* s, T& out) {
    std::string_view v(s);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && p == v.data() + v.size();
}

}  // namespace

std::string describe_child_end(ChildEnd end, const ChildLimits& limits) {
    switch (end) {
        case ChildEnd::Finished:
            return "it finished";
        case ChildEnd::MemoryLimit:
            return fmt::format("its memory limit ({})", size_text(limits.memory));
        case ChildEnd::CpuLimit:
            return fmt::format("its CPU time limit ({} s)", limits.cpu.count());
        case ChildEnd::WallLimit:
            return fmt::format("its time limit ({} s)", limits.wall.count() / 1000);
        case ChildEnd::OutputLimit:
            return fmt::format("its output limit ({})", size_text(limits.output));
        case ChildEnd::Cancelled:
            return "a cancellation";
        case ChildEnd::Crashed:
            return "a fault in the decoding library";
    }
    return "an unknown end";
}

Result<ChildAnswer, std::string> run_decoder_child(std::string_view name, std::string_view input,
                                                   const ChildLimits& limits,
                                                   const CancelFlag* cancel) {
    // The executable of this very process, even when its file was replaced since it started.
    std::vector<std::string> argv = detail::own_executable();
    for (std::string part : {std::string(kDecoderFlag), std::string(name),
                             std::to_string(limits.memory), std::to_string(limits.cpu.count())})
        argv.push_back(std::move(part));
    RunOptions ro;
    ro.spawn.pipe_stderr = false;
    // Its memory is bounded where it is started (where no sanitizer maps its shadow memory) and
    // watched here.
    ro.spawn.memory = kMemoryLimit ? limits.memory : 0;
    ro.input = std::string(input);
    ro.timeout = limits.wall;
    ro.cancel = cancel;
    ro.out_limit = limits.output;
    ro.stop_when = [memory = limits.memory](pid_t pid) { return resident_bytes(pid) > memory; };
    ro.check_every = kResidentCheck;
    RunOutput partial;
    ro.partial = &partial;
    auto r = run_capture(argv, ro);
    ChildAnswer a;
    if (!r) {
        switch (r.error().kind) {
            case RunFailure::Stopped:
                a.end = ChildEnd::MemoryLimit;
                break;
            case RunFailure::TimedOut:
                a.end = ChildEnd::WallLimit;
                break;
            case RunFailure::Cancelled:
                a.end = ChildEnd::Cancelled;
                break;
            default:
                return err(fmt::format("the decoder could not be started: {}", r.error().message));
        }
        a.out = std::move(partial.out);
        return a;
    }
    const auto& st = r.value().status;
    a.out = std::move(r.value().out);
    if (st.code == kOutOfMemory || st.signal == SIGABRT)
        a.end = ChildEnd::MemoryLimit;  // poppler aborts when an allocation fails
    else if (st.signal == SIGXCPU || st.signal == SIGKILL)
        a.end = ChildEnd::CpuLimit;
    else if (st.signal != 0 || st.code != 0)
        a.end = ChildEnd::Crashed;
    else if (r.value().out_cut)
        a.end = ChildEnd::OutputLimit;
    return a;
}

std::optional<int> decoder_child_main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != kDecoderFlag) return std::nullopt;
    if (argc != 5) return 2;
    std::size_t memory = 0;
    long cpu = 0;
    if (!parse(argv[3], memory) || !parse(argv[4], cpu) || cpu <= 0) return 2;
    const Decoder* decoder = nullptr;
    for (const auto& d : kDecoders)
        if (d.name == argv[2]) decoder = &d;
    if (!decoder) return 2;
    // The limits come first, before a byte of input is read. Past the soft CPU limit the kernel
    // sends SIGXCPU, a second later SIGKILL; no core file is left behind.
    // (Its memory bound was set when it was started.)
    if (!limit(RLIMIT_CPU, static_cast<rlim_t>(cpu), static_cast<rlim_t>(cpu + 1)) ||
        !limit(RLIMIT_CORE, 0, 0))
        return 3;
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::string input;
        char buf[65536];
        for (;;) {
            auto n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            input.append(buf, static_cast<std::size_t>(n));
        }
        return decoder->run(input, 1);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
}

}  // namespace zv::platform
