// Moving the engine to another stored session, and the plan file that carries a session's task
// plan across switches and restarts.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "core/event_recorder.hpp"
#include "persistence/messages.hpp"
#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"
#include "platform/own_files.hpp"
#include "platform/regular_file.hpp"
#include "runtime/log.hpp"
#include "tools/plan_task.hpp"
#include "types/task_plan.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
namespace ev = types::ev;
namespace pmsg = persistence::msg;

}  // namespace

bool is_plain_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') &&
            c != '-')
            return false;
    return true;
}

void Engine::point_plan_file_at_session() {
    plan_file.reset();
    if (!session_id) return;
    if (!is_plain_session_id(*session_id)) {
        lg().warn("Engine: session id '{}' is not a plain id; its plan is not kept in a file",
                  *session_id);
        return;
    }
    plan_file = data_dir / "plans" / (*session_id + ".json");
}

void Engine::save_plan_file() {
    if (!plan_file) return;
    if (!plan) {
        // Only a plan cleared on purpose takes its file with it: a file this engine could not
        // read is still someone's plan.
        if (!plan_cleared) return;
        std::error_code ec;
        if (!fs::remove(*plan_file, ec) && ec)
            lg().warn("Engine: failed to remove plan file {}: {}", plan_file->string(),
                      ec.message());
        else
            plan_cleared = false;
        return;
    }
    // Beneath the data folder with no link followed: a linked plans folder is an error.
    auto written = platform::write_file_beneath(data_dir, fs::path("plans") / plan_file->filename(),
                                                types::plan_data_to_json(*plan));
    if (auto error = written ? std::nullopt : std::optional<std::string>(written.error()))
        lg().warn("Engine: failed to save plan file {}: {} (the plan is kept in memory)",
                  plan_file->string(), *error);
}

// A stored plan is the program's own JSON; one larger than this is not read.
constexpr std::size_t kPlanFileLimit = 16 * 1024 * 1024;

void Engine::load_plan_file() {
    if (!plan_file) return;
    // Absent (no plan stored for this session), not a regular file, or past the limit: no plan.
    auto text = platform::read_regular_file(*plan_file, kPlanFileLimit);
    if (!text) return;
    auto parsed = types::plan_data_from_json(*text);
    if (!parsed) return;
    set_plan(std::move(parsed.value()));
}

void Engine::set_plan(std::optional<types::PlanData> p) {
    if (plan && !p) plan_cleared = true;
    if (p) plan_cleared = false;
    plan = std::move(p);
    active_plan->set(plan);
}

void Engine::handle_update_plan_task(std::uint32_t task_id, const std::string& status) {
    if (!plan) return;
    nlohmann::json args = {{"id", task_id}, {"status", status}};
    tools::apply_update_task(*plan, args.dump());
    active_plan->set(plan);
    save_plan_file();
    emit(ev::PlanUpdated{plan});
}

void Engine::refuse_session_switch(const std::string& id, const std::string& why) {
    lg().warn("Engine: session switch to {} refused: {}", id, why);
    emit(ev::StatusUpdate{fmt::format("Session not switched: {}", why)});
    // The answer names the session the engine stays on; the interface waits for it.
    emit(ev::SessionSwitched{session_id.value_or("")});
}

void Engine::handle_engine_session_switch(const std::string& id) {
    lg().info("Engine: switching to session {}", id);
    // A chat never moves onto a governance session: its prompts would be filed there. Governance
    // sessions are resumed through governance mode, which files only governance turns.
    if (is_governance_session_id(id))
        return refuse_session_switch(
            id, "it is a governance session; open it from the governance screen (Ctrl+G, Ctrl+E)");
    // Everything the new session needs is read before anything of the old one is let go: a
    // switch that cannot read the new session leaves the engine where it was.
    std::vector<persistence::TurnRecord> turns;
    std::vector<std::string> scope;
    std::int32_t stored_max = 0;
    if (persist_tx) {
        // One bound for all three lookups, so the interface knows how long an answer may take.
        const auto deadline = std::chrono::steady_clock::now() + timings.persist_wait;
        auto left = [&] {
            return std::max(std::chrono::steady_clock::duration::zero(),
                            deadline - std::chrono::steady_clock::now());
        };
        auto loaded = persistence::ask(*persist_tx, pmsg::LoadTurns{id, {}}, left());
        auto max = persistence::ask(*persist_tx, pmsg::GetMaxTurnSeq{id, {}}, left());
        // A failed store lookup answers "no turns"; the stored maximum tells that apart from a
        // session that really has none.
        if (!loaded || !max || !*max)
            return refuse_session_switch(id, "its stored turns could not be read");
        stored_max = std::max<std::int32_t>(**max, 0);
        turns = std::move(*loaded);
        if (turns.empty() && stored_max > 0)
            return refuse_session_switch(id, "its stored turns could not be read");
        if (auto s = persistence::ask(*persist_tx, pmsg::GetScopePath{id, {}}, left()))
            scope = std::move(*s);
    }

    // Leave the old session: its plan saved, then nobody holds it any more.
    save_plan_file();
    messages.clear();
    set_plan(std::nullopt);
    plan_cleared = false;
    emit(ev::PlanUpdated{std::nullopt});
    turn_seq = 0;

    // What was recorded so far belongs to the session being left.
    if (event_recorder) event_recorder->set_session(id);
    session_id = id;
    point_plan_file_at_session();
    turn_summaries.clear();
    summarized_upto_ = 0;

    if (!scope.empty()) {
        restore_scope(scope);
        emit(ev::ScopeInfo{scope_texts()});
    }
    restore_history(std::move(turns));
    turn_seq = std::max<std::uint32_t>(turn_seq, static_cast<std::uint32_t>(stored_max));
    // The plan is the session's own even when it has no turns yet.
    load_plan_file();
    if (plan) emit(ev::PlanUpdated{plan});
    emit(ev::SessionSwitched{id});
}

}  // namespace zv::core
