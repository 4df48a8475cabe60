// server-everything's echo through McpToolProxy::execute and the pool, and the same call on a raw
// client to a server of its own; each case reports the p50 and p99 of one call in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/pool.hpp"
#include "mcp/tool_proxy.hpp"
#include "run_benchmarks.hpp"

namespace {

using zv::mcp::Json;
using clock_type = std::chrono::steady_clock;

// Path of the server's script under the source tree's node_modules. Both cases test that it exists
// first and skip with an error if it does not, so a tree without the node packages gives a named
// skip and not a failed spawn.
const std::string kScript = std::string(ZV_SOURCE_DIR) +
                            "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Sorts the samples in place and reads the percentiles by index: with 5000 samples p50 is us[2500]
// and p99 is us[4950], which leaves 49 slower ones above it. With no samples, as when the first
// call fails, no counter is set.
void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Takes a sample per call, since the library's own figure is a mean and would hide the tail. The
// callable returns false on failure, which ends the loop with an error; samples taken before that
// are still reported.
template <class Call>
void timed_loop(benchmark::State& state, Call&& call) {
    std::vector<double> us;
    // Room for the whole run is taken up front, so growing the vector does not disturb the calls
    // being timed.
    us.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        auto t0 = clock_type::now();
        if (!call()) {
            state.SkipWithError("call failed");
            break;
        }
        // The clock is read while the argument is worked out, before push_back stores it, so the
        // bookkeeping stays out of the sample.
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    report(state, us);
}

void BM_RawClientEcho(benchmark::State& state) {
    if (!std::filesystem::exists(kScript)) return state.SkipWithError("server-everything missing");
    zv::mcp::ClientOptions o;
    o.name = "raw";
    auto client = zv::mcp::McpClient::spawn("node", {kScript, "stdio"}, o);
    if (!client) return state.SkipWithError(client.error().display().c_str());
    const Json args = {{"message", "hello"}};
    for (int i = 0; i < 50; ++i) (void)(*client)->call_tool("echo", args);  // warm-up
    timed_loop(state, [&] { return (*client)->call_tool("echo", args).ok(); });
}

void BM_ProxyThroughPoolEcho(benchmark::State& state) {
    if (!std::filesystem::exists(kScript)) return state.SkipWithError("server-everything missing");
    auto pool = std::make_shared<zv::mcp::McpPool>();
    // The pool and the proxy below are given the same server name, "everything"; keep the two
    // strings equal.
    if (auto r = pool->add_server("everything", "node", {kScript, "stdio"}); !r)
        return state.SkipWithError(r.error().display().c_str());
    zv::mcp::McpToolProxy proxy("everything", "echo", "", Json(), pool);
    const zv::CancelFlag cancel;
    // The same fifty untimed calls as in the raw case, so that costs of the first calls stay out
    // of both sets of percentiles.
    for (int i = 0; i < 50; ++i) (void)proxy.execute({{"message", "hello"}}, cancel);
    timed_loop(state, [&] { return proxy.execute({{"message", "hello"}}, cancel).ok(); });
}

// A fixed count gives both cases the same number of samples. It also keeps the library from
// calling the function again with growing counts while it looks for a stable time, which would
// start another server each time.
BENCHMARK(BM_RawClientEcho)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxyThroughPoolEcho)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks(
        argc, argv,
        "BM_ProxyThroughPoolEcho p50_us within 200 us of BM_RawClientEcho's (what the pool and the "
        "proxy add to a call) and p99_us <= 2000");
}
