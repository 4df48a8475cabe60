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

std::string fit_width(std::string_view text, std::size_t cols) {
    if (display_width(text) <= cols) return std::string(text);
    if (cols == 0) return {};
    std::string out;
    std::size_t used = 0;
    for (const auto& g : graphemes(text)) {
        std::size_t gw = std::size_t(std::max(g.width, 0));
        if (used + gw + 1 > cols) break;
        out += g.text;
        used += gw;
    }
    return out + "…";
}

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
    // Columns by display width, so that wide characters keep the rows under their header.
    auto cols = [](std::string_view text, std::size_t n, bool right = false) {
        std::string t = fit_width(text, n);
        std::string pad(n - std::min(n, display_width(t)), ' ');
        return right ? pad + t : t + pad;
    };
    auto row_line = [&](const std::string& id, const std::string& title, const std::string& msgs,
                        const std::string& upd, Style st, Style gap) {
        Line l;
        l.add(" " + cols(id, 12), st).add(" ", gap).add(cols(title, tw), st);
        l.add(" ", gap).add(cols(msgs, 6, true), st).add(" ", gap).add(cols(upd, 19), st);
        return l;
    };
    render_line(f.buf, in, row_line("ID", "Title", "Msgs", "Updated", fg(pal::kHint), Style{}));
    if (in.height > 1)
        render_line(f.buf, Rect{in.x, std::uint16_t(in.y + 1), in.width, 1},
                    Line(fmt::format(" {} {} {} {}", std::string(12, '-'), std::string(tw, '-'),
                                     std::string(6, '-'), std::string(19, '-')),
                         fg(pal::kGrey)));
    std::size_t first = std::min(s.scroll, s.sessions.size() - 1);
    std::size_t rows = in.height > 3 ? in.height - 3 : 0;
    for (std::size_t r = 0; r < rows && first + r < s.sessions.size(); ++r) {
        std::size_t i = first + r;
        const auto& e = s.sessions[i];
        std::string id = e.id.substr(0, floor_char_boundary(e.id, 8));
        std::string title = e.title.empty() ? "(unnamed)" : e.title;
        if (tw == 0) title.clear();
        Style st = i == s.selected ? fg_bg(pal::kBackground, pal::kAccent)
                                   : fg_bg(pal::kText, pal::kPanel);
        render_line(f.buf, Rect{in.x, std::uint16_t(in.y + 2 + r), in.width, 1},
                    row_line(id, title, std::to_string(e.message_count), e.updated_at, st, st));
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
                      view::Instant now, std::size_t offset,
                      std::optional<TranscriptCache::LogExtent>* extent) {
    if (a.width < 40 || a.height < 10) return;
    f.buf.reset(a);
    auto cols = split_horizontal(a, {percent(8), percent(84), percent(8)});
    Block b = rounded_block(pal::kRed, " Error Log ", pal::kPanel);
    b.render(f.buf, cols[1]);
    Rect in = b.inner(cols[1]);
    if (in.empty()) return;
    Rect body{in.x, in.y, in.width, std::uint16_t(in.height - 1)};
    std::uint64_t last = 0;
    std::size_t top_entry = 0;
    if (entries.empty()) {
        render_line(f.buf, in, Line(" No errors or warnings recorded.", fg(pal::kGrey)));
    } else {
        // Each message whole: its source and age on the first row, the text wrapped below it.
        // The view scrolls by wrapped row, so a message taller than the box is read whole.
        static const char* const kTags[] = {"[i]", "[WARN]", "[!]", "[CRIT]"};
        static const Color kColors[] = {pal::kLightBlue, pal::kYellow, pal::kRed, pal::kRed};
        std::vector<Line> rows;
        std::vector<std::size_t> starts;  // the first row of each entry
        for (const auto& e : entries) {
            starts.push_back(rows.size());
            std::uint8_t lv = e.level > 3 ? 3 : e.level;
            auto el = now > e.at ? now - e.at : view::Instant::duration::zero();
            auto secs = std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(el).count());
            Line head;
            head.add(fmt::format(" {} ", kTags[lv]), fg(kColors[lv], kBold));
            head.add(e.source, fg(pal::kText, kBold)).add("  ").add(age_text(secs), fg(pal::kGrey));
            for (auto& r : wrap_line(head, body.width)) rows.push_back(std::move(r));
            for (auto l : text_lines(e.message)) {
                Line m("   " + std::string(l), fg(pal::kGrey));
                m.hang = "   ";
                for (auto& r : wrap_line(m, body.width)) rows.push_back(std::move(r));
            }
        }
        last = rows.size() > body.height ? rows.size() - body.height : 0;
        offset = std::min<std::size_t>(offset, last);
        top_entry =
            std::size_t(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) -
            1;
        for (std::size_t r = 0; r < body.height && offset + r < rows.size(); ++r)
            f.buf.set_line(body.x, std::uint16_t(body.y + r), rows[offset + r], body.width);
    }
    if (extent) *extent = TranscriptCache::LogExtent{last, body.height};
    // Where the view stands: the entry at its top, of all.
    std::string keys =
        last > 0 ? fmt::format(" [↑↓ PgUp PgDn] scroll {}/{}  [Ctrl+R] toggle  [Esc] close ",
                               top_entry + 1, entries.size())
                 : std::string(" [Ctrl+R] toggle  [Esc] close ");
    render_line(f.buf, Rect{in.x, std::uint16_t(in.bottom() - 1), in.width, 1},
                Line(fit_width(keys, in.width), fg(pal::kGrey)));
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

