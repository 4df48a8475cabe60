// govern_dispatch: hands assigned tasks to their agents. Each gets a result number and a task
// prompt that places it in the plan and the shared workspace; the spawn requests go on the
// governance request queue, which the engine starts right after this call.
#include <fmt/format.h>

#include <set>

#include "agent/agent_def.hpp"
#include "governance/tool_base.hpp"
#include "runtime/utf8.hpp"
#include "tools/judged_start.hpp"

namespace zv::governance {
namespace {

using types::GovTask;
using types::GovTaskStatus;

// Gives the marker that ends a peer line. The switch has no default, so a compiler can warn when a
// status is added without an icon here.
std::string_view peer_icon(GovTaskStatus s) {
    switch (s) {
        case GovTaskStatus::Pending:
            return "⏳";
        case GovTaskStatus::InProgress:
            return "🔄";
        case GovTaskStatus::Completed:
            return "✅";
        case GovTaskStatus::Skipped:
            return "⏭️";
        case GovTaskStatus::Failed:
            return "❌";
    }
    // Reached only by a value outside the listed statuses; it then reads as pending.
    return "⏳";
}

// Differs from peer_icon in one case: a skipped prerequisite gets the pending hourglass, while the
// same task in the peer list keeps its skip mark.
std::string_view prerequisite_icon(GovTaskStatus s) {
    return s == GovTaskStatus::Skipped ? "⏳" : peer_icon(s);
}

// Depth-first search that writes to out only once the id is found, then adds one description per
// level on the way back up. The order is therefore target first and root last: for root A, child B
// and target C, out becomes C, B, A, and the caller reverses it. When the id is not in the tree,
// out stays untouched and the result is false.
bool ancestor_descriptions(const GovTask& t, std::string_view id, std::vector<std::string>& out) {
    if (t.id == id) {
        out.push_back(t.description);
        return true;
    }
    for (const auto& c : t.children)
        if (ancestor_descriptions(c, id, out)) {
            out.push_back(t.description);
            return true;
        }
    return false;
}

// Walks the whole tree from t in preorder, so tasks under other parents count as peers too. It
// compares the stored level field, not the depth of the recursion, which means a task with a wrong
// level shows up in the wrong list. The task itself is left out by id.
void level_peer_lines(const GovTask& t, std::uint8_t level, std::string_view id,
                      std::vector<std::string>& out) {
    if (t.level == level && t.id != id)
        out.push_back(fmt::format("{} {} — {}", t.id, t.description, peer_icon(t.status)));
    for (const auto& c : t.children) level_peer_lines(c, level, id, out);
}

// Copy of what one accepted task needs for its prompt and spawn request, so later steps don't
// depend on pointers into the tree.
struct Entry {
    std::string agent;
    std::string task_id;
    std::string description;
    std::uint8_t level = 0;
    // Stays 0 until execute has filtered the whole list and draws the numbers.
    std::uint64_t result_num = 0;
};

// Reads each edge in both directions. With an edge whose task_id is B and depends_on is A, the
// prompt for B lists A as a prerequisite, and the prompt for A lists B as waiting. An edge whose
// other end is not in the tree adds no line. For a prerequisite only the first produced file is
// named, even when it has several.
std::string dependencies_block(const GovTask& root, const std::vector<types::DependencyEdge>& deps,
                               const std::string& id) {
    std::vector<std::string> pre, dependents;
    for (const auto& e : deps) {
        if (e.task_id == id) {
            if (const auto* t = root.find(e.depends_on))
                pre.push_back(fmt::format(
                    "  - {}: {} {}{}", t->id, t->description, prerequisite_icon(t->status),
                    t->produced_files.empty() ? std::string()
                                              : " → artifacts/" + t->produced_files.front()));
        }
        // A second test rather than an else, so both ends of every edge are checked independently.
        if (e.depends_on == id) {
            if (const auto* t = root.find(e.task_id))
                dependents.push_back(
                    fmt::format("  - {}: {} (waiting for you)", t->id, t->description));
        }
    }
    std::vector<std::string> lines;
    if (!pre.empty()) {
        lines.push_back("⬆️ Pre-requisites (read their artifacts first):");
        lines.insert(lines.end(), pre.begin(), pre.end());
    }
    if (!dependents.empty()) {
        // The blank separator is wanted only between two sections; with no prerequisites the block
        // starts directly with the dependents heading.
        if (!lines.empty()) lines.push_back("");
        lines.push_back("⬇️ Dependents (waiting on your output):");
        lines.insert(lines.end(), dependents.begin(), dependents.end());
    }
    if (lines.empty()) lines.push_back("  (no dependencies)");
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Turns the bare peer lines into a bulleted block. The fixed sentence for an empty list keeps the
// prompt's section from standing there without content.
std::string peers_block(const GovTask& root, const Entry& e) {
    std::vector<std::string> peers;
    level_peer_lines(root, e.level, e.task_id, peers);
    if (peers.empty()) return "  (no peer tasks)";
    std::string out = "Tasks that can be done in parallel with you:\n";
    for (const auto& p : peers) out += "  - " + p + "\n";
    return out;
}

// Assembles the text from its parts without looking at the plan. The caller must pass ws with a
// trailing slash, because file names are appended to it directly: "x/" gives "x/PLAN.md".
std::string task_prompt(const std::string& title, const std::string& requirement,
                        const std::string& position, const std::string& ws, const Entry& e,
                        const std::string& deps, const std::string& peers) {
    // Braces such as {dependency-id} reach the agent as written, because these strings are joined
    // as arguments and never used as format strings. The position line is the exception and has
    // its own format call, where every brace pair is a placeholder.
    const std::vector<std::string> lines = {
        "## Project Context",
        "",
        "You are working on project: **" + title + "**",
        "Requirement: " + requirement,
        "",
        "## Your Position",
        "",
        "Role: " + e.agent,
        fmt::format("Position in Plan: {} (Level {})", position, e.level),
        "Task ID: " + e.task_id,
        "",
        "## Workspace",
        "",
        "All project artifacts and references are stored in the workspace.",
        "Workspace Root: " + ws,
        "",
        "**You MUST follow this workflow:**",
        "",
        "1. First, read the artifact index:",
        "`read_file(\"" + ws + "ARTIFACT_INDEX.md\")`",
        "This tells you what deliverables already exist and where they are.",
        "",
        "2. Find your dependency artifacts in the index, then read each one:",
        "`read_file(\"" + ws + "artifacts/{dependency-id}-{name}.md\")`",
        "",
        "3. Understand the full plan tree:",
        "`read_file(\"" + ws + "PLAN.md\")`",
        "",
        "## Your Task",
        "",
        e.description,
        "",
        "## Dependencies",
        "",
        deps,
        "",
        "## Peer Tasks",
        "",
        peers,
        "",
        "## Deliverable Instructions",
        "",
        "Produce your output and register it in the workspace:",
        "",
        "1. Write design documents to:",
        "`write_file(\"" + ws + "artifacts/{tid}-{short-name}.md\", ...)`",
        "Follow naming: artifacts/{task-id}-{brief-description}.md",
        "",
        "2. Write code to the appropriate source directories under the project root.",
        "",
        "3. After producing output, APPEND to ARTIFACT_INDEX.md:",
        "First read the current index:",
        "`read_file(\"" + ws + "ARTIFACT_INDEX.md\")`",
        "Then write back with your entry appended:",
        "`write_file(\"" + ws + "ARTIFACT_INDEX.md\", ...)`",
        "Entry format:",
        "| {tid} | " + e.agent +
            " | design/code | {brief description} | artifacts/{task-id}-{name}.md | ✅ completed |",
    };
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Works in passes under one lock: filter the named tasks into entries, give every entry a result
// number, then build a prompt and queue a spawn request for each. A task turns to in progress only
// after its request was accepted. The answer gathers a line per spawned or refused agent and ends
// with the numbers to wait for.
class GovernDispatch : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_dispatch"; }
    // Starts the workers of the tasks it names.
    tools::Effect effect(const nlohmann::json&) const override {
        tools::Effect e;
        e.governance = true;
        e.starts_run = true;
        return e;
    }
    std::string description() const override {
        return "Dispatch a list of ready tasks to their assigned agents for execution. Tasks must "
               "be assigned first via govern_assign.";
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"gov_plan_id", string_prop()},
                  {"task_ids",
                   {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description", "Task IDs to dispatch"}}}}},
                {"required", {"gov_plan_id", "task_ids"}}};
    }
    tools::ToolResult execute(nlohmann::json args, const CancelFlag&) const override {
        auto plan_id = text_or_empty(args, "gov_plan_id");
        auto task_ids = text_list_arg(args, "task_ids");
        auto g = state_->lock();
        auto* plan = g->touch(plan_id);
        if (!plan) return plan_not_found();
        // Every text that shows other tasks shows them as they were before this call.
        const GovTask snapshot = plan->root;
        // Copied along with the tree because the send loop changes live statuses. If T1 and T2 of
        // the same level are dispatched together, T1 is already in progress when the prompt for T2
        // is built, yet that prompt still shows T1 with the status it had before the call.
        const auto deps = plan->dependencies;

        // One run per task, however often the list names it; only agents the engine can start (a
        // file of the agents folder or a built-in one): the model hears now which name is
        // unknown, and that task is left as it was, not in progress.
        std::vector<Entry> entries;
        std::set<std::string> seen;
        std::vector<std::string> lines;
        for (const auto& id : task_ids) {
            const auto* t = snapshot.find(id);
            // The order of the tests matters: insert runs last, so only ids that exist and have an
            // agent enter seen. Given the list a, a, the second insert reports false and one entry
            // results. Ids dropped here add no line to the answer.
            if (!t || !t->agent_assigned || !seen.insert(id).second) continue;
            auto def = agent::find_agent_def(g->agents_dir, *t->agent_assigned);
            // Two checks in one: def itself is false when the lookup failed, and *def is false
            // when it worked but found no definition. Both are reported to the model the same way.
            if (!def || !*def) {
                lines.push_back(
                    fmt::format("  agent '{}' not spawned (no such agent)", *t->agent_assigned));
                continue;
            }
            entries.push_back({*t->agent_assigned, id, t->description, t->level, 0});
        }
        plan->phase = types::GovPhase::Execute;
        plan->updated_at = plan_timestamp();
        // Numbers are drawn in the order of the entries and before the first prompt is built, so
        // each entry carries its final number through the prompt, the request and the answer.
        for (auto& e : entries) e.result_num = g->take_result_num();

        // Only the first scope folder counts, the same one govern_init_workspace uses; without a
        // scope the path is relative. Both forms end in a slash, as task_prompt needs. The
        // conversion keeps path bytes that are not valid UTF-8 out of the prompt text.
        std::string ws = g->scope_paths.empty() ? std::string(".zorvinta/workspace/")
                                                : to_valid_utf8(g->scope_paths.front().string()) +
                                                      "/.zorvinta/workspace/";
        for (const auto& e : entries) {
            std::vector<std::string> chain;
            std::string position = e.task_id;
            // The chain arrives target first, so it is reversed to read from the root down, such
            // as "Plan > Backend > Login". The task id set above is the fallback if the search
            // finds nothing.
            if (ancestor_descriptions(snapshot, e.task_id, chain)) {
                std::reverse(chain.begin(), chain.end());
                position = fmt::format("{}", fmt::join(chain, " > "));
            }
            auto prompt = task_prompt(plan->title, plan->requirement, position, ws, e,
                                      dependencies_block(snapshot, deps, e.task_id),
                                      peers_block(snapshot, e));
            // The prompt is moved because nothing reads it afterwards; the agent name is copied,
            // as the entry is still needed for the messages below.
            types::op::SpawnAgent spawn{e.result_num, e.agent, std::move(prompt), std::nullopt};
            // The worker runs what this dispatch's card named, with the grant its approval gave.
            for (const auto& j : tools::judged_workers())
                if (j.name == e.agent) spawn.judged = j;
            // A missing queue is folded into Closed, so the single test below covers every way of
            // not sending.
            const auto sent =
                g->requests ? g->requests->try_send(std::move(spawn)) : TrySend::Closed;
            if (sent != TrySend::Ok) {
                // Not sent: the task stays as it was, so it can be dispatched again.
                const char* why = !g->requests            ? "no op_tx"
                                  : sent == TrySend::Full ? "the agent queue is full"
                                                          : "the engine no longer takes agents";
                lines.push_back(fmt::format("  agent '{}' not spawned ({})", e.agent, why));
                continue;
            }
            // Looked up again in the live tree, since the entry and the snapshot are copies and a
            // change to them would not reach the plan.
            if (auto* live = plan->root.find(e.task_id)) live->status = GovTaskStatus::InProgress;
            lines.push_back(fmt::format("  spawned agent '{}' (result #{}, task: {})", e.agent,
                                        e.result_num, e.description));
        }
        auto header = fmt::format("Dispatched {}/{} tasks:", entries.size(), task_ids.size());
        // With nothing accepted there are no result numbers to wait for, so the answer stops after
        // the header and any refusal lines.
        if (entries.empty())
            return lines.empty() ? header + "\n"
                                 : fmt::format("{}\n{}", header, fmt::join(lines, "\n"));
        std::vector<std::string> nums;
        for (const auto& e : entries) nums.push_back(std::to_string(e.result_num));
        // Used twice below, once for reading and once inside the wait call: numbers 4 and 5 give
        // wait_for_agent_results=[4, 5], which the model can copy as it stands.
        auto list = fmt::format("{}", fmt::join(nums, ", "));
        return fmt::format(
            "{}\n{}\n\n🔔 Agent result numbers: [{}]\nUse `wait(wait_for_agent_results=[{}])` to "
            "efficiently wait for all agents to complete.",
            header, fmt::join(lines, "\n"), list, list);
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_dispatch(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernDispatch>(std::move(s));
}

}  // namespace zv::governance
