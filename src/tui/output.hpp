// Frames and differential output: only the cells that changed since the last frame are written,
// inside synchronized-update brackets (mode 2026) so the terminal shows whole frames only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.hpp"
#include "tui/buffer.hpp"

namespace zv::tui {

class TerminalBackend;

struct CursorPos {
    std::uint16_t x, y;
    bool operator==(const CursorPos&) const = default;
};

struct Frame {
    Buffer& buf;
    std::optional<CursorPos> cursor;  // a widget's request; the cursor is hidden without one
    Rect area() const { return buf.area(); }
};

// The escape sequences that turn prev into next on the terminal (both the same size), followed
// by the cursor's placement. Wrapped in ?2026h / ?2026l.
std::string diff_frames(const Buffer& prev, const Buffer& next, std::optional<CursorPos> cursor);

// Double-buffered screen over a backend. draw() prepares a blank frame of the terminal's size,
// lets the caller fill it, writes the difference and flushes.
class FrameWriter {
  public:
    explicit FrameWriter(TerminalBackend& term) : term_(&term) {}
    Status<> draw(const std::function<void(Frame&)>& fill);
    std::size_t last_bytes() const { return last_bytes_; }
    const Buffer& current() const { return prev_; }

  private:
    TerminalBackend* term_;
    Buffer prev_;
    Buffer next_;  // the frame being filled, blanked and reused from draw to draw
    bool fresh_ = true;
    bool written_ = false;  // a frame reached the terminal since the last clear
    std::optional<CursorPos> cursor_;
    std::size_t last_bytes_ = 0;
};

}  // namespace zv::tui
