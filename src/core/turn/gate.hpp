// The one gate every tool call passes, from whichever road it comes: the main model, a sub-agent
// in the foreground or the background, an agent spawned by the model, by governance or by
// `/agent run`, a skill run as a sub-agent, governance's own turn. It first resolves what the call
// will do (the file a write reaches, a stream's chunk included; the definition a start will run
// and the tools it grants; an MCP tool's server; a page script), then judges that effect by the
// call's mode (Plan, scope, approval), names the card from it, and hands the same effect to the
// tool. The roads differ only in how they ask: a card, a sub-agent's card, a question on the
// governance screen, or nobody (then only what an approved start named may run).
//
// Changed from the roads as first laid out, where the sub-agent loop applied only the scope check
// and the governance turn ran its calls with no approval: a call made for the user meets the rule
// the main model's call meets whichever road carries it, or an agent, a skill or the lead could do
// unasked what the main model is asked for.
//
// Changed too from rules that read a tool's name, a path key or a name's first letters, and from
// a mode taken from the last prompt sent: each tool declares what a call does (`Tool::effect`), and
// every rule here reads that — Plan refuses by effect on every road (a checkpoint, a file's
// restore, a skill written, a server's tool, a page script, not only the shell and four file
// tools), a grant never covers the assistant's own files or the work tree whichever tool writes
// them, governance's unasked agents are the engine's own by identity, and what a tool cannot say
// is asked where someone can be asked and refused elsewhere. The mode judged is the one on the
// screen at that moment (`GateRoad::mode` is read from the engine's live mode), and a dispatch's
// grant travels with the runs it started, never by an agent's name.
//
// Use: fill a `GateRoad`, `resolve_call` each prepared call, then `judge_call` the effect; run
// the tool with `effect.args` and, for a start, `judged_start(effect, approved)`.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/turn/approval.hpp"
#include "platform/file_door.hpp"
#include "runtime/result.hpp"
#include "tools/effect.hpp"
#include "types/commands.hpp"
#include "types/records.hpp"

namespace zv::agent {
struct AgentDef;
}
namespace zv::tools {
class ToolRegistry;
}

namespace zv::core {

// Where a start's definition is found, exactly as the run will take it.
struct StartLookup {
    // An agent by name: its file in the agents folder, else the built-in one; an error text when
    // the file cannot be read, none when there is no such agent.
    std::function<Result<std::optional<agent::AgentDef>, std::string>(const std::string&)> agent;
    // A skill that runs as a sub-agent, as the definition it runs as; none for a skill that is
    // not found or runs inline.
    std::function<std::optional<agent::AgentDef>(const std::string&)> skill;
    // The agents a govern_dispatch call would start (empty outside governance).
    std::function<std::vector<std::string>(const nlohmann::json&)> dispatch_workers;
};

// Whose a registered tool is: the MCP server that serves it ("" for the program's own tools).
// A grant names tools by identity, so a server registered later under a name another owns does
// not take the granted calls.
std::string tool_owner(const tools::ToolRegistry& registry, const std::string& tool);
// The owner of each tool in `tools` (every registered tool for none) as the registry has it now.
std::map<std::string, std::string> tool_owners(
    const tools::ToolRegistry& registry, const std::optional<std::vector<std::string>>& tools);

// The tools an approved start named: its run may use them without asking again, each while it
// is the tool the card named (the same name from the same owner).
struct RunGrant {
    bool every_tool = false;
    std::set<std::string> tools;
    std::map<std::string, std::string> owners;  // whose each tool was when the card was drawn
    bool covers(const std::string& tool, const tools::ToolRegistry& registry) const;
};
// The grant of a start the user approved, with the tools its card named and their owners then.
RunGrant grant_of(const std::optional<std::vector<std::string>>& tools,
                  std::map<std::string, std::string> owners = {});

// Who makes the call and how its road can ask.
struct GateRoad {
    const tools::ToolRegistry* registry = nullptr;
    types::InteractionMode mode = types::InteractionMode::Ask;
    bool plan_mode = false;  // Plan mode's refusals apply whatever `mode` says
    const ScopePolicy* policy = nullptr;
    std::optional<std::filesystem::path> base;  // the project: plans and workspace live here
    const StartLookup* starts = nullptr;
    std::optional<std::string> agent;  // a sub-agent's name, added to its cards
    bool can_ask = true;               // someone can be asked on this road
    const RunGrant* grant = nullptr;   // what the run's approved start named
    // Set where the road starts no sub-agent in its place (a sub-agent, governance's lead): the
    // reason a call that would start one is refused with, its card drawn as that refusal.
    std::optional<std::string> no_starts;
};

// One run a call would start.
struct StartedRun {
    std::string kind;  // "agent" or "skill"
    std::string name;
    std::shared_ptr<const agent::AgentDef> def;
    std::map<std::string, std::string> owners;  // whose each tool it names is, as judged
};

// What a call will do, resolved once.
struct CallEffect {
    std::string tool;
    nlohmann::json args;                 // as the tool gets them
    std::optional<std::string> refusal;  // the call cannot run as sent
    std::string file;                    // the file a write reaches ("" for none)
    bool stream_chunk = false;           // a write_file chunk of an open stream
    std::optional<std::string> server;   // an MCP tool's server
    std::vector<StartedRun> starts;      // the runs it starts
    bool background_start = false;       // run_background's start_agent
    bool page_script = false;            // browser_fetch with a script for the page
    std::string card_name;               // the card's header, with the road's label
    // What the tool declares the call will do (unknown for a tool the road does not hold): every
    // rule of `judge_call` reads this, never the tool's name.
    tools::Effect declared = tools::Effect::unknown_effect();
    // The real targets of the declared writes as judged: the tool writes these or nothing.
    std::vector<std::filesystem::path> judged_files;
    // Which file each of them was when judged (device and inode): the door writes that file or
    // nothing.
    std::vector<platform::FileIdentity> judged_ids;
    // What a file written is beyond its name (see identity_concern), for the first that is more,
    // and that file as the call names it: the card says it, and it is asked in every mode.
    std::optional<std::string> identity_concern;
    std::string identity_file;
};

// Resolves a call whose arguments are parsed and prepared (search path, paths made absolute).
CallEffect resolve_call(const GateRoad& road, const std::string& tool, nlohmann::json args);

struct Verdict {
    std::optional<std::string> refusal;  // answered with this, never run
    bool ask = false;                    // the user must approve first
    bool granted = false;                // runs unasked under the run's grant
};

Verdict judge_call(const GateRoad& road, const CallEffect& effect);

// The definition a start call hands its tool (run_background's start_agent), marked approved
// when the user approved the card that named it.
std::optional<types::op::JudgedStart> judged_start_of(const CallEffect& effect, bool approved);

// Whether the road's mode asks before a run with these tools starts: Act for any tool, Ask and
// Governance for more than read-only tools.
bool start_needs_asking(const GateRoad& road, const std::optional<std::vector<std::string>>& tools);

// The runs a dispatch starts, as judged (`approved` when the user approved its card): each
// worker it sends carries its own, so only those runs get the grant.
std::vector<types::op::JudgedStart> judged_workers_of(const CallEffect& effect, bool approved);

// "every tool", "no tools" or "tools: a, b".
std::string tools_text(const std::optional<std::vector<std::string>>& list);

}  // namespace zv::core
