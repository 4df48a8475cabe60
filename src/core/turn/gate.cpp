// The one gate: a call's effect resolved once, judged by its mode, named on its card.
#include "core/turn/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "agent/agent_def.hpp"
#include "agent/tool_proxy.hpp"
#include "core/turn/tool_args.hpp"
#include "tools/argument_schema.hpp"
#include "tools/files/write_file.hpp"
#include "tools/operation_keys.hpp"
#include "tools/paths.hpp"
#include "tools/registry.hpp"
#include "types/call_reading.hpp"
#include "types/shown_arguments.hpp"

namespace zv::core {
namespace {

// A key the tool's schema does not name that could pass on the card for one it does: letters
// from another script ("cоmmand" with a Cyrillic о), blanks that draw it as a value's
// continuation, controls. The tool never reads it, so the card would show what does not run.
std::optional<std::string> foreign_key_fault(const nlohmann::json& schema,
                                             const nlohmann::json& args) {
    if (!schema.is_object() || !args.is_object()) return std::nullopt;
    const auto props = schema.find("properties");
    if (props == schema.end() || !props->is_object()) return std::nullopt;
    for (const auto& [key, value] : args.items()) {
        if (props->contains(key)) continue;
        const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-' || c == '.';
        });
        if (plain) continue;
        std::string known;
        for (const auto& [name, _] : props->items()) known += (known.empty() ? "" : ", ") + name;
        return fmt::format(
            "the key {} is not an argument of this tool, which reads: {}",
            nlohmann::json(key).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace),
            known);
    }
    return std::nullopt;
}

using tools::ToolCategory;
using types::InteractionMode;

std::string string_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool uses_tools(const std::optional<std::vector<std::string>>& list) {
    return !list || !list->empty();
}

// A chunk of an open stream reaches the stream's file, whatever a path beside it says: a path
// that names another file is refused, and the call goes on naming the stream's file, so the card,
// the mode, the scope and the tool all see the file that is written.
void resolve_chunk(CallEffect& e) {
    const auto id = string_arg(e.args, "stream_id");
    auto file = tools::write_stream_file(id);
    if (!file) {
        e.refusal = fmt::format(
            "Error: write_file refused: stream '{}' not found — it may have been closed or never "
            "opened",
            id);
        return;
    }
    const auto want = file->lexically_normal();
    for (auto key : types::kPathKeys) {
        auto it = e.args.find(std::string(key));
        if (it == e.args.end()) continue;
        if (!it->is_string() ||
            std::filesystem::path(it->get<std::string>()).lexically_normal() != want) {
            e.refusal = fmt::format(
                "Error: write_file refused: stream '{}' writes to '{}', but '{}' names {}; send "
                "the chunk with its stream_id alone",
                id, file->string(), key,
                it->is_string() ? "'" + it->get<std::string>() + "'" : std::string("no path"));
            return;
        }
        e.args.erase(it);
    }
    e.args["path"] = file->string();
    e.file = file->string();
    e.stream_chunk = true;
}

// The definition an agent start runs, or the refusal that says why there is none.
void resolve_agent(const GateRoad& road, CallEffect& e, const std::string& name) {
    if (!road.starts || !road.starts->agent) {
        e.refusal = fmt::format("Error: agent '{}' not found", name);
        return;
    }
    auto found = road.starts->agent(name);
    if (!found) {
        e.refusal = fmt::format("Error loading agent '{}': {}", name, found.error());
        return;
    }
    if (!*found) {
        e.refusal = fmt::format("Error: agent '{}' not found", name);
        return;
    }
    e.starts.push_back(
        {"agent", name, std::make_shared<const agent::AgentDef>(std::move(**found))});
}

std::optional<agent::AgentDef> find_skill(const GateRoad& road, const std::string& name) {
    if (!road.starts || !road.starts->skill) return std::nullopt;
    return road.starts->skill(name);
}

