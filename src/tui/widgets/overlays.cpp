// Full-screen overlays (help, error log, plan, session picker) and the two popups anchored above
// the input line (@-mentions, slash-command completion).
#include <fmt/format.h>

#include <algorithm>

#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"

namespace zv::tui {

namespace {

std::string repeat(const char* s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// ---- session picker ----

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
    if (n == 0) return {};
    if (char_count(text) <= n) return std::string(text);
    return std::string(first_chars(text, n - 1)) + "…";
}

void render_session_picker(Frame& f, Rect a, const view::SessionPickerState& s) {
    // Below 14 rows the box (at least 10 rows, at most H - 4) cannot be placed.
    if (a.width < 40 || a.height < 14) return;
    std::uint16_t bw = std::uint16_t(std::clamp(a.width * 65 / 100, 40, 80));
    std::uint16_t bh = std::uint16_t(std::clamp(a.height * 60 / 100, 10, a.height - 4));
    Rect box{std::uint16_t(a.x + (a.width - bw) / 2), std::uint16_t(a.y + (a.height - bh) / 2), bw,
             bh};
    f.buf.reset(box);
    Block b = rounded_block(pal::kHint, " Sessions ", pal::kPanel);
    b.render(f.buf, box);
    Rect in = b.inner(box);
    if (in.empty()) return;
    if (s.sessions.empty()) {
        render_line(f.buf, in, Line("No sessions found.", fg(pal::kGrey)));
        return;
    }
    std::size_t tw = in.width >= 44 ? in.width - 44 : 0;
    auto row_line = [&](const std::string& id, const std::string& title, const std::string& msgs,
                        const std::string& upd, Style st, Style gap) {
        Line l;
        l.add(fmt::format(" {}", pad_right(id, 12)), st)
            .add(" ", gap)
            .add(pad_right(title, tw), st);
        l.add(" ", gap).add(pad_left(msgs, 6), st).add(" ", gap).add(pad_right(upd, 19), st);
        return l;
    };
    render_line(f.buf, in, row_line("ID", "Title", "Msgs", "Updated", fg(pal::kHint), Style{}));
    if (in.height > 1)
        render_line(f.buf, Rect{in.x, std::uint16_t(in.y + 1), in.width, 1},
                    Line(fmt::format(" {}  {}  {}  {}", std::string(12, '-'), std::string(tw, '-'),
                                     std::string(5, '-'), std::string(19, '-')),
                         fg(pal::kGrey)));
    std::size_t first = std::min(s.scroll, s.sessions.size() - 1);
    std::size_t rows = in.height > 3 ? in.height - 3 : 0;
    for (std::size_t r = 0; r < rows && first + r < s.sessions.size(); ++r) {
        std::size_t i = first + r;
        const auto& e = s.sessions[i];
        std::string id = e.id.substr(0, floor_char_boundary(e.id, 8));
        std::string title = e.title.empty() ? "(unnamed)" : truncate_with_ellipsis(e.title, tw);
        if (tw == 0) title.clear();
        Style st = i == s.selected ? fg_bg(pal::kBackground, pal::kAccent)
                                   : fg_bg(pal::kText, pal::kPanel);
        render_line(f.buf, Rect{in.x, std::uint16_t(in.y + 2 + r), in.width, 1},
                    row_line(id, title, std::to_string(e.message_count),
                             truncate_with_ellipsis(e.updated_at, 20), st, st));
    }
    Line hint;
    hint.add(" [Enter] Switch  ", fg(pal::kGreen)).add("[Esc] Close", fg(pal::kGrey));
    render_line(f.buf, Rect{in.x, std::uint16_t(in.bottom() - 1), in.width, 1}, hint);
    if (!s.action_open) return;
    Rect ab{std::uint16_t(box.x + (box.width - 40) / 2),
            std::uint16_t(box.y + (box.height - 6) / 2), 40, 6};
    ab = ab.intersect(f.buf.area());
    f.buf.reset(ab);
    Block act = rounded_block(pal::kAccent, " Action ", pal::kPanel);
    act.render(f.buf, ab);
    Rect ai = act.inner(ab);
    const char* opts[] = {"Switch to this session", "Delete this session"};
    for (std::size_t i = 0; i < 2 && i < ai.height; ++i) {
        bool on = s.action_selected == i;
        Line l(fmt::format(" {}{}", on ? "▶ " : "  ", opts[i]),
               on ? fg_bg(pal::kBackground, pal::kAccent) : fg(pal::kText));
        render_line(f.buf, Rect{ai.x, std::uint16_t(ai.y + i), ai.width, 1}, l);
    }
    Line ah;
    ah.add(" [Enter] Confirm  ", fg(pal::kGreen)).add("[Esc] Back", fg(pal::kGrey));
    render_line(f.buf, Rect{ai.x, std::uint16_t(ai.y + 4), ai.width, 1}, ah);
}

// ---- error log ----

std::string age_text(std::uint64_t s) {
    if (s < 5) return "just now";
    if (s < 60) return fmt::format("{}s ago", s);
    if (s < 3600) return fmt::format("{}m ago", s / 60);
    if (s < 86400) return fmt::format("{}h ago", s / 3600);
    return fmt::format("{}d ago", s / 86400);
}

void render_error_log(Frame& f, Rect a, const std::vector<view::ErrorLogEntry>& entries,
                      view::Instant now) {
    if (a.width < 40 || a.height < 10) return;
    f.buf.reset(a);
    auto cols = split_horizontal(a, {percent(8), percent(84), percent(8)});
    Block b = rounded_block(pal::kRed, " Error Log ", pal::kPanel);
    b.render(f.buf, cols[1]);
    Rect in = b.inner(cols[1]);
    if (in.empty()) return;
    if (entries.empty()) {
        render_line(f.buf, in, Line(" No errors or warnings recorded.", fg(pal::kGrey)));
    } else {
        static const char* const kTags[] = {"[i]", "[WARN]", "[!]", "[CRIT]"};
        static const Color kColors[] = {pal::kLightBlue, pal::kYellow, pal::kRed, pal::kRed};
        // Each message whole, wrapped under its tag: a long reason is read, not guessed at.
        std::size_t y = 0;
        for (std::size_t i = 0; y + 1 < in.height && i < entries.size(); ++i) {
            const auto& e = entries[i];
            std::uint8_t lv = e.level > 3 ? 3 : e.level;
            auto el = now > e.at ? now - e.at : view::Instant::duration::zero();
            auto secs = std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(el).count());
            std::vector<Line> lines;
            std::string_view rest = e.message;
            do {
                auto nl = rest.find('\n');
                std::string part(rest.substr(0, nl));
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                Line l;
                l.hang = "       ";
                if (lines.empty()) {
                    l.add(fmt::format(" {} ", kTags[lv]), fg(kColors[lv], kBold));
                    l.add(e.source, fg(pal::kText, kBold)).add("  ");
                } else {
                    l.add(l.hang);
                }
                l.add(std::move(part), fg(pal::kGrey));
                lines.push_back(std::move(l));
            } while (!rest.empty());
            lines.back().add("  ").add(age_text(secs), fg(pal::kGrey));
            for (const auto& l : lines)
                for (const auto& row : wrap_line(l, in.width)) {
                    if (y + 1 >= in.height) break;
                    render_line(f.buf, Rect{in.x, std::uint16_t(in.y + y), in.width, 1}, row);
                    ++y;
                }
        }
    }
    render_line(f.buf, Rect{in.x, std::uint16_t(in.bottom() - 1), in.width, 1},
                Line(" [Ctrl+R] toggle  [Esc] close ", fg(pal::kGrey)));
}

// ---- plan ----

void render_plan_overlay(Frame& f, Rect a, const std::optional<view::PlanData>& plan) {
    if (a.width < 40 || a.height < 10) return;
    f.buf.reset(a);
    auto cols = split_horizontal(a, {percent(8), percent(84), percent(8)});
    Block b = rounded_block(pal::kAccent, " Plan ", pal::kPanel);
    b.title_style = fg(pal::kAccent);
    b.render(f.buf, cols[1]);
    Rect in = b.inner(cols[1]);
    if (in.empty()) return;
    auto row = [&](std::size_t dy) { return Rect{in.x, std::uint16_t(in.y + dy), in.width, 1}; };
    if (plan) {
        std::size_t total = plan->tasks.size(), done = 0;
        for (const auto& t : plan->tasks) done += t.status == 2;
        std::size_t filled = total ? done * 14 / total : 0, pct = total ? done * 100 / total : 0;
        render_line(f.buf, row(0), Line("  📋 " + plan->title, fg(pal::kAccent, kBold)));
        std::size_t next = 2;
        if (in.height >= 2) {
            Line l;
            l.add("  ").add(repeat("█", filled) + repeat("░", 14 - filled), fg(pal::kGreen));
            l.add(fmt::format(" {}/{} ({}%)", done, total, pct), fg(pal::kGrey));
            render_line(f.buf, row(1), l);
            next = 3;
        }
        static const char* const kMarks[] = {"☐", "◎", "☑", "⊗"};
        for (const auto& t : plan->tasks) {
            if (next + 1 >= in.height) break;
            Line l;
            l.add("  ").add(
                fmt::format("{} {}", kMarks[t.status > 3 ? 0 : t.status], t.description),
                fg(pal::kText));
            render_line(f.buf, row(next++), l);
        }
    } else {
        render_line(f.buf, row(0),
                    Line(" No plan yet. Create a plan in Plan mode or ask the AI to generate one.",
                         fg(pal::kGrey)));
    }
    render_line(f.buf, row(in.height - 1), Line(" [Ctrl+P] toggle  [Esc] close ", fg(pal::kGrey)));
}

// ---- popups above the input line ----

namespace {

Rect popup_rect(Rect anchor, std::size_t n, int min_w) {
    int w = std::min(std::max(anchor.width >= 4 ? anchor.width - 4 : 0, min_w), 60);
    int h = int(n) + 3;
    int y = int(anchor.y) - h;
    return Rect{std::uint16_t(anchor.x + 2), std::uint16_t(std::max(y, 0)), std::uint16_t(w),
                std::uint16_t(h)};
}

constexpr const char* kPopupHint = " [↑↓] select  [Tab/Enter] confirm  [Esc] cancel";

}  // namespace

void render_mention_picker(Frame& f, Rect anchor, const view::MentionState& m) {
    if (m.candidates.empty() || m.query.size() > 60) return;
    std::size_t n = std::min<std::size_t>(m.candidates.size(), 8);
    Rect r = popup_rect(anchor, n, 24).intersect(f.buf.area());
    f.buf.reset(r);
    Block b = rounded_block(pal::kAccent, " @ ", pal::kMantle);
    b.title_style = fg(pal::kAccent);
    b.render(f.buf, r);
    Rect in = b.inner(r);
    std::size_t first = m.selected >= n ? m.selected - n + 1 : 0;
    static const Color kKinds[] = {pal::kAccent, pal::kYellow, pal::kPeach};
    for (std::size_t k = 0; k < n && first + k < m.candidates.size() && k < in.height; ++k) {
        const auto& c = m.candidates[first + k];
        Color kc = kKinds[c.kind > 2 ? 0 : c.kind];
        bool on = first + k == m.selected;
        Line l;
        l.add("   " + c.label + " ", on ? fg_bg(pal::kBackground, kc) : fg_bg(kc, pal::kMantle));
        l.add(" " + c.detail, on ? fg_bg(pal::kBackground, kc) : fg_bg(pal::kGrey, pal::kMantle));
        render_line(f.buf, Rect{in.x, std::uint16_t(in.y + k), in.width, 1}, l);
    }
    if (in.height > n)
        render_line(f.buf, Rect{in.x, std::uint16_t(in.y + n), in.width, 1},
                    Line(kPopupHint, fg(pal::kGrey)));
}

static const Color kCategory[] = {pal::kGreen, pal::kAccent, pal::kYellow, pal::kPeach, pal::kTeal};

void render_selection_popup(Frame& f, Rect anchor, const view::AppView& v) {
    if (!v.slash_completion) return;
    const auto& sc = *v.slash_completion;
    auto matches = matching_commands(v, sc.query);
    if (matches.empty()) return;
    std::size_t n = std::min<std::size_t>(matches.size(), 10);
    Rect r = popup_rect(anchor, n, 30).intersect(f.buf.area());
    std::string prefix = sc.query;
    if (!prefix.empty() && prefix[0] == '/') prefix.erase(0, 1);
    f.buf.reset(r);
    Block b = rounded_block(pal::kViolet, prefix.empty() ? " / " : fmt::format(" /{} ", prefix),
                            pal::kMantle);
    b.title_style = fg(pal::kViolet);
    b.render(f.buf, r);
    Rect in = b.inner(r);
    std::size_t first = sc.selected >= n ? sc.selected - n + 1 : 0;
    for (std::size_t k = 0; k < n && first + k < matches.size() && k < in.height; ++k) {
        const auto* c = matches[first + k];
        Color cc = kCategory[c->category > 4 ? 0 : c->category];
        bool on = first + k == sc.selected;
        Line l;
        l.add(" /" + pad_right(c->name, 8),
              on ? fg_bg(pal::kBackground, cc).with(kBold) : fg_bg(cc, pal::kMantle).with(kBold));
        l.add(" " + c->description + " ",
              on ? fg_bg(pal::kBackground, cc) : fg_bg(pal::kGrey, pal::kMantle));
        render_line(f.buf, Rect{in.x, std::uint16_t(in.y + k), in.width, 1}, l);
    }
    if (in.height > n)
        render_line(f.buf, Rect{in.x, std::uint16_t(in.y + n), in.width, 1},
                    Line(kPopupHint, fg(pal::kGrey)));
}

// ---- help ----

void render_help(Frame& f, Rect a, const view::AppView& v) {
    if (a.width < 50 || a.height < 20) return;
    f.buf.reset(a);
    std::uint16_t mx = std::uint16_t(a.width * 10 / 100), my = std::uint16_t(a.height * 8 / 100);
    Rect panel{std::uint16_t(a.x + mx), std::uint16_t(a.y + my), std::uint16_t(a.width - 2 * mx),
               std::uint16_t(a.height - 2 * my)};
    Block b = rounded_block(pal::kAccent, " Keyboard Shortcuts & Commands ", pal::kPanel);
    b.render(f.buf, panel);
    Rect in = b.inner(panel);
    int x0 = in.x, y0 = in.y, w = in.width, bottom = in.y + in.height;
    int kw = w * 45 / 100;
    auto draw = [&](int x, int y, int width, const Line& l) {
        if (width > 0 && y < bottom)
            render_line(f.buf, Rect{std::uint16_t(x), std::uint16_t(y), std::uint16_t(width), 1},
                        l);
    };
    struct Pair {
        const char *key, *desc;
    };
    struct Group {
        const char* name;
        std::vector<Pair> pairs;
    };
    static const Group kGroups[] = {
        {"Navigation",
         {{"↑/↓", "Scroll transcript"},
          {"PgUp/PgDn", "Scroll by 10 lines"},
          {"Ctrl+F", "Search transcript"},
          {"?", "Toggle this help"}}},
        {"Input",
         {{"Type", "Enter text"},
          {"Enter", "Submit prompt"},
          {"Esc", "Clear input / dismiss"},
          {"Tab", "Cycle interaction mode"},
          {"←/→", "Move cursor"}}},
        {"Actions",
         {{"Enter*", "Approve tool calls"},
          {"Esc*", "Reject tool calls"},
          {"Ctrl+T", "Toggle thinking blocks"},
          {"Ctrl+A", "Toggle agent results"},
          {"Ctrl+C/D", "Exit"}}},
    };
    int r = y0;
    for (const auto& g : kGroups) {
        if (r + 1 >= bottom) break;
        draw(x0, r, kw, Line(std::string(" ") + g.name, fg(pal::kAccent, kBold)));
        int last = r;
        for (const auto& p : g.pairs) {
            int row = last + 1;
            if (row >= bottom) break;
            Line l;
            l.add("  " + pad_right(p.key, 12), fg(pal::kGreen)).add(p.desc, fg(pal::kText));
            draw(x0, row, kw - 1, l);
            last = row;
        }
        r = last + 2;
    }
    int rx = x0 + kw + 2, rw = std::max(w - kw - 2, 0);
    draw(rx, y0, rw, Line(" Slash Commands", fg(pal::kAccent, kBold)));
    static const char* const kCats[] = {"Basic", "Model & Context", "Session", "Extensions",
                                        "System"};
    r = y0;
    int prev = -1;
    if (v.commands)
        for (const auto& c : *v.commands) {
            if (r + 2 >= bottom) break;
            if (int(c.category) != prev) {
                if (r + 3 >= bottom) break;
                draw(rx, r + 2, rw,
                     Line(fmt::format("  {} ─", kCats[c.category > 4 ? 0 : c.category]),
                          fg(pal::kGrey, kBold)));
                r += 3;
            } else {
                r += 1;
            }
            prev = c.category;
            Line l;
            l.add("  /" + pad_right(c.name, 8), fg(pal::kGreen)).add(c.description, fg(pal::kText));
            draw(rx, r, rw, l);
        }
    Line foot;
    foot.add(" Press ", fg(pal::kGrey))
        .add("Esc", fg(pal::kGreen, kBold))
        .add(" or ", fg(pal::kGrey));
    foot.add("?", fg(pal::kGreen, kBold)).add(" to close  |  ", fg(pal::kGrey));
    foot.add("/help", fg(pal::kGreen, kBold)).add(" for command details", fg(pal::kGrey));
    if (in.height > 0) {
        Rect fr{in.x, std::uint16_t(in.bottom() - 1), in.width, 1};
        f.buf.set_style(fr, Style{});  // the footer covers what a column drew on its row
        for (std::uint16_t x = fr.x; x < fr.right(); ++x)
            f.buf.set_string(x, fr.y, " ", Style{}, 1);
        render_line(f.buf, fr, foot);
    }
}

}  // namespace zv::tui
