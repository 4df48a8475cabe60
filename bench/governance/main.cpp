// Governance plans at size: a plan of 5,000 tasks eight levels deep written compactly and read
// strictly (MB/s), saved atomically (ms, fsync included), and one governance round with a
// govern_update_task call against a provider that answers at once (the engine's own time per
// round, and that time without the save).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/engine.hpp"
#include "governance/state.hpp"
#include "tools/builtin_tools.hpp"

namespace {

using namespace zv;
using clk = std::chrono::steady_clock;

double secs(clk::duration d) {
    return std::chrono::duration<double>(d).count();
}

// 625 chains of 8 tasks under the root: 5,000 tasks, depth 8.
types::GovPlan big_plan() {
    // Built in memory only. The id set here is the one the provider's calls name and the key the
    // plan is stored under in `plan_map`, so the three must stay equal.
    types::GovPlan p;
    p.id = "bench-plan";
    p.title = "Benchmark";
    p.requirement = "A plan of five thousand tasks";
    p.root.id = p.id + "-root";
    p.root.description = "Benchmark";
    p.created_at = p.updated_at = "00:00:00.000";
    for (int c = 0; c < 625; ++c) {
        // Each chain starts again at the root, so a pointer into the previous chain is dropped
        // before the next push into `root.children` can move its elements.
        types::GovTask* parent = &p.root;
        for (int d = 1; d <= 8; ++d) {
            types::GovTask t;
            // An id holds its parent's whole id, so ids lengthen with depth: in chain 0 level 1 is
            // "bench-plan-root-sub-0-1" and level 2 "bench-plan-root-sub-0-1-sub-0-2". This makes
            // up a good part of the file's size.
            t.id = parent->id + "-sub-" + std::to_string(c) + "-" + std::to_string(d);
            t.description = "Task " + std::to_string(c) + "." + std::to_string(d) +
                            " — implement the part and write its design note";
            t.detail = "Detail text of the task, a sentence or two long.";
            t.level = static_cast<std::uint8_t>(d);
            t.agent_assigned = "architect";
            t.produced_files = {"artifacts/x.md"};
            parent->children.push_back(std::move(t));
            // Taken after the push, since `t` was moved from and dies with this pass; the next
            // level hangs under the stored copy.
            parent = &parent->children.back();
        }
    }
    return p;
}

class InstantProvider : public llm::LlmProvider {
  public:
    explicit InstantProvider(std::string task) : task_(std::move(task)) {}
    std::string name() const override { return "instant"; }
    std::uint64_t context_window() const override { return 10'000'000; }
    llm::CreateResult create_message(llm::ChatRequest req, CancelFlag) const override {
        // Counted from the request itself, newest message back to the last user message, so the
        // count starts at 0 in every turn without the provider keeping track of turns.
        std::size_t rounds = 0;
        for (auto it = req.messages.rbegin(); it != req.messages.rend(); ++it) {
            if (it->role == llm::ChatRole::User) break;
            if (it->tool_calls) ++rounds;
        }
        std::vector<llm::StreamEvent> ev;
        if (rounds < 20) {
            // The status alternates so that each call changes the task: round 0 sends in_progress,
            // round 1 completed, and round 19 completed, after which the next turn begins with
            // in_progress again.
            nlohmann::json args = {{"gov_plan_id", "bench-plan"},
                                   {"task_id", task_},
                                   {"status", rounds % 2 ? "completed" : "in_progress"}};
            // The counter runs on across turns, so no two calls of the run share an id; it is
            // mutable because `create_message` is const.
            ev = {llm::ToolCallDelta{args.dump(), "c" + std::to_string(counter_++),
                                     "govern_update_task", 0},
                  llm::Done{}};
        } else {
            ev = {llm::TextDelta{"done"}, llm::Done{}};
        }
        return llm::CreateResult(
            std::unique_ptr<llm::ChatStream>(std::make_unique<llm::FixedChatStream>(ev)));
    }

  private:
    std::string task_;
    mutable std::uint64_t counter_ = 0;
};

}  // namespace