void resolve_starts(const GateRoad& road, CallEffect& e) {
    const auto& reg = *road.registry;
    if (auto* proxy = agent::as_agent_proxy(reg.get_ref(e.tool))) {
        resolve_agent(road, e, proxy->agent_name());
        return;
    }
    if (e.tool == "run_skill") {
        // A skill that runs inline starts nothing; one that is not found is the tool's to say.
        auto name = string_arg(e.args, "name");
        if (auto def = find_skill(road, name))
            e.starts.push_back(
                {"skill", name, std::make_shared<const agent::AgentDef>(std::move(*def))});
        return;
    }
    if (e.tool == "run_background" && string_arg(e.args, "operation") == "start_agent") {
        e.background_start = true;
        auto name = string_arg(e.args, "agent_name");
        if (name.empty()) return;  // the tool names the missing field
        if (auto k = e.args.find("kind"); k != e.args.end() && !k->is_string()) {
            e.refusal = "Error: 'kind' must be 'agent' or 'skill' as a string";
            return;
        }
        auto kind = e.args.contains("kind") ? string_arg(e.args, "kind") : std::string("agent");
        if (kind == "skill") {
            auto def = find_skill(road, name);
            if (!def) {
                e.refusal = fmt::format(
                    "Error: skill '{}' not found, or it does not run as a sub-agent", name);
                return;
            }
            e.starts.push_back(
                {"skill", name, std::make_shared<const agent::AgentDef>(std::move(*def))});
        } else if (kind == "agent") {
            resolve_agent(road, e, name);
        } else {
            e.refusal = fmt::format("Error: unknown kind '{}' — must be 'agent' or 'skill'", kind);
        }
        return;
    }
    if (e.tool == "govern_dispatch" && road.starts && road.starts->dispatch_workers) {
        // Agents the engine cannot start are the tool's to report; the others are named.
        for (const auto& name : road.starts->dispatch_workers(e.args)) {
            if (!road.starts->agent) break;
            auto found = road.starts->agent(name);
            if (found && *found)
                e.starts.push_back(
                    {"agent", name, std::make_shared<const agent::AgentDef>(std::move(**found))});
        }
    }
}

// What the declaration says that the arguments on the card do not: the file each write really
// reaches when a link (or "..") leads elsewhere than the path sent, the file a write names
// nowhere in its arguments (an agent's definition, a skill), the folder a search reads, and the
// mark of the assistant's own files.
std::string declared_text(const CallEffect& e) {
    std::string out;
    std::vector<std::string> named;  // the paths the arguments show
    if (e.args.is_object())
        for (const auto& [k, v] : e.args.items())
            if (v.is_string()) named.push_back(v.get<std::string>());
    auto shown = [&](const std::filesystem::path& p) {
        for (const auto& n : named)
            if (tools::resolve_path(n).lexically_normal() == p.lexically_normal()) return true;
        return false;
    };
    for (std::size_t i = 0; i < e.declared.writes.size(); ++i) {
        const auto as_sent = tools::resolve_path(e.declared.writes[i]).lexically_normal();
        const auto real = i < e.judged_files.size() ? e.judged_files[i] : as_sent;
        if (real != as_sent)
            out += fmt::format(" (writes {}: '{}' leads there)", real.string(), as_sent.string());
        else if (!shown(real) && !e.stream_chunk)
            out += fmt::format(" (writes {})", real.string());
    }
    if (e.declared.writes.empty() && e.declared.reads.size() == 1 && !e.starts.size()) {
        const auto folder = tools::resolve_path(e.declared.reads.front()).lexically_normal();
        std::error_code ec;
        if (std::filesystem::is_directory(folder, ec) && !shown(folder))
            out += fmt::format(" (in {})", folder.string());
    }
    if (!e.declared.own_files_reason.empty())
        out += fmt::format(" (⚠ {})", e.declared.own_files_reason);
    else if (writes_own_files(e.declared))
        out += " (one of the assistant's own files)";
    if (e.identity_concern)
        out += fmt::format(" (⚠ '{}' {})", e.identity_file, *e.identity_concern);
    return out;
}

