// Pure helpers over the interface state (see state_helpers.hpp).
#include "app_state/state_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "app_state/state_text.hpp"

namespace zv::app_state {

// Turns transcript cells, live blocks, agent runs and lists into display text, row counts and row
// indexes, and makes a few folding and append changes in place. Nothing is kept between calls.
// text_lines and text_line_count share one rule of what a line is, and the search, scroll and
// height functions rest on it: search_transcript yields (cell, line) pairs, and
// search_match_scroll turns one of them into a row offset. The views text_lines returns point into
// the caller's text, so that text must outlive them unchanged.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        // The "\r" goes only when a "\n" follows it: "a\r\nb\r" gives "a" and "b\r".
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Gives the size of text_lines(text) without building the list. "a\nb" has one newline and an open
// last line, so 2; "a\nb\n" has two newlines and no open line, so also 2.
std::size_t text_line_count(std::string_view text) {
    if (text.empty()) return 0;
    auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? n : n + 1;
}

// Replaces "@agent name number" with the output of the run that has that name and result number.
// With a run bob 3, "ask @agent bob 3 now" keeps "ask ", inserts the framed output and goes on
// with " now". Inserted output goes straight to `out` and is not scanned again, so a mention
// inside it stays plain text.
std::string expand_agent_mentions(std::string_view prompt, const std::vector<AgentRun>& runs) {
    constexpr std::string_view kTag = "@agent ";
    std::string out;
    while (true) {
        auto at = prompt.find(kTag);
        if (at == std::string_view::npos) {
            out.append(prompt);
            return out;
        }
        out.append(prompt.substr(0, at));
        auto rest = prompt.substr(at + kTag.size());
        std::size_t name_end = 0;
        while (name_end < rest.size()) {
            // Steps by whole characters, so a white space of several bytes also ends the name.
            auto next = text::next_boundary(rest, name_end);
            auto c = text::char_before(rest, next);
            if (text::is_white_space(c)) break;
            name_end = next;
        }
        auto name = rest.substr(0, name_end);
        auto after = text::trim_start(rest.substr(name_end));
        std::size_t digits = 0;
        while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
        std::uint64_t number = 0;
        // A number that does not fit in 64 bits fails here, and the mention is then treated as
        // unmatched.
        bool has_number =
            digits > 0 &&
            std::from_chars(after.data(), after.data() + digits, number).ec == std::errc{};
        const AgentRun* run = nullptr;
        if (has_number && !name.empty()) {
            // The first run in list order wins when several share a name and number.
            for (const auto& r : runs)
                if (r.agent_name == name && r.result_num == number) {
                    run = &r;
                    break;
                }
        }
        if (run) {
            out += fmt::format(
                "\n\u2500\u2500 Agent '{}' [#{}] \u2500\u2500\n{}\n\u2500\u2500 End "
                "\u2500\u2500\n",
                name, number, run->output);
            prompt = after.substr(digits);
        } else {
            // An unmatched mention stays exactly as typed.
            out.append(kTag);
            out.append(name);
            // Going on right after the name leaves the white space and number to be copied by the
            // next round, which also finds a further mention there.
            prompt = rest.substr(name_end);
        }
    }
}

std::vector<SearchMatch> search_transcript(const std::vector<MessageCell>& cells,
                                           std::string_view query) {
    std::vector<SearchMatch> out;
    // An empty needle is found in any text, so without this check each line would count as a
    // match.
    if (query.empty()) return out;
    auto q = text::lower(query);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        auto lines = text_lines(cells[i].content);
        // Matches come out in reading order, one for a line however often the query occurs in it.
        for (std::size_t j = 0; j < lines.size(); ++j)
            if (text::lower(lines[j]).find(q) != std::string::npos) out.emplace_back(i, j);
    }
    return out;
}

// Repeats the split, lowering and test of search_transcript without storing pairs. The two must
// change together, or the count shown will differ from the matches one can step through.
std::uint64_t count_search_matches(const std::vector<MessageCell>& cells, std::string_view query) {
    if (query.empty()) return 0;
    auto q = text::lower(query);
    std::uint64_t n = 0;
    for (const auto& cell : cells)
        for (auto line : text_lines(cell.content))
            if (text::lower(line).find(q) != std::string::npos) ++n;
    return n;
}

// Row offset that puts a match three rows below the top. With cells of 2 and 5 lines, match (1, 3)
// gives 1 + 2 + 1 = 4 rows for the first cell and its gap, then 1 + 3 for the header and the lines
// before the match, so row 8 and offset 5.
std::uint64_t search_match_scroll(const std::vector<MessageCell>& cells,
                                  const std::vector<SearchMatch>& matches, std::uint64_t index) {
    if (matches.empty()) return kFollowEnd;
    if (cells.empty()) return 0;
    // The modulo lets a caller keep counting up: index 7 of 3 matches is match 1. The empty check
    // above keeps the divisor from being zero.
    auto [c, l] = matches[index % matches.size()];
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < c && i < cells.size(); ++i) {
        sum += 1 + text_line_count(cells[i].content);
        if (i + 1 < cells.size()) sum += 1;
    }
    // Matches may be older than the cells. A cell index past the end counts as no lines, and a
    // line index past the cell's end falls back to its last line.
    std::uint64_t lines = c < cells.size() ? text_line_count(cells[c].content) : 0;
    std::uint64_t limit = lines > 0 ? lines - 1 : 0;
    sum += 1 + std::min<std::uint64_t>(l, limit);
    // Tested before subtracting, as the unsigned sum would wrap below zero.
    return sum < 3 ? 0 : sum - 3;
}

