// SGR and cursor-motion generation for the changed cells of a frame.
#include "tui/output.hpp"

#include <fmt/format.h>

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

std::string diff_frames(const Buffer& prev, const Buffer& next, std::optional<CursorPos> cursor) {
    std::string out = "\x1b[?2026h";
    const Rect a = next.area();
    bool same_size = prev.area() == a;
    std::optional<Style> cur_style;
    int cx = -1, cy = -1;
    for (std::uint16_t y = 0; y < a.height; ++y) {
        for (std::uint16_t x = 0; x < a.width; ++x) {
            const Cell& c = next.at(std::uint16_t(a.x + x), std::uint16_t(a.y + y));
            if (same_size && c == prev.at(std::uint16_t(a.x + x), std::uint16_t(a.y + y))) continue;
            if (c.symbol.empty()) continue;  // covered by the wide grapheme on its left
            if (cx != x || cy != y)
                fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
            if (!cur_style || !(*cur_style == c.style)) {
                append_sgr(out, c.style);
                cur_style = c.style;
            }
            out += c.symbol;
            int w = int(display_width(c.symbol));
            cx = x + (w > 0 ? w : 1);
            cy = y;
        }
    }
    if (cur_style) out += "\x1b[0m";
    if (cursor)
        fmt::format_to(std::back_inserter(out), "\x1b[{};{}H\x1b[?25h", cursor->y + 1,
                       cursor->x + 1);
    else
        out += "\x1b[?25l";
    out += "\x1b[?2026l";
    return out;
}

Status<> FrameWriter::draw(const std::function<void(Frame&)>& fill) {
    auto sz = term_->size();
    if (!sz) return err(sz.error());
    Rect area{0, 0, sz->cols, sz->rows};
    std::string out;
    if (fresh_ || !(prev_.area() == area)) {
        // A new size: clear the terminal and compare against a blank frame.
        prev_ = Buffer(area);
        out += "\x1b[0m\x1b[2J";
        fresh_ = false;
    }
    Buffer next(area);
    Frame frame{next, std::nullopt};
    fill(frame);
    out += diff_frames(prev_, next, frame.cursor);
    last_bytes_ = out.size();
    if (auto st = term_->write(out); !st) return st;
    if (auto st = term_->execute(TermCommand::Flush); !st) return st;
    prev_ = std::move(next);
    return ok();
}

}  // namespace zv::tui