std::string card_of(const GateRoad& road, const CallEffect& e) {
    std::string name = e.tool;
    if (e.tool == "govern_dispatch" && !e.starts.empty()) {
        std::string workers;
        for (const auto& s : e.starts)
            workers += fmt::format("{}{} with {}", workers.empty() ? "" : "; ", s.name,
                                   tools_text(s.def->tools));
        name = fmt::format("govern_dispatch (starts workers in {}: {})",
                           road.base ? road.base->string() : std::string("the project"), workers);
    } else if (e.background_start && !e.starts.empty()) {
        const auto& s = e.starts.front();
        name = fmt::format("run_background (starts a background {} '{}' with {})", s.kind, s.name,
                           tools_text(s.def->tools));
    } else if (!e.starts.empty()) {
        name = fmt::format("{} (starts a sub-agent with {})", e.tool,
                           tools_text(e.starts.front().def->tools));
    } else if (e.server) {
        // The same name may come from any server, and what the call does is that server's.
        name = fmt::format("{} (MCP server '{}')", e.tool, *e.server);
    }
    name += declared_text(e);
    if (road.agent) name += fmt::format(" (sub-agent '{}')", *road.agent);
    return name;
}

// Whether the mode asks for a call that starts a run: by the tools the run will have. In
// Governance the dispatch is the one question for its workers: it names their tools.
bool start_asks(const GateRoad& road, const CallEffect& e) {
    for (const auto& s : e.starts) {
        if (road.mode == InteractionMode::Governance && !e.declared.governance) continue;
        if (start_needs_asking(road, s.def->tools)) return true;
    }
    return false;
}

}  // namespace

bool start_needs_asking(const GateRoad& road,
                        const std::optional<std::vector<std::string>>& tools) {
    switch (road.mode) {
        case InteractionMode::Act:
            return uses_tools(tools);
        case InteractionMode::Ask:
        case InteractionMode::Governance:
            return !tool_list_reads_only(*road.registry, tools);
        default:
            return false;
    }
}

// What the card of a start named, with the user's answer: the run keeps exactly this.
types::op::JudgedStart judged_run(const StartedRun& s, bool approved) {
    types::op::JudgedStart j;
    j.kind = s.kind;
    j.name = s.name;
    j.system_prompt = s.def->system_prompt;
    j.model = s.def->model;
    j.tools = s.def->tools;
    j.approved = approved;
    j.owners = s.owners;
    return j;
}

std::vector<types::op::JudgedStart> judged_workers_of(const CallEffect& e, bool approved) {
    std::vector<types::op::JudgedStart> out;
    if (e.background_start) return out;
    for (const auto& s : e.starts) out.push_back(judged_run(s, approved));
    return out;
}

std::string tools_text(const std::optional<std::vector<std::string>>& list) {
    if (!list) return "every tool";
    if (list->empty()) return "no tools";
    std::string out = "tools: ";
    for (std::size_t i = 0; i < list->size(); ++i) out += (i ? ", " : "") + (*list)[i];
    return out;
}

std::string tool_owner(const tools::ToolRegistry& registry, const std::string& tool) {
    auto* t = registry.get_ref(tool);
    if (!t) return {};
    return t->effect(nlohmann::json::object()).server.value_or(std::string());
}

std::map<std::string, std::string> tool_owners(
    const tools::ToolRegistry& registry, const std::optional<std::vector<std::string>>& tools) {
    std::map<std::string, std::string> out;
    for (const auto& name : tools ? *tools : registry.names())
        if (registry.get_ref(name)) out[name] = tool_owner(registry, name);
    return out;
}

bool RunGrant::covers(const std::string& tool, const tools::ToolRegistry& registry) const {
    if (!every_tool && tools.count(tool) == 0) return false;
    // The name the card showed is covered while the same owner serves it; a tool the card could
    // not have shown (registered since, or named while nobody served it) only under "every
    // tool", and never as another's name.
    auto it = owners.find(tool);
    if (it == owners.end()) return every_tool;
    return it->second == tool_owner(registry, tool);
}

RunGrant grant_of(const std::optional<std::vector<std::string>>& tools,
                  std::map<std::string, std::string> owners) {
    RunGrant g;
    g.every_tool = !tools;
    if (tools) g.tools.insert(tools->begin(), tools->end());
    g.owners = std::move(owners);
    return g;
}

