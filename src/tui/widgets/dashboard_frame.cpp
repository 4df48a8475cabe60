// The dashboard's frame and forms, and the dispatch to the tab's own renderer.
#include "tui/widgets/dashboard_frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tui/widgets/widgets.hpp"

namespace zv::tui {

namespace dash {

using app_state::DashboardTab;

// Supplies the frame, list window, popup and form lines that the dashboard tabs build on, and
// passes control to the renderer of the selected tab. draw_frame paints the tab strip and returns
// the middle area, while draw_footer repeats the same split to find the bottom row, so both need
// the same `area` and the same constraints. A form is drawn in two steps: popup clears and frames
// a box and returns its inside, then form_field_lines makes the lines to put there. Nothing is
// remembered between calls; the state comes in anew with each frame.
Rect draw_frame(Frame& f, Rect area, const app_state::DashboardState& d, std::size_t count) {
    auto rows = split_vertical(area, {length(1), min(3), length(1)});
    const bool mcp = d.tab == DashboardTab::McpServers;
    auto label = [&](const char* text, bool on) {
        return Span{text, on ? fg(pal::kAccent, kBold) : fg(pal::kGrey)};
    };
    Line strip(std::vector<Span>{
        label(" [1] MCP Servers ", mcp), label("  [2] Agents  ", d.tab == DashboardTab::Agents),
        label(mcp ? "  [3] Skills " : "  [3] Skills  ", !mcp && d.tab != DashboardTab::Agents),
        Span{(mcp ? "  (" : "(") + std::to_string(count) + ")", fg(pal::kGrey)}});
    Rect top = rows[0].intersect(f.buf.area());
    f.buf.set_style(top, Style{}.with_bg(pal::kBackground));
    render_line(f.buf, top, strip);
    return rows[1];
}

void draw_footer(Frame& f, Rect area, std::string_view text) {
    auto rows = split_vertical(area, {length(1), min(3), length(1)});
    render_line(f.buf, rows[2].intersect(f.buf.area()), Line(std::string(text), fg(pal::kHint)));
}

Window list_window(std::size_t n, std::uint64_t scroll, std::size_t visible) {
    // Returns early because n - 1 would wrap round for an empty list.
    if (n == 0) return {};
    // A scroll position past the end is pulled back to the last row: with n = 5 and scroll = 9,
    // first is 4.
    std::size_t first = std::min<std::uint64_t>(scroll, n - 1);
    // The end is cut at n: 10 rows, scroll 8 and 5 visible give [8, 10).
    return {first, std::min(n, first + visible)};
}

Style row_bg(bool selected) {
    return Style{}.with_bg(selected ? pal::kAccent : pal::kBackground);
}

Style name_style(bool selected) {
    return row_bg(selected).with_fg(selected ? pal::kBackground : pal::kText).with(kBold);
}

Line governance_marker(bool selected) {
    return Line("     🔒 Governance Only", row_bg(selected).with_fg(pal::kOrange));
}

Rect popup(Frame& f, Rect main, std::uint16_t h, Color border, std::string title,
           std::optional<Color> bg) {
    // At most 60 columns, less in a narrow pane. A main area 100 wide puts the box 20 columns in.
    int width = std::min<int>(60, main.width);
    int x = main.x + std::max(main.width - width, 0) / 2;
    // When the box is taller than the main area the offset is held at zero, so it starts at the
    // top and runs over below instead of moving up over the tab strip.
    int y = main.y + std::max(main.height - int(h), 0) / 2;
    Rect r{std::uint16_t(x), std::uint16_t(y), std::uint16_t(width), h};
    // Clipped to the screen: nothing is drawn or cleared outside the buffer.
    r = r.intersect(f.buf.area());
    if (r.empty()) return r;
    f.buf.reset(r);
    Block b = rounded_block(border, std::move(title), bg);
    // The block is laid out at its full size; rows below the screen are simply not there.
    Rect full{std::uint16_t(x), std::uint16_t(y), std::uint16_t(width), h};
    b.render(f.buf, r);
    // render() has drawn a complete frame into the clipped box, so its last row is cleared and
    // only the two sides are put back.
    if (r.height < full.height) {
        // Cut at the bottom edge: the side borders reach it, no bottom border is drawn.
        Rect last{r.x, std::uint16_t(r.bottom() - 1), r.width, 1};
        f.buf.reset(last);
        if (bg) f.buf.set_style(last, Style{}.with_bg(*bg));
        f.buf.set_string(r.x, last.y, "│", fg(border), 1);
        if (r.width > 1) f.buf.set_string(std::uint16_t(r.right() - 1), last.y, "│", fg(border), 1);
    }
    // Taken from the full box, not the clipped one, so a popup cut at the bottom does not give up
    // a row to a border that is not drawn.
    Rect in = b.inner(full).intersect(f.buf.area());
    return in;
}

std::vector<Line> form_field_lines(const std::vector<FormField>& fields, bool editing,
                                   std::uint64_t form_field) {
    // A value of several lines is shown as lines, so the cursor after it stands where typing
    // lands: at most four rows a field, the ones around the cursor while it is edited.
    constexpr std::size_t kRows = 4;
    std::vector<Line> out;
    for (const auto& fl : fields) {
        const bool active = editing && fl.index == form_field;
        std::vector<std::string_view> rows;
        std::string_view rest = fl.value;
        // Adds at least one row, so an empty value still shows its label and cursor. A value
        // ending in a newline gets an empty last row, which is where the cursor belongs.
        for (;;) {
            auto nl = rest.find('\n');
            rows.push_back(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        std::size_t first = 0, last = rows.size();
        std::string more;
        if (rows.size() > kRows) {
            if (active) {
                // Keeps the last three rows and leaves the fourth for the note: with 6 rows, first
                // is 3 and the note says "(3 lines above)".
                first = rows.size() - (kRows - 1);
                more = fmt::format("({} lines above)", first);
            } else {
                // The reverse while not edited: of 6 rows the first three are shown, followed by
                // "(3 more lines)".
                last = kRows - 1;
                more = fmt::format("({} more lines)", rows.size() - last);
            }
        }
        const std::string indent(fl.label.size(), ' ');
        auto label_style = active ? fg(pal::kAccent, kBold) : fg(pal::kGrey);
        bool labelled = false;
        // Whichever line comes first carries the label, be it the note or a value row; those after
        // it get blanks of the same width.
        auto start = [&]() {
            Line l(labelled ? indent : std::string(fl.label), label_style);
            labelled = true;
            return l;
        };
        if (active && !more.empty()) {
            Line l = start();
            l.add(more, fg(pal::kGrey));
            out.push_back(std::move(l));
        }
        for (std::size_t i = first; i < last; ++i) {
            Line l = start();
            l.add(std::string(rows[i]), fg(pal::kText));
            // The cursor goes after the last row of the value, which the active window always
            // includes.
            if (active && i + 1 == rows.size()) l.add("▌", fg_bg(pal::kBackground, pal::kAccent));
            out.push_back(std::move(l));
        }
        if (!active && !more.empty()) {
            Line l = start();
            l.add(more, fg(pal::kGrey));
            out.push_back(std::move(l));
        }
    }
    return out;
}

std::vector<std::string_view> detail_lines(std::string_view text) {
    return text_lines(text);
}

}  // namespace dash

void render_dashboard(Frame& f, Rect area, const app_state::DashboardState& d) {
    switch (d.tab) {
        case app_state::DashboardTab::McpServers:
            return render_mcp_dashboard(f, area, d);
        case app_state::DashboardTab::Agents:
            return render_agents_dashboard(f, area, d);
        // Any other tab value shows the skills, in line with draw_frame, which highlights the
        // skills label for it.
        default:
            return render_skills_dashboard(f, area, d);
    }
}

}  // namespace zv::tui
