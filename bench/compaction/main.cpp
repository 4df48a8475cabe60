// One compaction round over a history of 10,000 messages of mixed sizes, with a compressor that
// answers at once: the measurement of the history against the window (done four times in a
// round that compacts), the decision, the orphan check every round makes, minor GC, and after a
// major GC the cut, the clean-up and the rebuilt memory block. Target: 5 ms per round. The
// history keeps each message's estimate from when it was added or last changed, as the engine's
// does; the cost of estimating every message once (a resumed session) is shown beside.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "context/memory_context.hpp"
#include "core/conversation/history.hpp"

namespace {

using namespace zv;
using Clock = std::chrono::steady_clock;

core::ChatHistory history(std::size_t n, std::mt19937& rng) {
    std::uniform_int_distribution<int> lines(1, 60);
    core::ChatHistory h;
    int id = 0;
    while (h.size() + 4 <= n) {
        h.push_back(llm::ChatMessage::user("Please look at the parser and fix the off-by-one."));
        auto a = llm::ChatMessage::assistant("Reading it.");
        types::ToolCall c;
        c.id = "c" + std::to_string(id++);
        c.function.name = "read_file";
        c.function.arguments = R"({"intent":"entire file","path":"src/parser.cpp"})";
        a.tool_calls = std::vector<types::ToolCall>{c};
        h.push_back(std::move(a));
        std::string result;
        for (int l = lines(rng); l > 0; --l) result += "    auto token = next_token(input, pos);\n";
        h.push_back(llm::ChatMessage::tool(c.id, std::move(result)));
        h.push_back(llm::ChatMessage::assistant("Fixed the loop bound in next_token."));
    }
    while (h.size() < n) h.push_back(llm::ChatMessage::user("more"));
    return h;
}

std::uint64_t measure(const core::ChatHistory& h) {
    return h.tokens();
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main() {
    std::mt19937 rng(7);
    const auto base = history(10000, rng);
    std::size_t bytes = 0;
    for (const auto& m : base) bytes += m.content.size();
    const auto tokens = measure(base);
    // Every estimate afresh, as a resumed session's history is estimated once when it is built.
    double afresh_ms = 1e300;
    for (int r = 0; r < 5; ++r) {
        auto copy = base.messages();
        auto t0 = Clock::now();
        core::ChatHistory rebuilt(std::move(copy));
        afresh_ms = std::min(afresh_ms, ms_between(t0, Clock::now()));
        if (rebuilt.tokens() != tokens) return 2;
    }
    const std::uint64_t window = tokens * 100 / 85;  // 85 %: above the threshold

    const int runs = 30;
    double total_ms = 0, metrics_ms = 0, minor_ms = 0, major_ms = 0;
    volatile std::uint64_t sink = 0;
    for (int r = 0; r < runs; ++r) {
        auto h = base;  // a fresh history each round: minor GC has everything to do
        auto t0 = Clock::now();
        auto used = measure(h);
        bool compact = 0.8 * 100 <= static_cast<double>(std::min(used, window)) / window * 100;
        sink = sink + core::drop_orphan_tool_results(h);
        auto t1 = Clock::now();
        core::run_minor_gc(h, 2);
        sink = sink + measure(h);
        auto t2 = Clock::now();
        if (compact) {
            auto cut = core::plan_major_gc(h, 4, h.size() - 1);
            auto removed = core::apply_gc_cut(h, cut);
            core::drop_orphan_tool_results(h);
            std::vector<context::SummaryFragment> gc = {
                {"Fixed the parser's loop bound.", {"parser"}, 0.9f, context::Domain::Coding}};
            auto mem = context::build_memory_context({}, {}, &gc, context::Domain::Coding, false);
            sink = sink + measure(h) + measure(h) + removed + mem.text.size();
        }
        auto t3 = Clock::now();
        auto ms = ms_between;
        metrics_ms += ms(t0, t1);
        minor_ms += ms(t1, t2);
        major_ms += ms(t2, t3);
        total_ms += ms(t0, t3);
    }
    std::printf("compaction: %zu messages, %zu bytes, %llu tokens, window %llu\n", base.size(),
                bytes, static_cast<unsigned long long>(tokens),
                static_cast<unsigned long long>(window));
    std::printf(
        "compaction: metrics+decision+orphan check %.3f ms, minor GC+metrics %.3f ms, major GC "
        "cut+rebuild+metrics %.3f ms; round %.3f ms (target <= 5)\n",
        metrics_ms / runs, minor_ms / runs, major_ms / runs, total_ms / runs);
    std::printf("compaction: estimating all %zu messages once (fastest of 5): %.3f ms\n",
                base.size(), afresh_ms);
    return total_ms / runs <= 5.0 ? 0 : 1;
}
