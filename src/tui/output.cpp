// SGR and cursor-motion generation for the changed cells of a frame.
#include "tui/output.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstring>
#include <vector>

#include "runtime/unicode_class.hpp"
#include "tui/terminal.hpp"

namespace zv::tui {

static void append_sgr(std::string& out, const Style& s) {
    out += "\x1b[0";
    if (s.add & kBold) out += ";1";
    if (s.add & kDim) out += ";2";
    if (s.add & kItalic) out += ";3";
    if (s.add & kUnderline) out += ";4";
    if (s.has_fg) fmt::format_to(std::back_inserter(out), ";38;2;{};{};{}", s.fg.r, s.fg.g, s.fg.b);
    if (s.has_bg) fmt::format_to(std::back_inserter(out), ";48;2;{};{};{}", s.bg.r, s.bg.g, s.bg.b);
    out += 'm';
}

namespace {

bool row_equal(const Cell* a, const Cell* b, std::uint16_t width) {
    for (std::uint16_t x = 0; x < width; ++x)
        if (!(a[x] == b[x])) return false;
    return true;
}

// When most of the screen moved up by a few rows (a transcript that follows its end), scrolling a
// region of the terminal and redrawing the rest costs far fewer bytes than rewriting every row.
// The rows of the region found equal to the rows they came from are not compared again.
struct Shift {
    std::uint16_t top = 0, len = 0, k = 0;
};

// `same` is set for the rows of next known equal to the row they are compared with: the same row
// of prev outside the region, the row it came from inside.
Shift find_shift(const Buffer& prev, const Buffer& next, std::vector<bool>& same) {
    const std::uint16_t h = next.area().height, w = next.area().width;
    auto row = [w](const Buffer& b, int y) { return &b.cells()[std::size_t(y) * w]; };
    std::size_t changed = 0;
    same.assign(h, false);
    for (std::uint16_t y = 0; y < h; ++y) {
        same[y] = row_equal(row(prev, y), row(next, y), w);
        changed += !same[y];
    }
    Shift best;
    if (changed < 4) return best;
    for (std::uint16_t k = 1; k <= 3 && k < h; ++k) {
        std::uint16_t run = 0;
        for (std::uint16_t y = 0; y + k < h; ++y) {
            run = row_equal(row(next, y), row(prev, y + k), w) ? std::uint16_t(run + 1) : 0;
            if (run > best.len) best = {std::uint16_t(y + 1 - run), run, k};
        }
    }
    if (best.len < 4 || best.len * 2 < changed) return {};
    for (int y = best.top; y < best.top + best.len + best.k; ++y) same[y] = y < best.top + best.len;
    return best;
}

// Clusters of several code points that hold an emoji, a joiner or a presentation selector, and
// whatever holds a code point the width tables give different widths or one of ambiguous width
// (runtime/unicode_class.hpp): terminals give them one, two or several columns, each in its own
// way, so what follows them is written at its own place.
bool terminals_disagree_on_width(std::string_view symbol) {
    if (symbol.size() <= 1) return false;
    int count = 0;
    bool emoji = false;
    for (std::size_t i = 0; i < symbol.size(); ++count) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(symbol.data() + i),
                                  static_cast<utf8proc_ssize_t>(symbol.size() - i), &cp);
        if (n <= 0) return false;
        if (width_disputed(static_cast<char32_t>(cp)) || ambiguous_width(static_cast<char32_t>(cp)))
            return true;
        if (cp >= 0x1F000 || cp == 0x200D || cp == 0xFE0F || (cp >= 0x2600 && cp < 0x2800))
            emoji = true;
        i += static_cast<std::size_t>(n);
    }
    return count > 1 && emoji;
}

// What ends every frame: the cursor shown at its place, or hidden.
constexpr const char* kHiddenCursor = "\x1b[?25l";
std::string cursor_tail(CursorPos c) {
    return fmt::format("\x1b[{};{}H\x1b[?25h", c.y + 1, c.x + 1);
}
// The synchronized-update brackets around a frame.
constexpr std::size_t kEmptyFrameSize = sizeof("\x1b[?2026h") - 1 + sizeof("\x1b[?2026l") - 1;

}  // namespace

