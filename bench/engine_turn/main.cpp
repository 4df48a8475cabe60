// A turn of 20 tool rounds against a provider that answers instantly: the time per round is the
// engine's own work (prompt assembly, streaming, policy, tool dispatch, history), and the memory
// per stored turn is the history's growth divided by the turns run. 200 skills (100 in the project,
// 100 in the user's folder) are installed, since their index goes into every round's prompt.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/locations.hpp"
#include "core/engine.hpp"
#include "tools/builtin_tools.hpp"

namespace {

using namespace zv;

// Answers every request at once: 20 rounds of one `ls` call, then a short text.
class InstantProvider : public llm::LlmProvider {
  public:
    std::string name() const override { return "instant"; }
    std::uint64_t context_window() const override { return 1'000'000; }
    llm::CreateResult create_message(llm::ChatRequest req, CancelFlag) const override {
        std::size_t rounds = 0;  // tool rounds of the current turn
        for (auto it = req.messages.rbegin(); it != req.messages.rend(); ++it) {
            if (it->role == llm::ChatRole::User) break;
            if (it->tool_calls) ++rounds;
        }
        std::vector<llm::StreamEvent> ev;
        if (rounds < 20) {
            auto id = "c" + std::to_string(counter_++);
            ev = {llm::ToolCallDelta{R"({"path":"."})", id, "ls", 0}, llm::Usage{100, 10},
                  llm::Done{}};
        } else {
            ev = {llm::TextDelta{"done"}, llm::Usage{100, 2}, llm::Done{}};
        }
        return llm::CreateResult(
            std::unique_ptr<llm::ChatStream>(std::make_unique<llm::FixedChatStream>(ev)));
    }

  private:
    mutable std::uint64_t counter_ = 0;
};

void write_skills(const std::filesystem::path& dir, const std::string& prefix) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 100; ++i) {
        auto name = prefix + std::to_string(i);
        std::ofstream(dir / (name + ".md")) << "---\nname: " << name << "\ndescription: Runs the "
                                            << name << " playbook\n---\n\nSteps.\n";
    }
}

double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

long rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() / "zv-bench-engine-turn";
    std::filesystem::create_directories(dir);
    zv::config::set_home_provider([h = dir / "home"] { return h; });
    write_skills(dir / "home/.zorvinta/skills", "user-skill-");
    write_skills(dir / ".zorvinta/skills", "project-skill-");
    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(0);  // unbounded: the bench never drops an event
    core::EngineSetup s;
    s.op_rx = ops;
    s.event_tx = events;
    s.provider = std::make_shared<InstantProvider>();
    s.model = "bench-model";
    s.workspace = dir;
    s.config.data_dir = dir / "data";
    s.registry = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
    core::Engine engine(std::move(s));
    std::jthread loop([&] { engine.run(); });

    constexpr int kTurns = 10;
    constexpr int kRounds = 20;
    auto rss_before = rss_kb();
    auto cpu_before = cpu_ms();
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kTurns; ++t) {
        ops.send(
            types::op::SubmitPrompt{"list the folder twenty times", types::InteractionMode::Yolo});
        for (;;) {
            auto e = events.recv();
            if (e && std::holds_alternative<types::ev::TurnCompleted>(*e)) break;
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto cpu_used = cpu_ms() - cpu_before;
    ops.send(types::op::Shutdown{});
    loop.join();

    std::size_t bytes = 0;
    for (const auto& m : engine.messages) {
        bytes += sizeof(m) + m.content.size();
        if (m.tool_calls)
            for (const auto& c : *m.tool_calls)
                bytes +=
                    sizeof(c) + c.id.size() + c.function.name.size() + c.function.arguments.size();
    }
    auto per_round_us =
        std::chrono::duration<double, std::micro>(elapsed).count() / (kTurns * (kRounds + 1));
    std::printf("engine_turn: %d turns x %d tool rounds, 200 skills installed\n", kTurns, kRounds);
    std::printf("  engine time per round: %.1f us (target <= 1000 us)\n", per_round_us);
    // The processor time of every thread of the process: what the load of the machine leaves out.
    std::printf("  processor time per round: %.1f us\n",
                cpu_used * 1000 / (kTurns * (kRounds + 1)));
    std::printf("  history per turn: %zu bytes (%zu messages)\n", bytes / kTurns,
                engine.messages.size() / kTurns);
    std::printf("  peak RSS growth: %ld kB\n", rss_kb() - rss_before);
    std::filesystem::remove_all(dir);
    return 0;
}
