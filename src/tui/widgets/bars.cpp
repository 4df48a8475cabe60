// The one-row bars (details line, status bar) and the input band (input line, busy spinner,
// search bar, error bar).
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"

namespace zv::tui {

using view::Mode;
using view::Screen;

// Draws the interface's one-row bars and the framed band that holds the input line, spinner,
// search bar or error message. Each renderer works from the view it is handed: it assembles a Line
// of styled spans, pads it by measured width where something belongs at the right edge, and draws
// it into the frame's buffer. render_input picks what the band shows: search wins, then the busy
// line of a streaming turn, then the prompt. A prompt too long for one row goes to
// render_long_input, which does its own wrapping because it must map the cursor's byte offset to a
// row and column.
static constexpr Color kBadge = pal::kMantle;

// ---- status bar ----

void render_header(Frame& f, Rect area, const view::AppView& v) {
    if (area.empty()) return;
    Mode current = v.mode;
    // These screens highlight Act whatever v.mode holds, and the governance screen highlights its
    // own tab; the remaining screens show the real mode.
    if (v.screen == Screen::Setup || v.screen == Screen::Error || v.screen == Screen::Dashboard)
        current = Mode::Act;
    if (v.screen == Screen::Governance) current = Mode::Governance;
    struct Tab {
        Mode m;
        const char* label;
        Color c;
    };
    static const Tab kTabs[] = {{Mode::Plan, "Plan", pal::kLightBlue},
                                {Mode::Governance, "Governance", pal::kTeal},
                                {Mode::Ask, "Ask", pal::kYellow},
                                {Mode::Act, "Act", pal::kGreen},
                                {Mode::Yolo, "YOLO", pal::kRed}};
    Line line;
    std::size_t tabs_w = 0, counters_w = 0;
    for (const auto& t : kTabs) {
        if (t.m == current)
            line.add(fmt::format("[{}]", t.label), fg(t.c, kBold));
        else
            line.add(t.label, fg(pal::kGrey));
        line.add("  ");
        // The last span is the two-blank gap, so the label is the one before it. Its bytes equal
        // its columns because the labels are ASCII: "[Act]" plus the gap counts 7.
        tabs_w += line.spans[line.spans.size() - 2].text.size() + 2;
    }
    bool convo = v.screen == Screen::Ready || v.screen == Screen::Streaming;
    if (convo) {
        std::size_t errors = 0, warnings = 0;
        for (const auto& e : v.error_log) {
            // Levels 2 and 3 count as errors and level 1 as a warning; level 0 entries show in
            // neither counter.
            if (e.level >= 2)
                ++errors;
            else if (e.level == 1)
                ++warnings;
        }
        if (errors) {
            line.add(fmt::format(" [!{}]", errors), fg(pal::kRed, kBold));
            counters_w += line.spans.back().text.size();
        }
        if (warnings) {
            line.add(fmt::format(" [W{}]", warnings), fg(pal::kYellow, kBold));
            counters_w += line.spans.back().text.size();
        }
    }
    line.add(" ");
    std::string cost;
    if (convo) {
        // A positive cost hides the token count. The division drops the remainder, so 1999 tokens
        // read "1K" and 999 read "0K".
        if (v.session_cost_usd && *v.session_cost_usd > 0)
            cost = fmt::format("Consumption ${:.4f}", *v.session_cost_usd);
        else if (v.session_input_tokens + v.session_output_tokens > 0)
            cost =
                fmt::format("Usage {}K", (v.session_input_tokens + v.session_output_tokens) / 1000);
    }
    std::string word;
    Color wc = pal::kGrey;
    switch (v.screen) {
        case Screen::Setup:
            word = " setup ", wc = pal::kYellow;
            break;
        case Screen::Ready:
            word = v.status_line.value_or(" ready "), wc = pal::kGrey;
            break;
        case Screen::Streaming:
            word = v.status_line.value_or(" streaming "), wc = pal::kGreen;
            break;
        case Screen::Error:
            word = " error ", wc = pal::kRed;
            break;
        case Screen::Wizard:
            word = " wizard ", wc = pal::kAccent;
            break;
        case Screen::Dashboard:
            word = " dashboard ", wc = pal::kAccent;
            break;
        case Screen::Governance:
            word = v.governance_streaming ? " governing " : " governance ", wc = pal::kTeal;
            break;
    }
    // Signed arithmetic, so that a bar narrower than its fixed parts gives a negative number to
    // clamp rather than a huge unsigned one.
    long avail = long(area.width) - long(tabs_w + counters_w + cost.size() + 3);
    if (avail < 0) avail = 0;
    // The cut keeps at most avail - 1 bytes and leaves one column for the ellipsis: with avail 10,
    // a 14-letter ASCII word becomes 9 letters and "…". floor_char_boundary keeps the cut from
    // splitting a UTF-8 sequence. Below 4 columns the word is left whole.
    if (long(word.size()) > avail && avail >= 4)
        word = word.substr(0, floor_char_boundary(word, std::size_t(avail - 1))) + "…";
    // Columns taken by everything but the filler, including the blank that follows the cost. The
    // filler pushes the word to the right edge: at width 80, tabs and blank take 37 and " ready "
    // takes 7, so 36 blanks go between.
    std::size_t others =
        line.width() + (cost.empty() ? 0 : display_width(cost) + 1) + display_width(word);
    if (others < area.width) line.add(std::string(area.width - others, ' '));
    if (!cost.empty()) line.add(cost, fg(pal::kGrey)).add(" ");
    line.add(word, fg_bg(wc, kBadge));
    render_line(f.buf, area, line);
}

// ---- details line ----

Color persona_color(std::string_view t) {
    while (!t.empty() && t[0] == '#') t.remove_prefix(1);
    // Gives the digit's value, or -1 for a character that is not hexadecimal; the callers test for
    // negative results before building a colour.
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // In the short form each digit stands for itself doubled, which is a multiplication by 17: "f"
    // gives 255 and "8" gives 136, the same as "88".
    if (t.size() == 3) {
        int r = hex(t[0]), g = hex(t[1]), b = hex(t[2]);
        if (r < 0 || g < 0 || b < 0) return pal::kWhite;
        return Color{std::uint8_t(r * 17), std::uint8_t(g * 17), std::uint8_t(b * 17)};
    }
    if (t.size() == 6) {
        auto pair = [&](std::size_t i) -> int {
            // A plus sign in the first place of a pair is accepted, and the pair is then worth the
            // single digit after it: "+a" gives 10.
            if (t[i] == '+') return hex(t[i + 1]);
            int a = hex(t[i]), b = hex(t[i + 1]);
            return a < 0 || b < 0 ? -1 : a * 16 + b;
        };
        int r = pair(0), g = pair(2), b = pair(4);
        if (r < 0 || g < 0 || b < 0) return pal::kWhite;
        return Color{std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)};
    }
    // Any other length, the empty text included, falls back to white like a bad digit does.
    return pal::kWhite;
}

