// The ask_user dialog, the tool approval prompt and the model list popup.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app_state/approval_text.hpp"
#include "runtime/json_bounded.hpp"
#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"
#include "types/call_reading.hpp"

namespace zv::tui {

// Draws the prompts that wait for the user and the list of models, straight from the view state,
// which it only reads. Each renderer clips or checks its area, builds a vector of styled lines and
// hands it to render_paragraph in one go, so trimming to the space happens on that vector before
// anything is painted. The two height functions tell the layout how many rows the matching
// renderer needs, so a row added to one must be counted in the other. The approval band and its
// full-screen form draw the same approval_rows with the same row colours. The model popup stands
// apart and shares none of this.
std::uint16_t ask_user_height(const view::Question& q, std::uint16_t width) {
    // The minimum is taken as a size_t before the cast: a very long question gives 4000 rows,
    // where a bare cast to 16 bits would wrap 65540 round to 4.
    return std::uint16_t(
        std::min<std::size_t>(app_state::question_dialog_height(
                                  q.question, q.context, q.question_type, q.choices.size(), width),
                              4000));
}

// A text field with its cursor: highlighted cursor cell when focused, grey text when not.
static void field(Line& line, const std::string& text, std::size_t cursor, bool focus) {
    // The cursor is a byte offset. It is clamped to the text and then moved back to the start of a
    // character, so that neither substr can split a UTF-8 sequence.
    std::size_t cur = floor_char_boundary(text, std::min(cursor, text.size()));
    std::string before = text.substr(0, cur);
    std::string at, after;
    // The cursor covers a whole grapheme, not one byte: "abc" with the cursor at 1 gives "a", "b"
    // and "c". At the end of the text nothing is left to cover, so both parts stay empty and a
    // focused field shows a blank cursor cell instead.
    if (cur < text.size()) {
        auto g = graphemes(std::string_view(text).substr(cur));
        at = std::string(g.front().text);
        after = text.substr(cur + at.size());
    }
    Style cursor_cell = fg_bg(pal::kBackground, pal::kAccent);
    if (focus) {
        line.add(before);
        line.add(at.empty() ? std::string(" ") : at, cursor_cell);
        line.add(after);
    } else {
        line.add(before, fg(pal::kGrey));
        line.add(at);
        line.add(after, fg(pal::kGrey));
    }
}

// Builds the rows in a fixed order: context, question, answers, separator, supplementary label and
// field, then one line of keys. The trimming near the end cuts by position, so it depends on this
// order and on the keys being the last line.
void render_ask_user(Frame& f, Rect area, const view::Question& q) {
    area = area.intersect(f.buf.area());
    if (area.empty()) return;
    static const char* const kTitles[] = {" Ask User (text)", " Ask User (choice)", " Confirm"};
    Block b;
    b.set = BorderSet::Double;
    b.border_style = fg(pal::kAccent);
    b.title = kTitles[q.question_type > 2 ? 0 : q.question_type];
    b.title_style = fg(pal::kAccent, kBold);
    b.render(f.buf, area);
    Rect in = b.inner(area);
    // The border is already drawn here; a box too small for text keeps just that.
    if (in.width < 10 || in.height < 3) return;
    // One flag decides which half has the focus: the main answer is greyed or loses its cursor
    // cell exactly when the supplementary field gains one.
    bool sup = q.focus_supplementary;
    std::vector<Line> lines;
    // The question and its context are cut into rows, never at the edge: every character of a
    // call asked about is drawn.
    if (q.context) {
        // Cut with the outer width of the dialog, the same measure ask_user_height passes on, so
        // that the height and the rows start from one number.
        for (auto& row : app_state::question_rows(
                 std::string(app_state::kContextMark).append(*q.context), area.width))
            lines.emplace_back(std::move(row), fg(pal::kGrey));
        lines.emplace_back();
    }
    // Marks the first row of the question, after the context if there is one. Together with
    // answers_end it bounds the rows that matter most when space runs short.
    const std::size_t question_at = lines.size();
    const auto asked = std::string(q.question).append(app_state::kQuestionMark);
    for (auto& row : app_state::question_rows(asked, area.width))
        lines.emplace_back(std::move(row), fg(pal::kText, kBold));
    if (q.question_type == 0) {
        Line l;
        l.add("> ", fg(pal::kHint));
        field(l, q.answer, q.answer_cursor, !sup);
        lines.push_back(l);
    } else if (q.question_type == 1) {
        for (std::size_t i = 0; i < q.choices.size(); ++i) {
            std::string text =
                fmt::format("{} {}. {}", i == q.selected ? "▶" : " ", i + 1, q.choices[i]);
            Style st = sup ? fg(pal::kGrey) : Style{};
            // The accent replaces the plain style only while the main answer has the focus;
            // otherwise the "▶" alone still shows which choice is selected.
            if (i == q.selected && !sup) st = fg(pal::kAccent, kBold);
            lines.emplace_back(text, st);
        }
    } else {
        Line l;
        l.add("     ");
        std::string yes = fmt::format("{} [ Yes (Y) ]  ", q.confirm_yes ? "▶" : " ");
        std::string no = fmt::format("{} [ No (N) ]  ", q.confirm_yes ? " " : "▶");
        if (sup) {
            l.add(yes, fg(pal::kGrey)).add(no, fg(pal::kGrey));
        } else {
            l.add(yes, q.confirm_yes ? fg(pal::kGreen, kBold) : Style{});
            l.add(no, q.confirm_yes ? Style{} : fg(pal::kRed, kBold));
        }
        lines.push_back(l);
    }
    // One past the last answer row. Whatever is added between here and the keys' line is dropped
    // as a block when the dialog is too tall.
    const std::size_t answers_end = lines.size();
    std::string sep;
    for (int i = 0; i < 45; ++i) sep += "─";
    lines.emplace_back(sep, fg(pal::kHint));
    lines.emplace_back("💬 Supplementary info (optional, Tab to switch here):", fg(pal::kGrey));
    Line sl;
    sl.add("> ", fg(pal::kHint));
    field(sl, q.supplementary, q.supplementary_cursor, sup);
    lines.push_back(sl);
    static const char* const kHints[] = {
        "Enter Submit  Tab Switch Focus", "↑↓ Select  1-5 Shortcut  Tab Switch Focus  Enter Submit",
        "←→ Toggle  Y/N Shortcut  Esc No  Tab Switch Focus  Enter Submit"};
    // The wait is tested first, so its message wins when both flags are set. Each branch adds
    // exactly one line, which the trimming below counts on.
    if (q.enter_wait)
        lines.emplace_back("That Enter came too soon: wait a moment before pressing it again",
                           fg(pal::kYellow));
    else if (q.enter_held)
        lines.emplace_back("That Enter came too soon: press Enter again to submit",
                           fg(pal::kYellow));
    else
        lines.emplace_back(sup ? "Enter Submit  Tab Back to Main Answer"
                               : kHints[q.question_type > 2 ? 0 : q.question_type],
                           fg(pal::kHint));
    // The notice can be needed even when all lines fit in this box: not_whole is set by the
    // caller, as render_governance_session does when the screen is too low for the height asked.
    if (q.not_whole || lines.size() > in.height) {
        // The question, its answers and the keys stay in sight, and the dialog says what is not
        // shown in rows of its own, never cut at the edge: the supplementary field gives way
        // first, then the top of the context, then the top of the question.
        auto notice = app_state::question_rows(
            "⚠ Not all of it fits: make the terminal larger; a call is approved only when all of "
            "it is shown",
            area.width);
        // The extra 1 is the keys' line. Two question rows and three choices make 2 + 3 + 1 = 6,
        // so a notice of two rows needs an inner height of 8; with less, the shorter notice takes
        // its place.
        const std::size_t essential = answers_end - question_at + 1;
        if (notice.size() + essential > in.height)
            notice = app_state::question_rows("⚠ Too small: enlarge it to approve", area.width);
        // Rows left once the notice is placed, held at 0 so that the unsigned subtraction cannot
        // wrap.
        const std::size_t room = in.height > notice.size() ? in.height - notice.size() : 0u;
        if (lines.size() > room) {
            // The separator, the supplementary label and its field, before the keys' line.
            lines.erase(lines.begin() + std::ptrdiff_t(answers_end), lines.end() - 1);
        }
        if (lines.size() > room)
            lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(std::min(lines.size() - room,
                                                                               lines.size() - 2)));
        // Walked backwards because each row goes in at the very top; the notice then reads in its
        // proper order.
        for (auto it = notice.rbegin(); it != notice.rend(); ++it)
            lines.insert(lines.begin(), Line(std::move(*it), fg(pal::kRed, kBold)));
    }
    render_paragraph(f.buf, in, lines, std::nullopt, false);
}