std::uint64_t transcript_line_count(const Transcript& transcript) {
    const auto& cells = transcript.cells;
    if (cells.empty()) return 0;
    // One blank row between neighbouring cells. The empty check has to come first, since 0 - 1
    // would wrap to a huge count.
    std::uint64_t total = cells.size() - 1;
    for (const auto& cell : cells) {
        auto lines = text_line_count(cell.content);
        // A folded Tool cell takes 2 rows, an open one 3 plus at most 40 lines of content: 100
        // lines count as 43. For other roles the folded flag plays no part here.
        if (cell.role == MessageRole::Tool)
            total += cell.collapsed ? 2 : 3 + std::min<std::uint64_t>(lines, 40);
        else
            total += 1 + lines;
    }
    return total;
}

std::string pretty_json(const JsonValue& value) {
    try {
        // dump throws on a string that is not valid UTF-8; the handler turns that into an empty
        // text, which live_block_line_count counts as no input rows.
        return value.get().dump(2);
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

namespace {

// At most `limit` bytes of `text`, cut on a character's start; "…" marks a cut.
std::string cut_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // `at` is the first byte dropped. While it is a continuation byte the cut would split a
    // character, so it moves back: cutting "aéb" at 2 lands inside "é" and keeps "a". The mark's
    // own three bytes come on top of the limit.
    auto at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return std::string(text.substr(0, at)) + "\u2026";
}

}  // namespace

std::string folded_tool_text(std::string_view name, const JsonValue& input, std::string_view result,
                             std::optional<ToolOutcome> outcome) {
    // More than any one-line summary shows of a text (a command's first line, a query).
    constexpr std::size_t kKept = 200;
    constexpr std::string_view kWhole[] = {"path", "file_path", "pattern", "url", "notebook_path"};
    // A copy, because the loop below shortens values in place and the caller's input must stay as
    // it was. Input that is not an object is printed uncut.
    nlohmann::json in = input.get();
    if (in.is_object()) {
        for (auto it = in.begin(); it != in.end(); ++it) {
            auto& v = it.value();
            if (v.is_string()) {
                if (std::find(std::begin(kWhole), std::end(kWhole), it.key()) != std::end(kWhole))
                    continue;
                auto& text = v.get_ref<std::string&>();
                if (text.size() > kKept) text = cut_text(text, kKept);
            } else if ((v.is_array() || v.is_object()) &&
                       v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() >
                           kKept) {
                // The key stays with a null value, so the printed input still shows that the
                // argument was given. Size is measured on the compact form.
                v = nullptr;
            }
        }
    }
    std::string printed;
    try {
        // With the replace handler, invalid UTF-8 becomes a replacement character instead of an
        // exception.
        printed = in.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
    }
    // The cell's reader trims the result before it takes its first line.
    result.remove_prefix(std::min(result.size(), result.find_first_not_of(" \t\r\n\f\v")));
    // A blank result is empty by now: find_first_not_of gave npos and the min above brought it
    // down to the size. When no outcome is given, the comparison with Succeeded below is false, so
    // the line is kept whole as for a failure.
    auto first = result.substr(0, result.find('\n'));
    // A failure shows its reason whole; a success shows none of its result.
    std::string kept =
        outcome == ToolOutcome::Succeeded ? cut_text(first, kKept) : std::string(first);
    return fmt::format("Tool: {}\nInput: {}\n\n{}", name, printed, kept);
}

// Counterpart of transcript_line_count for blocks still being built: one gap row between blocks
// plus the rows of each. An open Tool block whose input prints as 4 lines and whose result has 100
// takes 2 + 4 + 40 = 46 rows.
std::uint64_t live_block_line_count(const std::vector<LiveBlock>& blocks) {
    if (blocks.empty()) return 0;
    std::uint64_t total = blocks.size() - 1;
    for (const auto& b : blocks) {
        if (auto* t = std::get_if<block::Text>(&b)) {
            total += 1 + text_line_count(t->text);
        } else if (auto* th = std::get_if<block::Thinking>(&b)) {
            total += th->collapsed ? 1 : 1 + text_line_count(th->text);
        } else if (auto* tool = std::get_if<block::Tool>(&b)) {
            if (tool->collapsed) {
                total += 1;
                continue;
            }
            auto json = pretty_json(tool->input);
            total += json.empty() ? 2 : 2 + text_line_count(json);
            if (tool->result) total += std::min<std::uint64_t>(text_line_count(*tool->result), 40);
        }
    }
    return total;
}

// Returns indexes into `rows`, in their order. Rows of depth 0 are shown; a deeper row is shown
// when the path before its last slash is in `expanded`, so "src/app/x.cpp" needs "src/app". The
// text must match exactly, without a trailing slash.
std::vector<std::uint64_t> visible_tree_rows(const std::vector<FileTreeRow>& rows,
                                             const std::vector<std::string>& expanded) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (row.depth == 0) {
            out.push_back(i);
            continue;
        }
        auto slash = row.path.rfind('/');
        if (slash == std::string::npos) continue;
        auto parent = std::string_view(row.path).substr(0, slash);
        if (std::find(expanded.begin(), expanded.end(), parent) != expanded.end()) out.push_back(i);
    }
    return out;
}

