// The cell buffer every widget draws into: one grapheme, its width and its style per cell.
// A wide grapheme occupies its cell and the next one, which is kept empty as its continuation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.hpp"
#include "tui/text.hpp"

namespace zv::tui {

struct Rect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;

    std::uint32_t area() const { return std::uint32_t(width) * height; }
    bool empty() const { return width == 0 || height == 0; }
    std::uint16_t right() const { return std::uint16_t(x + width); }
    std::uint16_t bottom() const { return std::uint16_t(y + height); }
    Rect intersect(Rect o) const;
    bool operator==(const Rect&) const = default;
};

struct Cell {
    std::string symbol = " ";  // empty for the continuation of a wide grapheme
    Style style;               // fully resolved: unset colours mean the terminal's default
    // Compared for every cell of every frame: a one-byte symbol without a call.
    bool operator==(const Cell& o) const {
        return style == o.style && symbol.size() == o.symbol.size() &&
               (symbol.size() == 1 ? symbol[0] == o.symbol[0] : symbol == o.symbol);
    }
};

// The symbol a grapheme is drawn as: control characters (C0, DEL, C1) as a blank, invalid UTF-8
// as U+FFFD, anything else as itself.
std::string safe_symbol(std::string_view grapheme);

class Buffer {
  public:
    Buffer() = default;
    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }
    Cell& at(std::uint16_t x, std::uint16_t y);
    const Cell& at(std::uint16_t x, std::uint16_t y) const;
    const std::vector<Cell>& cells() const { return cells_; }

    // Resets every cell of r (clipped to the buffer) to a blank in the default style.
    void reset(Rect r);
    // Patches the style of every cell of r.
    void set_style(Rect r, Style s);
    // Writes text at (x, y) with style patched over the cells' style, at most max_width columns;
    // returns the column after the last written grapheme.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style s,
                             std::uint16_t max_width = 0xFFFF);
    // Writes the spans of a line from (x, y), at most max_width columns; returns the next column.
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                           std::uint16_t max_width);

    // The drawn text, one row per line, trailing blanks kept (for snapshots).
    std::string to_text() const;

  private:
    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace zv::tui