void render_header_details(Frame& f, Rect area, const view::AppView& v) {
    if (area.empty() || (v.screen != Screen::Ready && v.screen != Screen::Streaming)) return;
    bool ready = v.screen == Screen::Ready;
    Line line;
    // The order matters: offline hides the connection state, and "not connected" appears only in
    // Ready. While streaming, the model is named whatever v.connected says.
    if (v.offline) {
        line.add(fmt::format("  offline ({}) ", v.offline_reason), fg_bg(pal::kYellow, kBadge));
    } else if (ready && !v.connected) {
        line.add("  not connected ", fg_bg(pal::kGrey, kBadge));
    } else {
        std::string m = (v.secondary_model && *v.secondary_model != v.model)
                            ? fmt::format("  {} | {} ", v.model, *v.secondary_model)
                            : fmt::format("  {} ", v.model);
        line.add(m, fg_bg(pal::kText, kBadge));
    }
    line.add(" ", Style{}.with_bg(pal::kBackground));
    if (ready) {
        line.add(v.connected ? " ●" : " ○", fg(v.connected ? pal::kGreen : pal::kGrey));
    } else {
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(v.steady_now().time_since_epoch())
                .count();
        // The dot changes shape every 250 ms, a full cycle taking half a second. It follows the
        // clock rather than v.ticks, so a pinned v.now freezes it.
        if ((ms / 250) % 2 == 0)
            line.add(" ◍", fg(pal::kGreen, kDim));
        else
            line.add(" ●", fg(pal::kGreen));
    }
    if (v.active_persona)
        for (const auto& p : v.persona_tabs)
            if (p.id == *v.active_persona) {
                line.add(fmt::format(" [{}] ", p.tab_label),
                         fg_bg(persona_color(p.color), pal::kBackground));
                break;
            }
    // One scope entry is shown bare; several are preceded by their count, as in " [2] a, b ".
    if (v.scope.size() == 1) {
        line.add(fmt::format(" {} ", v.scope[0]), fg_bg(pal::kGrey, pal::kBackground));
    } else if (v.scope.size() > 1) {
        line.add(fmt::format(" [{}] {} ", v.scope.size(), fmt::join(v.scope, ", ")),
                 fg_bg(pal::kGrey, pal::kBackground));
    }
    if (v.context_usage_pct) {
        double x = *v.context_usage_pct;
        // NaN is caught first because lround has no defined result for it.
        long p = std::isnan(x) ? 0 : std::lround(x);
        p = std::clamp(p, 0L, 255L);
        // One cell per full 20 percent, so 59 fills two. The cap at five matters since p may go up
        // to 255 and the number itself is printed uncapped by the bar.
        long full = std::min(p / 20, 5L);
        std::string bar;
        for (long i = 0; i < 5; ++i) bar += i < full ? "█" : "░";
        Color c = p < 60 ? pal::kGreen : (p < 80 ? pal::kYellow : pal::kRed);
        line.add(fmt::format(" {}%{} ", p, bar), fg_bg(c, pal::kBackground));
    }
    render_line(f.buf, area, line);
}

