// The shared governance state, the plan time stamp, argument reading and the tool list.
#include "governance/state.hpp"

#include <fmt/format.h>

#include <chrono>

#include "governance/tool_base.hpp"
#include "governance/tools.hpp"

namespace zv::governance {

// Holds the state operations and small helpers on which the govern tools rest. A tool locks
// SharedGovernanceState, gets its plan through touch, and may search the task tree below that
// plan's root. The argument readers turn missing or mistyped JSON into empty values instead of
// throwing. The pointers handed out lead into the shared state itself, so they may be used only
// while the lock is held.
types::GovPlan* GovernanceState::touch(std::string_view id) {
    auto it = plan_map.find(std::string(id));
    if (it == plan_map.end()) return nullptr;
    last_touched = it->first;
    // Rises even when the same plan is touched twice running, which last_touched alone would not
    // show.
    ++touches;
    return &it->second;
}

std::uint64_t GovernanceState::take_result_num() {
    for (;;) {
        // The number is spent before the check, so a held one is not tried again: with 1000 and
        // 1001 in the store, the first call returns 1002 and leaves 1003 as next. Without a store
        // the first number is taken.
        auto n = next_dispatch_result_num++;
        bool held = results &&
                    results->with([&](types::AgentResultStore& s) { return s.get(n).has_value(); });
        if (!held) return n;
    }
}

SharedGovernanceState::SharedGovernanceState(std::filesystem::path agents_dir,
                                             std::vector<std::filesystem::path> scope_paths,
                                             std::optional<RequestQueue> requests,
                                             std::shared_ptr<types::SharedAgentResults> results) {
    state_.agents_dir = std::move(agents_dir);
    state_.scope_paths = std::move(scope_paths);
    state_.requests = std::move(requests);
    state_.results = std::move(results);
}

std::string plan_timestamp() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as zero, since negative remainders would spoil the fields.
    std::int64_t m = since.count() < 0 ? 0 : duration_cast<milliseconds>(since).count();
    // Only the time of day is kept, so stamps start over at midnight and don't order across days:
    // 32707042 ms gives "09:05:07.042".
    return fmt::format("{:02}:{:02}:{:02}.{:03}", (m / 3600000) % 24, (m / 60000) % 60,
                       (m / 1000) % 60, m % 1000);
}

std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string text_or_empty(const nlohmann::json& args, const char* key) {
    return text_arg(args, key).value_or("");
}

std::vector<std::string> text_list_arg(const nlohmann::json& args, const char* key) {
    std::vector<std::string> out;
    if (!args.is_object()) return out;
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return out;
    // Elements of other types are dropped without an error, so the result can be shorter than the
    // array.
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::optional<types::GoalType> goal_type_arg(const nlohmann::json& args) {
    auto g = text_arg(args, "goal_type");
    // An absent argument equals neither text and falls through to none.
    if (g == "core") return types::GoalType::Core;
    if (g == "supporting") return types::GoalType::Supporting;
    return std::nullopt;
}

nlohmann::json string_prop(const char* description) {
    nlohmann::json p = {{"type", "string"}};
    if (description) p["description"] = description;
    return p;
}

tools::ToolResult plan_not_found() {
    return err(tools::ToolError::execution("Plan not found"));
}

std::string_view status_display(types::GovTaskStatus s) {
    return types::display_name(s);
}

std::vector<std::shared_ptr<tools::Tool>> make_governance_tools(
    const std::shared_ptr<SharedGovernanceState>& s) {
    return {make_govern_init(s),        make_govern_init_workspace(s), make_govern_decompose(s),
            make_govern_scan_agents(s), make_govern_create_agent(s),   make_govern_assign(s),
            make_govern_elaborate(s),   make_govern_dispatch(s),       make_govern_verify(s),
            make_govern_remediate(s),   make_govern_status(s),         make_govern_add_task(s),
            make_govern_update_task(s)};
}

}  // namespace zv::governance

namespace zv::governance {

namespace {
bool find_rec(types::GovTask& t, std::string_view id, int depth, FoundTask& out) {
    // Testing the task before its children makes the outermost match win when an id occurs twice
    // on one branch.
    if (t.id == id) {
        out = {&t, depth};
        return true;
    }
    for (auto& c : t.children)
        if (find_rec(c, id, depth + 1, out)) return true;
    return false;
}
}  // namespace

FoundTask find_with_depth(types::GovTask& root, std::string_view id) {
    // When nothing matches, task stays null and depth stays 0. The root's depth is 0 too, so
    // callers must test task.
    FoundTask out;
    find_rec(root, id, 0, out);
    return out;
}

std::uint8_t child_level(const types::GovTask& parent) {
    // Without the hold at 255 the cast would wrap the next level round to 0.
    return parent.level == 255 ? 255 : static_cast<std::uint8_t>(parent.level + 1);
}

tools::ToolResult too_deep() {
    return err(tools::ToolError::execution(
        fmt::format("Task tree too deep: a plan holds at most {} levels below the root task",
                    types::kGovMaxTaskDepth)));
}

}  // namespace zv::governance
