// Writing graphemes into cells, with wide graphemes and clipping handled in one place.
#include "tui/buffer.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace zv::tui {

Rect Rect::intersect(Rect o) const {
    int x1 = std::max(x, o.x), y1 = std::max(y, o.y);
    int x2 = std::min(int(x) + width, int(o.x) + o.width);
    int y2 = std::min(int(y) + height, int(o.y) + o.height);
    if (x2 <= x1 || y2 <= y1) return Rect{std::uint16_t(x1), std::uint16_t(y1), 0, 0};
    return Rect{std::uint16_t(x1), std::uint16_t(y1), std::uint16_t(x2 - x1),
                std::uint16_t(y2 - y1)};
}

// What a cell may hold: no control character (C0, DEL, C1) and no invalid UTF-8 reaches the
// terminal, so no text from a file or a name can start an escape sequence there.
std::string safe_symbol(std::string_view g) {
    auto b = static_cast<unsigned char>(g[0]);
    if (b < 0x20 || b == 0x7f) return " ";
    if (b == 0xC2 && g.size() >= 2 && static_cast<unsigned char>(g[1]) < 0xA0) return " ";
    if (b < 0x80) return std::string(g);
    // The segmenter hands an invalid byte over on its own; a valid grapheme is checked whole.
    std::size_t i = 0;
    while (i < g.size()) {
        std::int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(g.data() + i),
                                  static_cast<utf8proc_ssize_t>(g.size() - i), &cp);
        if (n <= 0) return "\xEF\xBF\xBD";
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return " ";
        i += static_cast<std::size_t>(n);
    }
    return std::string(g);
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
    return cells_[std::size_t(y - area_.y) * area_.width + (x - area_.x)];
}
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
    return cells_[std::size_t(y - area_.y) * area_.width + (x - area_.x)];
}

namespace {

// A one-byte symbol written in place: the cell's string keeps its storage.
void put_byte(std::string& symbol, char b) {
    if (symbol.size() == 1)
        symbol[0] = b;
    else
        symbol.assign(1, b);
}

}  // namespace

void Buffer::reset(Rect r) {
    r = r.intersect(area_);
    for (std::uint16_t y = r.y; y < r.bottom(); ++y)
        for (std::uint16_t x = r.x; x < r.right(); ++x) {
            Cell& c = at(x, y);
            put_byte(c.symbol, ' ');
            c.style = Style{};
        }
}

void Buffer::set_style(Rect r, Style s) {
    r = r.intersect(area_);
    for (std::uint16_t y = r.y; y < r.bottom(); ++y)
        for (std::uint16_t x = r.x; x < r.right(); ++x) {
            Cell& c = at(x, y);
            c.style = c.style.patched(s);
        }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style s,
                                 std::uint16_t max_width) {
    if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
    int limit = std::min<int>(area_.right(), int(x) + max_width);
    int col = x;
    for_each_grapheme(text, [&](Grapheme g) {
        if (g.width == 0) return true;  // a lone combining mark has no cell of its own
        if (col + g.width > limit) return false;
        Cell& c = at(std::uint16_t(col), y);
        if (g.text.size() == 1 && static_cast<unsigned char>(g.text[0]) - 0x20u < 0x5fu)
            put_byte(c.symbol, g.text[0]);  // printable ASCII: itself
        else
            c.symbol = safe_symbol(g.text);
        c.style = c.style.patched(s);
        for (int k = 1; k < g.width; ++k) {
            Cell& cont = at(std::uint16_t(col + k), y);
            cont.symbol.clear();
            cont.style = cont.style.patched(s);
        }
        col += g.width;
        return true;
    });
    // A wide grapheme cut in half by this write leaves a blank behind.
    if (col < area_.right() && at(std::uint16_t(col), y).symbol.empty())
        put_byte(at(std::uint16_t(col), y).symbol, ' ');
    return std::uint16_t(col);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                               std::uint16_t max_width) {
    std::uint16_t col = x;
    int left = max_width;
    for (const auto& sp : line.spans) {
        if (left <= 0) break;
        std::uint16_t next =
            set_string(col, y, sp.text, line.style.patched(sp.style), std::uint16_t(left));
        left -= next - col;
        col = next;
    }
    return col;
}

std::string Buffer::to_text() const {
    std::string out;
    for (std::uint16_t y = 0; y < area_.height; ++y) {
        for (std::uint16_t x = 0; x < area_.width; ++x)
            out += cells_[std::size_t(y) * area_.width + x].symbol;
        out += '\n';
    }
    return out;
}

}  // namespace zv::tui