// The 2 stands for the top border and the line with the tool name and keys. Ten rows in a band of
// six with one note give 2 + 6 + 1 = 9, the lines render_approval builds plus its border.
std::uint16_t approval_height(const view::AppView& v) {
    std::size_t shown = std::min(v.approval_rows.size(), v.approval_band_rows);
    return static_cast<std::uint16_t>(2 + shown + v.approval_notes.size());
}

// Added and removed lines of a change keep the diff colours, on every row of a cut line.
static Style approval_row_style(const std::vector<std::string>& rows, std::size_t i) {
    while (i > 0 && rows[i].starts_with(app_state::kContinuedMark)) --i;
    // By now i points at the first row of the cut line, the one that carries the sign. If row 4
    // starts with "  + " and rows 5 and 6 continue it, asking for row 6 walks back to 4 and gives
    // green.
    const std::string_view row = rows[i];
    if (row.starts_with("  + ")) return fg(pal::kGreen);
    if (row.starts_with("  - ")) return fg(pal::kRed);
    return fg(pal::kPeach);
}

void render_approval(Frame& f, Rect area, const view::AppView& v) {
    area = area.intersect(f.buf.area());
    if (area.empty()) return;
    // The first call waiting for the answer; while a sub-agent's call waits, the call that
    // started the agent is running and is not what is approved.
    auto waiting = [](const view::LiveBlock& b) {
        return b.kind == view::LiveBlock::Kind::Tool && !b.result;
    };
    // A full pass comes first because the call that started the agent may stand earlier in the
    // blocks: the choice below must already know whether to skip it. With no waiting call at all,
    // the name stays "?".
    bool agent_asks = false;
    for (const auto& b : v.blocks) agent_asks |= waiting(b) && app_state::is_subagent_call(b.name);
    std::string name = "?";
    for (const auto& b : v.blocks)
        if (waiting(b) && (!agent_asks || app_state::is_subagent_call(b.name))) {
            name = app_state::visible_text(b.name);
            // The file the call would touch belongs to what is approved: the one the tool
            // writes, read as the tool reads it.
            auto input = zv::parse_json_bounded<nlohmann::json>(b.input_json);
            auto reading = types::read_call(types::bare_tool_name(b.name), input);
            if (reading.file_tool && !reading.refusal && !reading.path.empty()) {
                std::string shown;
                // The parts are joined with nothing between them, since the name must stay on a
                // single line.
                for (const auto& part : app_state::visible_lines(reading.path)) shown += part;
                name += " " + shown;
            } else if (!reading.file_tool && input.is_object()) {
                // The first of these keys that holds a string wins, in this order; a key with
                // another kind of value is passed over.
                for (const char* k : {"path", "file_path", "notebook_path"})
                    if (auto it = input.find(k); it != input.end() && it->is_string()) {
                        name += " " + app_state::visible_text(it->get_ref<const std::string&>());
                        break;
                    }
            }
            break;
        }
    Block blk;
    blk.borders = kTop;
    blk.border_style = fg(pal::kYellow);
    blk.render(f.buf, area);
    Rect in = blk.inner(area);
    Line keys;
    if (!v.approval_fits) {
        // Forty rows in a band of twelve give 28; the inner minimum keeps the difference from
        // going below zero.
        std::size_t more =
            v.approval_rows.size() - std::min(v.approval_rows.size(), v.approval_band_rows);
        keys.add(fmt::format("{} more lines not shown  ", more), fg(pal::kYellow, kBold));
    }
    if (!v.input.empty()) {
        // Enter keeps typed text for the end of the turn: it answers only from an empty line.
        keys.add(std::string(app_state::kApprovalKeysWithText), fg(pal::kYellow, kBold));
    } else {
        // Hidden rows are tested before the two Enter flags, so Enter is labelled as approving
        // only when approval_fits is set.
        keys.add("[Enter]", fg(pal::kGreen, kBold))
            .add(!v.approval_fits        ? " Show all  "
                 : v.approval_enter_wait ? std::string(app_state::kEnterWaitKeys)
                 : v.approval_enter_held ? std::string(app_state::kEnterAgainKeys)
                                         : " Approve  ",
                 fg(v.approval_enter_held && v.approval_fits ? pal::kYellow : pal::kGrey));
        keys.add("[Esc]", fg(pal::kPeach, kBold)).add(" Reject", fg(pal::kGrey));
    }
    // The keys always show whole; a long name gives way, ending in "…".
    std::size_t room = in.width > keys.width() + 5 ? in.width - keys.width() - 5 : 1;
    Line l;
    // The 5 cells taken off room are the mark with its blanks and the two blanks after the name.
    // In 80 cells, "[Enter] Approve  [Esc] Reject" takes 29, which leaves 46 for the name.
    l.add(" ⚠ ", fg(pal::kYellow, kBold)).add(fit_width(name, room) + "  ", fg(pal::kPeach));
    for (auto& sp : keys.spans) l.spans.push_back(sp);
    std::vector<Line> lines{l};
    for (const auto& note : v.approval_notes) lines.emplace_back(note, fg(pal::kYellow));
    for (std::size_t i = 0; i < v.approval_rows.size() && i < v.approval_band_rows; ++i)
        lines.emplace_back(v.approval_rows[i], approval_row_style(v.approval_rows, i));
    render_paragraph(f.buf, in, lines, Style{}.with_bg(pal::kBackground), false);
}

