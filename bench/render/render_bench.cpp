// Drawing a 120×40 conversation frame with 100 to 100,000 messages: a full frame (drawn and
// written from scratch), the frame after one streamed text delta (only the changed cells
// written), the first frame with an empty cache (after a resume), a frame after a resize and one
// scrolled to the top. The bytes counters give what reaches the terminal per frame.
#include <benchmark/benchmark.h>

#include "tui/fixtures.hpp"
#include "tui/output.hpp"
#include "tui/widgets/widgets.hpp"

using namespace zv::tui;

namespace {

constexpr std::uint16_t kW = 120, kH = 40;

view::AppView make_view(std::size_t n, bool streaming) {
    view::AppView v = zv::test::rich_view();
    v.transcript = zv::test::long_transcript(n);
    v.transcript_stamp = 1;  // the cells never change here, as make_view's stamp would say
    v.agent_runs.clear();
    v.input.clear();
    v.cursor = 0;
    if (streaming) {
        v.screen = view::Screen::Streaming;
        view::LiveBlock b;
        b.text = "Streaming answer:";
        v.blocks = {b};
    }
    return v;
}

Buffer frame(const view::AppView& v, TranscriptCache& cache, std::uint16_t width = kW) {
    Buffer b(Rect{0, 0, width, kH});
    Frame f{b, std::nullopt};
    render_app(f, v, &cache);
    return b;
}

void BM_FullFrame(benchmark::State& st) {
    view::AppView v = make_view(std::size_t(st.range(0)), false);
    TranscriptCache cache;
    frame(v, cache);  // the first frame fills the cache
    Buffer blank(Rect{0, 0, kW, kH});
    std::size_t bytes = 0;
    for (auto _ : st) {
        Buffer b = frame(v, cache);
        std::string out = diff_frames(blank, b, std::nullopt);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    st.counters["bytes"] = double(bytes);
}

void BM_FirstFrameColdCache(benchmark::State& st) {
    view::AppView v = make_view(std::size_t(st.range(0)), false);
    for (auto _ : st) {
        TranscriptCache cache;
        benchmark::DoNotOptimize(frame(v, cache));
    }
}

void BM_DeltaFrame(benchmark::State& st) {
    view::AppView v = make_view(std::size_t(st.range(0)), true);
    TranscriptCache cache;
    Buffer prev = frame(v, cache);
    std::size_t total = 0, frames = 0, worst = 0;
    for (auto _ : st) {
        if (v.blocks.back().text.size() > 3000) {
            // A new answer every ~500 tokens keeps the streamed block at a realistic size.
            st.PauseTiming();
            v.blocks.back().text = "Streaming answer:";
            prev = frame(v, cache);
            st.ResumeTiming();
        }
        v.blocks.back().text += (frames % 12 == 11) ? "\ntoken" : " token";
        Buffer next = frame(v, cache);
        std::string out = diff_frames(prev, next, std::nullopt);
        total += out.size();
        worst = std::max(worst, out.size());
        ++frames;
        prev = std::move(next);
        benchmark::DoNotOptimize(out);
    }
    st.counters["bytes_avg"] = frames ? double(total) / double(frames) : 0;
    st.counters["bytes_max"] = double(worst);
}

// Every frame at another width: 120 and 100 columns in turn.
void BM_ResizeFrame(benchmark::State& st) {
    view::AppView v = make_view(std::size_t(st.range(0)), false);
    TranscriptCache cache;
    frame(v, cache);
    bool narrow = false;
    for (auto _ : st) {
        narrow = !narrow;
        benchmark::DoNotOptimize(frame(v, cache, narrow ? 100 : kW));
    }
}

// Scrolled to the first line, the view far from the end the cache was filled at.
void BM_TopFrame(benchmark::State& st) {
    view::AppView v = make_view(std::size_t(st.range(0)), false);
    TranscriptCache cache;
    frame(v, cache);
    v.scroll = 0;
    for (auto _ : st) benchmark::DoNotOptimize(frame(v, cache));
}

}  // namespace

BENCHMARK(BM_FullFrame)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstFrameColdCache)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaFrame)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResizeFrame)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TopFrame)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
