// The widgets of the conversation screen and its overlays. Each draws one part of the picture
// into a frame; none keeps state between frames except the transcript's line cache, which only
// saves work.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/line_diff.hpp"
#include "tui/output.hpp"
#include "tui/text.hpp"
#include "tui/view.hpp"

namespace zv::tui {

// ---- slash-command helpers over the table the view carries ----
bool command_matches(const view::CommandInfo& row, std::string_view text);
std::vector<const view::CommandInfo*> matching_commands(const view::AppView& v,
                                                        std::string_view prefix);
// (cell index, line index) of every line that contains the query, case-insensitively.
std::vector<std::pair<std::size_t, std::size_t>> search_transcript(
    const std::vector<view::MessageCell>& cells, std::string_view query);

// ---- transcript ----
// Keeps each cell's lines and their row counts per width so that a frame costs the same however
// long the transcript is. Owned by whoever draws frames; optional.
class TranscriptCache {
  public:
    TranscriptCache();
    ~TranscriptCache();
    struct Impl;
    Impl& impl() { return *impl_; }
    // The governance screen's per-cell line counts (kept by governance.cpp).
    struct Gov;
    Gov& gov();
    // What the last chat frame could show, in wrapped rows: the largest offset of a scrolled
    // view and the offset of the view that follows the end. The main loop hands it on to the
    // state, so scrolling stays within what is drawn.
    struct Extent {
        std::uint64_t last_offset = 0;
        std::uint64_t end_offset = 0;
        std::optional<std::uint64_t> match_offset;  // when the view was asked for the match
        bool operator==(const Extent&) const = default;
    };
    // Empty after a frame that left older cells unmeasured (see partial).
    std::optional<Extent> extent;
    // The same for the open error log: its largest offset and the rows one view holds.
    struct LogExtent {
        std::uint64_t last_offset = 0;
        std::uint64_t page = 0;
    };
    std::optional<LogExtent> error_log_extent;

    // A frame that follows the end of a long transcript measures only the cells it draws; the
    // older ones are measured afterwards, from the newest back, by measure_more (each call until
    // `deadline`, with the cells of that frame; true once none is left). The next frame then has
    // the whole extent again.
    bool partial() const;
    bool measure_more(const std::vector<view::MessageCell>& cells,
                      std::chrono::steady_clock::time_point deadline =
                          std::chrono::steady_clock::time_point::max());

    // `count` cells were put into the transcript at `at` (older turns read back above the shown
    // ones; `cells` holds them): what is known of the cells after them moves along, and the new
    // ones are measured when a frame or rows_of needs them.
    void insert(const std::vector<view::MessageCell>& cells, std::size_t at, std::size_t count);
    // `count` cells were taken out of the transcript at `at` (the oldest turns of a long live
    // one): what is known of the cells after them moves back.
    void erase(std::size_t at, std::size_t count);
    // The wrapped rows of cells [from, from + count) at the last frame's width, measuring those
    // not measured yet; 0 before the first frame.
    std::uint64_t rows_of(const std::vector<view::MessageCell>& cells, std::size_t from,
                          std::size_t count);
    // How many matches of `query` the last frame found in the cells the view stamped `stamp`
    // (nothing when it searched other cells, or none the stamp vouches for).
    std::optional<std::size_t> search_matches(std::uint64_t stamp, std::string_view query) const;