CallEffect resolve_call(const GateRoad& road, const std::string& tool, nlohmann::json args) {
    CallEffect e;
    e.tool = tool;
    e.args = std::move(args);
    if (auto refused = unreadable_call(tool, e.args)) {
        e.refusal = std::move(refused);
    } else if (!types::shown_whole(e.args)) {
        // What the card could not show is not carried out, on any road.
        e.refusal = types::too_large_to_show(tool);
    } else if (tool == "write_file" && e.args.is_object() && e.args.contains("stream_id") &&
               e.args["stream_id"].is_string()) {
        resolve_chunk(e);
    } else {
        e.file = types::read_call(tool, e.args).path;
    }
    if (!e.refusal && road.registry) {
        if (auto* t = road.registry->get_ref(tool)) {
            e.declared = t->effect(e.args);
            // A value the tool would read otherwise than the card shows it is refused first.
            const auto schema = t->input_schema();
            if (auto fault = foreign_key_fault(schema, e.args))
                e.refusal = fmt::format("Error: {} refused: {}", tool, *fault);
            else if (auto fault = t->reads_by_its_schema()
                                      ? tools::schema_fault(tool, schema, e.args)
                                      : std::nullopt)
                e.refusal = fmt::format("Error: {} refused: {}", tool, *fault);
            else if (auto fault = t->reads_by_its_schema()
                                      ? tools::operation_key_fault(tool, e.args)
                                      : std::nullopt)
                e.refusal = fmt::format("Error: {} refused: {}", tool, *fault);
            else if (auto fault = t->argument_fault(e.args))
                e.refusal = fmt::format("Error: {} refused: {}", tool, *fault);
        }
        for (const auto& w : e.declared.writes) {
            e.judged_files.push_back(tools::resolve_target(w));
            e.judged_ids.push_back(platform::identity_of(e.judged_files.back()));
            // A guard that cannot see refuses: the file is never judged as "nothing there".
            if (!e.refusal && e.judged_ids.back().unreadable)
                e.refusal = fmt::format(
                    "Error: {} refused: {}", tool,
                    platform::unreadable_identity_text(e.judged_files.back(), e.judged_ids.back()));
            // What the answer's own calls change of it is told apart from anyone else's.
            if (const auto& batch = platform::current_batch()) batch->watch(e.judged_files.back());
            if (!e.identity_concern) {
                e.identity_concern = identity_concern(e.judged_files.back(), road.base);
                if (e.identity_concern) e.identity_file = w;
            }
        }
        e.server = e.declared.server;
        e.page_script = e.declared.page_script;
        // A shell stops reading a command at a NUL: the card would show more than runs.
        if (e.declared.command && e.declared.command->find('\0') != std::string::npos)
            e.refusal = fmt::format(
                "Error: {} refused: the command holds a NUL character; a shell would run only the "
                "part before it, not what the card shows",
                tool);
        const auto argument_refusal = e.refusal;
        resolve_starts(road, e);
        // The arguments' own fault is the one named: a start it would look up is not reached.
        if (argument_refusal) e.refusal = argument_refusal;
        for (auto& st : e.starts) st.owners = tool_owners(*road.registry, st.def->tools);
        // A start this road does not carry out is refused, and its card names no run.
        if (!e.refusal && road.no_starts && !e.starts.empty() && !e.background_start &&
            !e.declared.governance) {
            e.refusal = fmt::format("{}: {} '{}' runs as a sub-agent", *road.no_starts,
                                    e.starts.front().kind, e.starts.front().name);
            e.starts.clear();
        }
    }
    e.card_name = card_of(road, e);
    return e;
}

