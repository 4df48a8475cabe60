// Spawned sub-agents against a provider that answers at once: each agent makes 10 tool rounds of
// one no-op read-only call, then answers. One agent alone gives the engine's own time per round;
// eight at once against one alone shows how well the runs overlap; a third run holds all eight at
// their last request (full history, thread and tool set alive) to read the memory each one holds.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent_def.hpp"
#include "core/engine.hpp"
#include "tools/registry.hpp"

namespace {

using namespace zv;
using clk = std::chrono::steady_clock;

constexpr int kRounds = 10;
constexpr int kAgents = 8;

// Does nothing and says so: the cost measured is the engine's, not the tool's.
class NoopTool : public tools::Tool {
  public:
    std::string name() const override { return "noop"; }
    std::string description() const override { return "Does nothing."; }
    nlohmann::json input_schema() const override {
        return {{"type", "object"}, {"properties", nlohmann::json::object()}};
    }
    tools::ToolCategory category() const override { return tools::ToolCategory::ReadOnly; }
    bool daily_disabled() const override { return false; }
    tools::ToolResult execute(nlohmann::json, const CancelFlag&) const override {
        return std::string("ok");
    }
};

// Lets every agent's last request wait until all of them have made it, when armed.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int expected = 0;
    bool armed = false;
    std::function<void()> at_full;  // runs once, when the last one arrives

    void arrive() {
        std::unique_lock lk(mu);
        if (!armed) return;
        if (++arrived == expected) {
            if (at_full) at_full();
            cv.notify_all();
            return;
        }
        cv.wait(lk, [&] { return arrived >= expected; });
    }
};

// Answers every request at once: a noop call until the run has made kRounds of them, then text.
class InstantProvider : public llm::LlmProvider {
  public:
    explicit InstantProvider(Gate& gate) : gate_(gate) {}
    std::string name() const override { return "instant"; }
    std::uint64_t context_window() const override { return 1'000'000; }
    llm::CreateResult create_message(llm::ChatRequest req, CancelFlag) const override {
        std::size_t rounds = 0;
        for (const auto& m : req.messages)
            if (m.tool_calls) ++rounds;
        // The input says how many rounds to make.
        std::size_t wanted = std::stoul(req.messages.front().content);
        std::vector<llm::StreamEvent> ev;
        if (rounds < wanted) {
            ev = {llm::ToolCallDelta{"{}", "c" + std::to_string(rounds), "noop", 0},
                  llm::Usage{100, 10}, llm::Done{}};
        } else {
            gate_.arrive();
            ev = {llm::TextDelta{"done"}, llm::Usage{100, 2}, llm::Done{}};
        }
        return llm::CreateResult(
            std::unique_ptr<llm::ChatStream>(std::make_unique<llm::FixedChatStream>(ev)));
    }

  private:
    Gate& gate_;
};

long current_rss_kb() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// Spawns `n` agents at once and returns the time until the last one has completed.
double run_agents(Channel<types::EngineOp>& ops, Channel<types::EngineEvent>& events, int n,
                  int rounds = kRounds) {
    auto start = clk::now();
    for (int i = 0; i < n; ++i) ops.send(types::op::SpawnAgent{0, "bench", std::to_string(rounds)});
    int done = 0;
    while (done < n) {
        auto e = events.recv();
        if (!e) break;
        if (auto* c = std::get_if<types::ev::AgentCompleted>(&*e)) {
            if (!c->success) std::fprintf(stderr, "agent failed: %s\n", c->output.c_str());
            ++done;
        }
    }
    return std::chrono::duration<double, std::milli>(clk::now() - start).count();
}

double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

volatile double g_sink;

void spin(long iterations) {
    double x = 0;
    for (long i = 0; i < iterations; ++i) x += static_cast<double>(i) * 0.5;
    g_sink = x;
}

// What the machine itself gives: eight threads, started beforehand and woken at once, each doing
// `work_ms` of plain computation, against one of them alone. Waking idle processors and sharing
// them costs something that no agent code can take away; on a busy or virtual machine this ratio
// is well above 1.
double plain_threads_ratio(double work_ms, int reps) {
    auto t0 = clk::now();
    spin(10'000'000);
    double per_ms = 10'000'000 / std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    const long iterations = static_cast<long>(per_ms * work_ms);

    std::mutex mu;
    std::condition_variable cv;
    int generation = 0, active = 0, done = 0;
    bool stop = false;
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAgents; ++i)
        threads.emplace_back([&, i] {
            int seen = 0;
            for (;;) {
                {
                    std::unique_lock lk(mu);
                    cv.wait(lk, [&] { return stop || (generation != seen && i < active); });
                    if (stop) return;
                    seen = generation;
                }
                spin(iterations);
                std::lock_guard lk(mu);
                ++done;
                cv.notify_all();
            }
        });
    auto go = [&](int n) {
        auto start = clk::now();
        std::unique_lock lk(mu);
        active = n;
        done = 0;
        ++generation;
        cv.notify_all();
        cv.wait(lk, [&] { return done == n; });
        return std::chrono::duration<double, std::milli>(clk::now() - start).count();
    };
    go(kAgents);
    std::vector<double> one, all;
    for (int r = 0; r < reps; ++r) one.push_back(go(1));
    for (int r = 0; r < reps; ++r) all.push_back(go(kAgents));
    {
        std::lock_guard lk(mu);
        stop = true;
        cv.notify_all();
    }
    return median(all) / median(one);
}

}  // namespace