std::string diff_frames(const Buffer& prev, const Buffer& next, std::optional<CursorPos> cursor) {
    std::string out = "\x1b[?2026h";
    const Rect a = next.area();
    bool same_size = prev.area() == a;
    // The row of prev each row of next is compared with: after a scroll of the terminal, the row
    // it moved there, or a blank for the rows it brought in.
    static const Cell kBlank{};
    std::vector<const Cell*> prev_row;
    std::vector<bool> blank_row, same_row;
    if (same_size) {
        prev_row.resize(a.height);
        blank_row.assign(a.height, false);
        for (std::uint16_t y = 0; y < a.height; ++y)
            prev_row[y] = &prev.cells()[std::size_t(y) * a.width];
        if (Shift s = find_shift(prev, next, same_row); s.len > 0) {
            int bottom = s.top + s.len + s.k;  // last row of the region, counted from 1
            fmt::format_to(std::back_inserter(out), "\x1b[0m\x1b[{};{}r\x1b[{}S\x1b[r", s.top + 1,
                           bottom, s.k);
            for (int y = s.top; y < bottom; ++y) {
                int from = y + s.k;
                if (from < bottom)
                    prev_row[y] = &prev.cells()[std::size_t(from) * a.width];
                else
                    blank_row[y] = true;
            }
        }
    }
    std::optional<Style> cur_style;
    int cx = -1, cy = -1;
    for (std::uint16_t y = 0; y < a.height; ++y) {
        if (same_size && same_row[y]) continue;
        const Cell* row = &next.cells()[std::size_t(y) * a.width];
        // After an emoji sequence the terminal's column may differ from ours: every later cell of
        // the row is written again, at an explicit position.
        bool rewrite_rest = false;
        for (std::uint16_t x = 0; x < a.width; ++x) {
            const Cell& c = row[x];
            if (!rewrite_rest && same_size && c == (blank_row[y] ? kBlank : prev_row[y][x]))
                continue;
            if (c.symbol.empty()) continue;  // covered by the wide grapheme on its left
            if (cx != x || cy != y)
                fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
            if (!cur_style || !(*cur_style == c.style)) {
                append_sgr(out, c.style);
                cur_style = c.style;
            }
            int w = c.symbol.size() == 1 ? 1 : int(display_width(c.symbol));
            if (terminals_disagree_on_width(c.symbol)) {
                // Blank the columns we give it, so a terminal that advances less leaves nothing
                // old behind; one that advances more is overwritten by the cells that follow.
                out.append(std::size_t(w > 0 ? w : 1), ' ');
                fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
                out += c.symbol;
                rewrite_rest = true;
                cx = -1;
                continue;
            }
            out += c.symbol;
            cx = x + (w > 0 ? w : 1);
            cy = y;
        }
    }
    if (cur_style) out += "\x1b[0m";
    out += cursor ? cursor_tail(*cursor) : std::string(kHiddenCursor);
    out += "\x1b[?2026l";
    return out;
}

Status<> FrameWriter::draw(const std::function<void(Frame&)>& fill) {
    auto sz = term_->size();
    if (!sz) return err(sz.error());
    Rect area{0, 0, sz->cols, sz->rows};
    std::string out;
    if (term_->take_repaint()) fresh_ = true;
    // Against a blank frame, without clearing: every cell that is not blank is written again.
    if (term_->take_redraw() && !fresh_ && prev_.area() == area) {
        prev_ = Buffer(area);
        written_ = false;
    }
    if (fresh_ || !(prev_.area() == area)) {
        // A new size: clear the terminal and compare against a blank frame.
        prev_ = Buffer(area);
        out += "\x1b[0m\x1b[2J";
        fresh_ = false;
    }
    // The two frames' cells are kept and swapped: a frame allocates nothing for them.
    if (next_.area() == area)
        next_.reset(area);
    else
        next_ = Buffer(area);
    Frame frame{next_, std::nullopt};
    fill(frame);
    std::string diff = diff_frames(prev_, next_, frame.cursor);
    // A frame that changes nothing is not sent: an animation's quiet ticks cost no write.
    if (out.empty() && written_ && frame.cursor == cursor_ &&
        diff.size() == kEmptyFrameSize + (frame.cursor ? cursor_tail(*frame.cursor).size()
                                                       : std::strlen(kHiddenCursor))) {
        last_bytes_ = 0;
        return ok();
    }
    out += diff;
    last_bytes_ = out.size();
    if (auto st = term_->write(out); !st) return st;
    if (auto st = term_->execute(TermCommand::Flush); !st) return st;
    std::swap(prev_, next_);
    cursor_ = frame.cursor;
    written_ = true;
    return ok();
}

}  // namespace zv::tui