Verdict judge_call(const GateRoad& road, const CallEffect& e) {
    Verdict v;
    if (e.refusal) {
        v.refusal = e.refusal;
        return v;
    }
    const auto& reg = *road.registry;
    // The assistant's own configuration (its settings, sign-in and hook commands) is written by
    // no tool, in any mode, on any road, wherever it lies: inside the scope too.
    if (auto r = own_configuration_refusal(e.tool, e.judged_files)) {
        v.refusal = std::move(r);
        return v;
    }
    // Plan refuses by what the call does, on every road and whatever a run's grant named.
    if (road.plan_mode || road.mode == InteractionMode::Plan)
        if (auto r = plan_refusal(e.tool, e.declared)) {
            v.refusal = std::move(r);
            return v;
        } else if (e.identity_concern) {
            // Judged against the road's own project, which may not be the current folder.
            v.refusal = fmt::format(
                "Plan mode: '{}' {}; only documentation files with one name are written in this "
                "mode",
                e.identity_file, *e.identity_concern);
            return v;
        }
    if (road.policy) {
        if (auto r = check_perception_scope(*road.policy, reg, e.tool, e.args)) {
            v.refusal = std::move(r);
            return v;
        }
        // Every write a tool declares meets the scope, whichever tool makes it.
        if (auto r = check_declared_writes(*road.policy, e.judged_files)) {
            v.refusal = std::move(r);
            return v;
        }
    }
    if (e.declared.unknown) {
        // What the tool cannot say is put to the user; where nobody can be asked it does not run.
        if (road.can_ask) {
            v.ask = true;
            return v;
        }
        v.refusal = fmt::format(
            "Error: tool '{}' cannot say what this call will do, and nobody can be asked in this "
            "run.",
            e.tool);
        return v;
    }
    if (!e.starts.empty() && !e.background_start) {
        v.ask = start_asks(road, e);
    } else if (!road.can_ask && e.declared.reads_only()) {
        // A run nobody can be asked for reads freely: its start named its tools.
        v.ask = false;
    } else {
        types::ToolCall c;
        c.function.name = e.tool;
        c.function.arguments =
            e.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Plan's row holds on every road: what it does not refuse runs unasked (its refusals
        // came first), where someone can be asked or not. Where nobody can be asked, Act judges
        // like Ask: its question for every call is a question, not a refusal.
        auto mode = road.plan_mode ? InteractionMode::Plan : road.mode;
        if (!road.can_ask && mode == InteractionMode::Act) mode = InteractionMode::Ask;
        v.ask = needs_approval({c}, mode, reg, road.base);
    }
    // The assistant's other own files (rules, skills, agents, personas) are instructions for
    // later runs: asked wherever someone can be asked, Yolo included, and refused where nobody
    // can be (below: no grant reaches them).
    // So is a file reached under another name of a guarded one, or one with names elsewhere that
    // nobody can list: the card says so, in every mode.
    if (writes_own_files(e.declared) || e.identity_concern) v.ask = true;
    if (!v.ask) return v;
    // The tools an approved start named run unasked, where someone could be asked (a foreground
    // run) and where nobody can; anything else is asked, or refused where nobody can be asked.
    // The assistant's own files are instructions for later runs: a start's grant does not reach
    // them, as the main model is asked for them every time.
    // Nor the work tree as a whole, nor saved work dropped: a restore and a checkpoint's delete
    // are asked every time.
    const bool beyond_grant = writes_own_files(e.declared) || e.identity_concern ||
                              e.declared.work_tree || e.declared.drops_saved;
    const bool covered = road.grant && road.grant->covers(e.tool, reg);
    if (road.can_ask && (!covered || beyond_grant)) return v;
    if (covered && !beyond_grant) {
        v.ask = false;
        v.granted = true;
        return v;
    }
    v.ask = false;
    if (beyond_grant) {
        v.refusal = fmt::format(
            "Error: tool '{}' would {}, which no approved start covers, and nobody can be asked "
            "in this run.",
            e.tool,
            e.declared.work_tree     ? std::string("rewrite the work tree")
            : e.declared.drops_saved ? std::string("drop saved work")
            : writes_own_files(e.declared)
                ? std::string("write one of the assistant's own files (.zorvinta/)")
                : fmt::format("write '{}', which {}", e.identity_file, *e.identity_concern));
        return v;
    }
    if (road.grant)
        v.refusal = fmt::format(
            "Error: tool '{}' needs the user's approval, and nobody can be asked in this run: only "
            "the tools its approved start named run here unasked.",
            e.tool);
    else
        v.refusal = fmt::format(
            "Error: tool '{}' needs the user's approval in {} mode, and nobody can be asked in "
            "this run: its start was not approved for any tool that needs it.",
            e.tool, types::mode_display(road.mode));
    return v;
}

std::optional<types::op::JudgedStart> judged_start_of(const CallEffect& e, bool approved) {
    if (!e.background_start || e.starts.empty()) return std::nullopt;
    return judged_run(e.starts.front(), approved);
}

}  // namespace zv::core
