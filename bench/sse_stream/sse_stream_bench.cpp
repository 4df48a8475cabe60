// SSE framing plus chat-completions chunk decoding into stream events, from an in-memory body
// cut into network-sized pieces: the cost of reading an answer, apart from the network.
#include <benchmark/benchmark.h>

#include <string>

#include "llm/openai_wire.hpp"
#include "llm/sse.hpp"
#include "run_benchmarks.hpp"

namespace {

// A body of `n` text deltas as a real service sends them, then usage and the end marker.
std::string make_body(int n) {
    std::string body;
    for (int i = 0; i < n; ++i) {
        body +=
            R"(data: {"id":"chatcmpl-9x8y7z","object":"chat.completion.chunk","created":1717000000,)"
            R"("model":"gpt-4o-mini","system_fingerprint":"fp_0123456789","choices":[{"index":0,)"
            R"("delta":{"content":" token)" +
            std::to_string(i % 100) + R"("},"logprobs":null,"finish_reason":null}]})" + "\n\n";
    }
    body +=
        R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30}})"
        "\n\ndata: [DONE]\n\n";
    return body;
}

void BM_SseOpenAiDecode(benchmark::State& state) {
    const int deltas = static_cast<int>(state.range(0));
    const std::string body = make_body(deltas);
    constexpr std::size_t kPiece = 16 * 1024;
    std::size_t events = 0;
    for (auto _ : state) {
        zv::llm::SseParser parser;
        zv::llm::SseAnswerState answer;
        auto emit = [&](zv::llm::SseItem&& item) {
            auto ev = zv::llm::openai::map_sse_item(item, answer);
            benchmark::DoNotOptimize(ev);
            events += ev.has_value();
            return true;
        };
        for (std::size_t at = 0; at < body.size(); at += kPiece)
            parser.feed(std::string_view(body).substr(at, kPiece), emit);
        parser.finish(emit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * deltas);
    state.counters["ns_per_delta"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * deltas,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_SseOpenAiDecode)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks(
        argc, argv,
        "ns_per_delta <= 5000: a 2 MB answer in 20,000 deltas then costs at most 100 ms to read, a "
        "twentieth of its 2 s budget");
}