void render_approval_full(Frame& f, Rect area, const view::AppView& v) {
    area = area.intersect(f.buf.area());
    // Three rows are the least that hold the title, one line and the keys; the check also keeps
    // the page size below from wrapping.
    if (area.height < 3) return;
    f.buf.reset(area);
    f.buf.set_style(area, Style{}.with_bg(pal::kBackground));
    const std::size_t total = v.approval_rows.size();
    const std::size_t page = area.height - 2u;
    const std::size_t first = std::min(v.approval_scroll, total);
    const std::size_t last = std::min(first + page, total);
    std::vector<Line> lines;
    lines.emplace_back(
        fmt::format(" ⚠ Approve? Lines {}-{} of {}", total ? first + 1 : 0, last, total),
        fg(pal::kYellow, kBold));
    for (std::size_t i = first; i < last; ++i)
        lines.emplace_back(v.approval_rows[i], approval_row_style(v.approval_rows, i));
    while (lines.size() < area.height - 1u) lines.emplace_back("");
    Line keys;
    // Enter is offered as approval only once the last row is on the page; before that it is
    // labelled as turning to the next one.
    if (last >= total && v.approval_enter_held)
        keys.add(" [Enter]", fg(pal::kGreen, kBold))
            .add(std::string(v.approval_enter_wait ? app_state::kEnterWaitKeys
                                                   : app_state::kEnterAgainKeys),
                 fg(pal::kYellow));
    else if (last >= total)
        keys.add(" [Enter]", fg(pal::kGreen, kBold)).add(" Approve  ", fg(pal::kGrey));
    else
        keys.add(" [Enter]", fg(pal::kGreen, kBold)).add(" Next page  ", fg(pal::kGrey));
    keys.add("[↑↓ PgUp PgDn]", fg(pal::kHint)).add(" Scroll  ", fg(pal::kGrey));
    keys.add("[Tab]", fg(pal::kHint)).add(" Back  ", fg(pal::kGrey));
    keys.add("[Esc]", fg(pal::kPeach, kBold)).add(" Reject", fg(pal::kGrey));
    lines.push_back(keys);
    render_paragraph(f.buf, area, lines, Style{}.with_bg(pal::kBackground), false);
}

