// Decoders of outside bytes that a small input can make expensive (a PDF's page contents, say)
// run in a child: this program's own executable started again in decoder mode, its memory (where
// no sanitizer runs) and CPU time capped by the kernel, its resident memory, wall time, the
// caller's cancel flag and this program's end bounded by the parent, which kills its process
// group. Whatever the input does, the program
// itself keeps its memory and threads; past a limit the caller learns which one and keeps what
// the child had written until then.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::platform {

struct ChildLimits {
    // Bytes of memory: the most the child may hold resident, and claim as well
    // where no sanitizer reserves its shadow memory in it.
    std::size_t memory = std::size_t(1) << 30;
    std::chrono::seconds cpu{20};
    std::chrono::milliseconds wall{30000};
    std::size_t output = std::size_t(64) << 20;  // bytes of answer kept
};

enum class ChildEnd {
    Finished,     // the decoder ended by itself (its answer says how it went)
    MemoryLimit,  // it passed its memory, or died while allocating
    CpuLimit,
    WallLimit,
    OutputLimit,  // its answer passed ChildLimits::output: the rest is dropped
    Cancelled,
    Crashed,  // it ended on another signal (a fault in the decoding library)
};

struct ChildAnswer {
    ChildEnd end = ChildEnd::Finished;
    std::string out;  // what it wrote, whole or up to where it stopped
};

// "its memory limit (1 GiB)", "its CPU time limit (20 s)", … for messages.
std::string describe_child_end(ChildEnd end, const ChildLimits& limits);

// Runs the decoder `name` (one of decoder_names()) on `input` in a bounded child. The error is
// a text for a child that could not be started.
Result<ChildAnswer, std::string> run_decoder_child(std::string_view name, std::string_view input,
                                                   const ChildLimits& limits = {},
                                                   const CancelFlag* cancel = nullptr);

// Called first thing in main() of every executable that may be started as a decoder child: when
// the arguments ask for a decoder, it applies the limits, runs the decoder on standard input and
// returns the exit status to end with; otherwise nothing.
std::optional<int> decoder_child_main(int argc, char** argv);

}  // namespace zv::platform
