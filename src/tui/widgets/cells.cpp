// Lines of the conversation cells, the running turn's text and thinking blocks, the Agents block
// and the welcome text.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "runtime/ascii_text.hpp"
#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"
#include "types/agent_results.hpp"

namespace zv::tui {

namespace {
// Turns conversation state into styled lines for the terminal, and holds the command lookup and
// transcript search that go with it. The line builders append to the caller's `out` vector and
// note its size on entry, so the gutter is applied only to the lines they added. Search yields
// (cell, line) pairs, and render_message_cells feeds them back through a callback that the cell
// renderer asks about a line just before adding it. Both sides split content with text_lines,
// which is what makes their line numbers agree. The welcome text is the exception: it is painted
// straight into the frame's buffer.
const char* const kSpinner[] = {"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"};

// The gutter of the conversation: where a message's later lines begin, and so where its
// wrapped rows begin too.
constexpr const char* kGutter = "│  ";

// Wrapped rows of the lines from `from` on keep the gutter (lines that chose theirs keep it).
void keep_gutter(std::vector<Line>& out, std::size_t from, const char* gutter = kGutter) {
    // `from` is the size `out` had before the caller appended, so earlier lines stay untouched. An
    // empty hang counts as not chosen, which makes a second pass harmless: live_block_lines runs
    // this again over a header that live_block_head has already treated.
    for (std::size_t i = from; i < out.size(); ++i)
        if (out[i].hang.empty()) out[i].hang = gutter;
}
}  // namespace

std::string spinner_glyph(std::uint64_t frame) {
    // The 8 is the number of glyphs in kSpinner and must change with it. Frame 11 gives index 3,
    // "⢿".
    return kSpinner[frame % 8];
}

bool command_matches(const view::CommandInfo& row, std::string_view text) {
    // One leading slash is dropped, so "/name" and "name" compare alike; after that the whole text
    // must equal the name or an alias, not just begin it.
    if (!text.empty() && text[0] == '/') text.remove_prefix(1);
    if (text == row.name) return true;
    for (const auto& a : row.aliases)
        if (text == a) return true;
    return false;
}

std::vector<const view::CommandInfo*> matching_commands(const view::AppView& v,
                                                        std::string_view prefix) {
    std::vector<const view::CommandInfo*> out;
    if (!v.commands) return out;
    // A lone "/" becomes an empty prefix, and comparing zero characters succeeds, so it lists
    // every command.
    if (!prefix.empty() && prefix[0] == '/') prefix.remove_prefix(1);
    for (const auto& row : *v.commands) {
        // compare() stops at the end of the name, so a name shorter than the prefix simply
        // differs; there is no need to check lengths first.
        bool hit = row.name.compare(0, prefix.size(), prefix) == 0;
        for (const auto& a : row.aliases) hit |= a.compare(0, prefix.size(), prefix) == 0;
        // Added once per row however many aliases hit. The pointers refer into *v.commands, so
        // they hold only while that list is alive and unchanged.
        if (hit) out.push_back(&row);
    }
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> search_transcript(
    const std::vector<view::MessageCell>& cells, std::string_view query) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // An empty string is found in every line, so without this return an empty query would match
    // the whole transcript.
    if (query.empty()) return out;
    std::string q = ascii_lower(query);
    // Pairs come out ordered by cell, then by line, and render_message_cells depends on that
    // order. A line that contains the query twice still counts as one match.
    for (std::size_t c = 0; c < cells.size(); ++c) {
        // The raw content is searched whatever the cell's role or folding, so a match may lie in a
        // line that is not drawn, as in a collapsed thinking cell.
        auto lines = text_lines(cells[c].content);
        for (std::size_t j = 0; j < lines.size(); ++j)
            if (ascii_lower(lines[j]).find(q) != std::string::npos) out.emplace_back(c, j);
    }
    return out;
}

// Lines of one cell; match(j) tells whether line j is a match and whether it is the current one.
template <class Match>
static void cell_lines_of(std::vector<Line>& out, const view::MessageCell& cell, Match match) {
    using view::Role;
    // Tool cells never call match(), so a search hit inside one is located only by the cell's
    // first line.
    if (cell.role == Role::Tool) {
        tool_cell_lines(out, cell);
        return;
    }
    auto lines = text_lines(cell.content);
    if (cell.role == Role::Thinking) {
        out.emplace_back(fmt::format("│{} Thinking", cell.collapsed ? "▶" : "▼"), fg(pal::kPeach));
        if (cell.collapsed) return;
        for (std::size_t j = 0; j < lines.size(); ++j) {
            // The call matters even though `hit` goes unused: in render_message_cells it records
            // the index of the line about to be added. It must therefore stay directly before the
            // emplace_back.
            auto [hit, current] = match(j);
            (void)hit;
            // The current match is made bold from the second content line on; the first one stays
            // merely dim.
            std::uint8_t mods = kDim | ((current && j >= 1) ? kBold : 0);
            out.emplace_back(fmt::format("│  {}", lines[j]), fg(pal::kPeach, mods));
        }
        return;
    }
    for (std::size_t j = 0; j < lines.size(); ++j) {
        switch (cell.role) {
            case Role::User:
                // Later lines are indented by two columns to stand under the text after the "◇ "
                // mark. User and system lines do not ask match(), so hits in them get no
                // highlight.
                if (j == 0)
                    out.emplace_back(fmt::format("◇ {}", lines[j]), fg(pal::kAccent));
                else
                    out.emplace_back(fmt::format("  {}", lines[j]), fg(pal::kText));
                break;
            case Role::System:
                out.emplace_back(fmt::format("│  {}", lines[j]), fg(pal::kGrey, kItalic));
                break;
            case Role::Assistant: {
                auto [hit, current] = match(j);
                // The first line keeps its normal colour even when it matches and only turns bold
                // as the current match; the yellow highlight is for later lines.
                if (j == 0) {
                    out.emplace_back(fmt::format("│● {}", lines[j]),
                                     fg(pal::kText, current ? kBold : 0));
                } else if (hit) {
                    out.emplace_back(fmt::format("│  {}", lines[j]),
                                     fg(pal::kYellow, current ? kBold : 0));
                } else {
                    out.emplace_back(fmt::format("│  {}", lines[j]));
                }
                break;
            }
            default:
                break;
        }
    }
}

// The lines of one cell, their wrapped rows in the gutter.
template <class Match>
static void cell_lines_with(std::vector<Line>& out, const view::MessageCell& cell, Match match) {
    std::size_t from = out.size();
    cell_lines_of(out, cell, match);
    // User messages have no bar on the left, so their wrapped rows continue under a blank indent
    // instead of the gutter.
    keep_gutter(out, from, cell.role == view::Role::User ? "  " : kGutter);
}

void cell_lines(std::vector<Line>& out, const view::MessageCell& cell) {
    // Uses the same layout as the searching path, with a callback that reports no matches, so the
    // two cannot drift apart.
    cell_lines_with(out, cell, [](std::size_t) { return std::pair<bool, bool>{false, false}; });
}

std::vector<Line> render_message_cells(const std::vector<view::MessageCell>& cells,
                                       std::string_view query, std::uint64_t match_index,
                                       std::size_t* current_line, std::size_t* match_count) {
    auto matches = search_transcript(cells, query);
    if (match_count) *match_count = matches.size();
    // match_index may run past the number of matches and wraps round: 7 with 3 matches selects
    // match 1. The empty case is split off because a modulo by zero is undefined.
    std::size_t current = matches.empty() ? 0 : match_index % matches.size();
    std::vector<Line> out;
    // The current match's line when its cell's lines ask for matches, else its cell's first line.
    std::optional<std::size_t> found, cell_start;
    std::size_t m = 0;  // first match at or after the current cell
    for (std::size_t c = 0; c < cells.size(); ++c) {
        while (m < matches.size() && matches[m].first < c) ++m;
        // Taken before the cell adds anything, so it is the index of the cell's first line. It
        // serves as the fallback when the cell never asks about the matching line.
        if (!matches.empty() && matches[current].first == c) cell_start = out.size();
        // Scans only this cell's matches, starting at m. The callback reads out.size() through its
        // capture, so it has to be called in step with the lines being added.
        cell_lines_with(out, cells[c], [&](std::size_t j) {
            for (std::size_t k = m; k < matches.size() && matches[k].first == c; ++k)
                if (matches[k].second == j) {
                    // Asked just before the line is added: its index is the size so far.
                    if (k == current && !found) found = out.size();
                    return std::pair<bool, bool>{true, k == current};
                }
            return std::pair<bool, bool>{false, false};
        });
    }
    // Without any match the result is out.size(), one past the last line, and not a valid index.
    if (current_line) *current_line = found ? *found : cell_start.value_or(out.size());
    return out;
}

void live_block_lines(std::vector<Line>& out, const view::LiveBlock& b, view::Instant now) {
    std::size_t from = out.size();
    // An empty result means the head is all there is to show: a tool block, a folded block or one
    // that has barely begun. Otherwise the form gives the prefixes and styles for the body lines.
    if (auto form = live_block_head(out, b, now)) {
        auto lines = text_lines(b.body());
        for (std::size_t j = 0; j < lines.size(); ++j)
            out.emplace_back(
                (j == 0 ? form->first_prefix : form->rest_prefix) + std::string(lines[j]),
                j == 0 ? form->first_style : form->rest_style);
    }
    keep_gutter(out, from);
}

std::optional<LiveTextForm> live_block_head(std::vector<Line>& out, const view::LiveBlock& b,
                                            view::Instant now) {
    using K = view::LiveBlock::Kind;
    std::size_t from = out.size();
    if (b.kind == K::Tool) {
        tool_block_lines(out, b);
        keep_gutter(out, from);
        return std::nullopt;
    }
    // Text has no header line, so nothing is appended here and the bullet travels in the first
    // body line's prefix.
    if (b.kind == K::Text)
        return LiveTextForm{"│● ", "│  ", kGutter, fg(pal::kText), fg(pal::kTeal)};
    double secs;
    std::string glyph;
    // A set duration marks the block as finished: the time is fixed and the glyph shows the fold.
    // Without one the time is counted from started_at and the glyph is the spinner.
    if (b.duration) {
        secs = *b.duration;
        glyph = b.collapsed ? "▶" : "▼";
    } else {
        // Clamped at zero in case `now` lies before started_at; a negative value would turn into a
        // huge frame number in the unsigned cast below.
        auto el = std::max(now - b.started_at, view::Instant::duration::zero());
        secs = std::chrono::duration<double>(el).count();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(el).count();
        // One glyph lasts 80 ms, so a full turn takes 640 ms. At 1000 ms the frame is 12, which is
        // glyph 4.
        glyph = spinner_glyph(std::uint64_t(ms / 80));
    }
    std::string header = fmt::format("│{} Thinking ({:.1f}s)", glyph, secs);
    // Under half a second with no text yet, only a dimmed header is shown.
    if (b.body().empty() && secs < 0.5) {
        out.emplace_back(header, fg(pal::kPeach, kDim));
        keep_gutter(out, from);
        return std::nullopt;
    }
    out.emplace_back(header, fg(pal::kPeach));
    keep_gutter(out, from);
    // Folding also applies to a running block: its body is left out while the header keeps the
    // spinner.
    if (b.collapsed) return std::nullopt;
    return LiveTextForm{"│  ", "│  ", kGutter, fg(pal::kPeach, kDim), fg(pal::kPeach, kDim)};
}

void render_agents_block(std::vector<Line>& out, const std::vector<view::AgentRun>& runs) {
    if (runs.empty()) return;
    std::size_t from = out.size();
    out.emplace_back("│── Agents ──", fg(pal::kPanel));
    for (const auto& r : runs) {
        static const char* const kWord[] = {"Running...", "Completed", "Failed"};
        static const Color kColor[] = {pal::kYellow, pal::kGreen, pal::kRed};
        // The status indexes two tables of three entries, so values above 2 are treated as failed
        // rather than read past their end.
        std::uint8_t s = r.status > 2 ? 2 : r.status;
        std::string input(first_chars(r.input, 30));
        if (char_count(r.input) > 30) input += "...";
        Line l;
        l.add("│  ", fg(pal::kGrey)).add("Agent ", fg(pal::kGrey));
        l.add(fmt::format("'{}' ", r.agent_name), fg(pal::kTeal));
        l.add(fmt::format("[#{}]", r.result_num), fg(pal::kGrey)).add(" — ", fg(pal::kGrey));
        l.add(kWord[s], fg(kColor[s], kBold));
        // A failed run says why on its own line while its output is folded away.
        if (s == 2 && r.collapsed && !r.output.empty()) {
            // The note the run ended with says why; else its first line only (the output is not
            // split as a whole for every frame).
            auto note = types::closing_note(r.output);
            // With a closing note there is no newline to look for, and npos keeps `more` false
            // below.
            auto nl = note.empty() ? r.output.find('\n') : std::string_view::npos;
            auto first = note.empty() ? r.output.substr(0, nl) : note;
            if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
            // Text must follow the newline for dots to appear: "boom\n" gives 4 + 1 < 5, which is
            // false, so no dots, while "boom\nat x" gets them.
            bool more = nl != std::string_view::npos && nl + 1 < r.output.size();
            std::string why(first_chars(first, 100));
            if (more || char_count(first) > 100) why += "...";
            l.add(": " + why, fg(pal::kRed));
        }
        l.add(" | ", fg(pal::kGrey)).add(input, fg(pal::kGrey));
        out.push_back(std::move(l));
        // Status 0 is a running agent, whose output is not listed even when unfolded.
        if (r.status != 0 && !r.collapsed)
            for (auto o : text_lines(r.output)) {
                out.emplace_back(fmt::format("│    {}", o), fg(pal::kTeal, kDim));
                // Set before keep_gutter runs, so wrapped output stays under its deeper indent.
                out.back().hang = "│    ";
            }
    }
    keep_gutter(out, from);
}

void render_welcome(Frame& f, Rect area) {
    std::string dashes;
    // The dash takes several bytes in UTF-8, so the string is built by appending rather than with
    // the repeat-a-char constructor.
    for (int i = 0; i < 11; ++i) dashes += "─";
    auto rule = Line(fmt::format(" {}", dashes), fg(pal::kGrey));
    auto bullet = [](const char* mark, Color c, const char* text) {
        Line l;
        l.add(mark, fg(c)).add(text);
        return l;
    };
    std::vector<Line> lines = {
        Line(),
        Line(" ⚡ Zorvinta", fg(pal::kAccent, kBold | kUnderline)),
        Line(),
        Line(" Your terminal-native AI coding assistant."),
        Line(),
        Line(" Quick Start", fg(pal::kAccent, kBold)),
        rule,
        Line(),
        bullet(" ◆  ", pal::kLightBlue, "Type a message and press Enter to chat"),
        bullet(" ◆  ", pal::kLightBlue, "Esc to clear input"),
        // Ctrl+C quits nothing while an answer runs: the hint says what to press first.
        bullet(" ◆  ", pal::kLightBlue,
               "Ctrl+C to quit (while an answer runs, Esc stops it first)"),
        Line(),
        Line(" Suggestions", fg(pal::kAccent, kBold)),
        rule,
        Line(),
        bullet(" •  ", pal::kGrey, "Explain this codebase to me"),
        bullet(" •  ", pal::kGrey, "Refactor the main function"),
        bullet(" •  ", pal::kGrey, "Write a test for this module"),
        bullet(" •  ", pal::kGrey, "Fix the bug in parse().trim()"),
    };
    render_paragraph(f.buf, area, lines, fg_bg(pal::kText, pal::kBackground), false);
}

}  // namespace zv::tui