// ---- input band ----

static Rect top_rule_box(Frame& f, Rect area, Color c) {
    Block b;
    b.borders = kTop;
    b.border_style = fg(c);
    b.render(f.buf, area);
    Rect inner = b.inner(area);
    // The intersection keeps the background fill within the buffer when the box reaches past it.
    f.buf.set_style(inner.intersect(f.buf.area()), Style{}.with_bg(pal::kBackground));
    return inner;
}

// The word changes every 4 ticks and the dots every 8, both derived from the tick alone: t = 26
// gives word 6 % 6 = 0 and 3 dots, "Thinking...". render_input repeats the dots formula to split
// the text, so the two must change together.
std::string spinner_text(std::uint64_t t) {
    static const char* const kWords[] = {"Thinking",   "Reasoning", "Analyzing",
                                         "Processing", "Working",   "Coding"};
    return std::string(kWords[(t / 4) % 6]) + std::string((t / 8) % 4, '.');
}

void render_search_bar(Frame& f, Rect area, const view::AppView& v, std::string_view query,
                       std::size_t cursor, const TranscriptCache* cache) {
    if (area.empty()) return;
    Rect in = top_rule_box(f, area, pal::kPeach);
    Line line;
    line.add("Search: ", fg(pal::kPeach, kBold));
    if (query.empty()) {
        line.add("Type to search transcript...", fg(pal::kGrey, kItalic));
    } else {
        // The transcript drawn just before counted them, unless the cells are not its own.
        auto known = cache ? cache->search_matches(v.transcript_stamp, query) : std::nullopt;
        std::size_t n = known ? *known : search_transcript(v.cells(), query).size();
        // search_index counts from 0 and is shown from 1. With no matches the index is not shown.
        std::string suffix = n > 0 ? fmt::format("  ({}/{} matches)", v.search_index + 1, n)
                                   : std::string("  (no matches)");
        line.add(std::string(query) + suffix, fg(pal::kText));
    }
    render_paragraph(f.buf, in, {line}, std::nullopt, true);
    if (!in.empty()) {
        std::size_t c = display_width(query.substr(0, std::min(cursor, query.size())));
        // The 8 is the width of "Search: "; change it along with that label.
        f.cursor = CursorPos{std::uint16_t(in.x + 8 + c), in.y};
    }
}

void render_error_bar(Frame& f, Rect area, std::string_view message) {
    if (area.empty()) return;
    Rect in = top_rule_box(f, area, pal::kRed);
    Line line;
    // Only the first line of the message is shown; without a line feed find returns npos and
    // substr takes the whole text.
    auto first = message.substr(0, message.find('\n'));
    std::size_t room = in.width > 2 ? in.width - 2 : 0;
    line.add("! ", fg(pal::kRed, kBold)).add(fit_width(first, room), fg(pal::kRed));
    render_paragraph(f.buf, in, {line}, std::nullopt, false);
}