int main() {
    auto plan = big_plan();
    // The 5,000 tasks plus the root. The number is written out, so a change to the loops in
    // `big_plan` has to be made here too, while the depth is computed from the plan.
    std::printf("governance: plan of %llu tasks, depth %d\n", static_cast<unsigned long long>(5001),
                types::gov_task_depth(plan.root));

    constexpr int kReps = 20;
    std::string text;
    auto t0 = clk::now();
    for (int i = 0; i < kReps; ++i) text = types::gov_plan_to_json(plan);
    double write_s = secs(clk::now() - t0) / kReps;
    t0 = clk::now();
    for (int i = 0; i < kReps; ++i) {
        // Reads the text left by the last write above. A plan that fails to read ends the run
        // here, before any folder is made.
        auto back = types::gov_plan_from_json(text);
        if (!back) {
            std::printf("read failed: %s\n", back.error().c_str());
            return 1;
        }
    }
    double read_s = secs(clk::now() - t0) / kReps;
    double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("  plan file: %.2f MB\n", mb);
    std::printf("  compact write: %.0f MB/s (target >= 100)\n", mb / write_s);
    std::printf("  strict read:   %.0f MB/s (target >= 100)\n", mb / read_s);

    auto dir = std::filesystem::temp_directory_path() / "zv-bench-governance";
    // Clears what an interrupted run may have left, so that the engine starts on an empty data
    // folder.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(0);
    core::EngineSetup s;
    s.op_rx = ops;
    s.event_tx = events;
    // The level 3 task of chain 0, with five more levels below it; every call of the run updates
    // this one task.
    auto leaf = plan.root.children[0].children[0].children[0].id;
    s.provider = std::make_shared<InstantProvider>(leaf);
    s.model = "bench-model";
    s.workspace = dir;
    s.config.data_dir = dir / "data";
    s.agents_dir = dir / "agents";
    s.registry = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
    core::Engine engine(std::move(s));
    engine.register_governance_tools();

    // The atomic save on its own.
    std::filesystem::create_directories(dir / "data" / "plans");
    engine.gov_plan_file = dir / "data" / "plans" / "gov-bench.json";
    t0 = clk::now();
    for (int i = 0; i < kReps; ++i) {
        // As after a call: the plan taken as its text, then written.
        engine.gov_plan = types::SharedGovPlan::from_text(plan.id, types::gov_plan_to_json(plan));
        engine.save_governance_session();
    }
    double save_ms = secs(clk::now() - t0) / kReps * 1000;
    std::printf("  atomic save: %.2f ms (target <= 20, fsync included)\n", save_ms);
    // The timed saves set these by hand; they are cleared so that the rounds below start without
    // them and find the plan through `plan_map`.
    engine.gov_plan.reset();
    engine.gov_plan_file.reset();

    {
        // The braces release the lock before the engine's thread starts.
        auto g = engine.governance_state->lock();
        g->plan_map[plan.id] = plan;
    }
    // From here the engine runs on its own thread, and this one talks to it through the two
    // channels only.
    std::jthread loop([&] { engine.run(); });
    ops.send(types::op::SetMode{types::InteractionMode::Governance});
    constexpr int kTurns = 3, kRounds = 20;
    auto start = clk::now();
    for (int t = 0; t < kTurns; ++t) {
        ops.send(types::op::SubmitPrompt{"update", types::InteractionMode::Governance});
        // Reads events until the turn is over, so the next prompt is sent only then and turns
        // never overlap in the measured time.
        for (;;) {
            auto e = events.recv();
            if (e && std::holds_alternative<types::ev::GovernanceTurnComplete>(*e)) break;
        }
    }
    // A turn is 21 requests, 20 with a call and one with the closing text, so the time is divided
    // by 3 * 21 = 63.
    double round_ms = secs(clk::now() - start) * 1000 / (kTurns * (kRounds + 1));
    ops.send(types::op::Shutdown{});
    loop.join();
    // Every round but the last saves the plan once.
    double besides = round_ms - save_ms * kRounds / (kRounds + 1);
    // With a save of 10.5 ms, 10.5 * 20 / 21 = 10 ms of each average round is taken off as the
    // save's share.
    std::printf(
        "  round with one govern_update_task: %.2f ms, %.2f ms besides the save "
        "(target <= 1)\n",
        round_ms, besides);
    // Only after the join, when the engine's thread can no longer write into the folder.
    std::filesystem::remove_all(dir);
    return 0;
}
