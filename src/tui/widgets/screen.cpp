// One whole frame: the background, the screen of the state's variant, then the overlays in their
// fixed order.
#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"

namespace zv::tui {

using view::Screen;

// Splits the area into six stacked bands and draws the main view first, then the overlays. Later
// calls paint over earlier ones, so the order of the calls at the end decides which overlay is on
// top when several are open.
static void render_conversation(Frame& f, Rect A, const view::AppView& v, TranscriptCache* cache) {
    bool streaming = v.screen == Screen::Streaming;
    Rect M = A;
    // The file tree takes a left column only on the Ready screen. From here M is what remains for
    // the bands, while the overlays below still get the full area A.
    if (v.screen == Screen::Ready && v.file_tree) {
        auto cols = split_horizontal(
            A, {length(file_tree_column(A.width, v.file_tree->preview.has_value())), min(1)});
        render_file_tree_panel(f, cols[0], *v.file_tree);
        M = cols[1];
    }
    // A height of 0 keeps the band in the split, so the indices into bands stay the same whether
    // or not an approval or a question is showing.
    std::uint16_t a = streaming && v.approval_pending ? approval_height(v) : 0;
    bool dialog = streaming && v.question.has_value();
    std::uint16_t q = dialog ? ask_user_height(*v.question, M.width) : 0;
    // A question takes the place of the three-row input: one of the two bands has no rows, and
    // only the other is drawn.
    std::uint16_t i = dialog ? 0 : 3;
    auto bands = split_vertical(M, {length(1), min(1), length(a), length(q), length(i), length(1)});
    render_header_details(f, bands[0], v);
    render_transcript(f, bands[1], v, cache);
    if (a >= 2 && !bands[2].empty()) render_approval(f, bands[2], v);
    if (dialog)
        render_ask_user(f, bands[3], *v.question);
    else
        render_input(f, bands[4], v, cache);
    render_header(f, bands[5], v);

    if (streaming && v.approval_pending && v.approval_expanded) render_approval_full(f, A, v);
    if (v.help_open) render_help(f, A, v);
    if (v.error_log_open)
        render_error_log(f, A, v.error_log, v.steady_now(), v.error_log_scroll,
                         cache ? &cache->error_log_extent : nullptr);
    if (v.plan_overlay_open) render_plan_overlay(f, A, v.plan);
    if (v.settings_open) render_settings(f, A, v);
    if (v.model_popup_open) render_model_list(f, A, v);
    if (v.session_picker) render_session_picker(f, A, *v.session_picker);
    if (v.screen == Screen::Ready) {
        // In Ready the approval and question bands are 0 high, so this split yields the same rows
        // as the input band, but across the full width even beside a file tree. With 24 rows the
        // anchor covers rows 20 to 22, counted from 0.
        Rect anchor = split_vertical(A, {length(1), min(1), length(3), length(1)})[2];
        if (v.mention && !v.mention->candidates.empty())
            render_mention_picker(f, anchor, *v.mention);
        if (v.slash_completion && v.slash_completion->active &&
            !matching_commands(v, v.slash_completion->query).empty())
            render_selection_popup(f, anchor, v);
    }
}

// Paints the background, then hands the area to the one screen that v.screen names. An empty area
// draws nothing.
void render_app(Frame& f, const view::AppView& v, TranscriptCache* cache) {
    Rect A = f.area();
    if (A.empty()) return;
    f.buf.set_style(A, Style{}.with_bg(pal::kBackground));
    switch (v.screen) {
        case Screen::Ready:
        case Screen::Streaming:
            render_conversation(f, A, v, cache);
            break;
        case Screen::Setup: {
            render_line(f.buf, A, Line(" ⚡ Zorvinta v0.1.21", fg(pal::kAccent, kBold)));
            auto parts = split_vertical(A, {length(3), min(1), length(1)});
            render_welcome(f, parts[1]);
            render_line(f.buf, parts[2],
                        Line(" Press Space or Enter to continue →", fg(pal::kHint)));
            break;
        }
        case Screen::Error: {
            auto parts = split_vertical(A, {length(1), min(1), length(3), length(1)});
            render_header_details(f, parts[0], v);
            // The whole message above, wrapped, and how to go on; the bar below keeps its head.
            // Here rather than the transcript: the bar's one row cuts a long error, and the
            // conversation is back in view as soon as the user goes back to it.
            std::vector<Line> body{Line(" Engine Error", fg(pal::kRed, kBold)), Line()};
            for (auto l : text_lines(v.error_message)) {
                Line m(" " + std::string(l), fg(pal::kText));
                m.hang = " ";
                body.push_back(std::move(m));
            }
            body.push_back(Line());
            body.push_back(Line(" Press Enter or Esc to go back.", fg(pal::kGrey)));
            render_paragraph(f.buf, parts[1], body, std::nullopt, true);
            render_error_bar(f, parts[2], v.error_message);
            render_header(f, parts[3], v);
            break;
        }
        // The wizard, dashboard and governance states are optional: without its state the screen
        // shows just the background, and nothing is dereferenced.
        case Screen::Wizard:
            if (v.wizard) render_wizard(f, A, *v.wizard);
            break;
        case Screen::Dashboard:
            if (v.dashboard) render_dashboard(f, A, *v.dashboard);
            break;
        case Screen::Governance:
            if (v.governance) render_governance_session(f, A, v, cache);
            // The picker is drawn here too because this screen does not go through
            // render_conversation; it comes last to lie on top.
            if (v.session_picker) render_session_picker(f, A, *v.session_picker);
            break;
    }
}

}  // namespace zv::tui