// An input that does not fit on one row: each line of it wraps at the column left beside the
// position text, and the rows shown scroll so that the cursor's row is always among them. The
// position text counts lines and sits at the right of the first row shown.
static void render_long_input(Frame& f, Rect in, const view::AppView& v, std::size_t cur) {
    if (in.empty()) return;
    const std::string& input = v.input;
    std::size_t line_no =
        1 + std::size_t(std::count(input.begin(), input.begin() + long(cur), '\n'));
    // The search starts just before the cursor, so a line feed under the cursor still ends the
    // current line instead of starting it. In "ab\ncd" with cur 4 it finds index 2, so the line
    // starts at 3 and the label reads "Ln 2, Col 1".
    std::size_t line_start = input.rfind('\n', cur == 0 ? std::string::npos : cur - 1);
    line_start = line_start == std::string::npos || cur == 0 ? 0 : line_start + 1;
    std::size_t col = display_width(std::string_view(input).substr(line_start, cur - line_start));
    std::string pos = fmt::format(" Ln {}, Col {}", line_no, col);
    // Two columns go to the prompt and the rest of the label's size to the position text. A very
    // narrow area still gets width 1, so the wrapping below has a column to work with.
    std::size_t width = in.width > pos.size() + 3 ? in.width - pos.size() - 2 : 1;

    // Byte range [begin, end) in the input. The line feed that ends a line belongs to no row.
    struct Row {
        std::size_t begin, end;
    };
    std::vector<Row> rows;
    std::size_t begin = 0;
    for (;;) {
        std::size_t end = input.find('\n', begin);
        if (end == std::string::npos) end = input.size();
        // Word wrap: a row breaks after its last blank when it has one, else inside the word.
        std::size_t row_begin = begin, w = 0, i = begin, after_blank = 0, w_after_blank = 0;
        while (i < end) {
            int gw = 0;
            // A carriage return and line feed form one grapheme, which would step past the end of
            // this line; the bound stops it there.
            std::size_t next = std::min(detail::next_grapheme(input, i, &gw), end);
            std::size_t g = std::size_t(std::max(gw, 0));
            // A blank never starts a new row, so blanks may run past the width. The w > 0 test
            // lets a grapheme wider than the row sit on an empty one instead of producing empty
            // rows.
            if (w > 0 && w + g > width && input[i] != ' ') {
                if (after_blank > row_begin) {
                    rows.push_back({row_begin, after_blank});
                    // The word moved down keeps its width. At width 10, "hello world" overflows at
                    // "d" with w 10 and w_after_blank 6: the row "hello " is closed and the next
                    // starts with w 4 for "worl".
                    w -= w_after_blank;
                    row_begin = after_blank;
                } else {
                    rows.push_back({row_begin, i});
                    w = 0;
                    row_begin = i;
                }
                after_blank = 0;
            }
            w += g;
            if (input[i] == ' ') after_blank = next, w_after_blank = w;
            i = next;
        }
        // Pushed even when empty, so rows is never empty and a blank line can hold the cursor.
        // "ab\n" gives {0,2} and {3,3}.
        rows.push_back({row_begin, end});
        if (end == input.size()) break;
        begin = end + 1;
    }
    std::size_t cursor_row = 0;
    // At a wrap point the cursor equals the next row's begin and goes to that row. At a line feed
    // the next row begins one byte further, so the cursor stays at the end of this one.
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (rows[k].begin <= cur &&
            (cur < rows[k].end || k + 1 == rows.size() || rows[k + 1].begin > cur))
            cursor_row = k;
    std::size_t cursor_x = display_width(
        std::string_view(input).substr(rows[cursor_row].begin, cur - rows[cursor_row].begin));
    std::size_t shown = in.height;
    // Scrolls just enough to make the cursor's row the last one shown: row 5 in a height of 3
    // gives top 3.
    std::size_t top = cursor_row + 1 > shown ? cursor_row + 1 - shown : 0;

    std::size_t word_end = 0;  // the command word of a slash command keeps its colour
    Style word_style = fg(pal::kText);
    // An empty input can get here from a narrow prompt; input[0] is then the string's terminating
    // null, not a slash.
    if (input[0] == '/') {
        // npos is the largest value, so min picks whichever separator exists, and npos remains
        // only when there is neither.
        word_end = std::min(input.find(' '), input.find('\n'));
        if (word_end == std::string::npos) word_end = input.size();
        std::string word = input.substr(0, word_end);
        bool known = false;
        if (v.commands)
            for (const auto& row : *v.commands)
                known |= command_matches(row, word.substr(1)) && word.size() > 1;
        word_style = fg(known ? pal::kGreen : pal::kRed, kBold);
    }
    for (std::size_t k = 0; k < shown && top + k < rows.size(); ++k) {
        const Row& r = rows[top + k];
        Line line;
        if (top + k == 0)
            line.add("> ", fg(pal::kAccent, kBold));
        else
            line.add("  ");
        // Clamping lets the command word end before, inside or after this row, so a long word
        // wrapped over several rows keeps its colour on each.
        std::size_t split = std::clamp(word_end, r.begin, r.end);
        if (split > r.begin) line.add(input.substr(r.begin, split - r.begin), word_style);
        if (r.end > split) line.add(input.substr(split, r.end - split), fg(pal::kText));
        f.buf.set_line(in.x, std::uint16_t(in.y + k), line, std::uint16_t(2 + width));
    }
    f.buf.set_string(std::uint16_t(in.right() - std::min<std::size_t>(pos.size(), in.width)), in.y,
                     pos, fg(pal::kGrey));
    // Blanks past the width can put cursor_x beyond the text column, so it is held at its edge.
    f.cursor = CursorPos{std::uint16_t(in.x + 2 + std::min(cursor_x, width)),
                         std::uint16_t(in.y + (cursor_row - top))};
}

