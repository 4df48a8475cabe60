// Drawing a 120×40 conversation frame with 100 to 100,000 messages: a full frame (drawn and
// written from scratch), the frame after one streamed text delta (only the changed cells
// written), the first frame with an empty cache (after a resume) and the work after it until the
// whole extent is known, a frame after a resize and one scrolled to the top, and the frame after a
// 5-byte delta of a line up to 1 MB long. The bytes counters give what reaches the terminal per
// frame. Then the other screens at 120×40, each as a full frame and as the frame after one small
// change: the wizard, the file tree (20,000 entries, one folder open, a preview), settings, each
// dashboard tab (10,000 rows, 1,000 results) and governance (100 to 10,000 cells, a 1,000-task
// plan). And a 2 MB answer streamed in 100-byte deltas the way the program draws it: the state's
// text grows, make_view maps the state, the frame is drawn and diffed after every delta.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "app_state/state.hpp"
#include "tui/fixtures.hpp"
#include "tui/output.hpp"
#include "tui/state_view.hpp"
#include "tui/widgets/widgets.hpp"

using namespace zv::tui;
namespace app_state = zv::app_state;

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

// The first frame with an empty cache and everything the main loop does after it until the
// state has the whole extent: the older cells measured (in slices while idle), then one frame.
void BM_ColdCacheUntilTheExtent(benchmark::State& st) {
    view::AppView v = make_view(std::size_t(st.range(0)), false);
    for (auto _ : st) {
        TranscriptCache cache;
        frame(v, cache);
        cache.measure_more(v.cells());
        benchmark::DoNotOptimize(frame(v, cache));
        if (!cache.extent) st.SkipWithError("no extent after measuring");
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

// One line without a break growing to 1 MB in 5-byte deltas, a frame after each: the argument is
// how long the line already is when the timed deltas begin (0, 256 KB, 512 KB, 1 MB). The time
// per delta stays flat: only the line's last row is wrapped again.
void BM_LongLineDelta(benchmark::State& st) {
    view::AppView v = make_view(100, true);
    TranscriptCache cache;
    const std::size_t start = std::size_t(st.range(0));
    static const char kWords[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do ";
    std::string& text = v.blocks.back().text;
    text.clear();
    // Grown the way it streams, a frame now and then, so the cache follows it there.
    for (std::size_t i = 0; text.size() < start; ++i) {
        text.append(kWords + (i * 5) % 60, 5);
        if (i % 1000 == 0) frame(v, cache);
    }
    Buffer prev = frame(v, cache);
    std::size_t i = 0;
    for (auto _ : st) {
        text.append(kWords + (i++ * 5) % 60, 5);
        Buffer next = frame(v, cache);
        benchmark::DoNotOptimize(diff_frames(prev, next, std::nullopt));
        prev = std::move(next);
    }
    st.counters["line_bytes"] = double(text.size());
}

// A 2 MB answer in 100-byte deltas, each followed by make_view and a frame, as one run: the
// argument is 0 for one unbroken line, 1 for text broken at words. The counters give the CPU per
// delta at the start and at the end of the answer (flat when a delta costs what it adds) and the
// peak resident memory.
void BM_StreamedAnswer(benchmark::State& st) {
    const bool words = st.range(0) == 1;
    const std::string piece = words ? "lorem ipsum dolor sit amet, consectetur adipiscing "
                                    : "loremipsumdolorsitametconsecteturadipiscingelitsed";
    const std::string delta = piece + piece.substr(0, 100 - piece.size());
    constexpr std::size_t kDeltas = 20'000;  // 2 MB
    auto cpu_us = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
               double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    double first_us = 0, last_us = 0;
    for (auto _ : st) {
        auto state = app_state::AppState::initial(std::chrono::steady_clock::now(), 7);
        app_state::StreamingState s;
        s.transcript = state.as<app_state::ReadyState>()->transcript;
        s.blocks.push_back(app_state::block::Text{""});
        state.screen = std::move(s);
        auto& text =
            std::get<app_state::block::Text>(state.as<app_state::StreamingState>()->blocks[0]).text;
        TranscriptCache cache;
        // Two frames kept and swapped, the next one blanked before it is drawn, as the program's
        // frame writer does.
        Buffer prev(Rect{0, 0, kW, kH}), next(Rect{0, 0, kW, kH});
        const double start = cpu_us();
        double last_from = start;
        for (std::size_t i = 0; i < kDeltas; ++i) {
            text += delta;
            next.reset(next.area());
            Frame f{next, std::nullopt};
            render_app(f, zv::tui::make_view(state), &cache);
            benchmark::DoNotOptimize(diff_frames(prev, next, std::nullopt));
            std::swap(prev, next);
            if (i == 999) first_us = (cpu_us() - start) / 1000.0;
            if (i == kDeltas - 1001) last_from = cpu_us();
        }
        last_us = (cpu_us() - last_from) / 1000.0;
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    st.counters["us_per_delta_first_1000"] = first_us;
    st.counters["us_per_delta_last_1000"] = last_us;
    st.counters["peak_rss_mb"] = double(u.ru_maxrss) / 1024.0;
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

// ---- the other screens ----

// A full frame (drawn, and written against a blank screen) of whatever `make` sets up.
template <class Make>
void full_frame(benchmark::State& st, Make make) {
    auto scene = make();
    TranscriptCache cache;
    frame(scene->view, cache);
    Buffer blank(Rect{0, 0, kW, kH});
    for (auto _ : st) {
        Buffer b = frame(scene->view, cache);
        benchmark::DoNotOptimize(diff_frames(blank, b, std::nullopt));
    }
}

// The frame after one small change (`step` applies it), written against the previous frame.
template <class Make, class Step>
void delta_frame(benchmark::State& st, Make make, Step step) {
    auto scene = make();
    TranscriptCache cache;
    Buffer prev = frame(scene->view, cache);
    std::size_t n = 0;
    for (auto _ : st) {
        step(*scene, n++);
        Buffer next = frame(scene->view, cache);
        benchmark::DoNotOptimize(diff_frames(prev, next, std::nullopt));
        prev = std::move(next);
    }
}

struct Scene {
    view::AppView view;
    app_state::FileTreeState tree;
    app_state::WizardState wizard;
    app_state::DashboardState dash;
    app_state::GovernanceState gov;
};

std::unique_ptr<Scene> wizard_scene() {
    auto s = std::make_unique<Scene>();
    s->wizard = zv::test::wizard_state(app_state::WizardStep::SystemPrompt, "You review diffs");
    s->view.screen = view::Screen::Wizard;
    s->view.wizard = &s->wizard;
    return s;
}
void wizard_type(Scene& s, std::size_t n) {
    if (s.wizard.input.size() > 200) s.wizard.input.resize(16);
    s.wizard.input += char('a' + n % 26);
    s.wizard.cursor = s.wizard.input.size();
}

std::unique_ptr<Scene> tree_scene() {
    auto s = std::make_unique<Scene>();
    s->view = zv::test::rich_view();
    s->view.transcript_stamp = 1;
    s->tree = zv::test::file_tree_state(20000, true);
    s->tree.selected = 3;
    s->view.file_tree = &s->tree;
    return s;
}
void tree_move(Scene& s, std::size_t n) {
    s.tree.selected = 3 + n % 30;  // moving up and down inside the panel
}

std::unique_ptr<Scene> settings_scene() {
    auto s = std::make_unique<Scene>();
    s->view = zv::test::rich_view();
    s->view.transcript_stamp = 1;
    s->view.settings_open = s->view.login_form_open = true;
    s->view.login_email = "me@example.com";
    return s;
}
void settings_type(Scene& s, std::size_t n) {
    s.view.login_password_bytes = n % 24;
}

std::unique_ptr<Scene> dash_scene(app_state::DashboardTab tab) {
    auto s = std::make_unique<Scene>();
    s->dash = zv::test::dashboard_state(tab, 10000, 1000);
    s->dash.first_visible = 5000;
    s->dash.selected = 5001;
    s->view.screen = view::Screen::Dashboard;
    s->view.dashboard = &s->dash;
    return s;
}
void dash_move(Scene& s, std::size_t n) {
    s.dash.selected = 5000 + n % 20;
}

std::unique_ptr<Scene> gov_scene(std::size_t cells) {
    auto s = std::make_unique<Scene>();
    s->gov = zv::test::governance_state(true, cells, 1000);
    s->view = zv::test::governance_view(s->gov);
    s->view.transcript_stamp = 1;  // unchanged cells, as make_view's stamp would say
    return s;
}
void gov_type(Scene& s, std::size_t n) {
    if (s.view.input.size() > 80) s.view.input.resize(8);
    s.view.input += char('a' + n % 26);
    s.view.cursor = s.view.input.size();
}
// A streamed piece of text lands in the last cell: its stamp changes, the other cells stay.
void gov_stream(Scene& s, std::size_t n) {
    auto& last = s.gov.transcript.cells.edit().back();  // the cells the view reads in place
    if (last.content.size() > 3000) last.content.resize(20);
    last.content += (n % 12 == 11) ? "\ntoken" : " token";
    ++last.revision;
    s.view.transcript_stamp = 2 + n;
}

void BM_WizardFull(benchmark::State& st) {
    full_frame(st, wizard_scene);
}
void BM_WizardDelta(benchmark::State& st) {
    delta_frame(st, wizard_scene, wizard_type);
}
void BM_FileTreeFull(benchmark::State& st) {
    full_frame(st, tree_scene);
}
void BM_FileTreeDelta(benchmark::State& st) {
    delta_frame(st, tree_scene, tree_move);
}
void BM_SettingsFull(benchmark::State& st) {
    full_frame(st, settings_scene);
}
void BM_SettingsDelta(benchmark::State& st) {
    delta_frame(st, settings_scene, settings_type);
}
void BM_DashboardFull(benchmark::State& st) {
    full_frame(st, [&] { return dash_scene(app_state::DashboardTab(st.range(0))); });
}
void BM_DashboardDelta(benchmark::State& st) {
    delta_frame(
        st, [&] { return dash_scene(app_state::DashboardTab(st.range(0))); }, dash_move);
}
void BM_GovernanceFull(benchmark::State& st) {
    full_frame(st, [&] { return gov_scene(std::size_t(st.range(0))); });
}
void BM_GovernanceDelta(benchmark::State& st) {
    delta_frame(
        st, [&] { return gov_scene(std::size_t(st.range(0))); }, gov_type);
}
void BM_GovernanceStreamDelta(benchmark::State& st) {
    delta_frame(
        st, [&] { return gov_scene(std::size_t(st.range(0))); }, gov_stream);
}

}  // namespace

BENCHMARK(BM_StreamedAnswer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLineDelta)
    ->Arg(0)
    ->Arg(256 << 10)
    ->Arg(512 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WizardFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WizardDelta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileTreeFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileTreeDelta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsDelta)->Unit(benchmark::kMicrosecond);
// Arg: the tab (0 MCP servers, 1 agents, 2 skills).
BENCHMARK(BM_DashboardFull)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DashboardDelta)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
// Arg: conversation cells; the plan has 1,000 tasks.
BENCHMARK(BM_GovernanceFull)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GovernanceDelta)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GovernanceStreamDelta)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_FullFrame)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstFrameColdCache)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdCacheUntilTheExtent)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaFrame)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResizeFrame)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TopFrame)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);
int main(int argc, char** argv) {
    std::printf(
        "targets: BM_StreamedAnswer (2 MB in 100-byte deltas, each drawn) <= 2000 ms CPU in all, "
        "us_per_delta_last_1000 within 2x of us_per_delta_first_1000, peak_rss_mb <= 100; every "
        "other frame case <= 8000 us a frame (the least spacing of two frames), "
        "BM_LongLineDelta flat in its argument\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
