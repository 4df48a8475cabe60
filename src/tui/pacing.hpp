// Redraw pacing: frames are at least MIN_FRAME_INTERVAL apart.
#pragma once

#include <chrono>
#include <optional>

namespace zv::tui {

inline constexpr std::chrono::milliseconds MIN_FRAME_INTERVAL{8};

// True for the first frame, or when at least 8 ms passed since the last one; an instant before
// the last frame counts as no time passed.
inline bool should_draw(std::optional<std::chrono::steady_clock::time_point> last_draw,
                        std::chrono::steady_clock::time_point now) {
    if (!last_draw) return true;
    if (now <= *last_draw) return false;
    return now - *last_draw >= MIN_FRAME_INTERVAL;
}

}  // namespace zv::tui
