// The repair pipeline's cost: a typical answer (three structured calls and 4 KB of text with a
// fenced JSON call in it) per call, and the worst case the scavenger accepts, 102,400 bytes of
// unclosed braces and invoke openings. Targets: 10 µs per call, 5 ms for the worst case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/turn/repair.hpp"

namespace {

using namespace zv;
using Clock = std::chrono::steady_clock;

types::ToolCall call(std::string id, std::string name, std::string args) {
    types::ToolCall c;
    c.id = std::move(id);
    c.function.name = std::move(name);
    c.function.arguments = std::move(args);
    return c;
}

// The fastest of `runs` runs: the machine may be busy with other work.
template <class F>
double per_run_us(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        best =
            std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const bool only_worst = argc > 1 && std::string(argv[1]) == "worst";
    const std::unordered_set<std::string> tools = {"read_file", "ls",         "grep",
                                                   "Edit",      "write_file", "exec_shell"};
    std::string text;
    while (text.size() < 4000)
        text += "I will look at the parser first, then check how the tokens are produced. ";
    text += "\n```json\n{\"name\": \"ls\", \"arguments\": {\"path\": \"src\"}}\n```\n";
    std::vector<types::ToolCall> calls = {
        call("a", "read_file", R"({"intent":"entire file","path":"src/parser.cpp"})"),
        call("b", "grep", R"({"path":"src","pattern":"next_token"})"),
        call("c", "Edit", R"({"new_string":"x","old_string":"y","path":"src/parser.cpp"})")};
    std::uint64_t counter = 0;
    bool ok = true;

    double typical = per_run_us(only_worst ? 1 : 2000, [&] {
        zv::core::RepairState st;
        st.known_tools = tools;
        auto out = zv::core::run_repair_pipeline(st, calls, "", text, counter);
        if (out.calls.size() != 4) std::abort();
    });
    double per_call = typical / 4;
    std::printf(
        "repair: typical answer (3 calls + 1 scavenged, %zu bytes of text): %.2f us per "
        "answer, %.2f us per call (target <= 10)\n",
        text.size(), typical, per_call);
    ok &= per_call <= 10;

    std::string worst;
    while (worst.size() + 40 <= zv::core::SCAVENGE_MAX_INPUT)
        worst += "{{{{\"a\":{<｜DSML｜invoke name=\"ls\">{{";
    worst.resize(zv::core::SCAVENGE_MAX_INPUT, '{');
    double worst_us = per_run_us(only_worst ? 200 : 20, [&] {
        zv::core::RepairState st;
        st.known_tools = tools;
        (void)zv::core::run_repair_pipeline(st, {}, "", worst, counter);
    });
    std::printf(
        "repair: worst case (%zu bytes of unclosed braces and invoke openings): %.3f ms "
        "(target <= 5)\n",
        worst.size(), worst_us / 1000);
    ok &= worst_us <= 5000;

    auto cut = R"({"path":"src/parser.cpp","content":")" + std::string(30000, 'x');
    double trunc =
        per_run_us(only_worst ? 1 : 200, [&] { (void)zv::core::repair_truncated_json(cut); });
    std::printf("repair: a 30 KB argument text cut inside a string: %.1f us\n", trunc);
    return ok ? 0 : 1;
}
