// chrome_agent on a warm browser (launched once, before the timings) against pages served from
// 127.0.0.1; the median of the repetitions is the figure to read. Navigate + snapshot is reported
// without navigate's fixed 500 ms settle pause; the element-list benchmark also times our own
// parsing and formatting of the page's answer.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "run_benchmarks.hpp"
#include "tools/browser/browser_records.hpp"
#include "tools/browser/chrome_agent.hpp"
#include "tools/browser/chrome_page.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The one browser, page server and temporary home that the benchmarks here share. The agent keeps
// whatever page the last benchmark opened, so each benchmark navigates to its own page before its
// timed loop.
struct World {
    std::filesystem::path home;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::unique_ptr<zv::tools::ChromeAgent> agent;

    // The order matters: HOME and TMPDIR point into the temporary folder before the agent is
    // built, and the server is already answering before any benchmark can ask for a page.
    World() {
        char tmpl[] = "/tmp/zv-bench-chrome-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array,
        // not a string literal.
        home = ::mkdtemp(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TMPDIR", home.c_str(), 1);
        server.Get("/form", [](const httplib::Request&, httplib::Response& res) {
            std::string page = "<html><head><title>Form</title></head><body><form>";
            for (int i = 0; i < 20; ++i)
                page += "<label>Field " + std::to_string(i) + " <input name=f" + std::to_string(i) +
                        "></label>";
            page += "<button>Send</button></form><a href=/x>x</a></body></html>";
            res.set_content(page, "text/html");
        });
        // 5000 elements that alternate by parity: i = 0 gives the button "b0", i = 1 a link to
        // /i1, so 2500 of each kind.
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            std::string page = "<html><body>";
            for (int i = 0; i < 5000; ++i)
                page += i % 2 ? "<a class=item href=/i" + std::to_string(i) + ">item</a>"
                              : "<button class=act>b" + std::to_string(i) + "</button>";
            res.set_content(page + "</body></html>", "text/html");
        });
        // Binding apart from listening makes the port known here, before the thread starts; the
        // system picks a free one, so no fixed port can clash.
        port = server.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until the server is stopped, hence its own thread; the loop
        // below waits until it really accepts requests.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        agent = std::make_unique<zv::tools::ChromeAgent>(std::nullopt, std::nullopt, std::nullopt,
                                                         false);
        agent->set_probe_ports({});
    }
    // The agent goes first, while its pages and home folder still exist. stop() makes
    // listen_after_bind return, without which the join would wait forever, and the folder is
    // removed last.
    ~World() {
        agent.reset();
        server.stop();
        thread.join();
        std::filesystem::remove_all(home);
    }
    std::string url(const char* path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Runs one action and returns its text. A failed action throws, so its time can't pass for a
    // good figure.
    std::string call(json args) {
        zv::CancelFlag cancel;
        auto r = agent->execute(std::move(args), cancel);
        if (!r) throw std::runtime_error(r.error().display());
        return *r;
    }
};

// Built on the first call and destroyed at program exit, so the set-up cost falls in the first
// benchmark's untimed part, provided world() is called before the loop.
World& world() {
    static World w;
    return w;
}

