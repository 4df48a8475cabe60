// The three dashboard tabs: MCP servers, agents (with run results and the run dialog) and
// skills. Only the rows inside the list window are formatted, so a frame costs the same however
// long a list is.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "tui/widgets/dashboard_frame.hpp"
#include "tui/widgets/widgets.hpp"
#include "types/agent_results.hpp"

namespace zv::tui {

namespace {

using app_state::DashboardFocus;
using app_state::DashboardState;
using dash::FormField;

// Draws the MCP, agents and skills tabs, each from the same DashboardState. A renderer first calls
// draw_frame for the main area, then fills it with one view: a popup form, a detail text or the
// list, where the first two return early and the list is the fallback. The forms share the form_*
// fields, and pending_target being set is what turns a form for adding into one for editing. List
// rows are gathered as lines and painted in one go, and the footer is drawn last with the keys for
// that view. The list window counts items, not screen rows, since an item can add lines beneath
// itself.
bool editing(const DashboardState& d) {
    return d.focus == DashboardFocus::Form;
}

// "Connected", "Starting", "Failed: Timeout waiting for response", "Not started", "Disconnected".
std::string server_state_text(const types::McpServerInfo& s) {
    // The connected flag wins over whatever the state text says.
    if (s.connected) return "Connected";
    if (s.state.empty() || s.state == "disconnected") return "Disconnected";
    std::string out = s.state;
    // The cast to unsigned char is required: toupper is undefined for negative values, which a
    // plain char can hold. An empty state has returned above, so out[0] exists.
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

void draw_lines(Frame& f, Rect main, const std::vector<Line>& lines) {
    render_paragraph(f.buf, main, lines, std::nullopt, false);
}

}  // namespace

// ---- MCP servers ----

void render_mcp_dashboard(Frame& f, Rect area, const DashboardState& d) {
    Rect main = dash::draw_frame(f, area, d, d.mcp_servers.size());
    if (d.form_open) {
        Rect in = dash::popup(f, main, 8, pal::kAccent,
                              d.pending_target ? " Edit Server " : " Register Server ");
        // The numbers tie each field to d.form_field, which decides where the cursor is shown, so
        // they must stay in step with the code that moves the focus.
        draw_lines(f, in,
                   dash::form_field_lines({{"Name:    ", 0, d.form_name},
                                           {"Command: ", 1, d.form_command},
                                           {"Args:    ", 2, d.form_args}},
                                          editing(d), d.form_field));
        dash::draw_footer(f, area, dash::kFormFooter);
        return;
    }
    if (d.mcp_servers.empty()) {
        draw_lines(f, main,
                   {Line("No MCP servers registered. Press + to add one.", fg(pal::kGrey))});
    } else {
        std::vector<Line> lines;
        auto w = dash::list_window(d.mcp_servers.size(), d.first_visible, main.height);
        // The window is measured in servers, but one server can take several lines, so the loop
        // also stops once the pane is full. The check comes between servers, and an expanded one
        // may still run past the bottom.
        for (std::size_t i = w.first; i < w.end && lines.size() < main.height; ++i) {
            const auto& s = d.mcp_servers[i];
            bool sel = i == d.selected;
            Style bg = dash::row_bg(sel);
            // The same state, and the same reason, as /mcp list gives.
            const bool starting = !s.connected && s.state == "starting";
            // Yellow is kept for a server that is starting; one that is neither connected nor
            // starting is red, whether it failed or was never started.
            Color status = s.connected ? pal::kGreen : starting ? pal::kYellow : pal::kRed;
            Line row;
            row.add(s.connected ? " ● " : " ○ ", Style(bg).with_fg(status));
            row.add(" " + s.name + " ", dash::name_style(sel));
            row.add(fmt::format(" — {} tools — ", s.tool_count), Style(bg).with_fg(pal::kGrey));
            row.add(server_state_text(s), Style(bg).with_fg(status));
            lines.push_back(std::move(row));
            if (s.daily_disabled) lines.push_back(dash::governance_marker(sel));
            // The expanded server is remembered by name, not by position, so the details stay with
            // it if the list is reordered.
            if (d.expanded_server && *d.expanded_server == s.name) {
                std::string command = s.command;
                for (const auto& a : s.args) command += " " + a;
                // The whole command line, arguments with the program: /mcp list names only the
                // program, and this is where the user sees exactly what runs. A long one wraps
                // under itself rather than being cut at the pane's edge.
                Line l("     command: ", fg(pal::kGrey));
                // "(unknown)" appears only when both the program and its arguments are empty.
                l.add(command.empty() ? "(unknown)" : command, fg(pal::kTeal));
                // As wide as the "     command: " label, so wrapped rows line up under the command
                // itself.
                l.hang = "              ";
                // Wrapped here rather than left to the painting step, so that each screen row
                // counts in lines.size() and the loop's limit stays right.
                for (auto& row : wrap_line(l, main.width)) lines.push_back(std::move(row));
                // An unset list and an empty one mean different things: unset shows an ellipsis,
                // while empty says there are none and adds the server's state if it is not
                // connected.
                if (!d.expanded_tools) {
                    lines.emplace_back("     tools: …", fg(pal::kGrey));
                } else if (d.expanded_tools->empty()) {
                    lines.emplace_back(s.connected
                                           ? "     tools: none"
                                           : "     tools: none (" + server_state_text(s) + ")",
                                       fg(pal::kGrey));
                } else {
                    for (const auto& t : *d.expanded_tools) {
                        // `refused` is both flag and reason: empty means the tool is offered, and
                        // any text marks it with a cross, greys the name and is shown behind it.
                        Line tool(t.refused.empty() ? "     • " : "     ✗ ", fg(pal::kGrey));
                        tool.add(t.name, fg(t.refused.empty() ? pal::kText : pal::kGrey));
                        if (!t.refused.empty())
                            tool.add(" (not offered: " + t.refused + ")", fg(pal::kGrey));
                        lines.push_back(std::move(tool));
                    }
                }
            }
        }
        draw_lines(f, main, lines);
    }
    dash::draw_footer(f, area,
                      " [1]MCP  [2]Agents  [3]Skills  ↑↓ Select  Enter Tools  + Register  e Edit  "
                      "d Delete  r Reconnect  g Gov toggle  Esc Back");
}

// ---- agents ----

void render_agents_dashboard(Frame& f, Rect area, const DashboardState& d) {
    Rect main = dash::draw_frame(f, area, d, d.agents.size());
    // The run dialog shares form_open and pending_target with the edit form and is told apart by
    // the "run:" prefix. It has to be tested first, or the branch below would show it as "Edit
    // Agent".
    if (d.form_open && d.pending_target && d.pending_target->size() >= 4 &&
        d.pending_target->starts_with("run:")) {
        // Skips the four characters of "run:", so "run:helper" gives "helper"; a bare "run:" gives
        // an empty name.
        std::string name = d.pending_target->substr(4);
        Rect in = dash::popup(f, main, 5, pal::kYellow, " Run Agent: " + name + " ");
        Line l;
        if (editing(d)) {
            l.add("Input:  ", fg(pal::kYellow, kBold));
            // The input typed for a run is held in form_description, the same field the edit form
            // uses for the agent's description.
            l.add(d.form_description, fg(pal::kText));
            l.add("▌", fg_bg(pal::kBackground, pal::kYellow));
        } else {
            l.add("Input:  ", fg(pal::kGrey));
            l.add(d.form_description, fg(pal::kText));
        }
        draw_lines(f, in, {l});
        dash::draw_footer(f, area, " [Enter] Run agent  [Esc] Cancel");
        return;
    }
    if (d.form_open) {
        Rect in = dash::popup(f, main, 10, pal::kAccent,
                              d.pending_target ? " Edit Agent " : " New Agent ");
        draw_lines(f, in,
                   dash::form_field_lines({{"Name:    ", 0, d.form_name},
                                           {"Desc:    ", 1, d.form_description},
                                           {"Prompt:  ", 2, d.form_prompt},
                                           {"Model:   ", 3, d.form_model}},
                                          editing(d), d.form_field));
        dash::draw_footer(f, area, dash::kFormFooter);
        return;
    }
    std::vector<Line> lines;
    if (d.agents.empty()) {
        lines.push_back(
            Line("  No agents found. Press + to create one (or use /agent new).", fg(pal::kGrey)));
    } else {
        // One row is held back from the list. The test for zero is needed because 0 - 1u would
        // wrap to a huge count.
        std::size_t visible = main.height > 0 ? main.height - 1u : 0;
        auto w = dash::list_window(d.agents.size(), d.first_visible, visible);
        for (std::size_t i = w.first; i < w.end; ++i) {
            const auto& a = d.agents[i];
            bool sel = i == d.selected;
            Style bg = dash::row_bg(sel);
            Color status = a.running ? pal::kYellow : pal::kGreen;
            Line row;
            row.add(a.running ? " ● " : " ○ ", Style(bg).with_fg(status));
            row.add(" " + pad_right(a.name, 20), dash::name_style(sel));
            row.add(a.running ? "running" : "idle", Style(bg).with_fg(status));
            row.add(" — " + a.description, Style(bg).with_fg(pal::kGrey));
            lines.push_back(std::move(row));
            if (a.daily_disabled) lines.push_back(dash::governance_marker(sel));
            // The detail is shown only under the selected row and only if it was loaded for that
            // agent, so after the selection moves a text left from another agent does not appear
            // under the wrong name.
            if (sel && d.detail_name && *d.detail_name == a.name && d.detail_text)
                for (auto dl : dash::detail_lines(*d.detail_text))
                    lines.push_back(Line(" " + std::string(dl), fg_bg(pal::kTeal, pal::kPanel)));
        }
    }
    if (d.results_open && !d.agent_results.empty()) {
        // Only the results that can reach the screen are formatted.
        std::size_t room = lines.size() < main.height ? main.height - lines.size() : 0;
        lines.push_back(
            Line(fmt::format(" ──── Results ({}) ────", d.agent_results.size()), fg(pal::kPanel)));
        // The heading takes one row of the room, hence i + 1. With a height of 20 and 12 lines
        // used, room is 8: the heading and results 0 to 6. With no room left, no result is
        // formatted.
        for (std::size_t i = 0; i < d.agent_results.size() && i + 1 < room; ++i) {
            const auto& r = d.agent_results[i];
            // Without a selection no result is highlighted; the agent list above has its own
            // selection in d.selected.
            bool hl = d.result_selection && *d.result_selection == i;
            Style bg = dash::row_bg(hl);
            // A status that is neither running nor completed counts as failed, and the word chosen
            // below follows the same order, so colour and text agree.
            Color sc = r.status == app_state::RunStatus::Running     ? pal::kYellow
                       : r.status == app_state::RunStatus::Completed ? pal::kGreen
                                                                     : pal::kRed;
            const char* st = r.status == app_state::RunStatus::Running     ? "Running"
                             : r.status == app_state::RunStatus::Completed ? "Completed"
                                                                           : "Failed";
            Line row;
            // On the highlighted row the number takes the background colour, to stay readable on
            // the accent colour.
            row.add(fmt::format(" #{}", r.result_num),
                    Style(bg).with_fg(hl ? pal::kBackground : pal::kText));
            row.add(" " + r.agent_name + " ", Style(bg).with_fg(pal::kTeal));
            row.add(st, Style(bg).with_fg(sc));
            // A failed run says why: the note it ended with.
            if (r.status == app_state::RunStatus::Failed)
                if (auto note = types::closing_note(r.output); !note.empty())
                    row.add(fmt::format(" {}", note), Style(bg).with_fg(sc));
            lines.push_back(std::move(row));
        }
    }
    draw_lines(f, main, lines);
    dash::draw_footer(f, area,
                      " [1]MCP  [2]Agents  [3]Skills  ↑↓ Select  Enter View  + New  e Edit  "
                      "d Delete  r Run  v View Results  i Inject  g Gov toggle  Esc Back");
}

// ---- skills ----

void render_skills_dashboard(Frame& f, Rect area, const DashboardState& d) {
    Rect main = dash::draw_frame(f, area, d, d.skills.size());
    // A loaded detail text takes the whole main area and is tested before the form, so it is shown
    // even when form_open is set.
    if (d.detail_text) {
        std::vector<Line> lines;
        for (auto dl : dash::detail_lines(*d.detail_text)) {
            // Lines beyond the pane's height could not be seen, so a long text is not formatted to
            // its end.
            if (lines.size() >= main.height) break;
            lines.push_back(Line(std::string(dl), fg(pal::kText)));
        }
        draw_lines(f, main, lines);
        // With a form open as well, the footer lists the form's keys instead of the way back.
        dash::draw_footer(f, area, d.form_open ? dash::kFormFooter : " [Esc] Back");
        return;
    }
    if (d.form_open) {
        Rect in = dash::popup(f, main, 10, pal::kAccent,
                              d.pending_target ? " Edit Skill " : " Install Skill ");
        draw_lines(f, in,
                   dash::form_field_lines({{"Name:    ", 0, d.form_name},
                                           {"Desc:    ", 1, d.form_description},
                                           {"Run as:  ", 2, d.form_run_as},
                                           {"Content: ", 3, d.form_content}},
                                          editing(d), d.form_field));
        dash::draw_footer(f, area, dash::kFormFooter);
        return;
    }
    std::vector<Line> lines;
    if (d.skills.empty()) {
        lines.push_back(Line("  No skills installed. Press + to install one.", fg(pal::kGrey)));
    } else {
        // Uses the full height, as no results section follows the list here; the agents tab gives
        // up one row.
        auto w = dash::list_window(d.skills.size(), d.first_visible, main.height);
        for (std::size_t i = w.first; i < w.end; ++i) {
            const auto& s = d.skills[i];
            bool sel = i == d.selected;
            Style bg = dash::row_bg(sel);
            Line row;
            row.add(" ● ", Style(bg).with_fg(pal::kGreen));
            row.add(" " + pad_right(s.name, 20), dash::name_style(sel));
            row.add(" " + s.description, Style(bg).with_fg(pal::kGrey));
            lines.push_back(std::move(row));
            // The marker is a line of its own under the skill and is not counted by the window,
            // which counts skills.
            if (s.daily_disabled) lines.push_back(dash::governance_marker(sel));
            // Reached only without a detail text, since that case has returned above. A name on
            // its own therefore means a small expansion: the skill's run_as value under its row.
            if (d.detail_name && *d.detail_name == s.name) {
                Line l("     run_as: ", fg(pal::kGrey));
                l.add(s.run_as, fg(pal::kTeal));
                lines.push_back(std::move(l));
            }
        }
    }
    draw_lines(f, main, lines);
    dash::draw_footer(f, area,
                      " [1]MCP  [2]Agents  [3]Skills  ↑↓ Select  Enter Detail  + Install  e Edit  "
                      "d Delete  g Gov toggle  Esc Back");
}

}  // namespace zv::tui