void render_model_list(Frame& f, Rect a, const view::AppView& v) {
    std::size_t n = v.models.size();
    if (a.width < 30 || a.height < 8 || n == 0) return;
    // Two fifths of the width, held between 30 and 50. As the area is at least 30 wide here, the
    // popup never exceeds it and the centring below cannot go negative: in 100 by 40, five models
    // give 40 by 9, set in by 30 and 15.
    std::uint16_t w = std::uint16_t(std::min(std::max(a.width * 40 / 100, 30), 50));
    std::uint16_t h = std::uint16_t(
        std::min<std::size_t>({std::max<std::size_t>(n + 4, 6), std::size_t(a.height - 4), 20}));
    Rect r{std::uint16_t(a.x + (a.width - w) / 2), std::uint16_t(a.y + (a.height - h) / 2), w, h};
    f.buf.reset(r);
    Block b = rounded_block(pal::kHint, " Models ", pal::kPanel);
    b.render(f.buf, r);
    Rect in = b.inner(r);
    std::vector<Line> lines;
    for (const auto& m : v.models) {
        if (m == v.model) {
            Line l;
            l.add(fmt::format(" → {}  ", m), fg(pal::kGreen)).add("(active)", fg(pal::kGrey));
            lines.push_back(l);
        } else {
            lines.emplace_back(fmt::format("   {}  ", m), fg(pal::kText));
        }
    }
    render_paragraph(f.buf, in, lines, std::nullopt, false);
    // Drawn after the list, so the closing hint lies on top if a long list reaches that row.
    if (in.height > 0)
        render_line(f.buf, Rect{in.x, std::uint16_t(r.y + h - 2), in.width, 1},
                    Line(" [Esc] Close", fg(pal::kGrey)));
}

}  // namespace zv::tui
