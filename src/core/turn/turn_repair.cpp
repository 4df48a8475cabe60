// The repair step of a round: the answer's calls go through the repair pipeline before anything
// is approved, and what it did is reported to the interface and the event log; a model that
// keeps making the same failing call has its turn stopped.
#include <fmt/format.h>

#include "core/engine.hpp"
#include "core/event_recorder.hpp"
#include "core/turn/tool_args.hpp"
#include "core/turn/turn_state.hpp"
#include "runtime/log.hpp"

namespace zv::core {

void Engine::repair_answer(Turn& t) {
    // Only the round's offered tools may be named by a call found in the text.
    repair_state = RepairState{};
    repair_state.known_tools = t.offered;
    auto out = run_repair_pipeline(repair_state, std::move(t.calls), t.reasoning_text,
                                   t.answer_text, scavenge_counter);
    t.calls = std::move(out.calls);
    t.scavenged_ids = std::move(out.scavenged_ids);
    t.repaired_ids = std::move(out.repaired_ids);
    // A call found in the text may carry an id the answer's calls use: it gets its own, and keeps
    // the marks its old id had (both calls then count as found or completed: asked, not trusted).
    for (const auto& [old_id, fresh] : make_call_ids_distinct(t.calls)) {
        if (t.scavenged_ids.count(old_id)) t.scavenged_ids.insert(fresh);
        if (t.repaired_ids.count(old_id)) t.repaired_ids.insert(fresh);
    }
    if (out.scavenged == 0 && out.truncations_fixed == 0 && out.storms_suppressed == 0) return;
    zv::log::get("zorvinta_core::engine")
        .info("Engine: repair pipeline: +{} scavenged, {} truncations, {} storms suppressed",
              out.scavenged, out.truncations_fixed, out.storms_suppressed);
    emit(types::ev::RepairReport{out.scavenged, out.truncations_fixed, out.storms_suppressed,
                                 std::move(out.notes)});
    // The record names the tools whose calls were suppressed (an empty list would say a storm
    // was stopped but not of what): the event log is read to find which tool a model loops on.
    if (out.storms_suppressed > 0 && event_recorder)
        event_recorder->record(types::evlog::StormIntervention{std::move(out.suppressed_tools),
                                                               turn_seq, repair_state.threshold});
}

std::optional<Engine::TurnEnd> Engine::stop_repeated_failures(Turn& t) {
    // A model handed the same error for the same call rarely changes course by itself; left to
    // it, it spends the turn's rounds and the user's tokens. Two rounds leave room to mend it.
    constexpr unsigned kRounds = 3;
    std::map<std::string, unsigned> streaks;
    std::optional<std::string> tripped;
    for (auto& f : t.round_failures) {
        if (streaks.count(f)) continue;
        auto it = t.failure_streaks.find(f);
        unsigned n = it == t.failure_streaks.end() ? 1 : it->second + 1;
        if (n >= kRounds && !tripped) tripped = f.substr(0, f.find('\n'));
        streaks.emplace(std::move(f), n);
    }
    t.round_failures.clear();
    t.failure_streaks = std::move(streaks);
    if (!tripped) return std::nullopt;
    zv::log::get("zorvinta_core::engine")
        .warn("Engine: the model made the same failing call to '{}' {} rounds in a row; turn "
              "stopped",
              *tripped, kRounds);
    // The turn ends here: the cards stay, then one line says why nothing more happens.
    emit(types::ev::TurnCompleted{});
    t.completed_sent = true;
    emit(types::ev::Notification{
        "notice", fmt::format("Stopped: the model made the same failing call to '{}' {} times in a "
                            "row.",
                            *tripped, kRounds)});
    return TurnEnd::Limit;
}

}  // namespace zv::core
