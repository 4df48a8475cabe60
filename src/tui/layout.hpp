// Cutting an area into rows or columns by constraints, and the bordered block and paragraph that
// most widgets are drawn with.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tui/buffer.hpp"

namespace zv::tui {

struct Constraint {
    enum Kind : std::uint8_t { Length, Min, Percentage } kind;
    std::uint16_t value;
};
inline Constraint length(std::uint16_t n) {
    return {Constraint::Length, n};
}
inline Constraint min(std::uint16_t n) {
    return {Constraint::Min, n};
}
inline Constraint percent(std::uint16_t p) {
    return {Constraint::Percentage, p};
}

// Lengths and percentages get their size first (cut when the area runs out, in order); what is
// left goes to the Min constraints, the first taking any remainder of an uneven share; with no
// Min, to the largest percentage.
std::vector<Rect> split_vertical(Rect area, const std::vector<Constraint>& cs);
std::vector<Rect> split_horizontal(Rect area, const std::vector<Constraint>& cs);

enum class BorderSet : std::uint8_t { Plain, Rounded, Double };
enum Borders : std::uint8_t { kTop = 1, kBottom = 2, kLeft = 4, kRight = 8, kAll = 15 };

struct Block {
    std::uint8_t borders = kAll;
    BorderSet set = BorderSet::Plain;
    Style border_style;
    std::string title;
    Style title_style;
    std::optional<Style> background;  // patched over every cell of the block

    Rect inner(Rect area) const;
    void render(Buffer& buf, Rect area) const;
};

// The rounded frame of the panels and popups: `border` for its lines, `title` in the top one and,
// when given, `bg` under every cell.
Block rounded_block(Color border, std::string title, std::optional<Color> bg);

// Draws lines from the top of area: no wrapping (cut at the right edge) or word wrapping with
// `skip_rows` wrapped rows skipped first. base is patched under every cell of the area.
void render_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines,
                      std::optional<Style> base, bool wrap, std::size_t skip_rows = 0);
// One line in one row, cut at the right edge.
inline void render_line(Buffer& buf, Rect area, const Line& line) {
    if (!area.empty()) buf.set_line(area.x, area.y, line, area.width);
}

}  // namespace zv::tui
