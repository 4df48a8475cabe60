// Governance mode's session: entering and leaving the mode, the governance session (created, or
// restored with its turns and plan file), the plan file's atomic save, the governance tools'
// registration, and the agent requests and visibility commands the mode brings.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "agent/agent_def.hpp"
#include "core/conversation/history.hpp"
#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "core/prompts.hpp"
#include "governance/tools.hpp"
#include "persistence/messages.hpp"
#include "persistence/timestamp.hpp"
#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"
#include "platform/own_files.hpp"
#include "platform/page_reads_only.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "types/tool_call.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
namespace ev = types::ev;
namespace pmsg = persistence::msg;

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// What is wrong with the plan's dependency edges: edges to missing tasks, self-edges, cycles.
std::vector<std::string> dependency_problems(const types::GovPlan& plan) {
    std::vector<std::string> out;
    std::map<std::string, std::vector<std::string>> next;
    for (const auto& e : plan.dependencies) {
        if (e.task_id == e.depends_on) {
            out.push_back(fmt::format("task '{}' depends on itself", e.task_id));
            continue;
        }
        bool ok = true;
        for (const auto* id : {&e.task_id, &e.depends_on})
            if (!plan.root.find(*id)) {
                out.push_back(fmt::format("an edge names the missing task '{}'", *id));
                ok = false;
            }
        if (ok) next[e.task_id].push_back(e.depends_on);
    }
    // Depth-first search with colours; an edge to a grey task closes a cycle.
    std::map<std::string, int> colour;
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& id) {
        colour[id] = 1;
        path.push_back(id);
        for (const auto& to : next[id]) {
            if (colour[to] == 1) {
                auto from = std::find(path.begin(), path.end(), to);
                std::string ring;
                for (auto it = from; it != path.end(); ++it) ring += "'" + *it + "' → ";
                out.push_back(fmt::format("the dependencies form a cycle: {}'{}'", ring, to));
            } else if (colour[to] == 0) {
                visit(to);
            }
        }
        path.pop_back();
        colour[id] = 2;
    };
    for (const auto& [id, _] : next)
        if (colour[id] == 0) visit(id);
    return out;
}

}  // namespace

bool is_governance_session_id(std::string_view id) {
    if (id.size() != 40 || !id.starts_with("gov-")) return false;
    for (std::size_t i = 4; i < id.size(); ++i) {
        auto k = i - 4;
        bool dash = k == 8 || k == 13 || k == 18 || k == 23;
        if (dash ? id[i] != '-' : !is_lower_hex(id[i])) return false;
    }
    return true;
}

void Engine::governance_system_line(std::string text) {
    // A status line, which the governance screen keeps in its transcript; an error event would
    // close the screen.
    emit(ev::StatusUpdate{std::move(text)});
}

// ---- Registration ----

void Engine::register_governance_tools() {
    // A queue of its own that cannot fill, so no request of the tools is ever lost to the
    // interface's 32 command slots.
    governance_requests.emplace(0);
    governance_state = std::make_shared<governance::SharedGovernanceState>(
        agents_dir.value_or(std::filesystem::path()), scope_folders, governance_requests,
        agent_results);
    for (auto& t : governance::make_governance_tools(governance_state))
        tool_registry.register_tool(std::move(t));
    refresh_known_tool_names();
    lg().info("Engine: registered 13 governance tools (agents folder {})",
              agents_dir ? agents_dir->string() : "none");
}

void Engine::serve_governance_requests() {
    if (!governance_requests) return;
    for (;;) {
        auto got = governance_requests->try_recv();
        if (!got.value) return;
        if (auto* s = std::get_if<types::op::SpawnAgent>(&*got.value)) {
            lg().info("Governance: spawning agent '{}' (result #{})", s->name, s->result_num);
            start_agent_run(*s, true);
        } else if (auto* c = std::get_if<types::op::AgentGovernanceCreated>(&*got.value)) {
            handle_agent_governance_created(c->name);
        }
    }
}

void Engine::start_agent_run(const types::op::SpawnAgent& s, bool is_governance) {
    if (agent_spawner) {
        agent_spawner(*this, s, is_governance);
        return;
    }
    emit(ev::AgentCompleted{s.result_num, s.name, "Agent operations are not available yet", false});
}

// ---- Entering and leaving ----

