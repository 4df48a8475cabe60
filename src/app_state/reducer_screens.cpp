// The auxiliary screens: the error screen, the agent wizard, the governance screen, the
// extension dashboard, and the shared handling of non-key messages that reach them.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app_state/approval_text.hpp"
#include "app_state/error_text.hpp"
#include "app_state/reducer_internal.hpp"
#include "app_state/state_helpers.hpp"
#include "app_state/state_text.hpp"
#include "runtime/utc_time.hpp"
#include "types/agent_name.hpp"
#include "types/shown_arguments.hpp"

namespace zv::app_state::reducer {
namespace {

// Single-line editing shared by the wizard and the governance input line.
bool edit_line(std::string& line, std::uint64_t& cursor, const KeyInput& key) {
    switch (key.code) {
        case KeyCode::Char:
            if (key.ctrl || key.alt) return false;
            cursor = text::insert_at(line, cursor, text::encode(key.ch));
            return true;
        case KeyCode::Backspace:
            cursor = text::erase_before(line, cursor);
            return true;
        case KeyCode::Left:
            cursor = text::prev_boundary(line, cursor);
            return true;
        case KeyCode::Right:
            cursor = text::next_boundary(line, cursor);
            return true;
        case KeyCode::Home:
            cursor = 0;
            return true;
        case KeyCode::End:
            cursor = line.size();
            return true;
        default:
            return false;
    }
}

InteractionMode usable_mode(InteractionMode m) {
    return m == InteractionMode::Governance ? InteractionMode::Ask : m;
}

// ---- Error screen ----

void show_error(AppState& st, ev::Error&& e, Ctx& cx, Effects& out) {
    ErrorScreen screen;
    // As the chat screen words it: the service's own message, no key material.
    screen.message = text::readable_engine_error(e.kind, e.message).full;
    screen.recoverable = e.recoverable;
    out = none();
    std::optional<AppState::Screen> behind;
    bool own_mode = false;  // the conversation's own mode is the one to show
    if (auto* old = st.as<ErrorScreen>()) {
        screen.resume_mode = old->resume_mode;
        if (old->resume) behind = std::move(old->resume->screen);
    } else if (auto* w = st.as<WizardState>()) {
        screen.resume_mode = w->kept.mode;
        behind = std::move(w->kept);
    } else if (auto* g = st.as<GovernanceState>()) {
        // Leaving governance: the engine goes back to the mode the user had.
        auto mode = g->saved ? usable_mode(g->saved->mode) : InteractionMode::Act;
        screen.resume_mode = mode;
        if (g->saved) behind = std::move(*g->saved);
        out = cmd(op::SetMode{mode});
    } else if (auto* d = st.as<DashboardState>(); d && d->saved_state) {
        behind = std::move(d->saved_state->screen);
        own_mode = true;
    }
    if (behind) {
        if (auto* s = std::get_if<StreamingState>(&*behind)) {
            // The running turn failed: it ends as it would on the chat screen.
            auto ready = ready_from_streaming(std::move(*s));
            report_error(ready, e, cx);
            ready.turn_ended = true;
            ready.turn_cancelled = true;
            *behind = std::move(ready);
            out = cmd(op::Cancel{});
            own_mode = true;
        }
        if (auto* r = std::get_if<ReadyState>(&*behind); r && own_mode)
            screen.resume_mode = r->mode;
        AppState kept;
        kept.screen = std::move(*behind);
        screen.resume = Box<AppState>(std::move(kept));
    }
    st.screen = std::move(screen);
}

// ---- Dashboard ----

std::size_t row_count(const DashboardState& d) {
    switch (d.tab) {
        case DashboardTab::McpServers:
            return d.mcp_servers.size();
        case DashboardTab::Agents:
            return d.agents.size();
        case DashboardTab::Skills:
            return d.skills.size();
    }
    return 0;
}

std::size_t field_count(const DashboardState& d) {
    return d.tab == DashboardTab::McpServers ? 3 : 4;
}

std::string& focused_field(DashboardState& d) {
    switch (d.tab) {
        case DashboardTab::McpServers:
            if (d.form_field == 1) return d.form_command;
            if (d.form_field == 2) return d.form_args;
            return d.form_name;
        case DashboardTab::Agents:
            if (d.form_field == 1) return d.form_description;
            if (d.form_field == 2) return d.form_prompt;
            if (d.form_field == 3) return d.form_model;
            return d.form_name;
        case DashboardTab::Skills:
            if (d.form_field == 1) return d.form_description;
            if (d.form_field == 2) return d.form_run_as;
            if (d.form_field == 3) return d.form_content;
            return d.form_name;
    }
    return d.form_name;
}

ChatState* saved_chat(DashboardState& d);

// An agent's row shows "running" while a run of it has not ended: one started here, in the
// conversation (/agent run, the model's call) or in the background.
// A running agent that the list does not hold (a built-in agent, which has no file) gets a row of
// its own while it runs.
void mark_running(DashboardState& d, std::string_view name) {
    auto runs = [&](const auto& list) {
        return std::any_of(list.begin(), list.end(), [&](const auto& r) {
            return r.agent_name == name && r.status == RunStatus::Running;
        });
    };
    const ChatState* chat = saved_chat(d);
    const bool running = runs(d.agent_results) || (chat && runs(chat->agent_runs));
    auto* row = find_by_name(d.agents, name);
    if (!row) {
        if (running)
            d.agents.push_back(AgentRow{std::string(name), "(no definition file)", std::nullopt,
                                        true, false, false});
        return;
    }
    row->running = running;
    if (!running && !row->listed) {
        auto at = static_cast<std::size_t>(row - d.agents.data());
        d.agents.erase(d.agents.begin() + static_cast<std::ptrdiff_t>(at));
        if (d.selected >= d.agents.size() && d.selected > 0) d.selected = d.agents.size() - 1;
    }
}

// Every agent with a run going on, however it was started.
void mark_all_running(DashboardState& d) {
    std::vector<std::string> names;
    for (const auto& a : d.agents) names.push_back(a.name);
    for (const auto& r : d.agent_results)
        if (r.status == RunStatus::Running) names.push_back(r.agent_name);
    if (const ChatState* chat = saved_chat(d))
        for (const auto& r : chat->agent_runs)
            if (r.status == RunStatus::Running) names.push_back(r.agent_name);
    for (const auto& n : names) mark_running(d, n);
}

void close_form(DashboardState& d) {
    d.form_open = false;
    d.pending_target.reset();
    d.focus = DashboardFocus::List;
}

std::string_view status_word(RunStatus s) {
    switch (s) {
        case RunStatus::Running:
            return "Running";
        case RunStatus::Completed:
            return "Completed";
        case RunStatus::Failed:
            return "Failed";
    }
    return "";
}

Effects inject(const AgentResultRow& row) {
    return cmd(
        op::InjectAgentResult{row.result_num, row.agent_name,
                              fmt::format("#{} {} \u2014 {}\n{}", row.result_num, row.agent_name,
                                          status_word(row.status), row.output)});
}

ChatState* saved_chat(DashboardState& d) {
    if (!d.saved_state) return nullptr;
    if (auto* r = std::get_if<ReadyState>(&d.saved_state->screen)) return r;
    if (auto* s = std::get_if<StreamingState>(&d.saved_state->screen)) return s;
    return nullptr;
}

Effects form_enter(DashboardState& d) {
    auto target = d.pending_target.value_or("");
    if (target.starts_with("run:")) {
        auto name = target.substr(4);
        if (d.form_description.empty()) {
            d.status = "Input is empty. Type input for the agent.";
            return none();
        }
        if (!valid_extension_name(name)) {
            d.status = invalid_name_text(name);
            return none();
        }
        close_form(d);
        d.status = fmt::format("Running agent '{}'...", name);
        // Numbers come from the one counter that /agent run uses too.
        auto n = d.next_result_num++;
        d.agent_results.push_back(
            AgentResultRow{name, d.form_description, "", n, 0, RunStatus::Running});
        mark_running(d, name);
        if (auto* chat = saved_chat(d)) {
            chat->agent_runs.push_back(
                AgentRun{name, d.form_description, "", n, true, RunStatus::Running});
            chat->next_result_num = d.next_result_num;
        }
        return cmd(op::SpawnAgent{n, name, d.form_description, std::nullopt});
    }
    std::optional<EngineOp> op;
    switch (d.tab) {
        case DashboardTab::McpServers:
            if (d.form_name.empty() || d.form_command.empty()) {
                d.status = "Name and Command are required";
                return none();
            }
            if (target.empty())
                op = op::McpRegister{d.form_name, d.form_command,
                                     text::split_white_space(d.form_args)};
            else  // an edited name renames the server rather than adding a copy beside it
                op =
                    op::McpUpdate{d.form_name, d.form_command, text::split_white_space(d.form_args),
                                  d.form_name == target ? std::string() : target};
            break;
        case DashboardTab::Agents:
            if (d.form_name.empty()) {
                d.status = "Name is required";
                return none();
            }
            if (!valid_extension_name(d.form_name)) {
                d.status = invalid_name_text(d.form_name);
                return none();
            }
            // Saving an edit with an empty prompt would wipe the stored one.
            if (!target.empty() && d.form_prompt.empty()) {
                d.status = "System prompt is required (it loads when editing starts)";
                return none();
            }
            op =
                op::AgentSave{d.form_name, d.form_description, d.form_prompt, d.form_model, target};
            break;
        case DashboardTab::Skills: {
            if (d.form_name.empty() || d.form_content.empty()) {
                d.status = "Name and Content are required";
                return none();
            }
            if (!valid_extension_name(d.form_name)) {
                d.status = invalid_name_text(d.form_name);
                return none();
            }
            auto run_as = d.form_run_as.empty() ? std::string("inline") : d.form_run_as;
            op = op::SkillInstall{d.form_name, d.form_description, run_as, d.form_content, "user"};
            break;
        }
    }
    close_form(d);
    d.status = "Submitting... " + d.status.value_or("");
    return cmd(std::move(*op));
}

Effects form_key(DashboardState& d, const KeyInput& key) {
    switch (key.code) {
        case KeyCode::Char:
            focused_field(d) += text::encode(key.ch);
            return none();
        case KeyCode::Backspace:
            text::pop_char(focused_field(d));
            return none();
        case KeyCode::Tab:
            d.form_field = (d.form_field + 1) % field_count(d);
            return none();
        case KeyCode::Esc:
            close_form(d);
            return none();
        case KeyCode::Enter:
            return form_enter(d);
        default:
            return ignored();
    }
}

Effects results_key(DashboardState& d, const KeyInput& key) {
    bool down = key.code == KeyCode::Down || (key.code == KeyCode::Char && key.ch == 'j');
    bool up = key.code == KeyCode::Up || (key.code == KeyCode::Char && key.ch == 'k');
    if (down) {
        if (d.result_selection && *d.result_selection + 1 < d.agent_results.size())
            ++*d.result_selection;
        return none();
    }
    if (up) {
        if (d.result_selection && *d.result_selection > 0) --*d.result_selection;
        return none();
    }
    if (key.code == KeyCode::Enter) {
        if (d.result_selection && *d.result_selection < d.agent_results.size())
            return inject(d.agent_results[*d.result_selection]);
        return none();
    }
    if (key.code == KeyCode::Esc || (key.code == KeyCode::Char && key.ch == 'v')) {
        d.results_open = false;
        d.result_selection.reset();
        d.focus = DashboardFocus::List;
        return none();
    }
    return ignored();
}

void leave_dashboard(AppState& st, DashboardState& d, bool restore, Ctx& cx) {
    if (d.saved_state) {
        auto saved = d.saved_state.take();
        auto* chat = std::get_if<StreamingState>(&saved.screen);
        // A running turn is never dropped by a key: "q" returns to it like Esc.
        if (restore || chat) {
            if (auto* r = std::get_if<ReadyState>(&saved.screen))
                r->next_result_num = std::max(r->next_result_num, d.next_result_num);
            if (chat) chat->next_result_num = std::max(chat->next_result_num, d.next_result_num);
            st.screen = std::move(saved.screen);
            return;
        }
        if (auto* r = std::get_if<ReadyState>(&saved.screen)) {
            st.screen = make_ready(usable_mode(r->mode), cx.now, cx.ids);
            return;
        }
    }
    st.screen = make_ready(InteractionMode::Act, cx.now, cx.ids);
}

Effects list_key(AppState& st, DashboardState& d, const KeyInput& key, Ctx& cx) {
    auto n = row_count(d);
    bool has_row = d.selected < n;
    char32_t c = key.code == KeyCode::Char ? key.ch : 0;
    auto row_name = [&]() -> std::string {
        switch (d.tab) {
            case DashboardTab::McpServers:
                return d.mcp_servers[d.selected].name;
            case DashboardTab::Agents:
                return d.agents[d.selected].name;
            case DashboardTab::Skills:
                return d.skills[d.selected].name;
        }
        return {};
    };
    if (c == '1' || c == '2' || c == '3') {
        d.tab = static_cast<DashboardTab>(c - '1');
        d.selected = 0;
        d.first_visible = 0;
    } else if (key.code == KeyCode::Up || c == 'k') {
        if (d.selected > 0) --d.selected;
    } else if (key.code == KeyCode::Down || c == 'j') {
        if (n > 0 && d.selected < n - 1) ++d.selected;
    } else if (c == '+') {
        d.form_name.clear();
        d.form_command.clear();
        d.form_args.clear();
        d.form_description.clear();
        d.form_prompt.clear();
        d.form_model.clear();
        d.form_run_as.clear();
        d.form_content.clear();
        d.pending_target.reset();
        d.form_field = 0;
        d.form_open = true;
        d.focus = DashboardFocus::Form;
        d.status = "Fill in the form. Tab to switch fields, Enter to submit, Esc to cancel.";
    } else if (c == 'e') {
        if (!has_row) return none();
        Effects out = none();
        switch (d.tab) {
            case DashboardTab::McpServers: {
                const auto& s = d.mcp_servers[d.selected];
                d.form_name = s.name;
                d.form_command = s.command;
                d.form_args = join(s.args, " ");
                break;
            }
            case DashboardTab::Agents: {
                const auto& a = d.agents[d.selected];
                d.form_name = a.name;
                d.form_description = a.description;
                d.form_model = a.model.value_or("");
                d.form_prompt.clear();
                // The row has no prompt: load the definition so saving keeps it.
                if (valid_extension_name(a.name)) out = cmd(op::AgentLoad{a.name});
                break;
            }
            case DashboardTab::Skills: {
                const auto& s = d.skills[d.selected];
                d.form_name = s.name;
                d.form_description = s.description;
                d.form_run_as = s.run_as;
                d.form_content.clear();
                break;
            }
        }
        d.pending_target = row_name();
        d.form_field = 0;
        d.form_open = true;
        d.focus = DashboardFocus::Form;
        return out;
    } else if (c == 'd') {
        if (!has_row) return none();
        auto name = row_name();
        switch (d.tab) {
            case DashboardTab::McpServers:
                return cmd(op::McpRemove{name});
            case DashboardTab::Agents:
                if (!valid_extension_name(name)) break;
                return cmd(op::AgentDelete{name});
            case DashboardTab::Skills:
                if (!valid_extension_name(name)) break;
                return cmd(op::SkillDelete{name});
        }
        d.status = invalid_name_text(name);
    } else if (c == 'g') {
        if (!has_row) {
            d.status = "No item selected";
            return none();
        }
        bool current = false;
        switch (d.tab) {
            case DashboardTab::McpServers:
                current = d.mcp_servers[d.selected].daily_disabled;
                break;
            case DashboardTab::Agents:
                current = d.agents[d.selected].daily_disabled;
                break;
            case DashboardTab::Skills:
                current = d.skills[d.selected].daily_disabled;
                break;
        }
        auto name = row_name();
        d.status =
            fmt::format("Toggled '{}' to {}", name, !current ? "🔒 Governance Only" : "All Modes");
        return cmd(op::SetGovernanceVisibility{static_cast<ExtensionKind>(d.tab), name, !current});
    } else if (c == 'r') {
        if (!has_row) return none();
        if (d.tab == DashboardTab::McpServers) {
            // Reconnect: a new process of the same server takes the old one's place.
            const auto& s = d.mcp_servers[d.selected];
            d.status = fmt::format("Reconnecting '{}'...", s.name);
            return cmd(op::McpUpdate{s.name, s.command, s.args, ""});
        }
        if (d.tab == DashboardTab::Agents) {
            auto name = row_name();
            d.form_name = name;
            d.form_description.clear();
            d.form_field = 1;
            d.pending_target = "run:" + name;
            d.form_open = true;
            d.focus = DashboardFocus::Form;
            d.status = fmt::format("Enter input for '{}', then Enter to run", name);
        }
    } else if (c == 'v') {
        if (d.tab != DashboardTab::Agents) return none();
        if (d.agent_results.empty()) {
            d.status = "No agent results yet. Run an agent first with 'r'.";
        } else {
            d.results_open = true;
            d.result_selection = 0;
            d.focus = DashboardFocus::Results;
            d.status = "Viewing results. ↑↓ select, Enter inject, Esc back.";
        }
    } else if (c == 'i') {
        if (d.tab != DashboardTab::Agents) return none();
        if (!d.result_selection) {
            d.status = "Select a result first: press 'v' to view results, then 'i' to inject.";
        } else if (*d.result_selection < d.agent_results.size()) {
            return inject(d.agent_results[*d.result_selection]);
        }
    } else if (key.code == KeyCode::Enter) {
        if (!has_row) return none();
        auto name = row_name();
        switch (d.tab) {
            case DashboardTab::McpServers:
                // Its command line at once, its tools once the engine has listed them.
                d.expanded_tools.reset();
                if (d.expanded_server == name) {
                    d.expanded_server.reset();
                    break;
                }
                d.expanded_server = name;
                return cmd(op::McpListTools{name});
            case DashboardTab::Skills:
            case DashboardTab::Agents:
                if (d.detail_name == name) {
                    d.detail_name.reset();
                    d.detail_text.reset();
                } else if (d.tab == DashboardTab::Skills) {
                    const auto& s = d.skills[d.selected];
                    d.detail_name = name;
                    d.detail_text = fmt::format("Name: {}\nDescription: {}\nRun as: {}\n", s.name,
                                                s.description, s.run_as);
                } else {
                    const auto& a = d.agents[d.selected];
                    d.detail_name = name;
                    d.detail_text =
                        fmt::format("📋 Agent: {}\n   Description: {}\n   Model: {}", a.name,
                                    a.description, a.model.value_or("(default)"));
                }
                if (d.tab == DashboardTab::Agents) d.results_open = false;
                break;
        }
    } else if (key.code == KeyCode::Tab) {
        d.focus = d.focus == DashboardFocus::List ? DashboardFocus::Form : DashboardFocus::List;
    } else if (key.code == KeyCode::Esc) {
        leave_dashboard(st, d, true, cx);
    } else if (c == 'q') {
        leave_dashboard(st, d, false, cx);
    }
    return none();
}

// Engine events the dashboard takes itself; true when handled.
bool dashboard_event(DashboardState& d, EngineEvent& event, Effects& out) {
    out = none();
    if (auto* e = as<ev::McpRegistered>(event)) {
        d.status = fmt::format("MCP server '{}' registered", e->name);
        out = cmd(op::McpList{});
    } else if (auto* e = as<ev::McpRemoved>(event)) {
        d.status = fmt::format("MCP server '{}' removed", e->name);
        out = cmd(op::McpList{});
    } else if (auto* e = as<ev::McpListResult>(event)) {
        d.mcp_servers = std::move(e->servers);
    } else if (auto* e = as<ev::McpToolsResult>(event)) {
        if (d.expanded_server == e->server_name) d.expanded_tools = std::move(e->tools);
    } else if (auto* e = as<ev::McpError>(event)) {
        d.status = "MCP Error: " + e->message;
    } else if (auto* e = as<ev::AgentListResult>(event)) {
        d.agents.clear();
        for (auto& a : e->agents)
            d.agents.push_back(AgentRow{std::move(a.name), std::move(a.description),
                                        std::move(a.model), false, a.daily_disabled});
        mark_all_running(d);
    } else if (auto* e = as<ev::SkillListResult>(event)) {
        d.skills = skill_rows_from_infos(std::move(e->skills));
    } else if (auto* e = as<ev::SkillInstalled>(event)) {
        d.status = fmt::format("Skill '{}' installed", e->name);
        out = cmd(op::SkillList{});
    } else if (auto* e = as<ev::SkillDeleted>(event)) {
        d.status = fmt::format("Skill '{}' deleted", e->name);
        out = cmd(op::SkillList{});
    } else if (auto* e = as<ev::GovernanceVisibilityChanged>(event)) {
        switch (e->target) {
            case ExtensionKind::MCP:
                if (auto* r = find_by_name(d.mcp_servers, e->name))
                    r->daily_disabled = e->daily_disabled;
                break;
            case ExtensionKind::Agent:
                if (auto* r = find_by_name(d.agents, e->name))
                    r->daily_disabled = e->daily_disabled;
                break;
            case ExtensionKind::Skill:
                if (auto* r = find_by_name(d.skills, e->name))
                    r->daily_disabled = e->daily_disabled;
                break;
        }
    } else if (auto* e = as<ev::AgentLoaded>(event)) {
        if (d.form_open && d.tab == DashboardTab::Agents && d.pending_target == e->name &&
            d.form_prompt.empty())
            d.form_prompt = std::move(e->system_prompt);
    } else {
        return false;
    }
    return true;
}

// Other events while the dashboard is open belong to the screen it keeps (a running turn
// goes on behind it), so they are applied there rather than lost.
// An engine event for the conversation kept behind another screen: it is handled there as on
// the chat screen itself (a turn goes on or ends, a held prompt goes out).
Effects forward_to_chat(AppState::Screen& saved, EngineEvent& event, Ctx& cx) {
    if (!std::holds_alternative<ReadyState>(saved) &&
        !std::holds_alternative<StreamingState>(saved))
        return ignored();
    AppState inner;
    inner.screen = std::move(saved);
    inner.ids = cx.ids;
    Ctx inner_cx{cx.now, cx.unix_seconds, inner.ids, cx.arrival, cx.previous_enter};
    Effects out;
    bool handled = chat_event(inner, event, inner_cx, out);
    cx.ids = inner.ids;
    saved = std::move(inner.screen);
    return handled ? out : ignored();
}

Effects forward_to_saved(DashboardState& d, EngineEvent& event, Ctx& cx) {
    std::optional<std::string> touched;  // the agent whose running state may change
    if (auto* e = as<ev::AgentStarted>(event)) {
        // A run started while the dashboard is open (a background run): its agent is running.
        bool known = std::any_of(d.agent_results.begin(), d.agent_results.end(),
                                 [&](const auto& r) { return r.result_num == e->result_num; });
        if (!known)
            d.agent_results.push_back(
                AgentResultRow{e->name, e->input, "", e->result_num, 0, RunStatus::Running});
        d.next_result_num = std::max(d.next_result_num, e->result_num + 1);
        touched = e->name;
    }
    if (auto* e = as<ev::AgentCompleted>(event)) {
        touched = e->name;
        for (auto& row : d.agent_results)
            if (row.result_num == e->result_num) {
                row.output = e->output;
                row.status = e->success ? RunStatus::Completed : RunStatus::Failed;
                break;
            }
    }
    Effects out = d.saved_state ? forward_to_chat(d.saved_state->screen, event, cx) : ignored();
    if (touched) mark_running(d, *touched);
    return out;
}

// ---- Governance ----

void governance_event(GovernanceState& g, EngineEvent& event, Ctx& cx, Effects& out) {
    out = none();
    if (auto* e = as<ev::SessionListStructured>(event)) {
        // The governance screen's own list: only governance sessions (dropped when closed).
        if (g.session_picker) {
            g.session_picker->rows = governance_sessions(std::move(e->sessions));
            g.session_picker->selected = 0;
            g.session_picker->first_visible = 0;
        }
    } else if (auto* e = as<ev::GovernanceSessionState>(event)) {
        // The engine reports the session it entered after the screen opened: a prompt sent in
        // between is already on screen and goes after what the session held.
        auto typed = std::exchange(g.transcript.cells.edit(), std::move(e->transcript));
        if (!g.session_arrived)
            for (auto& c : typed) g.transcript.cells.push_back(std::move(c));
        g.session_arrived = true;
        g.transcript.revision = g.transcript.cells.size() + 1;
        g.plan = std::move(e->gov_plan);
    } else if (auto* e = as<ev::GovernancePlanUpdated>(event)) {
        g.plan = std::move(e->gov_plan);
    } else if (auto* e = as<ev::GovernanceTextDelta>(event)) {
        append_assistant_text(g.transcript, cx.ids, cx.now, e->content);
        g.streaming = true;
    } else if (as<ev::GovernanceTextComplete>(event)) {
        g.streaming = false;
    } else if (as<ev::GovernanceTurnStarted>(event)) {
        g.turn_running = true;
    } else if (as<ev::GovernanceTurnComplete>(event)) {
        g.turn_running = false;
        g.ctrl_c_hint = false;
    } else if (auto* e = as<ev::GovernanceToolCallStart>(event)) {
        // A line per call while the session runs: the tool and its input, then how it ended.
        std::string input;
        // What draws as nothing is made visible, as in the conversation's transcript.
        if (!e->tool_input.get().is_null())
            input = " " + visible_text(
                              types::shown_arguments(e->tool_input.get())
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (input.size() > 120) input = input.substr(0, text::prev_boundary(input, 120)) + "\u2026";
        add_cell(g.transcript, cx.ids, cx.now, MessageRole::Tool, e->tool_name + input);
    } else if (auto* e = as<ev::GovernanceToolCallComplete>(event)) {
        auto& cells = g.transcript.cells.edit();
        for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
            if (it->role != MessageRole::Tool) continue;
            if (it->content.rfind(e->tool_name, 0) == 0 &&
                it->content.find(" \u2192 ") == std::string::npos) {
                it->content += fmt::format(" \u2192 {} ({} ms)", e->status, e->duration_ms);
                // A failed call says why: the first line of what it answered, cut at 200.
                if (e->status == "error" && !e->output.empty()) {
                    auto why = std::string_view(e->output);
                    why = why.substr(0, why.find('\n'));
                    std::string shown = visible_text(why);
                    if (shown.size() > 200)
                        shown = shown.substr(0, text::prev_boundary(shown, 200)) + "\u2026";
                    it->content += ": " + shown;
                }
                ++g.transcript.revision;
            }
            break;
        }
    } else if (auto* e = as<ev::StatusUpdate>(event)) {
        // What the engine reports during a governance session (a plan it could not read or
        // save, a busy answer) stays in the session's transcript.
        add_cell(g.transcript, cx.ids, cx.now, MessageRole::System, std::move(e->message));
    } else if (auto* e = as<ev::GovernanceAgentCompleted>(event)) {
        std::string status = e->success ? "completed" : "failed";
        auto it = std::find_if(g.agent_cards.begin(), g.agent_cards.end(),
                               [&](const AgentCard& c) { return c.task_id == e->task_id; });
        if (it != g.agent_cards.end()) {
            it->status = std::move(status);
            it->output_summary = std::move(e->output_summary);
            it->produced_files = std::move(e->produced_files);
            it->finished_at = utc_iso_timestamp(cx.unix_seconds);
        } else {
            g.agent_cards.push_back(AgentCard{std::move(e->task_id), std::move(e->agent_name),
                                              std::move(status), std::move(e->produced_files),
                                              std::move(e->output_summary),
                                              utc_iso_timestamp(cx.unix_seconds)});
        }
    } else if (auto* e = as<ev::AgentStarted>(event)) {
        // The runs the session dispatched, by result number, from their start.
        g.agent_cards.push_back(AgentCard{fmt::format("#{}", e->result_num),
                                          std::move(e->name),
                                          "running",
                                          {},
                                          std::nullopt,
                                          std::nullopt});
    } else if (auto* e = as<ev::AgentCompleted>(event)) {
        auto key = fmt::format("#{}", e->result_num);
        auto it = std::find_if(g.agent_cards.begin(), g.agent_cards.end(),
                               [&](const AgentCard& c) { return c.task_id == key; });
        if (it == g.agent_cards.end())
            it = g.agent_cards.insert(g.agent_cards.end(),
                                      AgentCard{key, e->name, "", {}, std::nullopt, std::nullopt});
        it->status = e->success ? "completed" : "failed";
        it->output_summary = std::move(e->output);
        it->finished_at = utc_iso_timestamp(cx.unix_seconds);
    } else if (auto* e = as<ev::GovernanceAskUser>(event)) {
        QuestionDialog q;
        q.question = std::move(e->question);
        q.choices = std::move(e->choices);
        q.tool_id = std::move(e->tool_id);
        // What draws as nothing is made visible: a call asked about is seen as it will run.
        if (e->context) q.context = visible_text(*e->context);
        q.question_type = e->question_type;
        q.confirm = false;
        g.question = std::move(q);
    } else {
        out = ignored();
    }
}

}  // namespace

void open_wizard(AppState& st, ReadyState&& kept, std::string name, std::string description,
                 std::string system_prompt, std::string model, bool editing) {
    WizardState w;
    w.name = std::move(name);
    w.description = std::move(description);
    w.system_prompt = std::move(system_prompt);
    w.model = std::move(model);
    if (editing) {
        w.input = w.name;
        w.cursor = w.input.size();
    }
    w.kept = std::move(kept);
    st.screen = std::move(w);
}

void open_dashboard(AppState& st, AppState::Screen saved, std::uint64_t next_result_num) {
    DashboardState d;
    AppState box;
    box.screen = std::move(saved);
    d.saved_state = Box<AppState>(std::move(box));
    d.next_result_num = next_result_num;
    st.screen = std::move(d);
}

Effects error_key(AppState& st, const KeyInput& key, Ctx& cx) {
    auto& e = *st.as<ErrorScreen>();
    bool space = key.code == KeyCode::Char && key.ch == U' ';
    if (key.code != KeyCode::Enter && key.code != KeyCode::Esc && !space) return ignored();
    if (e.resume) {
        auto kept = e.resume.take();
        st.screen = std::move(kept.screen);
    } else {
        st.screen = make_ready(e.resume_mode, cx.now, cx.ids);
    }
    return none();
}

Effects wizard_key(AppState& st, const KeyInput& key, Ctx& cx) {
    (void)cx;
    auto& w = *st.as<WizardState>();
    if (key.code == KeyCode::Esc) {
        auto kept = std::move(w.kept);
        st.screen = std::move(kept);
        return none();
    }
    if (w.step == WizardStep::Confirm) {
        if (key.code != KeyCode::Enter) return ignored();
        op::AgentSave save{std::move(w.name), std::move(w.description), std::move(w.system_prompt),
                           std::move(w.model)};
        auto kept = std::move(w.kept);
        st.screen = std::move(kept);
        return cmd(std::move(save));
    }
    if (key.code == KeyCode::Enter) {
        auto t = std::string(text::trim(w.input));
        auto advance = [&](std::string& answer, const std::string& next_input, WizardStep next) {
            answer = std::move(t);
            w.input = next_input;
            w.cursor = w.input.size();
            w.step = next;
        };
        switch (w.step) {
            case WizardStep::Name:
                if (!types::is_valid_agent_name(t)) break;
                advance(w.name, w.description, WizardStep::Description);
                break;
            case WizardStep::Description:
                if (t.empty()) break;
                advance(w.description, w.system_prompt, WizardStep::SystemPrompt);
                break;
            case WizardStep::SystemPrompt:
                if (t.empty()) break;
                advance(w.system_prompt, w.model, WizardStep::Model);
                break;
            case WizardStep::Model:
                w.model = std::move(t);
                w.step = WizardStep::Confirm;
                break;
            case WizardStep::Confirm:
                break;
        }
        return none();
    }
    return edit_line(w.input, w.cursor, key) ? none() : ignored();
}

// The governance session list: arrows choose, Enter resumes the chosen session, Esc or Ctrl+E
// closes it. While it is open no other key acts.
Effects governance_picker_key(GovernanceState& g, const KeyInput& key) {
    auto& p = *g.session_picker;
    switch (key.code) {
        case KeyCode::Esc:
            g.session_picker.reset();
            return none();
        case KeyCode::Up:
            if (p.selected > 0) --p.selected;
            if (p.selected < p.first_visible) p.first_visible = p.selected;
            return none();
        case KeyCode::Down:
            if (p.selected + 1 < p.rows.size()) ++p.selected;
            if (p.selected >= p.first_visible + 8) p.first_visible = p.selected - 7;
            return none();
        case KeyCode::Enter: {
            if (p.selected >= p.rows.size()) return none();
            auto id = p.rows[p.selected].id;
            g.session_picker.reset();
            return cmd(op::ResumeGovernanceSession{std::move(id)});
        }
        case KeyCode::Char:
            if (key.ctrl && key.ch == U'e') {
                g.session_picker.reset();
                return none();
            }
            return ignored();
        default:
            return ignored();
    }
}

Effects governance_key(AppState& st, const KeyInput& key, Ctx& cx) {
    auto& g = *st.as<GovernanceState>();
    // Ctrl+C quits from here as from the idle chat screen, so that governance need not be left
    // first; while a governance turn runs it only says, as the chat screen does, that Esc stops
    // the turn first.
    const bool ctrl_c = key.code == KeyCode::Char && key.ctrl && key.ch == U'c';
    g.ctrl_c_hint = ctrl_c && (g.turn_running || g.streaming);
    if (ctrl_c) return g.ctrl_c_hint ? none() : Effects{effect::Quit{}};
    if (g.session_picker) return governance_picker_key(g, key);
    if (key.code == KeyCode::Char && key.ctrl && key.ch == U'e' && !g.streaming &&
        !g.turn_running && !g.question) {
        g.session_picker = SessionPickerState{};
        return cmd(op::SessionList{});
    }
    if (g.question) {
        // A call asked about is approved only while all of it is on the screen: a Yes to one
        // the present size cannot show whole waits for a larger terminal (the dialog says so).
        if (key.code == KeyCode::Enter && g.question->question_type == QuestionType::Confirm &&
            g.question->confirm && g.question->tool_id.starts_with("approval:") &&
            !question_shown_whole(*g.question, st.screen_width, st.screen_height))
            return none();
        // Enter answers only once the question was there to read: not one held down, typed
        // ahead or pasted; one held back is marked in the dialog.
        if (key.code == KeyCode::Enter && !cx.enter_answers(g.question->shown_at)) {
            g.question->enter_held = !cx.enter_waits();
            return none();
        }
        // The governance session waits for this answer; keys compose it until Enter.
        if (auto answer = question_key(*g.question, key)) {
            g.question.reset();
            return cmd(std::move(*answer));
        }
        return none();
    }
    switch (key.code) {
        case KeyCode::Enter: {
            auto line = std::move(g.input);
            g.input.clear();
            g.cursor = 0;
            if (line.empty()) return none();
            // The prompt shows at once, as in the conversation screen.
            add_cell(g.transcript, cx.ids, cx.now, MessageRole::User, line);
            g.scroll.reset();
            g.turn_running = true;
            return cmd(op::SubmitPrompt{std::move(line), InteractionMode::Governance});
        }
        case KeyCode::Esc: {
            if (g.turn_running) {
                // The same key as on the chat screen: the running turn stops, the screen stays.
                g.turn_running = false;
                g.streaming = false;
                add_cell(g.transcript, cx.ids, cx.now, MessageRole::System, "⏹ Cancelled.");
                return cmd(op::Cancel{});
            }
            // Back to the conversation Ctrl+G left and its mode, the engine told the same mode:
            // a fresh screen in Act while the engine switched to Ask would show one mode and run
            // another, and would drop the conversation the user came from.
            InteractionMode mode = InteractionMode::Act;
            if (g.saved) {
                auto ready = std::move(*g.saved);
                mode = usable_mode(ready.mode);
                ready.mode = mode;
                st.screen = std::move(ready);
            } else {
                st.screen = make_ready(mode, cx.now, cx.ids);
            }
            return cmd(op::SetMode{mode});
        }
        default:
            return edit_line(g.input, g.cursor, key) ? none() : ignored();
    }
}

Effects dashboard_key(AppState& st, const KeyInput& key, Ctx& cx) {
    auto& d = *st.as<DashboardState>();
    if (d.form_open && d.focus == DashboardFocus::Form) return form_key(d, key);
    if (d.results_open && d.focus == DashboardFocus::Results) return results_key(d, key);
    return list_key(st, d, key, cx);
}

// How long the model has been silent, once that is worth showing. Waits on the user (approval,
// a question) or on a running tool are not the model's.
static std::optional<std::uint64_t> model_silence(const StreamingState& s, Instant now) {
    constexpr auto kShowAfter = std::chrono::seconds(5);
    if (s.approval_pending || s.question) return std::nullopt;
    // Nor is a hook the engine waits for (it says so on the status line).
    if (s.status_line && s.status_line->starts_with("waiting for hook '")) return std::nullopt;
    for (const auto& b : s.blocks)
        if (auto* tool = std::get_if<block::Tool>(&b); tool && !tool->result) return std::nullopt;
    auto quiet = now - s.last_event_at;
    if (quiet < kShowAfter) return std::nullopt;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
}

Effects shared_message(AppState& st, AppMessage& m, Ctx& cx) {
    if (auto* event = std::get_if<EngineEvent>(&m.body)) {
        if (st.as<ReadyState>() || st.as<StreamingState>()) return ignored();
        Effects out;
        if (auto* e = as<ev::Error>(*event)) {
            show_error(st, std::move(*e), cx, out);
            return out;
        }
        if (auto* d = st.as<DashboardState>()) {
            if (dashboard_event(*d, *event, out)) return out;
            return forward_to_saved(*d, *event, cx);
        }
        if (auto* e = st.as<ErrorScreen>(); e && e->resume)
            return forward_to_chat(e->resume->screen, *event, cx);
        // The idle screen kept behind the wizard or governance hears that its turn has ended;
        // a prompt held for it goes once that screen is back (see update_state).
        const bool turn_completed = as<ev::TurnCompleted>(*event) != nullptr;
        if (auto* w = st.as<WizardState>(); w && turn_completed) w->kept.turn_open = false;
        if (auto* g = st.as<GovernanceState>()) {
            if (g->saved && turn_completed) g->saved->turn_open = false;
            governance_event(*g, *event, cx, out);
            return out;
        }
        return ignored();
    }
    if (auto* scroll = std::get_if<msg::Scroll>(&m.body)) {
        auto* g = st.as<GovernanceState>();
        if (!g) return ignored();
        // The same clamp to what is drawn as the chat transcript's.
        std::uint64_t at = g->scroll.value_or(kFollowEnd);
        scroll_within(at, g->extent, transcript_line_count(g->transcript), scroll->delta);
        g->scroll = at == kFollowEnd ? std::nullopt : std::optional<std::uint64_t>(at);
        return none();
    }
    if (auto* extent = std::get_if<msg::TranscriptExtent>(&m.body)) {
        if (auto* c = st.chat()) set_extent(*c, *extent);
        if (auto* g = st.as<GovernanceState>()) {
            g->extent = *extent;
            if (g->scroll && *g->scroll > extent->last_offset) g->scroll = extent->last_offset;
        }
        return ignored();
    }
    if (auto* extent = std::get_if<msg::ErrorLogExtent>(&m.body)) {
        if (auto* c = st.chat()) set_error_log_extent(*c, *extent);
        return ignored();
    }
    if (auto* size = std::get_if<msg::Resize>(&m.body)) {
        st.screen_width = size->width;
        st.screen_height = size->height;
        // The calls' rows are cut anew at the new size: the rows shown before are not those rows,
        // so the full view starts again at the top and Enter pages on until each row of the
        // present size has been on the screen. Any resize counts, one that ends at the size it
        // started from too (the terminal may have drawn another size meanwhile).
        if (auto* s = st.as<StreamingState>(); s && s->approval_pending) {
            s->approval_scroll = 0;
            s->approval_drawn.reset();
        }
        return none();
    }
    if (std::get_if<msg::Tick>(&m.body)) {
        if (auto* s = st.as<StreamingState>()) {
            ++s->ticks;
            s->waiting_secs = model_silence(*s, cx.now);
        }
        return none();
    }
    if (auto* paste = std::get_if<msg::Paste>(&m.body)) {
        if (auto* d = st.as<DashboardState>()) {
            if (d->form_open && d->focus == DashboardFocus::Form) {
                focused_field(*d) += paste->text;
            }
            return none();
        }
        if (auto* g = st.as<GovernanceState>()) {
            g->cursor = text::insert_at(g->input, g->cursor, paste->text);
            return none();
        }
        return ignored();
    }
    return ignored();
}

}  // namespace zv::app_state::reducer