int main() {
    auto dir =
        std::filesystem::temp_directory_path() / ("zv-bench-agents-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    agent::AgentManager(dir / "agents")
        .save({"bench", "Benchmark agent", "Call noop until told otherwise.", std::nullopt,
               std::vector<std::string>{"noop"}, false});

    Gate gate;
    auto provider = std::make_shared<InstantProvider>(gate);
    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(0);  // unbounded: the bench never drops an event
    core::EngineSetup s;
    s.op_rx = ops;
    s.event_tx = events;
    s.provider = provider;
    s.model = "bench-model";
    s.workspace = dir;
    s.config.data_dir = dir / "data";
    s.agents_dir = dir / "agents";
    tools::ToolRegistry reg;
    reg.register_tool(std::make_shared<NoopTool>());
    s.registry = std::move(reg);
    s.subagent_provider_factory = [provider](const core::ProviderSettings&) {
        return Result<std::shared_ptr<const llm::LlmProvider>, std::string>(
            std::shared_ptr<const llm::LlmProvider>(provider));
    };
    core::Engine engine(std::move(s));
    std::jthread loop([&] { engine.run(); });

    // Warm-up: first-use costs (allocator arenas, logger, thread creation) stay out of the figures.
    run_agents(ops, events, kAgents);

    // A run without tool rounds gives what a run costs besides its rounds (start, filing, end).
    // Each kind is measured in a block of its own, so one block's threads ending do not count
    // against the next.
    constexpr int kReps = 15;
    auto block = [&](int agents, int rounds, double& cpu) {
        std::vector<double> wall;
        auto c0 = cpu_ms();
        for (int r = 0; r < kReps; ++r) wall.push_back(run_agents(ops, events, agents, rounds));
        cpu = (cpu_ms() - c0) / kReps;
        return wall;
    };
    double bare_cpu = 0, one_cpu = 0, eight_cpu = 0;
    auto bare = block(1, 0, bare_cpu);
    auto one = block(1, kRounds, one_cpu);
    auto eight = block(kAgents, kRounds, eight_cpu);
    double one_ms = median(one), eight_ms = median(eight);

    // Memory: all eight held at their last request, when each has its whole history.
    long rss_before = current_rss_kb();
    std::size_t heap_before = heap_in_use();
    long rss_full = 0;
    std::size_t heap_full = 0;
    {
        std::lock_guard lk(gate.mu);
        gate.armed = true;
        gate.arrived = 0;
        gate.expected = kAgents;
        gate.at_full = [&] {
            rss_full = current_rss_kb();
            heap_full = heap_in_use();
        };
    }
    run_agents(ops, events, kAgents);
    {
        std::lock_guard lk(gate.mu);
        gate.armed = false;
    }

    ops.send(types::op::Shutdown{});
    loop.join();
    double plain = plain_threads_ratio(one_cpu, kReps);

    double per_round_us = (one_ms - median(bare)) * 1000 / kRounds;
    double per_round_cpu_us = (one_cpu - bare_cpu) * 1000 / kRounds;
    double heap_per_agent_kb =
        (static_cast<double>(heap_full) - static_cast<double>(heap_before)) / 1024 / kAgents;
    double rss_per_agent_kb = static_cast<double>(rss_full - rss_before) / kAgents;
    std::printf(
        "agents: %d spawned sub-agents, %d tool rounds each (no-op read-only tool), "
        "provider answers at once; median of %d\n",
        kAgents, kRounds, kReps);
    std::printf("  engine time per round: %.1f us wall, %.1f us CPU (target <= 500 us)\n",
                per_round_us, per_round_cpu_us);
    std::printf("  a run without rounds: %.2f ms wall, %.2f ms CPU\n", median(bare), bare_cpu);
    std::printf("  one agent alone: %.2f ms; %d at once: %.2f ms = %.2fx (target <= 1.5x)\n",
                one_ms, kAgents, eight_ms, eight_ms / one_ms);
    std::printf(
        "  plain threads doing one agent's CPU work, %d at once against one: %.2fx "
        "(what this machine gives)\n",
        kAgents, plain);
    // Work the runs add to each other (locks, shared channels): above 1 when they get in each
    // other's way, whatever else the machine is doing.
    std::printf("  CPU of %d at once against %d runs alone: %.2fx\n", kAgents, kAgents,
                eight_cpu / (kAgents * one_cpu));
    std::printf(
        "  memory per agent at its peak: heap %.0f kB, resident %.0f kB "
        "(target <= 1024 kB)\n",
        heap_per_agent_kb, rss_per_agent_kb);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("  (%u hardware threads, load average %.1f while measuring)\n",
                std::thread::hardware_concurrency(), load[0]);
    std::filesystem::remove_all(dir);
    return 0;
}