namespace {

// `text` broken at spaces into rows of at most `room` columns; a word wider than a row is cut.
std::vector<std::string> wrap_words(std::string_view text, std::size_t room) {
    std::vector<std::string> rows;
    std::string row;
    std::size_t used = 0;
    while (!text.empty()) {
        auto sp = text.find(' ');
        std::string_view word = text.substr(0, sp);
        text = sp == std::string_view::npos ? std::string_view{} : text.substr(sp + 1);
        if (word.empty()) continue;
        std::size_t ww = display_width(word);
        if (used > 0 && used + 1 + ww <= room) {
            row += ' ';
            row += word;
            used += 1 + ww;
            continue;
        }
        if (used > 0) rows.push_back(std::exchange(row, {}));
        row = fit_width(word, room);
        used = display_width(row);
    }
    if (used > 0 || rows.empty()) rows.push_back(std::move(row));
    return rows;
}

// One entry of a help column: a heading, or a key or command with its description.
struct HelpEntry {
    enum Kind { Heading, Item } kind;
    std::string head;  // the heading's text, or the item's padded key
    Style head_style;
    std::string desc;
    bool gap_before = false;  // an empty row precedes it when there is room
};

// How much room a help column may take: the empty rows between groups, descriptions wrapped
// rather than cut, and (Dense, the least) no group headings at all, since on a small terminal
// (80x24) every command listed is worth more than the headings that would push some off.
enum class HelpForm { Spaced, Wrapped, Cut, Dense };

// The rows the entries take at `width` in the given form.
std::vector<Line> help_rows(const std::vector<HelpEntry>& entries, int width, HelpForm form) {
    std::vector<Line> rows;
    for (const auto& e : entries) {
        if (e.gap_before && form == HelpForm::Spaced && !rows.empty()) rows.emplace_back();
        if (e.kind == HelpEntry::Heading && e.gap_before && form == HelpForm::Dense) continue;
        if (e.kind == HelpEntry::Heading) {
            rows.emplace_back(e.head, e.head_style);
            continue;
        }
        const std::size_t head_w = display_width(e.head);
        const std::size_t room = std::size_t(std::max(width - int(head_w), 1));
        auto parts = form == HelpForm::Spaced || form == HelpForm::Wrapped
                         ? wrap_words(e.desc, room)
                         : std::vector{fit_width(e.desc, room)};
        for (std::size_t i = 0; i < parts.size(); ++i) {
            Line l;
            l.add(i == 0 ? e.head : std::string(head_w, ' '), e.head_style)
                .add(parts[i], fg(pal::kText));
            rows.push_back(std::move(l));
        }
    }
    return rows;
}

}  // namespace

