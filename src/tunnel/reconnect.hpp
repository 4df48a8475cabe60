// The waits between connection attempts to the relay: doubling from a first step to a ceiling,
// each drawn between half and all of its step so that many clients do not retry in step.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

namespace zv::tunnel {

using Millis = std::chrono::milliseconds;

class ReconnectBackoff {
  public:
    ReconnectBackoff(Millis first, Millis ceiling, std::uint64_t seed = std::random_device{}());

    // The wait before the next attempt after a failure; the step then doubles up to the ceiling.
    Millis next_wait();
    // Back to the first step (after a connection that lasted).
    void reset();
    Millis step() const { return step_; }

  private:
    Millis first_;
    Millis ceiling_;
    Millis step_;
    std::mt19937_64 rng_;
};

// "1s", "1.5s", "0.25s": a wait as the log lines show it.
std::string format_wait(Millis wait);

}  // namespace zv::tunnel