  private:
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<Gov, void (*)(Gov*)> gov_{nullptr, nullptr};
};

void render_transcript(Frame& f, Rect area, const view::AppView& v,
                       TranscriptCache* cache = nullptr);
void render_scrollbar(Buffer& buf, Rect strip, std::size_t total, std::size_t offset);
// With `current_line`, the index of the line holding the current match (the size of the result
// when there is none); with `match_count`, how many matches there are.
std::vector<Line> render_message_cells(const std::vector<view::MessageCell>& cells,
                                       std::string_view query, std::uint64_t match_index,
                                       std::size_t* current_line = nullptr,
                                       std::size_t* match_count = nullptr);
// Lines of one cell without search highlighting (what the cache stores).
void cell_lines(std::vector<Line>& out, const view::MessageCell& cell);
void live_block_lines(std::vector<Line>& out, const view::LiveBlock& b,
                      view::Instant now = std::chrono::steady_clock::now());
// How the text of a Text or open Thinking block is drawn: each line of `text` behind a prefix,
// the first line's own and then the others', rows after a line's first behind `hang`.
struct LiveTextForm {
    std::string first_prefix, rest_prefix, hang;
    Style first_style, rest_style;
};
// The lines of a block that come before its text (a Thinking block's header) and the form of
// its text; nullopt when the block has no such text (a tool, a collapsed or empty Thinking
// block), and then `out` got all of its lines as live_block_lines gives them.
std::optional<LiveTextForm> live_block_head(std::vector<Line>& out, const view::LiveBlock& b,
                                            view::Instant now);
void render_agents_block(std::vector<Line>& out, const std::vector<view::AgentRun>& runs);
void render_welcome(Frame& f, Rect area);
std::string spinner_glyph(std::uint64_t frame);

// ---- tool blocks and diffs ----
std::string clip_text(std::string_view text);
std::string truncate_result(std::string_view text);
std::string tool_input_summary(std::string_view name, std::string_view input_json);
std::string parse_tool_input(std::string_view cell_text);  // JSON text, "null" when unreadable
void tool_cell_lines(std::vector<Line>& out, const view::MessageCell& cell);
void tool_block_lines(std::vector<Line>& out, const view::LiveBlock& b);
void render_diff_lines(std::vector<Line>& out, const std::vector<DiffLine>& diff);
// True when a result of this tool is shown as a diff.
bool shows_diff(std::string_view name);
void render_edit_diff(std::vector<Line>& out, std::string_view result, std::string_view name,
                      std::string_view input_json);

// ---- bars ----
void render_header(Frame& f, Rect area, const view::AppView& v);
void render_header_details(Frame& f, Rect area, const view::AppView& v);
Color persona_color(std::string_view text);
// With a cache, the search bar takes its count of matches from the transcript's frame.
void render_input(Frame& f, Rect area, const view::AppView& v,
                  const TranscriptCache* cache = nullptr);
void render_search_bar(Frame& f, Rect area, const view::AppView& v, std::string_view query,
                       std::size_t cursor, const TranscriptCache* cache = nullptr);
void render_error_bar(Frame& f, Rect area, std::string_view message);
std::string spinner_text(std::uint64_t tick);

// ---- dialogs, popups and overlays ----
void render_ask_user(Frame& f, Rect area, const view::Question& q);
// Its rows at `width` columns: a context wraps over as many rows as it takes.
std::uint16_t ask_user_height(const view::Question& q, std::uint16_t width);
// The approval band: the prompt and, below it, what the waiting calls run (as many rows as the
// band has; when they do not fit, the prompt says so and Enter opens the full view).
std::uint16_t approval_height(const view::AppView& v);
void render_approval(Frame& f, Rect area, const view::AppView& v);
// The full view over the conversation: every row, a page at a time, until the last was shown.
void render_approval_full(Frame& f, Rect area, const view::AppView& v);
void render_model_list(Frame& f, Rect area, const view::AppView& v);
void render_session_picker(Frame& f, Rect area, const view::SessionPickerState& s);
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);
// The text when it fits in `cols` columns, else its longest head that fits with "…" after it.
std::string fit_width(std::string_view text, std::size_t cols);
// The log (newest first), each message whole and wrapped, `offset` wrapped rows scrolled past
// (clamped to the last full view); `extent`, when given, receives what this frame could show.
void render_error_log(Frame& f, Rect area, const std::vector<view::ErrorLogEntry>& entries,
                      view::Instant now = std::chrono::steady_clock::now(), std::size_t offset = 0,
                      std::optional<TranscriptCache::LogExtent>* extent = nullptr);
std::string age_text(std::uint64_t seconds);
void render_plan_overlay(Frame& f, Rect area, const std::optional<view::PlanData>& plan);
void render_mention_picker(Frame& f, Rect anchor, const view::MentionState& m);
void render_selection_popup(Frame& f, Rect anchor, const view::AppView& v);
void render_help(Frame& f, Rect area, const view::AppView& v);

// ---- file tree and settings ----
// Width of the file tree's column on a screen w columns wide, wider with a preview beside it.
std::uint16_t file_tree_column(std::uint16_t w, bool preview = false);
void render_file_tree_panel(Frame& f, Rect area, const app_state::FileTreeState& tree);
void render_file_tree(Buffer& buf, Rect area, const app_state::FileTreeState& tree);
std::string scope_text(const std::vector<std::string>& scope);
void render_settings(Frame& f, Rect area, const view::AppView& v);

// ---- wizard, dashboards and governance ----
void render_wizard(Frame& f, Rect area, const app_state::WizardState& w);
void render_dashboard(Frame& f, Rect area, const app_state::DashboardState& d);
void render_mcp_dashboard(Frame& f, Rect area, const app_state::DashboardState& d);
void render_agents_dashboard(Frame& f, Rect area, const app_state::DashboardState& d);
void render_skills_dashboard(Frame& f, Rect area, const app_state::DashboardState& d);
// The governance screen; its conversation's lines are kept per cell in the cache.
void render_governance_session(Frame& f, Rect area, const view::AppView& v,
                               TranscriptCache* cache = nullptr);

// ---- whole frames ----
void render_app(Frame& f, const view::AppView& v, TranscriptCache* cache = nullptr);

}  // namespace zv::tui