// Works as one switch for all thinking cells: if at least one is open all get folded, otherwise
// all open. The state is read in full before the first write; deciding cell by cell would merely
// swap a mixed set.
void toggle_thinking_cells(std::vector<MessageCell>& cells) {
    bool any_open = std::any_of(cells.begin(), cells.end(), [](const MessageCell& c) {
        return c.role == MessageRole::Thinking && !c.collapsed;
    });
    for (auto& c : cells)
        if (c.role == MessageRole::Thinking) c.collapsed = any_open;
}

void toggle_thinking_blocks(std::vector<LiveBlock>& blocks) {
    bool any_open = false;
    for (auto& b : blocks)
        if (auto* th = std::get_if<block::Thinking>(&b); th && !th->collapsed) any_open = true;
    for (auto& b : blocks)
        if (auto* th = std::get_if<block::Thinking>(&b)) th->collapsed = any_open;
}

// Streams text into the last cell while it is an Assistant cell whose content does not end in a
// newline. "Hel" then "lo\n" share one cell; the next piece starts a new one, as it does after a
// cell of another role.
void append_assistant_text(Transcript& transcript, CellIds& ids, Instant now,
                           std::string_view text) {
    if (!transcript.cells.empty()) {
        const auto& last = transcript.cells.back();
        if (last.role == MessageRole::Assistant &&
            (last.content.empty() || !last.content.ends_with('\n'))) {
            transcript.cells.edit().back().content.append(text);
            return;
        }
    }
    add_cell(transcript, ids, now, MessageRole::Assistant, std::string(text));
}

// Stamps the duration on the last block if it is a thinking block without one. A second call
// changes nothing, so the first end time stands.
void finish_thinking_block(std::vector<LiveBlock>& blocks, Instant now) {
    if (blocks.empty()) return;
    auto* th = std::get_if<block::Thinking>(&blocks.back());
    if (!th || th->duration_secs) return;
    auto elapsed = std::chrono::duration<double>(now - th->started_at).count();
    // A `now` earlier than the start would give a negative time; it is stored as zero.
    th->duration_secs = elapsed < 0 ? 0.0 : elapsed;
}

std::optional<std::size_t> position_of(const std::vector<std::string>& list, std::string_view s) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == s) return i;
    return std::nullopt;
}

std::vector<std::string> mcp_server_lines(const std::vector<McpServerInfo>& servers) {
    std::vector<std::string> out;
    // A non-empty state text takes precedence over the connected flag, which serves as the
    // fallback.
    for (const auto& s : servers)
        out.push_back(fmt::format("  {} [{}] \u2014 {} tools, {}", s.name, s.command, s.tool_count,
                                  !s.state.empty() ? s.state
                                  : s.connected    ? "connected"
                                                   : "disconnected"));
    return out;
}

std::vector<std::string> mcp_tool_lines(const std::vector<McpToolInfo>& tools) {
    std::vector<std::string> out;
    // A tool with a refusal text gets the cross and the reason; the others get a bullet. An empty
    // description leaves out its dash too.
    for (const auto& t : tools)
        out.push_back(fmt::format("  {} {}{}{}", t.refused.empty() ? "\u2022" : "\u2717", t.name,
                                  t.refused.empty() ? "" : " [not offered: " + t.refused + "]",
                                  t.description.empty() ? "" : " \u2014 " + t.description));
    return out;
}

std::vector<std::string> persona_lines(const std::vector<PersonaTabInfo>& personas) {
    std::vector<std::string> out;
    for (const auto& p : personas)
        out.push_back(fmt::format("  \u2022 {} (id: {}){} \u2014 {}{}", p.name, p.id,
                                  p.is_builtin ? " (builtin)" : "", p.description,
                                  p.is_active ? " [active]" : ""));
    return out;
}

std::vector<std::string> indexed_path_lines(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    // Indexes shown here start at 0, unlike the line numbers in numbered_file_lines.
    for (std::size_t i = 0; i < paths.size(); ++i)
        out.push_back(fmt::format("  [{}] {}", i, paths[i]));
    return out;
}

std::vector<std::string> numbered_file_lines(std::string_view text) {
    std::vector<std::string> out;
    auto lines = text_lines(text);
    // Shows at most the first 30 lines, numbered from 1 and right-aligned to four columns.
    for (std::size_t i = 0; i < lines.size() && i < 30; ++i)
        out.push_back(fmt::format("{:>4}  {}", i + 1, lines[i]));
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out.append(items[i]);
    }
    return out;
}

}  // namespace zv::app_state
