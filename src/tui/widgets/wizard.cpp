// The agent creation wizard: four edit pages (name, description, system prompt, model) with
// their validation line, then the confirmation page.
#include <fmt/format.h>

#include <algorithm>

#include "app_state/state.hpp"
#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"
#include "types/agent_name.hpp"

namespace zv::tui {

namespace {

using app_state::WizardStep;

// Draws one frame of the wizard from a state it only reads: a title row, a step row, the body and
// a row of key hints. The body shows one of three things: a notice when it is too small, the
// confirmation summary, or the edit page for the current step. Both pages sit in the middle column
// and are centred vertically. The step value picks the step name and the prompt, so the order of
// both tables must follow the order of the steps.
constexpr const char* kStepNames[] = {"Name", "Description", "System Prompt", "Model", "Confirm"};

Line label_value(const char* label, std::string value, Style st) {
    Line l(label, fg(pal::kGrey));
    l.add(std::move(value), st);
    return l;
}

// Lengths count characters, not bytes, so a cut never splits a UTF-8 sequence. Up to 60 characters
// are shown whole; 61 or more become the first 28, three dots and the last 28, which is 59
// characters.
std::string prompt_preview(const std::string& prompt) {
    if (char_count(prompt) <= 60) return prompt;
    return std::string(first_chars(prompt, 28)) + "..." + std::string(last_chars(prompt, 28));
}

// The text being edited with its cursor cell: the character at the cursor (or a blank at the
// end) in the cursor's colours.
Line cursor_line(std::string_view input, std::size_t cursor, Style text, Style cur) {
    // The cursor is a byte offset. It is clamped to the text and moved back to the start of a
    // character, so an offset inside a multi-byte character highlights that whole character.
    std::size_t c = floor_char_boundary(input, std::min(cursor, input.size()));
    Line l;
    l.add(std::string(input.substr(0, c)), text);
    if (c >= input.size()) {
        l.add(" ", cur);
        return l;
    }
    // Continuation bytes have the form 10xxxxxx, so the loop extends the cell to the whole
    // character. In "aéb" with the cursor at 1, next goes from 2 to 3 and both bytes of "é" get
    // the cursor's colours.
    std::size_t next = c + 1;
    while (next < input.size() && (static_cast<unsigned char>(input[next]) & 0xC0) == 0x80) ++next;
    l.add(std::string(input.substr(c, next - c)), cur);
    l.add(std::string(input.substr(next)), text);
    return l;
}

}  // namespace

void render_wizard(Frame& f, Rect area, const app_state::WizardState& w) {
    auto rows = split_vertical(area, {length(1), length(1), min(6), length(1)});
    render_line(f.buf, rows[0],
                Line(" ⚡ Zorvinta v0.1.21 — Agent Wizard", fg(pal::kAccent, kBold)));
    // The clamp keeps the index inside the five step names.
    auto step = std::min<std::size_t>(static_cast<std::size_t>(w.step), 4);
    std::string step_text = fmt::format(" Step {}/5  —  {}", step + 1, kStepNames[step]);
    // The step row is left out entirely, not cut, when the row is narrower than the text's size in
    // bytes.
    if (rows[1].width >= step_text.size())
        render_line(f.buf, rows[1], Line(step_text, fg(pal::kHint)));
    const bool confirm = w.step == WizardStep::Confirm;
    Rect body = rows[2];
    // Checked before any page layout, so both pages can count on at least 6 rows and 30 columns.
    // The title, step and key hint rows are still drawn around the notice.
    if (body.height < 6 || body.width < 30) {
        render_line(f.buf, body, Line("Terminal too small for agent wizard", fg(pal::kRed)));
    } else {
        auto cols = split_horizontal(body, {percent(15), percent(70), percent(15)});
        // Takes the horizontal extent from the middle column and the vertical one from the given
        // row, so rows split from the full body width end up in the centre.
        auto at_column = [&](Rect r) { return Rect{cols[1].x, r.y, cols[1].width, r.height}; };
        if (confirm) {
            // Half of the spare rows go above the four summary lines: a body of 20 rows leaves (20
            // - 4) / 2 = 8 above them.
            auto band = split_vertical(
                body,
                {length(std::uint16_t(std::max(body.height - 4, 0) / 2)), length(4), min(0)})[1];
            std::vector<Line> lines;
            lines.push_back(label_value(" Name:        ", w.name, fg(pal::kGreen)));
            lines.push_back(label_value(" Description: ", w.description, fg(pal::kText)));
            lines.push_back(
                label_value(" Prompt:      ", prompt_preview(w.system_prompt), fg(pal::kText)));
            lines.push_back(label_value(" Model:       ", w.model.empty() ? "(default)" : w.model,
                                        fg(pal::kText)));
            render_paragraph(f.buf, at_column(band), lines, std::nullopt, false);
        } else {
            // Same centring for a band of seven rows: prompt, gap, three-row input box, gap and
            // validation line. A body of 20 rows leaves 13 / 2 = 6 above it.
            auto band = split_vertical(
                body,
                {length(std::uint16_t(std::max(body.height - 7, 0) / 2)), length(7), min(0)})[1];
            auto parts =
                split_vertical(band, {length(1), length(1), length(3), length(1), length(1)});
            // Indexed by the step and without an entry for Confirm, which the branch above
            // handles.
            static const std::pair<const char*, const char*> kPrompts[] = {
                {"Agent name:", "  (alphanumeric, hyphens, underscores only)"},
                {"Description:", "  (one-line summary of what this agent does)"},
                {"System Prompt:", "  (instructions for the agent's behavior)"},
                {"Model override:", "  (optional — Enter to use default)"}};
            Line prompt(kPrompts[step].first, fg(pal::kText, kBold));
            prompt.add(kPrompts[step].second, fg(pal::kGrey));
            render_line(f.buf, at_column(parts[0]), prompt);
            Block box;
            box.set = BorderSet::Rounded;
            box.border_style = fg(pal::kAccent);
            Rect boxr = at_column(parts[2]);
            box.render(f.buf, boxr);
            render_line(
                f.buf, box.inner(boxr),
                cursor_line(w.input, w.cursor, Style{}, fg_bg(pal::kBackground, pal::kAccent)));
            // Stays blank when the input is acceptable and on the Model step, where empty input is
            // allowed. This only informs the user; nothing here stops the step from being left.
            Line check;
            if (w.step == WizardStep::Name) {
                if (w.input.empty())
                    check = Line(" Name cannot be empty", fg(pal::kGrey));
                else if (!types::is_valid_agent_name(w.input))
                    check = Line(" Only letters, numbers, hyphens, and underscores allowed",
                                 fg(pal::kRed));
            } else if ((w.step == WizardStep::Description || w.step == WizardStep::SystemPrompt) &&
                       w.input.empty()) {
                check = Line(" Field cannot be empty", fg(pal::kGrey));
            }
            render_line(f.buf, at_column(parts[4]), check);
        }
    }
    render_line(f.buf, rows[3],
                Line(confirm ? " [Enter] Save  [Esc] Cancel"
                             : " [Enter] Next  [Esc] Cancel  [←][→] move cursor",
                     fg(pal::kHint)));
}

}  // namespace zv::tui
