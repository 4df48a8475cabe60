// Reconnection waits with jitter.
#include "tunnel/reconnect.hpp"

#include <algorithm>

namespace zv::tunnel {

// Clamps the first step to 1 ms and the ceiling to the first step; ceiling_ reads first_, so
// first_ must stay declared before it.
ReconnectBackoff::ReconnectBackoff(Millis first, Millis ceiling, std::uint64_t seed)
    : first_(std::max(first, Millis(1))),
      ceiling_(std::max(ceiling, first_)),
      step_(first_),
      rng_(seed) {}

Millis ReconnectBackoff::next_wait() {
    auto hi = step_.count();
    // A step of 5 draws from 3 to 5, a step of 1 gives 1.
    std::uniform_int_distribution<std::int64_t> pick(hi - hi / 2, hi);
    Millis wait(pick(rng_));
    step_ = std::min(step_ * 2, ceiling_);
    return wait;
}

void ReconnectBackoff::reset() {
    step_ = first_;
}

std::string format_wait(Millis wait) {
    auto ms = wait.count();
    std::string out = std::to_string(ms / 1000);
    if (auto frac = ms % 1000) {
        // Adding 1000 keeps leading zeros: 1050 ms gives "050", then "1.05s".
        std::string f = std::to_string(1000 + frac).substr(1);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + "s";
}

}  // namespace zv::tunnel