// The first navigate is outside the loop and untimed. Manual times are in seconds, so 0.5 takes
// off the settle pause: 0.62 s spent is reported as 120 ms. If navigate's pause changes, this
// number must change with it.
void BM_NavigateAndSnapshot(benchmark::State& state) {
    World& w = world();
    w.call({{"action", "navigate"}, {"url", w.url("/form")}});
    for (auto _ : state) {
        auto t0 = Clock::now();
        w.call({{"action", "navigate"}, {"url", w.url("/form")}});
        w.call({{"action", "snapshot"}});
        auto spent = std::chrono::duration<double>(Clock::now() - t0).count() - 0.5;
        state.SetIterationTime(spent);
    }
}
// Without UseManualTime the library would use its own clock and the pause would count again. The
// body runs once per repetition, so the untimed navigate is repeated too.
BENCHMARK(BM_NavigateAndSnapshot)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_Snapshot(benchmark::State& state) {
    World& w = world();
    w.call({{"action", "navigate"}, {"url", w.url("/form")}});
    for (auto _ : state) w.call({{"action", "snapshot"}});
}
BENCHMARK(BM_Snapshot)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// The whole get_content action as a caller sees it; the benchmarks below time its parts
// separately.
void BM_ElementListAndSummary5000(benchmark::State& state) {
    World& w = world();
    w.call({{"action", "navigate"}, {"url", w.url("/big")}});
    for (auto _ : state) w.call({{"action", "get_content"}});
}
BENCHMARK(BM_ElementListAndSummary5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Our share of the above: reading the page's answer and writing the summary.
void BM_ParseAndFormat5000(benchmark::State& state) {
    // The answer is fetched once before the loop, so the timed part makes no browser call.
    World& w = world();
    w.call({{"action", "navigate"}, {"url", w.url("/big")}});
    std::string answer =
        w.call({{"action", "evaluate"}, {"code", zv::tools::element_list_script()}});
    for (auto _ : state) {
        auto list = zv::tools::read_element_list(answer);
        if (!list) state.SkipWithError(list.error().c_str());
        auto text = zv::tools::format_page_summary("http://x/", "t", "", "", *list);
        // Keeps the compiler from dropping a summary that nothing else reads.
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ParseAndFormat5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Parsing without formatting: the difference from BM_ParseAndFormat5000 is the cost of writing the
// summary.
void BM_Parse5000(benchmark::State& state) {
    World& w = world();
    w.call({{"action", "navigate"}, {"url", w.url("/big")}});
    std::string answer =
        w.call({{"action", "evaluate"}, {"code", zv::tools::element_list_script()}});
    // Shows the answer's size beside the time, to relate parsing and transfer to the amount of
    // text.
    state.counters["bytes"] = static_cast<double>(answer.size());
    for (auto _ : state) benchmark::DoNotOptimize(zv::tools::read_element_list(answer));
}
BENCHMARK(BM_Parse5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The page's own part: the element-list script alone, answered over the connection.
void BM_ElementListScript5000(benchmark::State& state) {
    World& w = world();
    w.call({{"action", "navigate"}, {"url", w.url("/big")}});
    for (auto _ : state)
        w.call({{"action", "evaluate"}, {"code", zv::tools::element_list_script()}});
}
BENCHMARK(BM_ElementListScript5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The page's time alone: the element-list script timed inside the page (no transfer).
void BM_ElementListInPage5000(benchmark::State& state) {
    World& w = world();
    w.call({{"action", "navigate"}, {"url", w.url("/big")}});
    // The list stays in the page and only the elapsed milliseconds come back as a short string,
    // which std::stod reads below.
    const std::string timed =
        "(() => { const t0 = performance.now(); const s = " + zv::tools::element_list_script() +
        "; return String(performance.now() - t0); })()";
    for (auto _ : state) {
        double ms = std::stod(w.call({{"action", "evaluate"}, {"code", timed}}));
        // Milliseconds from the page become the seconds the library expects: 40 becomes 0.04,
        // printed again as 40 ms.
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(BM_ElementListInPage5000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The transfer alone: an answer of the same size, already made, brought over the connection.
void BM_AnswerTransfer5000(benchmark::State& state) {
    World& w = world();
    w.call({{"action", "navigate"}, {"url", w.url("/big")}});
    // Must follow the navigate, since a new page would lose the stored value. Returning 'ok' keeps
    // the large answer out of this call.
    w.call({{"action", "evaluate"},
            {"code", "(() => { window.__zvAnswer = " + zv::tools::element_list_script() +
                         "; return 'ok'; })()"}});
    for (auto _ : state) w.call({{"action", "evaluate"}, {"code", "window.__zvAnswer"}});
}
BENCHMARK(BM_AnswerTransfer5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks(
        argc, argv,
        "a browser action's own work stays a small share of a model round (1-5 s):"
        " BM_Snapshot <= 200 ms, BM_NavigateAndSnapshot <= 500 ms (the settle pause left out),"
        " BM_ElementListAndSummary5000 <= 1000 ms, of which BM_ParseAndFormat5000 <= 50 ms");
}
