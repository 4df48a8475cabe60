// The settings overlay: what the session runs with, and the e-mail and password form that signs
// in. The password is never drawn, only a dot per byte (at most 20).
#include <fmt/format.h>

#include <algorithm>

#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"

namespace zv::tui {

namespace {

// The switch has no default, so a value outside the listed modes falls through to the final return
// and reads as "Act".
const char* mode_name(view::Mode m) {
    switch (m) {
        case view::Mode::Plan:
            return "Plan";
        case view::Mode::Ask:
            return "Ask";
        case view::Mode::Act:
            return "Act";
        case view::Mode::Yolo:
            return "YOLO";
        case view::Mode::Governance:
            return "Governance";
    }
    return "Act";
}

// Every label passed in is padded to 13 columns, which lines the values up; a new label needs the
// same padding.
Line row(const char* label, std::string value, Color c) {
    Line l(label, fg(pal::kGrey));
    l.add(std::move(value), fg(c));
    return l;
}

}  // namespace

// No entry gives "(not set)" and one entry gives its bare text; more are counted and joined, so a
// and b become "2 dirs: a, b".
std::string scope_text(const std::vector<std::string>& scope) {
    if (scope.empty()) return "(not set)";
    if (scope.size() == 1) return scope.front();
    std::string joined;
    for (std::size_t i = 0; i < scope.size(); ++i) joined += (i ? ", " : "") + scope[i];
    return fmt::format("{} dirs: {}", scope.size(), joined);
}

// Draws nothing in an area under 40 columns or 10 rows, or on a screen other than Ready and
// Streaming.
void render_settings(Frame& f, Rect area, const view::AppView& v) {
    if (area.width < 40 || area.height < 10) return;
    if (v.screen != view::Screen::Ready && v.screen != view::Screen::Streaming) return;
    int W = area.width, H = area.height;
    // 55% of the width, held between 40 and 70: 100 columns give 55, 60 give 40 and 200 give 70.
    int width = std::min(std::max(W * 55 / 100, 40), 70);
    // Two rows stay free above and below until the cap is reached. With 24 rows the box is 17
    // high, or 20 with the sign-in form open.
    int height = std::min(std::max(H - 4, 0), v.login_form_open ? 22 : 17);
    Rect box{std::uint16_t(area.x + (W - width) / 2), std::uint16_t(area.y + (H - height) / 2),
             std::uint16_t(width), std::uint16_t(height)};
    // Clipped to the buffer before the reset, which clears what the conversation drew underneath.
    box = box.intersect(f.buf.area());
    f.buf.reset(box);
    Block b = rounded_block(pal::kHint, " Settings ", pal::kPanel);
    b.render(f.buf, box);
    Rect in = b.inner(box);
    // The row arithmetic below subtracts 1 from the inner height and bottom, so it needs at least
    // one row.
    if (in.empty()) return;

    // A running turn counts as connected whatever v.connected says; the offline flag still wins
    // over both.
    bool connected = v.screen == view::Screen::Streaming || v.connected;
    std::vector<Line> lines;
    lines.push_back(row("Version:     ", "v0.1.21", pal::kText));
    lines.push_back(row("Model:       ", v.model, pal::kGreen));
    lines.push_back(row("Mode:        ", mode_name(v.mode), pal::kAccent));
    if (v.offline)
        lines.push_back(
            row("Connection:  ", fmt::format("offline ({})", v.offline_reason), pal::kYellow));
    else
        lines.push_back(row("Connection:  ", connected ? "Connected" : "Disconnected",
                            connected ? pal::kGreen : pal::kRed));
    lines.push_back(row("Scope:       ", scope_text(v.scope), pal::kText));
    lines.push_back(row("Config:      ", "~/.zorvinta/config.toml", pal::kText));
    lines.emplace_back();
    if (v.login_status)
        lines.push_back(row("             ", v.login_status->text,
                            v.login_status->is_error ? pal::kRed : pal::kGreen));
    if (v.login_form_open) {
        lines.emplace_back();
        Color email = v.login_focus_password ? pal::kGrey : pal::kText;
        Color pass = v.login_focus_password ? pal::kText : pal::kGrey;
        lines.push_back(
            row("Email:       ", v.login_email.empty() ? "[type email]" : v.login_email, email));
        std::string dots;
        // Only a byte count is at hand here, not the password. The cap makes 20 bytes and 25 bytes
        // look the same.
        for (std::size_t i = 0; i < std::min<std::size_t>(v.login_password_bytes, 20); ++i)
            dots += "●";
        lines.push_back(
            row("Password:    ", v.login_password_bytes == 0 ? "[type password]" : dots, pass));
    }
    // Long values (a sign-in failure's reason) wrap instead of being cut at the box.
    for (auto& l : lines) l.hang = "             ";
    // One row shorter than the inside of the box: the last row is kept for the key hint, which
    // long values must not overwrite.
    render_paragraph(f.buf, Rect{in.x, in.y, in.width, std::uint16_t(in.height - 1)}, lines,
                     std::nullopt, true);
    // [o] is the screen's only way to sign out, so the hint names it beside [s].
    std::string hint = v.login_form_open
                           ? " [Tab] Switch email/password  |  [Enter] Sign in  |  [Esc] Cancel"
                           : " [Esc] Close  |  [s] Sign in  |  [o] Sign out";
    Rect last{in.x, std::uint16_t(in.bottom() - 1), in.width, 1};
    render_line(f.buf, last, Line(fit_width(hint, in.width), fg(pal::kGrey)));
}

}  // namespace zv::tui