void render_help(Frame& f, Rect a, const view::AppView& v) {
    // Below this the panel has no room for a useful line.
    if (a.width < 30 || a.height < 10) return;
    f.buf.reset(a);
    struct Pair {
        const char *key, *desc;
    };
    struct Group {
        const char* name;
        std::vector<Pair> pairs;
    };
    // Every key the chat screens answer to, in the words those keys really do: the fixed list of
    // a dozen defaults would name keys that do something else here (Ctrl+D opens the dashboard,
    // so it is no way out; Tab cycles only Plan, Ask and Act) and leave out the panels, folding
    // and approval keys a user has no other way to learn. Starred keys apply while an approval
    // waits.
    static const Group kGroups[] = {
        {"Navigation",
         {{"↑/↓", "Scroll (x2: end)"},
          {"PgUp/PgDn", "Scroll 10 lines"},
          {"Ctrl+F", "Search text"},
          {"?", "Toggle this help"}}},
        {"Input",
         {{"Enter", "Send (or queue)"},
          {"Esc", "Clear/close/stop"},
          {"Tab", "Plan/Ask/Act"},
          {"Shift+Tab", "Mode, backwards"},
          {"←→ Home End", "Move cursor"},
          {"@  /", "File / command"}}},
        {"Approvals",
         {{"Enter*", "Approve (empty line)"}, {"Esc*", "Reject (no text)"}, {"Tab*", "Full view"}}},
        {"Panels and folding",
         {{"Ctrl+B", "File tree"},
          {"Ctrl+E", "Sessions"},
          {"Ctrl+P", "Plan"},
          {"Ctrl+R", "Error log"},
          {"Ctrl+S", "Settings, login"},
          {"Alt+M", "Model list"},
          {"Ctrl+D", "Dashboard"},
          {"Ctrl+G", "Governance mode"},
          {"Ctrl+T", "Fold thinking"},
          {"Ctrl+A", "Fold agent runs"},
          {"Space", "Fold last block"},
          {"Ctrl+C", "Quit (Esc stops a turn first)"}}},
    };
    // The key groups, each kept whole in one column where it can be.
    std::vector<std::vector<HelpEntry>> key_groups;
    for (const auto& g : kGroups) {
        auto& entries = key_groups.emplace_back();
        entries.push_back(
            {HelpEntry::Heading, std::string(" ") + g.name, fg(pal::kAccent, kBold), {}, true});
        for (const auto& p : g.pairs)
            entries.push_back(
                {HelpEntry::Item, "  " + pad_right(p.key, 12), fg(pal::kGreen), p.desc});
    }
    constexpr int kKeyWidth = 31, kCommandWidth = 62;
    std::vector<HelpEntry> all;
    for (const auto& g : key_groups) all.insert(all.end(), g.begin(), g.end());
    // The panel leaves a margin round it, except where one column of keys beside the commands
    // could not hold every key (80x24): then the keys take the panel in two columns, and the
    // panel the whole screen, so that no description is cut and the commands still fit below.
    std::uint16_t mx = std::uint16_t(a.width * 10 / 100), my = std::uint16_t(a.height * 8 / 100);
    const int inner_w = a.width - 2 * mx - 2, inner_free = a.height - 2 * my - 3;
    const bool cramped = inner_w >= kKeyWidth + 30 && (inner_w - kCommandWidth) / kKeyWidth < 2 &&
                         int(all.size()) > inner_free;
    if (cramped) mx = 0;
    Rect panel{std::uint16_t(a.x + mx), std::uint16_t(a.y + my), std::uint16_t(a.width - 2 * mx),
               std::uint16_t(a.height - 2 * my)};
    Block b = rounded_block(pal::kAccent, " Keyboard Shortcuts & Commands ", pal::kPanel);
    b.render(f.buf, panel);
    Rect in = b.inner(panel);
    const int x0 = in.x, y0 = in.y, w = in.width, bottom = in.y + in.height - 1;  // footer row
    const int rows_free = bottom - y0;
    // The slash commands under their categories, each category once, in the table's order: a
    // reader looks for a command under one heading, not under a second "Basic" further down.
    static const char* const kCats[] = {"Basic", "Model & Context", "Session", "Extensions",
                                        "System"};
    std::vector<HelpEntry> commands;
    commands.push_back({HelpEntry::Heading, " Slash Commands", fg(pal::kAccent, kBold), {}});
    {
        std::vector<const view::CommandInfo*> listed;
        if (v.commands)
            for (const auto& c : *v.commands) listed.push_back(&c);
        std::stable_sort(listed.begin(), listed.end(),
                         [](const auto* a, const auto* b) { return a->category < b->category; });
        int prev = -1;
        for (const auto* c : listed) {
            if (int(c->category) != prev)
                commands.push_back({HelpEntry::Heading,
                                    fmt::format("  {} ─", kCats[c->category > 4 ? 0 : c->category]),
                                    fg(pal::kGrey, kBold),
                                    {},
                                    true});
            prev = c->category;
            commands.push_back({HelpEntry::Item, "  /" + pad_right(c->name, 8) + " ",
                                fg(pal::kGreen), c->description});
        }
    }
    // Draws rows into a column from its top; what passes the footer row is left out.
    auto draw_rows = [&](int x, int width, int r, const std::vector<Line>& rows) {
        for (const auto& l : rows) {
            if (r >= bottom || width <= 0) break;
            render_line(f.buf, Rect{std::uint16_t(x), std::uint16_t(r), std::uint16_t(width), 1},
                        l);
            ++r;
        }
        return r;
    };
    // The fullest form whose rows fit: spaced, else wrapped, else one row an entry, else without
    // the group headings; what still does not fit is cut at the bottom.
    auto form_for = [&](const std::vector<HelpEntry>& entries, int width) {
        for (auto form : {HelpForm::Spaced, HelpForm::Wrapped, HelpForm::Cut})
            if (int(help_rows(entries, width, form).size()) <= rows_free) return form;
        return HelpForm::Dense;
    };
    auto fitted = [&](const std::vector<HelpEntry>& entries, int width) {
        return help_rows(entries, width, form_for(entries, width));
    };
    // The key groups flowed over `cols` columns of `width` from x: a group that does not fit
    // below the previous one starts the next column.
    // Returns the first row below every column.
    auto draw_keys = [&](int x, int cols, int width, HelpForm form) {
        int col = 0, r = y0, lowest = y0;
        for (const auto& g : key_groups) {
            auto rows = help_rows(g, width - 1, form);
            const bool gap = r > y0 && form == HelpForm::Spaced;
            if (gap) rows.insert(rows.begin(), Line{});
            if (r > y0 && r + int(rows.size()) > bottom && col + 1 < cols) {
                ++col;
                r = y0;
                if (gap) rows.erase(rows.begin());
            }
            r = draw_rows(x + col * width, width - 1, r, rows);
            lowest = std::max(lowest, r);
        }
        return lowest;
    };
    // The slash commands come first: the keys take what room is left beside them (two columns
    // from about 140 terminal columns, one from 80), and a narrow panel lists the commands above
    // the keys.
    if (w >= kKeyWidth + 30) {
        int key_cols = std::clamp((w - kCommandWidth) / kKeyWidth, 1, 2);
        int key_w = key_cols == 1 ? std::min(kKeyWidth, w * 45 / 100) : kKeyWidth;
        if (cramped) {
            // The keys in two columns, and the commands below them, whole when they fit and
            // else by name (the footer points to /help for their details).
            int r = draw_keys(x0, 2, w / 2, HelpForm::Wrapped);
            auto listed = help_rows(commands, w, HelpForm::Dense);
            if (int(listed.size()) > bottom - r) {
                listed.clear();
                std::string row = " Slash Commands:";
                if (v.commands)
                    for (const auto& c : *v.commands) {
                        std::string name = " /" + c.name;
                        if (int(display_width(row) + display_width(name)) > w) {
                            listed.emplace_back(row, fg(pal::kGreen));
                            row = " ";
                        }
                        row += name;
                    }
                listed.emplace_back(row, fg(pal::kGreen));
            }
            draw_rows(x0, w, r, listed);
        } else {
            int cmd_x = x0 + key_cols * key_w + 1;
            int cmd_w = x0 + w - cmd_x;
            // The keys are never listed without their headings: cut at the bottom instead.
            draw_keys(x0, key_cols, key_w,
                      key_cols > 1 ? HelpForm::Spaced
                                   : std::min(form_for(all, key_w - 1), HelpForm::Cut));
            draw_rows(cmd_x, cmd_w, y0, fitted(commands, cmd_w));
        }
    } else {
        auto rows = fitted(commands, w);
        auto keys = help_rows(all, w, HelpForm::Cut);
        rows.emplace_back();
        rows.insert(rows.end(), keys.begin(), keys.end());
        draw_rows(x0, w, y0, rows);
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
