// Constraint layout, borders and paragraphs.
#include "tui/layout.hpp"

#include <algorithm>

namespace zv::tui {

// Each constraint first takes what it asks for, clipped to what earlier ones left, then the space
// still free is handed out. Earlier entries win when space is short, and the sizes never add up to
// more than total.
static std::vector<std::uint16_t> solve(std::uint16_t total, const std::vector<Constraint>& cs) {
    std::vector<std::uint16_t> size(cs.size(), 0);
    int left = total;
    for (std::size_t i = 0; i < cs.size(); ++i) {
        int want = cs[i].kind == Constraint::Percentage ? total * cs[i].value / 100 : cs[i].value;
        // Requests of 8, 5 and 1 in a total of 10 are granted 8, 2 and 0.
        int got = std::max(0, std::min(want, left));
        size[i] = std::uint16_t(got);
        left -= got;
    }
    if (left > 0) {
        std::vector<std::size_t> mins;
        for (std::size_t i = 0; i < cs.size(); ++i)
            if (cs[i].kind == Constraint::Min) mins.push_back(i);
        if (!mins.empty()) {
            // The first Min also takes the remainder, so no cell is lost: two Min of 3 in 11 leave
            // 5, so share is 2, extra is 1 and they end at 6 and 5.
            int share = left / int(mins.size()), extra = left % int(mins.size());
            for (std::size_t k = 0; k < mins.size(); ++k)
                size[mins[k]] = std::uint16_t(size[mins[k]] + share + (k == 0 ? extra : 0));
        } else {
            // Without a Min the largest Percentage takes the rest, the first one on a tie: 33, 33
            // and 34 percent of 10 give 3 each, and the last becomes 4. With no Percentage either,
            // the space stays unassigned.
            std::size_t best = cs.size();
            for (std::size_t i = 0; i < cs.size(); ++i)
                if (cs[i].kind == Constraint::Percentage &&
                    (best == cs.size() || cs[i].value > cs[best].value))
                    best = i;
            if (best < cs.size()) size[best] = std::uint16_t(size[best] + left);
        }
    }
    return size;
}

// One Rect per constraint in the same order, zero-height ones included, so the result can be
// indexed by constraint.
std::vector<Rect> split_vertical(Rect a, const std::vector<Constraint>& cs) {
    auto sz = solve(a.height, cs);
    std::vector<Rect> out;
    std::uint16_t y = a.y;
    for (auto h : sz) {
        out.push_back(Rect{a.x, y, a.width, h});
        y = std::uint16_t(y + h);
    }
    return out;
}

std::vector<Rect> split_horizontal(Rect a, const std::vector<Constraint>& cs) {
    auto sz = solve(a.width, cs);
    std::vector<Rect> out;
    std::uint16_t x = a.x;
    for (auto w : sz) {
        out.push_back(Rect{x, a.y, w, a.height});
        x = std::uint16_t(x + w);
    }
    return out;
}

Block rounded_block(Color border, std::string title, std::optional<Color> bg) {
    Block b;
    b.set = BorderSet::Rounded;
    b.border_style = fg(border);
    b.title = std::move(title);
    // Without bg this stays unset and render does not restyle the area.
    if (bg) b.background = Style{}.with_bg(*bg);
    return b;
}

Rect Block::inner(Rect a) const {
    // Signed arithmetic lets a one-column area with both side borders reach -1, which the clamp
    // below turns into 0 instead of a wrapped, huge width.
    int x = a.x, y = a.y, w = a.width, h = a.height;
    if (borders & kLeft) ++x, --w;
    if (borders & kRight) --w;
    if (borders & kTop) ++y, --h;
    if (borders & kBottom) --h;
    return Rect{std::uint16_t(x), std::uint16_t(y), std::uint16_t(std::max(0, w)),
                std::uint16_t(std::max(0, h))};
}

void Block::render(Buffer& buf, Rect a) const {
    a = a.intersect(buf.area());
    if (a.empty()) return;
    if (background) buf.set_style(a, *background);
    const char *h = "─", *v = "│", *tl = "┌", *tr = "┐", *bl = "└", *br = "┘";
    if (set == BorderSet::Rounded) tl = "╭", tr = "╮", bl = "╰", br = "╯";
    if (set == BorderSet::Double) h = "═", v = "║", tl = "╔", tr = "╗", bl = "╚", br = "╝";
    std::uint16_t x2 = std::uint16_t(a.right() - 1), y2 = std::uint16_t(a.bottom() - 1);
    // The title's cells keep the block's own style, not the border colour.
    std::uint16_t tx = std::uint16_t(a.x + ((borders & kLeft) ? 1 : 0)), tend = tx;
    // Columns free between the side borders: 8 for a width of 10 with both. Without a title tend
    // stays at tx, which leaves the top edge unbroken.
    int room = int(a.right()) - tx - ((borders & kRight) ? 1 : 0);
    if (!title.empty() && (borders & kTop) && room > 0)
        tend = std::uint16_t(tx + std::min<std::size_t>(display_width(title), std::size_t(room)));
    if (borders & kTop)
        for (std::uint16_t x = a.x; x <= x2; ++x)
            if (x < tx || x >= tend) buf.set_string(x, a.y, h, border_style, 1);
    if (borders & kBottom)
        for (std::uint16_t x = a.x; x <= x2; ++x) buf.set_string(x, y2, h, border_style, 1);
    if (borders & kLeft)
        for (std::uint16_t y = a.y; y <= y2; ++y) buf.set_string(a.x, y, v, border_style, 1);
    if (borders & kRight)
        for (std::uint16_t y = a.y; y <= y2; ++y) buf.set_string(x2, y, v, border_style, 1);
    // Corners overwrite edge cells drawn above, so they must come after them.
    if ((borders & kTop) && (borders & kLeft)) buf.set_string(a.x, a.y, tl, border_style, 1);
    if ((borders & kTop) && (borders & kRight)) buf.set_string(x2, a.y, tr, border_style, 1);
    if ((borders & kBottom) && (borders & kLeft)) buf.set_string(a.x, y2, bl, border_style, 1);
    if ((borders & kBottom) && (borders & kRight)) buf.set_string(x2, y2, br, border_style, 1);
    if (tend > tx) {
        std::uint16_t end = buf.set_string(tx, a.y, title, title_style, std::uint16_t(tend - tx));
        // The top edge skipped every cell up to tend, so any the text did not reach get their
        // border here.
        for (std::uint16_t x = end; x < tend; ++x) buf.set_string(x, a.y, h, border_style, 1);
    }
}

// skip_rows counts whole lines without wrap but wrapped rows with it: for two lines of two rows
// each, skipping 3 leaves only the last row.
void render_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines,
                      std::optional<Style> base, bool wrap, std::size_t skip_rows) {
    area = area.intersect(buf.area());
    if (area.empty()) return;
    if (base) buf.set_style(area, *base);
    std::uint16_t y = area.y;
    std::size_t skipped = 0;
    for (const auto& line : lines) {
        if (y >= area.bottom()) break;
        if (!wrap) {
            if (skipped < skip_rows) {
                ++skipped;
                continue;
            }
            buf.set_line(area.x, y++, line, area.width);
            continue;
        }
        for (const auto& row : wrap_line(line, area.width)) {
            if (skipped < skip_rows) {
                ++skipped;
                continue;
            }
            // Leaves only the inner loop; the check at the top of the outer one then ends the
            // drawing.
            if (y >= area.bottom()) break;
            buf.set_line(area.x, y++, row, area.width);
        }
    }
}

}  // namespace zv::tui