void Engine::enter_governance(std::optional<std::string> resume_id) {
    if (resume_id && !is_governance_session_id(*resume_id)) {
        lg().warn("Engine: refusing to resume governance session with a malformed id");
        emit(ev::Error{types::ErrorKind::Internal,
                       fmt::format("Not a governance session id: '{}'", *resume_id), false});
        return;
    }
    // Coming from a normal session: that is where leaving goes back to.
    if (!in_governance) return_session_id = session_id;
    // A plan of an earlier governance session is not this session's plan.
    if (in_governance) save_governance_session();
    const bool resuming = resume_id.has_value();
    if (resuming) lg().info("Engine: resuming governance session {}", *resume_id);
    governance_session_id = std::move(resume_id);
    in_governance = false;
    previous_mode = mode;
    mode = static_cast<std::uint8_t>(types::InteractionMode::Governance);
    live_mode->store(mode);
    platform::set_pages_read_only(false);
    restore_governance_session();
    if (!resuming)
        lg().info("Engine: switched to Governance mode (gov_session={})",
                  governance_session_id.value_or("new"));
}

void Engine::leave_governance() {
    save_governance_session();
    in_governance = false;
    gov_plan.reset();
    auto back = std::exchange(return_session_id, std::nullopt);
    if (back) {
        if (*back != session_id.value_or("")) handle_engine_session_switch(*back);
    } else {
        // Entered without a session: the conversation goes on in a fresh one. It is filed in the
        // store, so the turns that follow are kept like any other session's.
        auto id = "sess-" + persistence::new_uuid();
        session_id = id;
        messages.clear();
        turn_seq = 0;
        file_session(
            pmsg::CreateSession{id, std::nullopt, model, provider_name, project_id, "normal"});
        emit(ev::SessionSwitched{id});
    }
    lg().info("Engine: exited Governance mode");
}

// ---- The session ----

void Engine::create_governance_session() {
    auto id = "gov-" + persistence::new_uuid();
    lg().info("Engine: creating new governance session {}", id);
    gov_plan_file = data_dir / "plans" / (id + ".json");
    file_session(
        pmsg::CreateSession{id, std::nullopt, model, provider_name, project_id, "governance"});
    governance_session_id = id;
    session_id = id;
    in_governance = true;
    turn_seq = 0;
    // A new session starts without a plan: no earlier plan may be saved into its file.
    gov_plan.reset();
    messages.clear();
    std::vector<llm::ToolDefinition> agents;
    for (auto& d : tool_registry.definitions())
        if (d.name.starts_with("agent-")) agents.push_back(std::move(d));
    messages.push_back(llm::ChatMessage::system(build_governance_system_prompt(agents)));
    emit(ev::GovernanceSessionState{id, "Untitled", {}, std::nullopt});
}