void render_input(Frame& f, Rect area, const view::AppView& v, const TranscriptCache* cache) {
    if (area.empty()) return;
    if (v.screen != Screen::Ready && v.screen != Screen::Streaming) return;
    // Search replaces the band on both screens, ahead of the spinner and the typed input.
    if (v.search_open) {
        render_search_bar(f, area, v, v.search_query, v.search_query.size(), cache);
        return;
    }
    if (v.screen == Screen::Streaming) {
        Rect in = top_rule_box(f, area, pal::kAccent);
        std::string t = spinner_text(v.ticks);
        std::size_t dots = (v.ticks / 8) % 4;
        Line line;
        if (v.approval_pending) {
            // The turn waits on the user; Esc here rejects the calls (see the approval line).
            line.add("Waiting for your approval", fg(pal::kYellow));
        } else {
            line.add(t.substr(0, t.size() - dots), fg(pal::kGreen))
                .add(t.substr(t.size() - dots), fg(pal::kGreen))
                .add("  Press Esc to cancel", fg(pal::kGrey));
        }
        if (v.prompt_held)
            line.add("  · your message is sent when this turn ends", fg(pal::kPeach));
        render_paragraph(f.buf, in, {line}, std::nullopt, false);
        // What is typed meanwhile stays on the row below, for the next prompt.
        if (!v.input.empty() && in.height >= 2) {
            // The busy line keeps the first row; the height test above ensures at least one row is
            // left here.
            Rect row{in.x, std::uint16_t(in.y + 1), in.width, std::uint16_t(in.height - 1)};
            render_long_input(f, row, v,
                              floor_char_boundary(v.input, std::min(v.cursor, v.input.size())));
        }
        return;
    }
    Rect in = top_rule_box(f, area, pal::kPanel);
    const std::string& input = v.input;
    // Clamped and moved back to a character start, so the substrings measured up to it never end
    // inside a UTF-8 sequence.
    std::size_t cur = floor_char_boundary(input, std::min(v.cursor, input.size()));
    Line line;
    line.add("> ", fg(pal::kAccent, kBold));
    if (input.empty()) {
        line.add("Type a message...", fg(pal::kGrey, kItalic));
    } else if (input[0] == '/') {
        auto sp = input.find(' ');
        std::string word = input.substr(0, sp);
        bool known = false;
        if (v.commands)
            for (const auto& row : *v.commands)
                known |= command_matches(row, word.substr(1)) && word.size() > 1;
        line.add(word, fg(known ? pal::kGreen : pal::kRed, kBold));
        if (sp != std::string::npos) line.add(input.substr(sp), fg(pal::kText));
    } else {
        line.add(input, fg(pal::kText));
    }
    std::size_t c = display_width(std::string_view(input).substr(0, cur));
    std::string pos = fmt::format(" Ln 1, Col {}", c);
    // Columns, not bytes: the label keeps its place after wide and multi-byte characters.
    long L = input.empty() ? 19 : long(display_width(input)) + 2;
    long pad = long(in.width) - L - long(pos.size());
    // A line feed, or text that would collide with the label, discards the line built so far and
    // wraps the input instead. Otherwise the label fits: at width 40, "hello" takes 7 and the
    // label 12, leaving pad 21.
    if (input.find('\n') != std::string::npos || 2 + display_width(input) + pos.size() > in.width) {
        render_long_input(f, in, v, cur);
        return;
    }
    if (pad > 0) line.add(std::string(std::size_t(pad), ' '));
    line.add(pos, fg(pal::kGrey));
    render_paragraph(f.buf, in, {line}, std::nullopt, true);
    if (!in.empty()) f.cursor = CursorPos{std::uint16_t(in.x + 2 + c), in.y};
}

}  // namespace zv::tui