void Engine::restore_governance_session() {
    if (!governance_session_id) return create_governance_session();
    const auto id = *governance_session_id;
    lg().info("Engine: restoring governance session {}", id);
    std::vector<persistence::TurnRecord> turns;
    std::string title;
    std::int32_t stored_max = 0;
    if (persist_tx) {
        if (auto r = persistence::ask(*persist_tx, pmsg::LoadTurns{id, {}}, timings.persist_wait))
            turns = std::move(*r);
        if (auto r =
                persistence::ask(*persist_tx, pmsg::GetSessionTitle{id, {}}, timings.persist_wait))
            title = std::move(*r);
        if (auto r =
                persistence::ask(*persist_tx, pmsg::GetMaxTurnSeq{id, {}}, timings.persist_wait);
            r && *r)
            stored_max = **r;
    }
    messages.clear();
    for (const auto& t : turns) {
        if (t.role == "user") {
            messages.push_back(llm::ChatMessage::user(t.content));
        } else if (t.role == "assistant") {
            auto m = llm::ChatMessage::assistant(t.content);
            // The calls come back with the turn, so the tool results that follow have their call.
            if (t.tool_calls)
                if (auto calls = types::tool_calls_from_json(*t.tool_calls);
                    calls && !calls->empty())
                    m.tool_calls = std::move(*calls);
            messages.push_back(std::move(m));
        } else if (t.role == "tool") {
            std::string call_id = t.id, content = t.content;
            auto j = zv::parse_json_bounded<nlohmann::json>(t.content);
            if (!j.is_discarded()) {
                content.clear();
                if (j.is_object()) {
                    if (auto it = j.find("tool_call_id"); it != j.end() && it->is_string())
                        call_id = *it;
                    if (auto it = j.find("result"); it != j.end() && it->is_string()) content = *it;
                }
            }
            messages.push_back(llm::ChatMessage::tool(std::move(call_id), std::move(content)));
        }
    }
    // A result whose call was not stored (an older record) would make the request invalid.
    drop_orphan_tool_results(messages);
    in_governance = true;
    session_id = id;
    turn_seq = static_cast<std::uint32_t>(std::max(stored_max, 0));
    gov_plan_file = data_dir / "plans" / (id + ".json");
    load_governance_plan(id);

    // Stored calls come back as the lines the running session showed: the tool and its input,
    // then how it ended; the note of the calls and the results' JSON are not shown as text.
    std::vector<types::MessageCell> transcript;
    std::vector<std::pair<std::string, std::size_t>> open_calls;  // call id, its cell
    auto add = [&](types::MessageRole role, std::string content, const std::string& id) {
        types::MessageCell c;
        c.role = role;
        c.content = std::move(content);
        c.timestamp = std::chrono::steady_clock::now();
        c.id = id;
        transcript.push_back(std::move(c));
    };
    for (const auto& t : turns) {
        if (t.role == "tool") {
            if (auto r = types::stored_tool_result(t.content)) {
                auto it = std::find_if(open_calls.begin(), open_calls.end(),
                                       [&](const auto& o) { return o.first == r->call_id; });
                std::size_t at = transcript.size();
                if (it == open_calls.end()) {
                    add(types::MessageRole::Tool, r->name, t.id);
                } else {
                    at = it->second;
                    open_calls.erase(it);
                }
                const char* status = r->result == "cancelled"         ? "cancelled"
                                     : r->result.starts_with("Error") ? "error"
                                                                      : "completed";
                transcript[at].content += fmt::format(" \u2192 {}", status);
                continue;
            }
        }
        if (t.role == "assistant" && t.tool_calls) {
            auto calls = types::tool_calls_from_json(*t.tool_calls);
            if (calls && !calls->empty()) {
                auto text = types::text_before_call_note(t.content);
                if (!text.empty()) add(types::MessageRole::Assistant, std::string(text), t.id);
                for (const auto& call : *calls) {
                    std::string input;
                    auto args = zv::parse_json_bounded<nlohmann::json>(call.function.arguments);
                    if (!args.is_discarded() && !args.is_null())
                        input = " " +
                                args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                    if (input.size() > 120)
                        input = input.substr(0, utf8_prefix_len(input, 120)) + "\u2026";
                    open_calls.emplace_back(call.id, transcript.size());
                    add(types::MessageRole::Tool, call.function.name + input,
                        fmt::format("{}:{}", t.id, call.id));
                }
                continue;
            }
        }
        add(t.role == "assistant" ? types::MessageRole::Assistant
            : t.role == "user"    ? types::MessageRole::User
            : t.role == "tool"    ? types::MessageRole::Tool
                                  : types::MessageRole::System,
            t.content, t.id);
    }
    emit(ev::GovernanceSessionState{id, title.empty() ? "Untitled" : title, std::move(transcript),
                                    gov_plan});
}

// A stored plan is the program's own JSON; one larger than this is not read.
constexpr std::size_t kPlanFileLimit = 16 * 1024 * 1024;

void Engine::load_governance_plan(const std::string& id) {
    gov_plan.reset();
    if (!gov_plan_file) return;
    platform::ReadOptions options;
    options.no_follow = true;
    auto text = platform::read_regular_file(*gov_plan_file, kPlanFileLimit, nullptr, options);
    if (!text && text.error().kind != platform::ReadFailure::Kind::TooLarge) {
        if (text.error().error_number != ENOENT)
            governance_system_line(fmt::format(
                "The governance plan of session {} cannot be read: {}", id, text.error().reason));
        return;
    }
    // One past the limit is damaged like one that does not parse: kept aside below.
    auto parsed =
        text ? types::gov_plan_from_json(*text) : Result<types::GovPlan>(err(text.error().reason));
    if (!parsed) {
        // Kept aside under a name no later save writes, so the damaged plan is not lost.
        auto bak = *gov_plan_file;
        bak += ".bak";
        std::error_code ec;
        for (int n = 1; fs::exists(fs::symlink_status(bak, ec)); ++n) {
            bak = *gov_plan_file;
            bak += fmt::format(".bak.{}", n);
        }
        fs::rename(*gov_plan_file, bak, ec);
        lg().error("Engine: governance plan file {} cannot be read ({}); kept as {}",
                   gov_plan_file->string(), parsed.error(), bak.string());
        governance_system_line(fmt::format(
            "The governance plan of this session could not be read ({}). It was kept as {}; the "
            "session goes on without a plan.",
            parsed.error(), bak.filename().string()));
        return;
    }
    auto& plan = parsed.value();
    auto problems = dependency_problems(plan);
    if (!problems.empty()) {
        std::string joined;
        for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
        lg().warn("Engine: governance plan {} has dependency problems: {}", plan.id, joined);
        governance_system_line("The governance plan's dependencies are inconsistent: " + joined);
    }
    // The tools work on the restored plan too, so its id keeps working after a restart.
    if (governance_state) {
        auto g = governance_state->lock();
        g->plan_map[plan.id] = plan;
    }
    gov_plan = types::SharedGovPlan(std::move(plan));
}

void Engine::save_governance_session() {
    if (!gov_plan_file || !gov_plan) return;
    // Beneath the data folder with no link followed: a linked plans folder is an error.
    auto written = platform::write_file_beneath(
        data_dir, fs::path("plans") / gov_plan_file->filename(), gov_plan->text(), 0600, true);
    if (auto why = written ? std::nullopt : std::optional<std::string>(written.error())) {
        lg().error("Engine: failed to save governance plan {}: {}", gov_plan_file->string(), *why);
        governance_system_line(fmt::format(
            "The governance plan could not be saved ({}); it is kept in memory.", *why));
        return;
    }
    lg().debug("Engine: GovPlan persisted to {}", gov_plan_file->string());
}

// ---- Agents and visibility ----

void Engine::handle_agent_governance_created(const std::string& name) {
    if (!agents_dir) {
        lg().error("Governance agent '{}' not found after creation", name);
        return;
    }
    auto def = agent::AgentManager(*agents_dir, false).load(name);
    if (!def) {
        lg().error("Failed to load governance agent '{}': {}", name, def.error().display());
        return;
    }
    if (!*def) {
        lg().error("Governance agent '{}' not found after creation", name);
        return;
    }
    const bool daily_disabled = (*def)->daily_disabled;
    if (governance_agent_registrar) governance_agent_registrar(*this, name, daily_disabled);
    refresh_known_tool_names();
    lg().info("Governance agent '{}' registered (governance-only, daily_disabled={})", name,
              daily_disabled);
    // The state the definition really has, not the one the tool asked for.
    emit(ev::GovernanceVisibilityChanged{types::ExtensionKind::Agent, name, daily_disabled});
}

void Engine::handle_set_governance_visibility(const types::op::SetGovernanceVisibility& v) {
    using K = types::ExtensionKind;
    std::optional<bool> reached;
    switch (v.target) {
        case K::MCP:
            for (auto& m : mcp_servers)
                if (m.name == v.name) {
                    m.daily_disabled = v.daily_disabled;
                    reached = m.daily_disabled;
                    break;
                }
            // The server's tools are offered or withdrawn to match. Its process keeps running and
            // no other server is started anew: a full registration run would restart every
            // configured server for a change of one flag, at the cost of the program's start.
            if (reached) reoffer_mcp_tools(v.name, false, false);
            break;
        case K::Agent: {
            if (!agents_dir) break;
            agent::AgentManager agents(*agents_dir, false);
            auto def = agents.load(v.name);
            if (!def || !*def) break;
            reached = (*def)->daily_disabled;
            auto changed = **def;
            changed.daily_disabled = v.daily_disabled;
            if (auto saved = agents.save(changed); !saved)
                lg().error("Failed to save agent '{}': {}", v.name, saved.error().display());
            else
                reached = v.daily_disabled;
            if (governance_agent_registrar) governance_agent_registrar(*this, v.name, *reached);
            refresh_known_tool_names();
            break;
        }
        case K::Skill:
            if (skill_store && skill_store->find(v.name)) {
                if (auto set = skill_store->set_daily_disabled(v.name, v.daily_disabled); set) {
                    reached = v.daily_disabled;
                } else {
                    emit(ev::Error{types::ErrorKind::Internal,
                                   fmt::format("Failed to change skill '{}': {}", v.name,
                                               set.error().display()),
                                   false});
                    return;
                }
            }
            break;
    }
    // Nothing reached is an Error, not the event: the event would flip the row's flag on screen
    // while nothing changed, and the user would hear nothing of it.
    if (!reached) {
        emit(ev::Error{types::ErrorKind::Internal,
                       fmt::format("Nothing named '{}' to change", v.name), false});
        return;
    }
    // The state reached, which is not always the one asked for.
    emit(ev::GovernanceVisibilityChanged{v.target, v.name, *reached});
}

}  // namespace zv::core
